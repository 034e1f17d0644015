/*
 * Supplies the kit's look: typefaces made once in a singleton deleted at shutdown, the measuring,
 * cutting and drawing of single lines and wrapped text, icons parsed from SVG path data and
 * cached, and painted shapes such as cards, avatars, shadows and the spinner. Text passes through
 * forEachRun, which splits it into runs for the main face and for the symbol face, so the sharp
 * and flat signs come from the symbol face. Single lines are cut to what their width can show
 * before layout, and lines holding right-to-left characters are put in display order through
 * FontFallback. Wrapped text becomes an AttributedString handed to layoutAttributed, which wraps
 * right-to-left text itself, reorders each line, realigns it and then moves every line so the
 * layout starts at y 0.
 */
#include "Theme.h"

#include "BinaryData.h"
#include "FontFallback.h"
#include "services/FileReading.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace Kestrunel
{
namespace Theme
{
namespace
{
    // The search and plus icons are drawn for this kit: a ring with a handle, and a plus whose
    // outer corners are rounded.
    constexpr const char* searchPath =
        "M9.961 0C15.4624 0 19.922 4.4596 19.922 9.961C19.922 15.4624 15.4624 19.922 9.961 19.922"
        "C4.4596 19.922 0 15.4624 0 9.961C0 4.4596 4.4596 0 9.961 0Z"
        "M9.961 2.49C14.0873 2.49 17.432 5.8347 17.432 9.961C17.432 14.0873 14.0873 17.432 9.961 17.432"
        "C5.8347 17.432 2.49 14.0873 2.49 9.961C2.49 5.8347 5.8347 2.49 9.961 2.49Z"
        "M16.059 17.821L17.819 16.06L23.293 21.534L21.532 23.294Z";

    constexpr const char* plusPath =
        "M10.317 0H11.905A1.587 1.587 0 0 1 13.492 1.587V8.73H20.635A1.587 1.587 0 0 1 22.222 10.317V11.905"
        "A1.587 1.587 0 0 1 20.635 13.492H13.492V20.635A1.587 1.587 0 0 1 11.905 22.222H10.317"
        "A1.587 1.587 0 0 1 8.73 20.635V13.492H1.587A1.587 1.587 0 0 1 0 11.905V10.317"
        "A1.587 1.587 0 0 1 1.587 8.73H8.73V1.587A1.587 1.587 0 0 1 10.317 0Z";

    // Read by KitCache's constructor; when this file cannot be read, the symbol face is asked of
    // the system by name instead.
    constexpr const char* dejaVuSansFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

    /** Splits text into runs of the main face and of the symbol face. */
    template <typename RunFn>
    void forEachRun (const juce::String& text, RunFn&& fn)
    {
        // Walks the text a code point at a time and ends a run wherever needsSymbolFace changes,
        // so neighbouring characters of one kind go to fn as a single string. For example "C", a
        // sharp sign and " major" give three runs: main, symbol, main.
        auto p = text.getCharPointer();
        auto runStart = p;
        bool runSymbol = false;
        // first stays true until a character is seen, so for empty text fn is never called,
        // neither in the loop nor after it.
        bool first = true;

        while (! p.isEmpty())
        {
            const bool symbol = needsSymbolFace (*p);
            if (first)
            {
                runSymbol = symbol;
                first = false;
            }
            else if (symbol != runSymbol)
            {
                fn (juce::String (runStart, p), runSymbol);
                runStart = p;
                runSymbol = symbol;
            }
            ++p;
        }
        // The last run is still open when the loop ends and is handed over here.
        if (! first)
            fn (juce::String (runStart, p), runSymbol);
    }

    bool hasSymbols (const juce::String& text) noexcept
    {
        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
            if (needsSymbolFace (*p))
                return true;
        return false;
    }

    // The symbol font copies the height and the extra kerning factor, so its runs match the main
    // font's size and tracking on the same line.
    juce::Font symbolFontLike (const juce::Font& font)
    {
        juce::Font f (symbolTypeface());
        return f.withHeight (font.getHeight()).withExtraKerningFactor (font.getExtraKerningFactor());
    }
} // namespace

//==============================================================================
namespace
{
    /** The typefaces and parsed icons, made once and kept until JUCE shuts down (so that they
        are gone before its leak checks run). */
    class KitCache : public juce::DeletedAtShutdown
    {
    public:
        // The symbol face is made from the file's bytes, which stay in symbolData, a member, for
        // as long as the cache lives.
        KitCache()
        {
            if (readWholeFile (juce::File (dejaVuSansFile), {}, symbolData) == FileRead::ok && symbolData.getSize() > 0)
                symbol = juce::Typeface::createSystemTypefaceFor (symbolData.getData(), symbolData.getSize());
            // Reached when the file could not be read, was empty, or gave no typeface.
            if (symbol == nullptr)
                symbol = juce::Font ("DejaVu Sans", 12.0f, juce::Font::plain).getTypefacePtr();

            // Each embedded face draws what it has; what it lacks comes from the symbol face or the
            // system's fonts.
            const struct
            {
                const char* data;
                int size;
                int weight;
            } embedded[] = { { BinaryData::Manrope3_Regular_400_otf, BinaryData::Manrope3_Regular_400_otfSize, 400 },
                             { BinaryData::Manrope3_Medium_500_otf, BinaryData::Manrope3_Medium_500_otfSize, 500 },
                             { BinaryData::Manrope3_Semibold_600_otf, BinaryData::Manrope3_Semibold_600_otfSize, 600 },
                             { BinaryData::Manrope3_Bold_700_otf, BinaryData::Manrope3_Bold_700_otfSize, 700 },
                             { BinaryData::Manrope3_ExtraBold_800_otf, BinaryData::Manrope3_ExtraBold_800_otfSize, 800 } };
            // The loop runs over faces.size(), five, and the table holds five entries in rising
            // weight, so faces[i] lines up with the thresholds in typefaceForWeight: index 0 is
            // weight 400, index 4 weight 800. Each face is wrapped by FontFallback with the symbol
            // face for what it lacks.
            for (size_t i = 0; i < faces.size(); ++i)
            {
                const auto& e = embedded[i];
                faces[i] = FontFallback::makeCompositeTypeface (juce::Typeface::createSystemTypefaceFor (e.data, (size_t) e.size),
                                                                e.data, (size_t) e.size, e.weight, symbol);
            }
        }

        // Clearing the singleton pointer lets a later getInstance make a new cache instead of
        // returning this deleted one.
        ~KitCache() override { clearSingletonInstance(); }

        // The five composite faces, weights 400, 500, 600, 700 and 800 in that order.
        std::array<juce::Typeface::Ptr, 5> faces;
        juce::MemoryBlock symbolData;
        juce::Typeface::Ptr symbol;
        struct Icon
        {
            juce::Path path;
            std::vector<juce::Point<float>> openEnds; // ends of the open sub-paths
        };
        // Filled by cachedIcon on first request per icon; std::map nodes do not move when others
        // are inserted, so references it hands out stay valid.
        std::map<int, Icon> icons; // message thread only

        JUCE_DECLARE_SINGLETON (KitCache, false)
    };

    JUCE_IMPLEMENT_SINGLETON (KitCache)
} // namespace

// Built once from UTF-8 bytes and returned by reference, so every caller shares the same string.
const juce::String& separatorDot()
{
    static const juce::String dot (juce::CharPointer_UTF8 (" \xc2\xb7 "));
    return dot;
}

const std::array<juce::Typeface::Ptr, 5>& typefaces()
{
    return KitCache::getInstance()->faces;
}

// A weight takes the heaviest face not above it: 650 gets the 600 face (index 2), 300 the 400
// face, 900 the 800 face.
juce::Typeface::Ptr typefaceForWeight (int weight)
{
    const auto& faces = typefaces();
    if (weight >= 800) return faces[4];
    if (weight >= 700) return faces[3];
    if (weight >= 600) return faces[2];
    if (weight >= 500) return faces[1];
    return faces[0];
}

// Tracking is in the same units as size and becomes JUCE's kerning factor, a fraction of the
// height: size 16 with tracking 0.8 gives 0.05. A size of zero or below gives factor 0 so nothing
// is divided by zero.
juce::Font font (int weight, float size, float tracking)
{
    juce::Font f (typefaceForWeight (weight));
    return f.withHeight (size).withExtraKerningFactor (size > 0.0f ? tracking / size : 0.0f);
}

juce::Typeface::Ptr symbolTypeface()
{
    return KitCache::getInstance()->symbol;
}

// Only these two code points go to the symbol face; every other character stays with the main
// composite face.
bool needsSymbolFace (juce::juce_wchar c) noexcept
{
    return c == 0x266f || c == 0x266d; // sharp and flat signs
}

namespace
{
    /** Characters of a wrapped text laid out at most: more than any text the window shows whole;
        beyond them the text ends in an ellipsis. */
    constexpr int maxWrappedCharacters = 4096;

    /** The text's first maxChars characters, found without walking the rest of it; cut tells
        whether anything was left off. */
    juce::String firstCharacters (const juce::String& text, int maxChars, bool& cut)
    {
        // Steps at most maxChars code points, so a long text costs no more than that. cut is true
        // when characters remain after them; then the copy ends there, else the whole string is
        // returned unchanged.
        auto p = text.getCharPointer();
        for (int i = 0; i < maxChars && ! p.isEmpty(); ++i)
            ++p;
        cut = ! p.isEmpty();
        return cut ? juce::String (text.getCharPointer(), p) : text;
    }

    /** How many characters of a line are laid out for a width: more than a line of glyphs a pixel
        wide can show, so that only stored text past what can be seen is left off. */
    int lineCharactersFor (float width)
    {
        // Non-finite widths count as 0 and others are clamped to 0..65536, so the count fits an
        // int: width 200.3 gives ceil 201 plus 32, 233 characters; infinity gives 32.
        const float w = std::isfinite (width) ? juce::jlimit (0.0f, 65536.0f, width) : 0.0f;
        return (int) std::ceil (w) + 32;
    }

    const juce::String& ellipsis()
    {
        static const juce::String e = juce::String::charToString (0x2026);
        return e;
    }

    /** A line with right-to-left characters in display order, cut to fit the width at its logical
        end (its visual left when it reads from the right), the ellipsis where the text ends. */
    juce::String fittedInDisplayOrder (const juce::String& text, bool cut, const juce::Font& f, float width)
    {
        // The paragraph's direction is decided once from the whole text and every candidate is
        // reordered with it, so cutting the text does not flip its direction.
        const bool rightToLeft = FontFallback::paragraphIsRightToLeft (text);
        const auto shown = [&] (const juce::String& logical) {
            return FontFallback::lineInDisplayOrder (logical, rightToLeft).text;
        };
        if (! cut)
        {
            // Text that was not cut and fits whole is returned in display order with no ellipsis.
            auto whole = shown (text);
            if (textWidth (whole, f) <= width)
                return whole;
        }

        // The longest start of the text that fits with the ellipsis after it: guessed from the
        // advances in stored order (the same glyphs, joined forms aside), then checked as shown.
        std::vector<juce::String::CharPointerType> starts;
        // starts holds the place after each code point and the end, so starts[n] ends the first n
        // characters and count, starts.size() minus 1, is the number of characters.
        for (auto p = text.getCharPointer();; ++p)
        {
            starts.push_back (p);
            if (p.isEmpty())
                break;
        }
        const auto candidate = [&] (size_t n) {
            // Trailing blanks are dropped before the ellipsis so it never follows a space; the
            // candidate is reordered as a whole line, so in a line that reads from the right the
            // ellipsis lands on its visual left.
            return shown (juce::String (text.getCharPointer(), starts[n]).trimEnd() + ellipsis());
        };
        const auto fits = [&] (size_t n) { return textWidth (candidate (n), f) <= width; };
        const size_t count = starts.size() - 1;

        juce::Array<int> glyphs;
        juce::Array<float> advances;
        // JUCE gives one more x position than glyphs; when that is count + 1 there is one glyph
        // per character and advances[n] minus advances[0] is the stored-order width of the first n
        // characters.
        f.getGlyphPositions (text, glyphs, advances);
        if (advances.size() == (int) count + 1)
        {
            const float room = width - textWidth (ellipsis(), f);
            size_t n = count;
            // The guess is the largest n whose stored-order width fits the room left beside the
            // ellipsis: width 100 with an ellipsis 8 wide leaves 92. The guess is then checked as
            // shown, stepping back one character at most four times before the binary search takes
            // over.
            while (n > 0 && advances[(int) n] - advances[0] > room)
                --n;
            for (int steps = 0; n > 0 && ! fits (n); ++steps)
            {
                if (steps == 4)
                    break; // far off: search
                --n;
            }
            // n of 0 yields the ellipsis alone, returned even when it is wider than the width.
            if (n == 0 || fits (n))
                return candidate (n);
        }

        // Binary search for the largest n that fits; mid rounds up, so with low 0 and high 10 it
        // tries 5 first and low always moves, ending the loop. When nothing fits low stays 0 and
        // only the ellipsis is returned.
        size_t low = 0, high = count;
        while (low < high)
        {
            const size_t mid = (low + high + 1) / 2;
            if (fits (mid))
                low = mid;
            else
                high = mid - 1;
        }
        return candidate (low);
    }
} // namespace

// Measured in display order, so Arabic letters count in their joined forms. Text with no symbol
// characters takes one call; otherwise the runs are measured with their own fonts and summed.
float textWidth (const juce::String& logicalText, const juce::Font& f)
{
    const auto text = FontFallback::displayOrder (logicalText);
    if (! hasSymbols (text))
        return f.getStringWidthFloat (text);

    float width = 0.0f;
    const auto symbolFont = symbolFontLike (f);
    forEachRun (text, [&] (const juce::String& run, bool symbol) {
        width += (symbol ? symbolFont : f).getStringWidthFloat (run);
    });
    return width;
}

// Text without right-to-left characters is only limited in length and given an ellipsis when cut,
// so it may still be wider than width; drawLine leaves the rest of its cutting to drawText.
juce::String shownLine (const juce::String& logicalText, const juce::Font& f, float width)
{
    bool cut = false;
    const auto text = firstCharacters (logicalText, lineCharactersFor (width), cut);
    if (! FontFallback::hasRightToLeft (text))
        return cut ? text + ellipsis() : text; // cut where it ends on the right, as drawn
    return fittedInDisplayOrder (text, cut, f, width);
}

bool fitsOnLine (const juce::String& logicalText, const juce::Font& f, float width)
{
    bool cut = false;
    const auto text = firstCharacters (logicalText, lineCharactersFor (width), cut);
    // Fits only when nothing was cut and the text, blanks at both ends left out, is no wider than
    // width.
    return ! cut && textWidth (text.trim(), f) <= width;
}

void drawLine (juce::Graphics& g, const juce::String& logicalText, juce::Rectangle<float> area, const juce::Font& f,
               juce::Colour colour, juce::Justification justification)
{
    // Only as much as the area can show is laid out. A line with right-to-left characters comes
    // already cut where its text ends; others are cut on the right as they are drawn.
    const auto text = shownLine (logicalText, f, area.getWidth());
    g.setColour (colour);
    // The ellipsis flag of drawText is set only for text without right-to-left characters: those
    // lines were already cut at their logical end by shownLine, and cutting them again on the
    // right would cut the wrong end.
    if (! hasSymbols (text))
    {
        g.setFont (f);
        g.drawText (text, area, justification, ! FontFallback::hasRightToLeft (text));
        return;
    }

    // Runs of the two faces placed one after another on a shared baseline, as drawText would
    // place the line.
    const auto symbolFont = symbolFontLike (f);
    // The start x comes from the whole line's width; a line wider than the area starts at its left
    // edge, so its start stays visible and the clip cuts the right.
    const float width = textWidth (text, f);
    float x = area.getX();
    if (justification.testFlags (juce::Justification::horizontallyCentred))
        x += (area.getWidth() - width) * 0.5f;
    else if (justification.testFlags (juce::Justification::right))
        x += area.getWidth() - width;
    if (width > area.getWidth())
        x = area.getX();

    // Vertical placement uses the font height and the baseline is the top plus the ascent: an area
    // 30 high with a font 20 high, centred, puts the top 5 below the area's top.
    float top = area.getY();
    if (justification.testFlags (juce::Justification::verticallyCentred))
        top += (area.getHeight() - f.getHeight()) * 0.5f;
    else if (justification.testFlags (juce::Justification::bottom))
        top += area.getHeight() - f.getHeight();
    const float baseline = top + f.getAscent();

    // Each run is added at the running x, which then moves by the run's width, so runs of the two
    // faces abut on one baseline.
    juce::GlyphArrangement glyphs;
    forEachRun (text, [&] (const juce::String& run, bool symbol) {
        const auto& runFont = symbol ? symbolFont : f;
        glyphs.addLineOfText (runFont, run, x, baseline);
        x += runFont.getStringWidthFloat (run);
    });

    // The saved state undoes the clip on return, so the caller's clip region is left as it was.
    juce::Graphics::ScopedSaveState save (g);
    g.reduceClipRegion (area.getSmallestIntegerContainer());
    glyphs.draw (g);
}

void fillRounded (juce::Graphics& g, juce::Rectangle<float> area, float radius, juce::Colour colour)
{
    g.setColour (colour);
    g.fillRoundedRectangle (area, radius);
}

//==============================================================================
IconShape iconShape (IconId id)
{
    // Each shape gives its view box width and height, its SVG path data, whether it fills
    // even-odd, and a stroke width, where 0 means filled. An unknown id gives an empty shape,
    // whose empty path drawIcon skips.
    switch (id)
    {
        case Icons::heart:
            return { 22.0f, 19.0f,
                     "M 11 19 L 9.405 17.633 C 3.74 12.798 0 9.609 0 5.695 C 0 2.506 2.662 0 6.05 0 C 7.964 0 9.801 "
                     "0.839 11 2.164 C 12.199 0.839 14.036 0 15.95 0 C 19.338 0 22 2.506 22 5.695 C 22 9.609 18.26 "
                     "12.798 12.595 17.644 L 11 19 Z",
                     false, 0.0f };
        case Icons::wifiOff:
            return { 24.0f, 24.0f, "M2.5 8.5a14 14 0 0119 0M6 12.4a9 9 0 0112 0M9.4 16.1a4 4 0 015.2 0M3 3l18 18", false,
                     2.4f };
        case Icons::search: return { 23.293f, 23.294f, searchPath, true, 0.0f };
        case Icons::close: return { 14.0f, 14.0f, "M1 1l12 12M13 1L1 13", false, 2.0f };
        case Icons::cloud:
            return { 24.0f, 18.0f, "M19.4 6.8A7.5 7.5 0 005 4.5 5.6 5.6 0 005.6 18H19a5 5 0 00.4-11.2z", false, 0.0f };
        case Icons::file:
            return { 24.0f, 24.0f, "M6 2h7l7 7v11a2 2 0 01-2 2H6a2 2 0 01-2-2V4a2 2 0 012-2zm6 1.5V10h6.5L12 3.5z", true,
                     0.0f };
        case Icons::check: return { 24.0f, 24.0f, "M9 16.2L4.8 12l-1.4 1.4L9 19 21 7l-1.4-1.4z", false, 0.0f };
        case Icons::warning:
            return { 24.0f, 24.0f, "M12 2.5L1.5 21h21L12 2.5zM11 9.5h2v6h-2v-6zm0 7.5h2v2h-2v-2z", true, 0.0f };
        case Icons::monitor:
            return { 24.0f, 24.0f,
                     "M3 3h18a2 2 0 012 2v11a2 2 0 01-2 2h-7v2h3v2H7v-2h3v-2H3a2 2 0 01-2-2V5a2 2 0 012-2zm0 2v11h18V5H3z",
                     true, 0.0f };
        case Icons::plus: return { 22.222f, 22.222f, plusPath, false, 0.0f };
        case Icons::chevronDown: return { 10.0f, 6.0f, "M1 1l4 4 4-4", false, 1.6f };
        case Icons::chevronLeft: return { 6.0f, 10.0f, "M5 1L1 5l4 4", false, 1.6f };
        case Icons::chevronRight: return { 6.0f, 10.0f, "M1 1l4 4-4 4", false, 1.6f };
        case Icons::waveform:
            return { 24.0f, 24.0f, "M3 10h2.2v4H3zM7.2 6h2.2v12H7.2zM11.4 2h2.2v20h-2.2zM15.6 6h2.2v12h-2.2zM19.8 10H22v4h-2.2z",
                     false, 0.0f };
        case Icons::slash: return { 24.0f, 24.0f, "M5 19L19 5", false, 3.0f };
        case Icons::bars: return { 24.0f, 24.0f, "M3 11h3v10H3zM8 7h3v14H8zM13 13h3v8h-3zM18 9h3v12h-3z", false, 0.0f };
        case Icons::soundWaves:
            return { 24.0f, 24.0f, "M8 4a12 12 0 000 16M13 7a8 8 0 000 10M18 10a4 4 0 000 4", false, 2.4f };
        case Icons::rings:
            return { 24.0f, 24.0f,
                     "M12 2c4.4 0 10 1.2 10 10s-5.6 10-10 10S2 20.8 2 12 7.6 2 12 2zm0 4.5c-2.8 0-5.5.8-5.5 5.5s2.7 5.5 "
                     "5.5 5.5 5.5-.8 5.5-5.5S14.8 6.5 12 6.5zm0 3a2.5 2.5 0 110 5 2.5 2.5 0 010-5z",
                     true, 0.0f };
        case Icons::resizeGrip: return { 10.0f, 10.0f, "M9 1L1 9M9 5L5 9", false, 1.4f };
        case Icons::more:
            return { 24.0f, 24.0f,
                     "M3 12a2 2 0 104 0 2 2 0 10-4 0zM10 12a2 2 0 104 0 2 2 0 10-4 0zM17 12a2 2 0 104 0 2 2 0 10-4 0z", false,
                     0.0f };
        case Icons::folder:
            return { 24.0f, 20.0f, "M2 0h7l2.5 3H22a2 2 0 012 2v13a2 2 0 01-2 2H2a2 2 0 01-2-2V2a2 2 0 012-2z", false,
                     0.0f };
        default: return {};
    }
}

namespace
{
    // Parses an icon on its first request and returns the stored one afterwards; the map is used
    // from the message thread only.
    const KitCache::Icon& cachedIcon (IconId id)
    {
        auto& cache = KitCache::getInstance()->icons;
        auto found = cache.find (id);
        if (found != cache.end())
            return found->second;

        const auto shape = iconShape (id);
        KitCache::Icon icon;
        icon.path = juce::Drawable::parseSVGPath (shape.svgPath);
        // Even-odd shapes let inner sub-paths cut holes; the rest fill with non-zero winding.
        icon.path.setUsingNonZeroWinding (! shape.evenOdd);

        // Records the first and last point of each open sub-path: closePath marks a sub-path
        // closed, so it gets no caps, and finish runs at each new sub-path and once after the loop
        // so the last one counts. "M1 1l12 12M13 1L1 13" gives two open sub-paths and four ends:
        // (1,1), (13,13), (13,1), (1,13).
        juce::Path::Iterator it (icon.path);
        juce::Point<float> start, last;
        bool open = false;
        const auto finish = [&] {
            if (open)
            {
                icon.openEnds.push_back (start);
                icon.openEnds.push_back (last);
            }
            open = false;
        };
        while (it.next())
        {
            switch (it.elementType)
            {
                case juce::Path::Iterator::startNewSubPath:
                    finish();
                    start = last = { it.x1, it.y1 };
                    open = true;
                    break;
                case juce::Path::Iterator::lineTo: last = { it.x1, it.y1 }; break;
                // A curve's end point is its last control point: x2,y2 for a quadratic, x3,y3 for
                // a cubic.
                case juce::Path::Iterator::quadraticTo: last = { it.x2, it.y2 }; break;
                case juce::Path::Iterator::cubicTo: last = { it.x3, it.y3 }; break;
                case juce::Path::Iterator::closePath: open = false; break;
                default: break;
            }
        }
        finish();
        return cache.emplace (id, std::move (icon)).first->second;
    }
} // namespace

const juce::Path& iconPath (IconId id)
{
    return cachedIcon (id).path;
}

juce::AffineTransform iconTransform (const IconShape& shape, juce::Rectangle<float> area)
{
    // The uniform scale is the smaller ratio, so the view box fits inside the area, and the
    // translation centres it. A 24 by 18 view box in a 48 by 48 area at the origin gives s =
    // min(48/18, 48/24) = 2, tx = 24 - 24 = 0 and ty = 24 - 18 = 6.
    const float s = std::min (area.getHeight() / shape.viewBoxHeight, area.getWidth() / shape.viewBoxWidth);
    const float tx = area.getX() + area.getWidth() / 2.0f - shape.viewBoxWidth * s / 2.0f;
    const float ty = area.getY() + area.getHeight() / 2.0f - shape.viewBoxHeight * s / 2.0f;
    return juce::AffineTransform::scale (s).translated (tx, ty);
}

void drawIcon (juce::Graphics& g, IconId id, juce::Rectangle<float> area, juce::Colour colour)
{
    const auto& icon = cachedIcon (id);
    // Nothing is drawn for an empty path or when no part of the graphics context can be painted.
    if (icon.path.isEmpty() || g.getClipBounds().isEmpty())
        return;

    const auto shape = iconShape (id);
    const float s = std::min (area.getHeight() / shape.viewBoxHeight, area.getWidth() / shape.viewBoxWidth);
    const auto transform = iconTransform (shape, area);
    g.setColour (colour);
    if (shape.strokeWidth > 0.0f)
    {
        // The stroke scales with the icon: a stroke of 2 in a view box drawn at twice its size
        // becomes 4 wide, and the discs at the ends use the same width.
        const float thickness = std::abs (s) * shape.strokeWidth;
        g.strokePath (icon.path,
                      juce::PathStrokeType (thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded),
                      transform);
        // JUCE's stroker leaves the round cap off a line that ends in an arc; the caps are
        // drawn as discs so that every open end is round.
        for (auto end : icon.openEnds)
        {
            const auto p = end.transformedBy (transform);
            // Each disc is centred on an open end moved by the icon's transform, with the stroke's
            // width as diameter.
            g.fillEllipse (p.x - thickness / 2.0f, p.y - thickness / 2.0f, thickness, thickness);
        }
    }
    else
        g.fillPath (icon.path, transform);
}

//==============================================================================
void drawSpinner (juce::Graphics& g, juce::Rectangle<float> area, double timeSeconds)
{
    // Inset by 1 on each side so the ring's 2-wide stroke stays inside the area; the size is held
    // at 0 for areas smaller than 2.
    const juce::Rectangle<float> r (area.getX() + 1.0f, area.getY() + 1.0f, std::max (area.getWidth() - 2.0f, 0.0f),
                                    std::max (area.getHeight() - 2.0f, 0.0f));
    g.setColour (juce::Colours::white.withAlpha (0.2f));
    g.drawEllipse (r, 2.0f);

    // The arc turns once every 0.9 seconds and spans a quarter turn from angle a: at 1.35 seconds
    // the phase is fmod(1.5, 1) = 0.5, so the arc starts at half a turn.
    const double phase = std::fmod (timeSeconds / 0.9, 1.0);
    const float a = (float) (phase * juce::MathConstants<double>::twoPi);
    juce::Path arc;
    arc.addCentredArc (r.getCentreX(), r.getCentreY(), r.getWidth() / 2.0f, r.getHeight() / 2.0f, 0.0f, a,
                       a + juce::MathConstants<float>::halfPi, true);
    g.setColour (juce::Colours::white);
    g.strokePath (arc, juce::PathStrokeType (2.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

int avatarIndex (const juce::String& name) noexcept
{
    // The hash is taken as the unsigned 32-bit value: as a signed int it is negative for many
    // names, and a negative remainder is no index.
    return (int) ((juce::uint32) name.hashCode() % (juce::uint32) avatarColours.size());
}

void drawAvatar (juce::Graphics& g, juce::Rectangle<float> area, const juce::String& name, float cornerRadius)
{
    // The pair is picked by the name's hash, so the same name gets the same gradient every time it
    // is drawn.
    const auto& pair = avatarColours[(size_t) avatarIndex (name)];
    juce::Path path;
    path.addRoundedRectangle (area, cornerRadius);

    const juce::Colour end (pair.end);
    // The end colour keeps 85% of its own alpha: 255 gives 216.75, rounded to 217; min keeps the
    // value within a byte.
    const auto endAlpha = (juce::uint8) std::min (255, juce::roundToInt (end.getAlpha() * 0.85f));
    g.setGradientFill (juce::ColourGradient (juce::Colour (pair.start), area.getTopLeft(), end.withAlpha (endAlpha),
                                             area.getBottomRight(), false));
    g.fillPath (path);
}

void drawLoomstedIcon (juce::Graphics& g, juce::Rectangle<float> area, float opacity)
{
    // ImageCache keeps the decoded image, so drawing again does not decode the embedded bytes
    // again; an image that fails to decode draws nothing.
    const auto image = juce::ImageCache::getFromMemory (BinaryData::loomsted_icon_png, BinaryData::loomsted_icon_pngSize);
    if (! image.isValid())
        return;

    juce::Graphics::ScopedSaveState save (g);
    g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
    g.setOpacity (opacity);
    g.drawImage (image, area, juce::RectanglePlacement::centred);
}

void drawShadow (juce::Graphics& g, juce::Rectangle<float> area, float cornerRadius)
{
    juce::Path path;
    // The shadow's shape is the card moved 8 down, blurred with radius 24 in black at alpha 128.
    path.addRoundedRectangle (area.translated (0.0f, 8.0f), cornerRadius);
    juce::DropShadow (juce::Colours::black.withAlpha ((juce::uint8) 128), 24, {}).drawForPath (g, path);
}

namespace
{
    void strokeCardEdge (juce::Graphics& g, juce::Rectangle<float> area)
    {
        // Inset by half a pixel so a 1-wide line falls on pixel centres just inside the area.
        const juce::Rectangle<float> edge (area.getX() + 0.5f, area.getY() + 0.5f, std::max (area.getWidth() - 1.0f, 0.0f),
                                           std::max (area.getHeight() - 1.0f, 0.0f));
        g.setColour (juce::Colours::white.withAlpha (0.1f));
        g.drawRoundedRectangle (edge, 5.0f, 1.0f);
    }
} // namespace

void drawMenuCard (juce::Graphics& g, juce::Rectangle<float> area)
{
    // A menu card has no shadow and is filled with the line colour; drawCard draws its shadow
    // first so the fill covers the shadow's upper part.
    fillRounded (g, area, 5.0f, line);
    strokeCardEdge (g, area);
}

void drawCard (juce::Graphics& g, juce::Rectangle<float> area)
{
    drawShadow (g, area, 5.0f);
    fillRounded (g, area, 5.0f, surface);
    strokeCardEdge (g, area);
}

//==============================================================================
namespace
{
    // Line spacing is only what lineHeight adds beyond the font height: 24 with a font 16 high
    // gives 8, and less than the font height gives 0. Text beyond maxWrappedCharacters is cut and
    // ends in an ellipsis; each run is appended with its own font so symbol characters get the
    // symbol face.
    juce::TextLayout makeLayout (const juce::String& text, const juce::Font& f, juce::Colour colour, float maxWidth,
                                 float lineHeight, juce::Justification justification)
    {
        juce::AttributedString as;
        as.setWordWrap (juce::AttributedString::byWord);
        as.setJustification (justification);
        as.setLineSpacing (std::max (0.0f, lineHeight - f.getHeight()));
        const auto symbolFont = symbolFontLike (f);
        bool cut = false;
        auto laidOut = firstCharacters (text, maxWrappedCharacters, cut);
        if (cut)
            laidOut = laidOut.trimEnd() + ellipsis();
        forEachRun (laidOut, [&] (const juce::String& run, bool symbol) { as.append (run, symbol ? symbolFont : f, colour); });

        return layoutAttributed (as, maxWidth);
    }
} // namespace

namespace
{
    /** One of the framework's layout tokens: a run of blanks, a run of other characters, or a
        line end, within one attribute. */
    struct Token
    {
        // start and end index chars, end exclusive; width is measured with the attribute's font;
        // blank is set for blanks and line ends alike.
        int start, end;
        float width;
        bool blank, lineEnd;
    };

    /** The attributed string's characters with the attribute of each, and its tokens, as
        juce::TextLayout splits them. */
    struct Characters
    {
        std::vector<juce::juce_wchar> chars;
        std::vector<int> attribute;
        std::vector<Token> tokens;
    };

    // Walks the text's code points alongside the attributes, skipping any not inside an attribute,
    // and splits each attribute's characters into tokens of type 0 (line end), 1 (other) or 2
    // (blank), so no token crosses an attribute.
    Characters charactersOf (const juce::AttributedString& text)
    {
        Characters c;
        auto p = text.getText().getCharPointer();
        int index = 0;
        for (int i = 0; i < text.getNumAttributes(); ++i)
        {
            const auto& a = text.getAttribute (i);
            for (; index < a.range.getStart() && ! p.isEmpty(); ++index)
                ++p;
            const int first = (int) c.chars.size();
            for (; index < a.range.getEnd() && ! p.isEmpty(); ++index, ++p)
            {
                c.chars.push_back (*p);
                c.attribute.push_back (i);
            }
            const int last = (int) c.chars.size();
            const auto typeOf = [&] (int k) {
                const auto ch = c.chars[(size_t) k];
                return ch == '\n' || ch == '\r' ? 0 : (juce::CharacterFunctions::isWhitespace (ch) ? 2 : 1);
            };
            for (int k = first; k < last;)
            {
                const int type = typeOf (k);
                int end = k + 1;
                if (type == 0)
                {
                    // A carriage return followed by a line feed is one line-end token, so the pair
                    // breaks the line once.
                    if (c.chars[(size_t) k] == '\r' && end < last && c.chars[(size_t) end] == '\n')
                        ++end;
                }
                else
                    while (end < last && typeOf (end) == type)
                        ++end;
                // The token's characters, with a terminating zero, become a UTF-32 string.
                std::vector<juce::juce_wchar> run (c.chars.begin() + k, c.chars.begin() + end);
                run.push_back (0);
                const juce::String token (juce::CharPointer_UTF32 (run.data()));
                // A word is measured as it is shown: Arabic letters in their joined forms.
                const auto width = a.font.getStringWidthFloat (type == 1 ? FontFallback::displayOrder (token) : token);
                c.tokens.push_back ({ k, end, width, type != 1, type == 0 });
                k = end;
            }
        }
        return c;
    }

    /** The text wrapped as juce::TextLayout wraps it, in stored order, and each line then put in
        display order, every line of a paragraph in the paragraph's direction; the lines are
        joined by line ends, so that the layout does not wrap them again. */
    /** One line laid out in display order: whether it shows any characters, and whether its
        paragraph reads from the right. */
    struct ShownLineKind
    {
        bool content, rightToLeft;
    };

    // Wraps greedily: a line breaks after a token that is the last, a line end, or is followed by
    // a non-blank token that would pass maxWidth. Blanks never cause a break, so they stay at the
    // end of a line and are trimmed before it is reordered.
    juce::AttributedString linesInDisplayOrder (const juce::AttributedString& text, float maxWidth,
                                                std::vector<ShownLineKind>& kinds)
    {
        const auto c = charactersOf (text);
        juce::AttributedString shown;
        shown.setJustification (text.getJustification());
        shown.setWordWrap (juce::AttributedString::none);
        shown.setReadingDirection (text.getReadingDirection());
        shown.setLineSpacing (text.getLineSpacing());

        const auto stringOf = [&] (int start, int end) {
            std::vector<juce::juce_wchar> run (c.chars.begin() + start, c.chars.begin() + end);
            run.push_back (0);
            return juce::String (juce::CharPointer_UTF32 (run.data()));
        };
        const auto appendRun = [&] (const juce::String& run, int attribute) {
            const auto& a = text.getAttribute (attribute);
            shown.append (run, a.font, a.colour);
        };

        bool rightToLeft = false;
        bool paragraphStart = true;
        // The isolates (a name, a note set apart) open where a line starts: the line is ordered
        // inside them, as the whole paragraph would be, so that their text keeps its direction on
        // every line it wraps onto.
        std::vector<juce::juce_wchar> openIsolates;
        int lineStart = 0;
        float x = 0.0f;
        const int count = (int) c.tokens.size();
        for (int i = 0; i < count; ++i)
        {
            const auto& t = c.tokens[(size_t) i];
            x += t.width;
            const bool last = i + 1 == count;
            // With maxWidth 100 and "alpha beta" measured 40, 5 and 60: after "alpha" x is 40 and
            // a blank follows, so no break; after the blank x is 45 and 45 + 60 passes 100, so the
            // line breaks and "beta" starts the next.
            const bool breaks = last || t.lineEnd || (! c.tokens[(size_t) i + 1].blank && x + c.tokens[(size_t) i + 1].width > maxWidth);
            if (! breaks)
                continue;

            // A paragraph's direction is judged from its first line's start up to its line end and
            // held for all its wrapped lines.
            if (paragraphStart)
            {
                openIsolates.clear();
                int end = (int) c.chars.size();
                for (int k = lineStart; k < end; ++k)
                    if (c.chars[(size_t) k] == '\n' || c.chars[(size_t) k] == '\r')
                        end = k;
                rightToLeft = FontFallback::paragraphIsRightToLeft (stringOf (lineStart, end));
            }

            // The line's characters without its line end and the blanks it was broken after.
            int contentEnd = t.lineEnd ? t.start : t.end;
            // The trimmed end is used only when something other than blanks remains, so a line of
            // blanks alone keeps them.
            int trimmed = contentEnd;
            while (trimmed > lineStart && juce::CharacterFunctions::isWhitespace (c.chars[(size_t) trimmed - 1]))
                --trimmed;
            if (trimmed > lineStart)
                contentEnd = trimmed;

            // Isolate initiators still open from earlier lines go in front of this line's text;
            // logicalOf then counts them, which is why openedLength is taken off the indices
            // below.
            juce::String opened;
            for (auto initiator : openIsolates)
                opened << juce::String::charToString (initiator);
            const int openedLength = (int) openIsolates.size();
            const auto line = FontFallback::lineInDisplayOrder (opened + stringOf (lineStart, contentEnd), rightToLeft);
            // The isolate stack is brought up to date with this line's characters, its trailing
            // blanks and line end included, for the next line: U+2066 to U+2068 open an isolate
            // and U+2069 closes the innermost.
            for (int k = lineStart; k < t.end && k < (int) c.chars.size(); ++k)
            {
                const auto ch = c.chars[(size_t) k];
                if (ch >= 0x2066 && ch <= 0x2068)
                    openIsolates.push_back (ch);
                else if (ch == 0x2069 && ! openIsolates.empty())
                    openIsolates.pop_back();
            }
            // content is false for a line that shows no characters.
            kinds.push_back ({ ! line.logicalOf.empty(), rightToLeft });
            auto p = line.text.getCharPointer();
            auto runStart = p;
            int runAttribute = -1;
            // Walks the shown text and logicalOf together, finding each shown character's
            // attribute from its logical index, clamped into range, and appends each stretch of
            // one attribute as a single run with that attribute's font and colour.
            for (size_t v = 0; v < line.logicalOf.size(); ++v, ++p)
            {
                const int attribute = c.attribute[(size_t) juce::jlimit (0, (int) c.attribute.size() - 1,
                                                                         lineStart + line.logicalOf[v] - openedLength)];
                if (attribute != runAttribute && runAttribute >= 0)
                {
                    appendRun (juce::String (runStart, p), runAttribute);
                    runStart = p;
                }
                runAttribute = attribute;
            }
            if (runAttribute >= 0)
                appendRun (juce::String (runStart, p), runAttribute);

            // A hard line end is copied as it was; a wrap gets a "\n", because the shown string is
            // laid out without word wrap; the last line gets neither.
            if (t.lineEnd)
                appendRun (stringOf (t.start, t.end), c.attribute[(size_t) t.start]);
            else if (! last)
                appendRun ("\n", c.attribute[(size_t) std::max (lineStart, t.end - 1)]);
            // Only a hard line end makes the next line begin a paragraph, so wrapped lines keep
            // their paragraph's direction and open isolates.
            paragraphStart = t.lineEnd;
            lineStart = t.end;
            x = 0.0f;
        }
        return shown;
    }

    bool hasRightToLeft (const juce::AttributedString& text)
    {
        return FontFallback::hasRightToLeft (text.getText());
    }
} // namespace

// byStart holds when the left flag is set or no horizontal flag is: topLeft counts as aligned by
// the start, centred does not.
juce::TextLayout layoutAttributed (const juce::AttributedString& logicalText, float maxWidth)
{
    juce::TextLayout layout;
    std::vector<ShownLineKind> kinds;
    if (hasRightToLeft (logicalText))
    {
        auto shown = linesInDisplayOrder (logicalText, maxWidth, kinds);
        // A paragraph that reads from the right is aligned by its right edge where the text is
        // aligned by its start: the whole text when every paragraph reads so, else line by line.
        const auto justification = logicalText.getJustification();
        const bool byStart = justification.testFlags (juce::Justification::left)
                          || ! justification.testFlags (juce::Justification::right | juce::Justification::horizontallyCentred
                                                        | juce::Justification::horizontallyJustified);
        const bool allRightToLeft = std::all_of (kinds.begin(), kinds.end(), [] (ShownLineKind k) { return k.rightToLeft || ! k.content; });
        if (byStart && allRightToLeft && ! kinds.empty())
            shown.setJustification (juce::Justification (juce::Justification::right | justification.getOnlyVerticalFlags()));
        // A height of 10000000 leaves the layout in effect unbounded downwards.
        layout.createLayout (shown, maxWidth, 10000000.0f);
        // In mixed text each right-to-left line with characters is moved so its right bound meets
        // maxWidth; skipped for widths of a million or more, which give no right edge to align to.
        if (byStart && ! allRightToLeft && maxWidth < 1.0e6f)
        {
            // The framework leaves out lines that draw nothing: the lines it made are those with
            // characters, or all of them.
            std::vector<ShownLineKind> made;
            for (auto k : kinds)
                if (k.content)
                    made.push_back (k);
            if ((int) made.size() != layout.getNumLines())
                made = kinds;
            if ((int) made.size() == layout.getNumLines())
                for (int i = 0; i < layout.getNumLines(); ++i)
                    if (made[(size_t) i].rightToLeft && made[(size_t) i].content)
                    {
                        auto& laidLine = layout.getLine (i);
                        laidLine.lineOrigin.x += maxWidth - laidLine.getLineBoundsX().getEnd();
                    }
        }
    }
    else
        layout.createLayout (logicalText, maxWidth, 10000000.0f);
    // A layout with no lines is returned as it is.
    if (layout.getNumLines() == 0)
        return layout;

    // The union of all line bounds gives the text's top; every line is moved up by it so the first
    // line starts at y 0, and recalculateSize refreshes the layout's width and height.
    auto bounds = layout.getLine (0).getLineBounds();
    for (int i = 1; i < layout.getNumLines(); ++i)
        bounds = bounds.getUnion (layout.getLine (i).getLineBounds());
    for (int i = 0; i < layout.getNumLines(); ++i)
        layout.getLine (i).lineOrigin.y -= bounds.getY();
    layout.recalculateSize();
    return layout;
}

juce::TextLayout layoutText (const juce::String& text, const juce::Font& f, float maxWidth, float lineHeight,
                             juce::Justification justification)
{
    return makeLayout (text, f, juce::Colours::white, maxWidth, lineHeight, justification);
}

float textHeight (const juce::String& text, const juce::Font& f, float maxWidth, float lineHeight)
{
    return layoutText (text, f, maxWidth, lineHeight, juce::Justification::topLeft).getHeight();
}

float drawText (juce::Graphics& g, const juce::String& text, juce::Rectangle<float> area, const juce::Font& f,
                juce::Colour colour, float lineHeight, juce::Justification justification)
{
    // Laid out at the area's width, so its height comes from wrapping at that width and is
    // returned for the caller to place what follows.
    const auto layout = makeLayout (text, f, colour, area.getWidth(), lineHeight, justification);
    const float height = layout.getHeight();
    // The area drawn into is never shorter than the text: with an area 20 high and text 50 high,
    // vertically centred, the text would otherwise start 15 above the area's top.
    layout.draw (g, { area.getX(), area.getY(), area.getWidth(), std::max ({ area.getHeight(), height, 0.0f }) });
    return height;
}

//==============================================================================
Wordmark::Wordmark()
{
    // The SVG is parsed once here; when parsing fails drawable stays null and draw only reports
    // the width.
    const auto text = juce::String::fromUTF8 (BinaryData::zarmik_wordmark_svg, BinaryData::zarmik_wordmark_svgSize);
    if (auto xml = juce::XmlDocument::parse (text))
        drawable = juce::Drawable::createFromSVG (*xml);
}

Wordmark::~Wordmark() = default;

float Wordmark::draw (juce::Graphics& g, juce::Point<float> topLeft, float height) const
{
    // The drawing is stretched to the box from widthForHeight, and that width is returned so the
    // caller can place what follows it.
    const float width = widthForHeight (height);
    if (drawable != nullptr)
        drawable->drawWithin (g, { topLeft.x, topLeft.y, width, height }, juce::RectanglePlacement::stretchToFit, 1.0f);
    return width;
}
} // namespace Theme
} // namespace Kestrunel
