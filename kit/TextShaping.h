#pragma once

// Scripts whose letters change shape and place with their neighbours (Devanagari's conjuncts and
// reph, the vowel signs of the Indic and South-East Asian scripts, Thai and Lao marks stacked over
// their vowels, Hangul written in conjoining jamo) and runs that hold combining marks (Hebrew
// points, Arabic vowel marks) are shaped with HarfBuzz on the bytes of the face that draws them,
// and their glyphs are drawn by glyph number from the same bytes. JUCE 7 draws one glyph per
// character, by character code: a virama stays visible, a reph stands where its letter was typed
// and jamo stand apart. Everything else keeps JUCE's own per-character path. Clusters and words
// are ICU's.

#include <juce_graphics/juce_graphics.h>

#include <memory>
#include <vector>

namespace Kestrunel
{
namespace TextShaping
{
    /** True for the characters that HarfBuzz draws otherwise than one glyph per character: those
        of every script it has a shaper of its own for (the right-to-left ones aside, which the
        kit draws in display order and shapes for their marks) and the conjoining Hangul jamo. */
    bool needsShaping (juce::juce_wchar c) noexcept;

    /** True for the marks that sit on the letter before them (points, vowel and tone marks,
        accents): a run that holds one is shaped, so that the mark lands on its letter. */
    bool isCombiningMark (juce::juce_wchar c) noexcept;

    /** True for the characters that draw nothing and only steer shaping (joiners, variation
        selectors): they stay in the run of the character before them. */
    bool isInvisibleControl (juce::juce_wchar c) noexcept;

    /** Where the characters a reader sees as one begin (ICU's extended grapheme clusters): for
        each place 0 to the text's length, true where a caret may stand and an edit may cut (a
        letter with its marks, a Devanagari conjunct with its vowel sign, a Hangul syllable, an
        emoji sequence, a flag stay whole).
        Every edit of the kit's text fields (arrows, Delete, Backspace, words, a length limit)
        goes by these places. */
    std::vector<bool> clusterStarts (const juce::String& text);

    /** The place of the cluster boundary before (or after) index; 0 (or the length) at the edge. */
    int clusterBefore (const std::vector<bool>& starts, int index) noexcept;
    int clusterAfter (const std::vector<bool>& starts, int index) noexcept;

    /** Where Backspace at index removes from: the code point before index alone (a point, vowel
        sign, accent or jamo, the last thing written), unless it ends an emoji drawn from a
        sequence (a zero width joiner sequence, a flag, a skin tone, a variation selector, a
        keycap), which goes whole; a variation selector goes with the character before it. */
    int backspaceStart (const juce::String& text, const std::vector<bool>& starts, int index);

    /** Where Ctrl+Left (and Ctrl+Backspace) goes from index: past the blanks before it, to the
        start of the word before them (ICU's word boundaries, by dictionary for the scripts written
        without spaces, and the "@" and full stops inside an e-mail address or host name), or of
        the run of other signs there. */
    int wordStartBefore (const juce::String& text, const std::vector<bool>& starts, int index);

    /** Where the word (or run of other signs) after index, past the blanks there, ends; with
        blanksAfter, past the blanks after it too, as Ctrl+Right goes (Ctrl+Delete stops at the
        word's end). */
    int wordEndAfter (const juce::String& text, const std::vector<bool>& starts, int index, bool blanksAfter);

    /** The longest part of text from its start, at most maxChars characters, that ends between
        clusters (so never inside a character's bytes either). */
    juce::String wholeClustersWithin (const juce::String& text, int maxChars);

    /** One glyph of a cluster, placed from the cluster's start; in units of the face's height
        (ascender minus descender, the unit JUCE scales a face's outlines to), y down. */
    struct PlacedGlyph
    {
        juce::uint32 index = 0;
        float x = 0.0f, y = 0.0f;
    };

    /** Characters that are drawn together: from firstChar, numChars of the run's characters, drawn
        as these glyphs (none for a character that draws nothing), advancing by advance. */
    struct Cluster
    {
        int firstChar = 0, numChars = 0;
        float advance = 0.0f;
        std::vector<PlacedGlyph> glyphs;
    };

    /** A face file's bytes held for shaping and outlines: one per file, shared, loaded on first
        use. Thread-safe. */
    class ShapingFace
    {
    public:
        ~ShapingFace();

        /** The face of a file (its first face), or null when it is not a usable scalable face. */
        static std::shared_ptr<ShapingFace> forFile (const juce::String& path);

        /** The run's clusters from left to right; empty when it cannot be shaped (too long, or
            glyphs placed absurdly far). A run is one direction and one face, its characters in the
            order they are shown: a run of right-to-left letters (each followed by its marks) is
            turned back into the order it is read and shaped from the right. */
        std::vector<Cluster> shape (const juce::String& run) const;

        /** The outline of a glyph in height units, y down; false when it has none that can be drawn. */
        bool outline (juce::uint32 glyph, juce::Path& path) const;

        /** Longest run that is shaped; a longer one is drawn character by character. */
        static constexpr int maxRunLength = 1024;

    private:
        struct Handles;
        explicit ShapingFace (std::unique_ptr<Handles>);
        std::unique_ptr<Handles> handles;
    };
} // namespace TextShaping
} // namespace Kestrunel
