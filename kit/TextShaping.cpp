#include "TextShaping.h"

#include "FontFallback.h"
#include "services/FileReading.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>
#include <fribidi.h>

#include <climits>
#include <cmath>
#include <map>
#include <mutex>
#include <string>

namespace Kestrunel
{
namespace TextShaping
{
namespace
{
    /** Farthest a glyph's outline or place may reach from its cluster's start, in face heights:
        a face whose glyphs reach farther is not trusted with shaping. */
    constexpr float maxReach = 16.0f;
    /** Most glyphs one cluster may draw. */
    constexpr size_t maxGlyphsPerCluster = 64;

    bool within (float v) noexcept
    {
        return std::isfinite (v) && std::abs (v) <= maxReach;
    }

    /** Ascender minus descender in font units, as FreeType reads them (JUCE's unit); 0 when the
        bytes are no scalable face. */
    int heightInUnits (const juce::MemoryBlock& data)
    {
        FT_Library library = nullptr;
        if (FT_Init_FreeType (&library) != 0)
            return 0;
        int span = 0;
        FT_Face face = nullptr;
        if (FT_New_Memory_Face (library, (const FT_Byte*) data.getData(), (FT_Long) data.getSize(), 0, &face) == 0)
        {
            if ((face->face_flags & FT_FACE_FLAG_SCALABLE) != 0)
                span = (int) face->ascender - (int) face->descender;
            FT_Done_Face (face);
        }
        FT_Done_FreeType (library);
        return span;
    }

    struct OutlineSink
    {
        juce::Path path;
        float scale = 1.0f;
        bool open = false;
    };

    void moveTo (hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*)
    {
        auto& sink = *static_cast<OutlineSink*> (data);
        sink.path.startNewSubPath (x * sink.scale, -y * sink.scale);
        sink.open = true;
    }

    void lineTo (hb_draw_funcs_t*, void* data, hb_draw_state_t*, float x, float y, void*)
    {
        auto& sink = *static_cast<OutlineSink*> (data);
        if (sink.open)
            sink.path.lineTo (x * sink.scale, -y * sink.scale);
    }

    void quadTo (hb_draw_funcs_t*, void* data, hb_draw_state_t*, float cx, float cy, float x, float y, void*)
    {
        auto& sink = *static_cast<OutlineSink*> (data);
        if (sink.open)
            sink.path.quadraticTo (cx * sink.scale, -cy * sink.scale, x * sink.scale, -y * sink.scale);
    }

    void cubicTo (hb_draw_funcs_t*, void* data, hb_draw_state_t*, float c1x, float c1y, float c2x, float c2y, float x,
                  float y, void*)
    {
        auto& sink = *static_cast<OutlineSink*> (data);
        if (sink.open)
            sink.path.cubicTo (c1x * sink.scale, -c1y * sink.scale, c2x * sink.scale, -c2y * sink.scale, x * sink.scale,
                               -y * sink.scale);
    }

    void closePath (hb_draw_funcs_t*, void* data, hb_draw_state_t*, void*)
    {
        auto& sink = *static_cast<OutlineSink*> (data);
        if (sink.open)
            sink.path.closeSubPath();
        sink.open = false;
    }

    hb_draw_funcs_t* drawFuncs()
    {
        static hb_draw_funcs_t* funcs = [] {
            auto* f = hb_draw_funcs_create();
            hb_draw_funcs_set_move_to_func (f, moveTo, nullptr, nullptr);
            hb_draw_funcs_set_line_to_func (f, lineTo, nullptr, nullptr);
            hb_draw_funcs_set_quadratic_to_func (f, quadTo, nullptr, nullptr);
            hb_draw_funcs_set_cubic_to_func (f, cubicTo, nullptr, nullptr);
            hb_draw_funcs_set_close_path_func (f, closePath, nullptr, nullptr);
            hb_draw_funcs_make_immutable (f);
            return f;
        }();
        return funcs;
    }
} // namespace

bool needsShaping (juce::juce_wchar c) noexcept
{
    return (c >= 0x0900 && c <= 0x0DFF)    // Devanagari, Bengali, Gurmukhi, Gujarati, Oriya, Tamil, Telugu, Kannada, Malayalam, Sinhala
        || (c >= 0x0E00 && c <= 0x0EFF)    // Thai, Lao
        || (c >= 0x0F00 && c <= 0x109F)    // Tibetan, Myanmar
        || (c >= 0x1780 && c <= 0x17FF)    // Khmer
        || (c >= 0x1CD0 && c <= 0x1CFF)    // Vedic extensions
        || (c >= 0xA8E0 && c <= 0xA8FF)    // Devanagari extended
        || (c >= 0x11000 && c <= 0x1107F); // Brahmi
}

bool isCombiningMark (juce::juce_wchar c) noexcept
{
    return fribidi_get_bidi_type ((FriBidiChar) c) == FRIBIDI_TYPE_NSM;
}

bool isInvisibleControl (juce::juce_wchar c) noexcept
{
    return c == 0x200c || c == 0x200d || (c >= 0xfe00 && c <= 0xfe0f) || (c >= 0xe0100 && c <= 0xe01ef);
}

namespace
{
    /** How a character takes part in clusters: the classes of the rules for extended grapheme
        clusters, with the conjunct classes of the Indic scripts whose virama joins consonants. */
    enum class Part
    {
        other, cr, lf, control, extend, zwj, regional, prepend, spacingMark, hangulL, hangulV, hangulT, hangulLV, hangulLVT
    };

    bool isPictographic (juce::juce_wchar c) noexcept
    {
        return c == 0xa9 || c == 0xae || c == 0x203c || c == 0x2049 || c == 0x2122 || c == 0x2139
            || (c >= 0x2194 && c <= 0x21aa) || (c >= 0x231a && c <= 0x23ff) || (c >= 0x24c2 && c <= 0x24c2)
            || (c >= 0x25aa && c <= 0x27bf) || (c >= 0x2934 && c <= 0x2935) || (c >= 0x2b05 && c <= 0x2b55)
            || c == 0x3030 || c == 0x303d || c == 0x3297 || c == 0x3299
            || (c >= 0x1f000 && c <= 0x1f0ff) || (c >= 0x1f10d && c <= 0x1f1ad) || (c >= 0x1f201 && c <= 0x1f2ff)
            || (c >= 0x1f300 && c <= 0x1f3fa) || (c >= 0x1f400 && c <= 0x1faff) || (c >= 0x1fc00 && c <= 0x1fffd);
    }

    Part partOf (juce::juce_wchar c) noexcept
    {
        if (c == '\r')
            return Part::cr;
        if (c == '\n')
            return Part::lf;
        if (c == 0x200d)
            return Part::zwj;
        if (c == 0x200c || (c >= 0x1f3fb && c <= 0x1f3ff) || (c >= 0xe0020 && c <= 0xe007f) || c == 0xff9e || c == 0xff9f)
            return Part::extend;
        if ((c >= 0x0600 && c <= 0x0605) || c == 0x06dd || c == 0x070f || c == 0x0890 || c == 0x0891 || c == 0x08e2
            || c == 0x0d4e || c == 0x110bd || c == 0x110cd)
            return Part::prepend;
        if (c >= 0x1f1e6 && c <= 0x1f1ff)
            return Part::regional;
        if (c == 0x0e33 || c == 0x0eb3) // Thai and Lao sara am: a vowel sign written as a letter
            return Part::spacingMark;
        if ((c >= 0x1100 && c <= 0x115f) || (c >= 0xa960 && c <= 0xa97c))
            return Part::hangulL;
        if ((c >= 0x1160 && c <= 0x11a7) || (c >= 0xd7b0 && c <= 0xd7c6))
            return Part::hangulV;
        if ((c >= 0x11a8 && c <= 0x11ff) || (c >= 0xd7cb && c <= 0xd7fb))
            return Part::hangulT;
        if (c >= 0xac00 && c <= 0xd7a3)
            return (c - 0xac00) % 28 == 0 ? Part::hangulLV : Part::hangulLVT;

        switch (hb_unicode_general_category (hb_unicode_funcs_get_default(), (hb_codepoint_t) c))
        {
            case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
            case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
                return Part::extend;
            case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
                return Part::spacingMark;
            case HB_UNICODE_GENERAL_CATEGORY_CONTROL:
            case HB_UNICODE_GENERAL_CATEGORY_FORMAT:
            case HB_UNICODE_GENERAL_CATEGORY_LINE_SEPARATOR:
            case HB_UNICODE_GENERAL_CATEGORY_PARAGRAPH_SEPARATOR:
            case HB_UNICODE_GENERAL_CATEGORY_SURROGATE:
                return Part::control;
            default:
                return Part::other;
        }
    }

    /** The viramas that join the consonants around them into one conjunct. */
    bool isConjunctLinker (juce::juce_wchar c) noexcept
    {
        return c == 0x094d || c == 0x09cd || c == 0x0acd || c == 0x0b4d || c == 0x0c4d || c == 0x0d4d;
    }

    /** The consonants of those scripts, which such a virama joins. */
    bool isConjunctConsonant (juce::juce_wchar c) noexcept
    {
        return (c >= 0x0915 && c <= 0x0939) || (c >= 0x0958 && c <= 0x095f) || (c >= 0x0978 && c <= 0x097f)
            || (c >= 0x0995 && c <= 0x09b9 && c != 0x09a9 && c != 0x09b1 && ! (c >= 0x09b3 && c <= 0x09b5))
            || c == 0x09dc || c == 0x09dd || c == 0x09df || c == 0x09f0 || c == 0x09f1
            || (c >= 0x0a95 && c <= 0x0ab9 && c != 0x0aa9 && c != 0x0ab1 && c != 0x0ab4) || c == 0x0af9
            || (c >= 0x0b15 && c <= 0x0b39 && c != 0x0b29 && c != 0x0b31 && c != 0x0b34) || c == 0x0b5c || c == 0x0b5d
            || c == 0x0b5f || c == 0x0b71
            || (c >= 0x0c15 && c <= 0x0c39 && c != 0x0c29) || (c >= 0x0c58 && c <= 0x0c5a)
            || (c >= 0x0d15 && c <= 0x0d3a);
    }

    std::u32string charactersOf (const juce::String& text)
    {
        std::u32string chars;
        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
            chars.push_back ((char32_t) *p);
        return chars;
    }

    /** 0 for blanks, 1 for signs, 2 for letters, marks and digits: a word is a run of one kind. */
    int wordKindOf (juce::juce_wchar c) noexcept
    {
        if (juce::CharacterFunctions::isWhitespace (c))
            return 0;
        switch (hb_unicode_general_category (hb_unicode_funcs_get_default(), (hb_codepoint_t) c))
        {
            case HB_UNICODE_GENERAL_CATEGORY_SPACE_SEPARATOR:
                return 0;
            case HB_UNICODE_GENERAL_CATEGORY_LOWERCASE_LETTER:
            case HB_UNICODE_GENERAL_CATEGORY_MODIFIER_LETTER:
            case HB_UNICODE_GENERAL_CATEGORY_OTHER_LETTER:
            case HB_UNICODE_GENERAL_CATEGORY_TITLECASE_LETTER:
            case HB_UNICODE_GENERAL_CATEGORY_UPPERCASE_LETTER:
            case HB_UNICODE_GENERAL_CATEGORY_SPACING_MARK:
            case HB_UNICODE_GENERAL_CATEGORY_ENCLOSING_MARK:
            case HB_UNICODE_GENERAL_CATEGORY_NON_SPACING_MARK:
            case HB_UNICODE_GENERAL_CATEGORY_DECIMAL_NUMBER:
            case HB_UNICODE_GENERAL_CATEGORY_LETTER_NUMBER:
            case HB_UNICODE_GENERAL_CATEGORY_OTHER_NUMBER:
                return 2;
            default:
                return 1;
        }
    }
} // namespace

std::vector<bool> clusterStarts (const juce::String& text)
{
    const auto chars = charactersOf (text);
    const int length = (int) chars.size();
    std::vector<bool> starts ((size_t) length + 1, true);

    // The rules for extended grapheme clusters, in their order, between each character and the
    // one before it; with the state that reaches back: a pictograph's sequence joined by ZWJ, an
    // odd count of regional indicators (a flag is two), a consonant and virama of a conjunct.
    bool pictographic = false; // a pictograph, then only extending characters
    int regionalRun = 0;
    int conjunct = 0;          // 1 after a conjunct's consonant (and its marks), 2 once a virama follows
    for (int i = 0; i < length; ++i)
    {
        const auto c = chars[(size_t) i];
        const auto part = partOf (c);
        if (i > 0)
        {
            const auto before = partOf (chars[(size_t) i - 1]);
            bool joins = false;
            if (before == Part::cr && part == Part::lf)
                joins = true;
            else if (before == Part::cr || before == Part::lf || before == Part::control
                     || part == Part::cr || part == Part::lf || part == Part::control)
                joins = false;
            else if (before == Part::hangulL && (part == Part::hangulL || part == Part::hangulV || part == Part::hangulLV || part == Part::hangulLVT))
                joins = true;
            else if ((before == Part::hangulLV || before == Part::hangulV) && (part == Part::hangulV || part == Part::hangulT))
                joins = true;
            else if ((before == Part::hangulLVT || before == Part::hangulT) && part == Part::hangulT)
                joins = true;
            else if (part == Part::extend || part == Part::zwj || part == Part::spacingMark || before == Part::prepend)
                joins = true;
            else if (conjunct == 2 && isConjunctConsonant (c))
                joins = true;
            else if (before == Part::zwj && pictographic && isPictographic (c))
                joins = true;
            else if (before == Part::regional && part == Part::regional && regionalRun % 2 == 1)
                joins = true;
            starts[(size_t) i] = ! joins;
        }

        pictographic = isPictographic (c) || (pictographic && (part == Part::extend || part == Part::zwj));
        regionalRun = part == Part::regional ? regionalRun + 1 : 0;
        if (isConjunctConsonant (c))
            conjunct = 1;
        else if (conjunct > 0 && isConjunctLinker (c))
            conjunct = 2;
        else if (part != Part::extend && part != Part::zwj)
            conjunct = 0;
    }
    return starts;
}

int clusterBefore (const std::vector<bool>& starts, int index) noexcept
{
    index = juce::jlimit (0, (int) starts.size() - 1, index);
    while (--index > 0 && ! starts[(size_t) index])
    {
    }
    return std::max (0, index);
}

int clusterAfter (const std::vector<bool>& starts, int index) noexcept
{
    const int last = (int) starts.size() - 1;
    index = juce::jlimit (0, last, index);
    while (++index < last && ! starts[(size_t) index])
    {
    }
    return std::min (last, index);
}

int backspaceStart (const juce::String& text, const std::vector<bool>& starts, int index)
{
    const int start = clusterBefore (starts, index);
    if (index - 1 <= start || index > text.length())
        return start;
    const auto c = text[index - 1];
    const auto part = partOf (c);
    // Joiners, variation selectors, skin tones and tags belong to their emoji or letter as a whole.
    const bool mark = (part == Part::extend || part == Part::spacingMark) && ! isInvisibleControl (c)
                   && ! (c >= 0x1f3fb && c <= 0x1f3ff) && ! (c >= 0xe0020 && c <= 0xe007f);
    return mark ? index - 1 : start;
}

int wordStartBefore (const juce::String& text, const std::vector<bool>& starts, int index)
{
    const auto chars = charactersOf (text);
    if (chars.size() + 1 != starts.size())
        return clusterBefore (starts, index);
    const auto kindBefore = [&] (int i) { return wordKindOf (chars[(size_t) clusterBefore (starts, i)]); };
    while (index > 0 && kindBefore (index) == 0)
        index = clusterBefore (starts, index);
    if (index > 0)
    {
        const int kind = kindBefore (index);
        while (index > 0 && kindBefore (index) == kind)
            index = clusterBefore (starts, index);
    }
    return index;
}

int wordEndAfter (const juce::String& text, const std::vector<bool>& starts, int index, bool blanksAfter)
{
    const int length = (int) starts.size() - 1;
    const auto chars = charactersOf (text);
    if ((int) chars.size() != length)
        return clusterAfter (starts, index);
    const auto kindAt = [&] (int i) { return wordKindOf (chars[(size_t) i]); };
    while (index < length && kindAt (index) == 0)
        index = clusterAfter (starts, index);
    if (index < length)
    {
        const int kind = kindAt (index);
        while (index < length && kindAt (index) == kind)
            index = clusterAfter (starts, index);
    }
    while (blanksAfter && index < length && kindAt (index) == 0)
        index = clusterAfter (starts, index);
    return index;
}

juce::String wholeClustersWithin (const juce::String& text, int maxChars)
{
    if (text.length() <= maxChars)
        return text;
    const auto starts = clusterStarts (text);
    return text.substring (0, clusterBefore (starts, std::max (0, maxChars) + 1));
}

//==============================================================================
struct ShapingFace::Handles
{
    juce::MemoryBlock data;
    hb_blob_t* blob = nullptr;
    hb_face_t* face = nullptr;
    hb_font_t* font = nullptr;
    float unitsToHeight = 1.0f;
    std::mutex lock;

    ~Handles()
    {
        if (font != nullptr)
            hb_font_destroy (font);
        if (face != nullptr)
            hb_face_destroy (face);
        if (blob != nullptr)
            hb_blob_destroy (blob);
    }
};

ShapingFace::ShapingFace (std::unique_ptr<Handles> h) : handles (std::move (h)) {}
ShapingFace::~ShapingFace() = default;

std::shared_ptr<ShapingFace> ShapingFace::forFile (const juce::String& path)
{
    static std::mutex lock;
    static std::map<juce::String, std::weak_ptr<ShapingFace>> loaded;

    const std::lock_guard<std::mutex> guard (lock);
    if (auto found = loaded.find (path); found != loaded.end())
        if (auto face = found->second.lock())
            return face;

    auto h = std::make_unique<Handles>();
    if (path.isEmpty() || readWholeFile (juce::File (path), { (size_t) FontFallback::maxFaceFileBytes }, h->data) != FileRead::ok
        || h->data.getSize() == 0)
        return {};
    const int span = heightInUnits (h->data);
    if (span <= 0)
        return {};

    h->blob = hb_blob_create ((const char*) h->data.getData(), (unsigned int) h->data.getSize(), HB_MEMORY_MODE_READONLY, nullptr,
                              nullptr);
    h->face = hb_face_create (h->blob, 0);
    if (h->face == nullptr || hb_face_get_glyph_count (h->face) == 0)
        return {};
    h->font = hb_font_create (h->face);
    const auto upem = (int) hb_face_get_upem (h->face);
    hb_font_set_scale (h->font, upem, upem); // positions and outlines in font units
    hb_font_make_immutable (h->font);
    h->unitsToHeight = 1.0f / (float) span;

    std::shared_ptr<ShapingFace> face (new ShapingFace (std::move (h)));
    loaded[path] = face;
    return face;
}

std::vector<Cluster> ShapingFace::shape (const juce::String& run) const
{
    std::vector<hb_codepoint_t> shown;
    bool rightToLeft = false;
    for (auto p = run.getCharPointer(); ! p.isEmpty(); ++p)
    {
        if ((int) shown.size() >= maxRunLength)
            return {};
        const auto type = fribidi_get_bidi_type ((FriBidiChar) *p);
        rightToLeft = rightToLeft || (FRIBIDI_IS_STRONG (type) && FRIBIDI_IS_RTL (type));
        shown.push_back ((hb_codepoint_t) *p);
    }
    if (shown.empty())
        return {};
    const int n = (int) shown.size();

    // The order the characters are read in, as indices into the run: a right-to-left run is shown
    // letter by letter from the right, each letter followed by its marks.
    std::vector<int> order;
    order.reserve (shown.size());
    if (rightToLeft)
    {
        int end = n;
        for (int i = n; --i >= 0;)
        {
            const auto c = (juce::juce_wchar) shown[(size_t) i];
            if (i > 0 && (isCombiningMark (c) || isInvisibleControl (c)))
                continue;
            for (int j = i; j < end; ++j)
                order.push_back (j);
            end = i;
        }
    }
    else
    {
        for (int i = 0; i < n; ++i)
            order.push_back (i);
    }
    std::vector<hb_codepoint_t> codes;
    codes.reserve (shown.size());
    for (int i : order)
        codes.push_back (shown[(size_t) i]);

    const std::lock_guard<std::mutex> guard (handles->lock);
    auto* buffer = hb_buffer_create();
    hb_buffer_add_utf32 (buffer, codes.data(), n, 0, n);
    hb_buffer_guess_segment_properties (buffer);
    hb_buffer_set_direction (buffer, rightToLeft ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
    hb_shape (handles->font, buffer, nullptr, 0);

    unsigned int count = 0;
    const auto* infos = hb_buffer_get_glyph_infos (buffer, &count);
    const auto* positions = hb_buffer_get_glyph_positions (buffer, &count);
    const float unit = handles->unitsToHeight;

    // The glyphs come from left to right; a cluster is the glyphs from one place in reading order
    // to the next, a glyph out of order joining the cluster it stands in.
    struct Group
    {
        int from = 0;
        unsigned int first = 0, end = 0;
    };
    std::vector<Group> groups;
    for (unsigned int i = 0; i < count; ++i)
    {
        const int from = (int) infos[i].cluster;
        if (groups.empty() || (rightToLeft ? from < groups.back().from : from > groups.back().from))
            groups.push_back ({ from, i, i + 1 });
        else
            groups.back().end = i + 1;
    }

    std::vector<Cluster> clusters;
    bool sound = ! groups.empty();
    for (size_t k = 0; k < groups.size() && sound; ++k)
    {
        // The characters the cluster draws, in reading order, then where they stand in the run.
        const bool firstRead = rightToLeft ? k + 1 == groups.size() : k == 0;
        const int start = firstRead ? 0 : groups[k].from;
        const int end = rightToLeft ? (k == 0 ? n : groups[k - 1].from) : (k + 1 == groups.size() ? n : groups[k + 1].from);
        if (start < 0 || end > n || end <= start)
        {
            sound = false;
            break;
        }
        int lo = INT_MAX, hi = -1;
        for (int j = start; j < end; ++j)
        {
            lo = std::min (lo, order[(size_t) j]);
            hi = std::max (hi, order[(size_t) j]);
        }
        const int expected = clusters.empty() ? 0 : clusters.back().firstChar + clusters.back().numChars;
        if (hi - lo + 1 != end - start || lo != expected)
        {
            sound = false;
            break;
        }

        Cluster cluster { lo, end - start, 0.0f, {} };
        float pen = 0.0f;
        for (unsigned int i = groups[k].first; i < groups[k].end && sound; ++i)
        {
            const PlacedGlyph glyph { infos[i].codepoint, pen + (float) positions[i].x_offset * unit,
                                      -(float) positions[i].y_offset * unit };
            pen += (float) positions[i].x_advance * unit;
            cluster.glyphs.push_back (glyph);
            sound = within (glyph.x) && within (glyph.y) && within (pen) && cluster.glyphs.size() <= maxGlyphsPerCluster;
        }
        cluster.advance = pen;
        clusters.push_back (std::move (cluster));
    }
    hb_buffer_destroy (buffer);
    if (! sound || clusters.back().firstChar + clusters.back().numChars != n)
        return {};
    return clusters;
}

bool ShapingFace::outline (juce::uint32 glyph, juce::Path& path) const
{
    OutlineSink sink;
    sink.scale = handles->unitsToHeight;
    {
        const std::lock_guard<std::mutex> guard (handles->lock);
        hb_font_get_glyph_shape (handles->font, glyph, drawFuncs(), &sink);
    }
    if (sink.path.isEmpty())
        return false;
    const auto bounds = sink.path.getBounds();
    if (! within (bounds.getX()) || ! within (bounds.getY()) || ! within (bounds.getRight()) || ! within (bounds.getBottom()))
        return false;
    path = std::move (sink.path);
    return true;
}
} // namespace TextShaping
} // namespace Kestrunel
