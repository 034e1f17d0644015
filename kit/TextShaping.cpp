#include "TextShaping.h"

#include "FontFallback.h"
#include "services/FileReading.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>
#include <fribidi.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <climits>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    if (c < 0x80)
        return false;
    // Right-to-left letters go through the field's display order and the faces' joined forms,
    // and are shaped only in runs that hold marks (isCombiningMark).
    const auto type = fribidi_get_bidi_type ((FriBidiChar) c);
    if (FRIBIDI_IS_STRONG (type) && FRIBIDI_IS_RTL (type))
        return false;
    switch (hb_unicode_script (hb_unicode_funcs_get_default(), (hb_codepoint_t) c))
    {
        // HarfBuzz draws these one glyph per character, as JUCE does (its default shaper).
        case HB_SCRIPT_COMMON:
        case HB_SCRIPT_INHERITED:
        case HB_SCRIPT_UNKNOWN:
        case HB_SCRIPT_LATIN:
        case HB_SCRIPT_GREEK:
        case HB_SCRIPT_CYRILLIC:
        case HB_SCRIPT_ARMENIAN:
        case HB_SCRIPT_GEORGIAN:
        case HB_SCRIPT_ETHIOPIC:
        case HB_SCRIPT_CHEROKEE:
        case HB_SCRIPT_CANADIAN_SYLLABICS:
        case HB_SCRIPT_HAN:
        case HB_SCRIPT_HIRAGANA:
        case HB_SCRIPT_KATAKANA:
        case HB_SCRIPT_BOPOMOFO:
        case HB_SCRIPT_YI:
            return false;
        case HB_SCRIPT_HANGUL:
        {
            // A syllable or a compatibility letter has a glyph of its own; the conjoining jamo
            // (leading consonant, vowel, trailing consonant) become syllables only when shaped.
            const auto kind = u_getIntPropertyValue ((UChar32) c, UCHAR_HANGUL_SYLLABLE_TYPE);
            return kind == U_HST_LEADING_JAMO || kind == U_HST_VOWEL_JAMO || kind == U_HST_TRAILING_JAMO;
        }
        default:
            // Every other script has a shaper of its own in HarfBuzz (Indic, Khmer, Myanmar,
            // Thai and Lao, Tibetan, and the universal one for the Brahmic scripts after them).
            return true;
    }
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
    /** A text as ICU reads it (UTF-16) and, for each of its code units and the end, the place of
        the character it belongs to in the text. */
    struct Utf16Text
    {
        icu::UnicodeString text;
        std::vector<int> placeOf;
    };

    Utf16Text utf16Of (const juce::String& text)
    {
        Utf16Text out;
        int place = 0;
        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p, ++place)
        {
            auto c = (UChar32) *p;
            // A lone surrogate or a value past Unicode stands as U+FFFD, one unit for one
            // character: two lone halves in a row must not pair up into a character of their own.
            if (c < 0 || c > 0x10ffff || U_IS_SURROGATE (c))
                c = 0xfffd;
            out.text.append (c);
            while ((int) out.placeOf.size() < out.text.length())
                out.placeOf.push_back (place);
        }
        out.placeOf.push_back (place);
        return out;
    }

    /** ICU's iterators for characters (extended grapheme clusters) and words, made once and lent
        out under a lock: the kit's fields ask on the message thread, a name is cut to its length
        wherever it is read. */
    struct Iterators
    {
        std::mutex lock;
        std::unique_ptr<icu::BreakIterator> characters, words;
        /** What the iterators read between uses: they keep a reference to their text, and each
            text they are lent is gone after its use. */
        const icu::UnicodeString nothing;

        Iterators()
        {
            UErrorCode status = U_ZERO_ERROR;
            characters.reset (icu::BreakIterator::createCharacterInstance (icu::Locale::getRoot(), status));
            if (U_FAILURE (status))
                characters.reset();
            status = U_ZERO_ERROR;
            // The root locale's word rules, with ICU's dictionaries for the scripts written without
            // spaces (Thai, Lao, Khmer, Myanmar, Chinese and Japanese).
            words.reset (icu::BreakIterator::createWordInstance (icu::Locale::getRoot(), status));
            if (U_FAILURE (status))
                words.reset();
        }

        static Iterators& get()
        {
            static Iterators iterators;
            return iterators;
        }
    };

    /** A run between two word boundaries: blanks, a word (letters, digits, a dictionary word),
        or other signs. */
    enum class WordKind
    {
        blank, word, signs
    };

    struct WordRun
    {
        int start = 0, end = 0;
        WordKind kind = WordKind::signs;
    };

    /** The text cut into runs at ICU's word boundaries. Signs next to each other make one run (a
        "..." or a "--" goes in one step, as in a browser's fields; ICU has a boundary between
        each), and a boundary that would split a cluster is dropped. */
    std::vector<WordRun> wordRunsOf (const juce::String& text, const std::vector<bool>& starts)
    {
        const auto utf16 = utf16Of (text);
        const int length = utf16.placeOf.back();
        std::vector<juce::juce_wchar> chars;
        chars.reserve ((size_t) length);
        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
            chars.push_back (*p);
        std::vector<WordRun> runs;
        const auto add = [&] (int start, int end, WordKind kind) {
            if (end <= start)
                return;
            if (! runs.empty() && runs.back().kind == kind && kind != WordKind::word)
                runs.back().end = end;
            else
                runs.push_back ({ start, end, kind });
        };
        const auto kindOf = [&] (int start, int end, int status) {
            bool blank = true;
            for (int i = start; i < end && blank; ++i)
            {
                const auto c = chars[(size_t) i];
                blank = juce::CharacterFunctions::isWhitespace (c) || u_charType ((UChar32) c) == U_SPACE_SEPARATOR;
            }
            if (blank)
                return WordKind::blank;
            return status >= UBRK_WORD_NONE_LIMIT ? WordKind::word : WordKind::signs;
        };

        // ICU keeps an e-mail address or a host name as one word ("ada@example.org"); a
        // browser's field steps over its parts, stopping at the "@" and at each full stop but one
        // between digits (a number such as "1.2.3" stays whole).
        const auto isDigit = [&] (int i) {
            return i >= 0 && i < length && u_getIntPropertyValue ((UChar32) chars[(size_t) i], UCHAR_WORD_BREAK) == U_WB_NUMERIC;
        };
        const auto addRun = [&] (int start, int end, WordKind kind) {
            if (kind == WordKind::word)
                for (int i = start; i < end; ++i)
                {
                    const auto c = chars[(size_t) i];
                    const bool stop = (c == '@' || (c == '.' && ! (isDigit (i - 1) && isDigit (i + 1))))
                                   && starts[(size_t) i] && starts[(size_t) i + 1];
                    if (! stop)
                        continue;
                    add (start, i, WordKind::word);
                    add (i, i + 1, WordKind::signs);
                    start = i + 1;
                }
            add (start, end, kind);
        };

        auto& iterators = Iterators::get();
        const std::lock_guard<std::mutex> guard (iterators.lock);
        if (iterators.words == nullptr)
        {
            addRun (0, length, kindOf (0, length, UBRK_WORD_LETTER));
            return runs;
        }
        auto& words = *iterators.words;
        words.setText (utf16.text);
        int from = 0;
        for (int32_t b = words.next(); b != icu::BreakIterator::DONE; b = words.next())
        {
            const int place = utf16.placeOf[(size_t) juce::jlimit (0, utf16.text.length(), (int) b)];
            if (place < length && (place <= from || ! starts[(size_t) place]))
                continue;
            addRun (from, place, kindOf (from, place, words.getRuleStatus()));
            from = place;
        }
        addRun (from, length, kindOf (from, length, UBRK_WORD_LETTER));
        words.setText (iterators.nothing);
        return runs;
    }
} // namespace

std::vector<bool> clusterStarts (const juce::String& text)
{
    const auto utf16 = utf16Of (text);
    const int length = utf16.placeOf.back();
    auto& iterators = Iterators::get();
    const std::lock_guard<std::mutex> guard (iterators.lock);
    if (iterators.characters == nullptr)
        return std::vector<bool> ((size_t) length + 1, true);

    std::vector<bool> starts ((size_t) length + 1, false);
    starts.front() = starts.back() = true;
    auto& characters = *iterators.characters;
    characters.setText (utf16.text);
    for (int32_t b = characters.first(); b != icu::BreakIterator::DONE; b = characters.next())
        starts[(size_t) utf16.placeOf[(size_t) juce::jlimit (0, utf16.text.length(), (int) b)]] = true;
    characters.setText (iterators.nothing);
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

namespace
{
    /** True for a cluster drawn as one emoji: an emoji, then only what joins onto one (further
        pictographs after a zero width joiner, skin tones, variation selectors, a keycap's frame,
        a second regional indicator, tags). */
    bool isEmojiSequence (const juce::String& cluster)
    {
        auto p = cluster.getCharPointer();
        if (p.isEmpty() || ! (u_hasBinaryProperty ((UChar32) *p, UCHAR_EMOJI) || u_hasBinaryProperty ((UChar32) *p, UCHAR_EXTENDED_PICTOGRAPHIC)))
            return false;
        for (++p; ! p.isEmpty(); ++p)
        {
            const auto c = (UChar32) *p;
            if (! (u_hasBinaryProperty (c, UCHAR_EMOJI_COMPONENT) || u_hasBinaryProperty (c, UCHAR_EMOJI)
                   || u_hasBinaryProperty (c, UCHAR_EXTENDED_PICTOGRAPHIC) || u_hasBinaryProperty (c, UCHAR_VARIATION_SELECTOR)))
                return false;
        }
        return true;
    }
} // namespace

int backspaceStart (const juce::String& text, const std::vector<bool>& starts, int index)
{
    // Backspace takes back the last code point written (a mark, a vowel sign, a jamo, a joiner),
    // as browsers' fields do, not the whole cluster; a symbol drawn from a sequence of code points
    // goes whole.
    const int start = clusterBefore (starts, index);
    if (index - 1 <= start || index > text.length())
        return start;
    if (isEmojiSequence (text.substring (start, index)))
        return start;
    // A variation selector goes with the character it selects a form of (a mark keeps it).
    if (u_hasBinaryProperty ((UChar32) text[index - 1], UCHAR_VARIATION_SELECTOR)
        && u_getCombiningClass ((UChar32) text[index - 2]) == 0)
        return index - 2;
    return index - 1;
}

int wordStartBefore (const juce::String& text, const std::vector<bool>& starts, int index)
{
    if ((int) starts.size() != text.length() + 1)
        return clusterBefore (starts, index);
    // Past the blanks before index, to the start of the run before them.
    const auto runs = wordRunsOf (text, starts);
    for (auto run = runs.rbegin(); run != runs.rend(); ++run)
        if (run->start < index && run->kind != WordKind::blank)
            return run->start;
    return 0;
}

int wordEndAfter (const juce::String& text, const std::vector<bool>& starts, int index, bool blanksAfter)
{
    const int length = text.length();
    if ((int) starts.size() != length + 1)
        return clusterAfter (starts, index);
    const auto runs = wordRunsOf (text, starts);
    for (size_t k = 0; k < runs.size(); ++k)
        if (runs[k].end > index && runs[k].kind != WordKind::blank)
            return blanksAfter && k + 1 < runs.size() && runs[k + 1].kind == WordKind::blank ? runs[k + 1].end : runs[k].end;
    return length;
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
