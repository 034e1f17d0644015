#pragma once

// Characters the kit's own faces have no glyph for (names in Japanese, Chinese, Korean, Hebrew,
// Arabic, Devanagari and other scripts) are drawn from the system's fonts. JUCE 7 draws a text with
// one typeface and shows a box for every character that face lacks; the kit's typefaces are
// therefore composites: the embedded face for what it covers, the symbol face for the sharp and flat
// signs, and for anything else the best installed face that has the character, found through
// fontconfig and loaded once per file. Every JUCE text path (Graphics::drawText, GlyphArrangement,
// TextLayout, TextEditor, string widths) then draws and measures the same runs.
//
// JUCE 7 has no bidirectional layout either: displayOrder turns a line into the order its
// characters stand on screen, right-to-left stretches reversed and Arabic letters in their joined
// forms, for the texts the kit draws.

#include <juce_graphics/juce_graphics.h>

#include <vector>

namespace Kestrunel
{
namespace FontFallback
{
    /** A typeface that draws with the primary face where it has the glyph, with the symbol face for
        the characters the kit takes from it, and with a system face otherwise, at the primary
        face's em size. primaryData stays valid for the process (an embedded resource). weight is
        the CSS weight used to choose among system faces. */
    juce::Typeface::Ptr makeCompositeTypeface (juce::Typeface::Ptr primary, const void* primaryData, size_t primaryDataSize,
                                               int weight, juce::Typeface::Ptr symbolFace);

    /** True when the composite typeface draws the character from its own primary face. */
    bool primaryHasGlyph (const juce::Typeface& composite, juce::juce_wchar c);

    /** The file of the system face that a composite draws a character from, or empty when the
        primary or symbol face draws it or no installed face has it. */
    juce::String systemFaceFileFor (const juce::Typeface& composite, juce::juce_wchar c);

    /** The text in the order its characters are shown, left to right: unchanged without
        right-to-left characters; otherwise reordered as one paragraph whose direction is that of
        its first strong character, Arabic letters shaped into their presentation forms. */
    juce::String displayOrder (const juce::String& text);

    /** True when the text holds a right-to-left character (or an embedding that opens to the right). */
    bool hasRightToLeft (const juce::String& text);

    /** True when a paragraph reads from the right: its first strong character outside isolated
        stretches is a right-to-left one. Only its first line counts. */
    bool paragraphIsRightToLeft (const juce::String& paragraph);

    /** One line in display order, for a paragraph direction given by the caller (so that every
        line of a wrapped paragraph reads in the same direction). */
    struct ShownLine
    {
        /** The characters as they stand left to right, Arabic letters joined. */
        juce::String text;
        /** For each character of text: the index in the line of the character it shows (a
            ligature shows the last of its characters; the others have no character here). */
        std::vector<int> logicalOf;
        /** For each character of the line: whether it runs right to left. */
        std::vector<bool> rightToLeft;
    };
    ShownLine lineInDisplayOrder (const juce::String& line, bool rightToLeft);

    /** The text set apart from what surrounds it (between first-strong isolate marks) when it
        holds right-to-left characters, so that a name keeps its own order inside a sentence of
        the other direction; otherwise the text itself. */
    juce::String isolated (const juce::String& text);

    /** The largest face file that is loaded. */
    inline constexpr juce::int64 maxFaceFileBytes = 64 * 1024 * 1024;
} // namespace FontFallback
} // namespace Kestrunel
