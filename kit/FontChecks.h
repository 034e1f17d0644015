#pragma once

// Fonts come from the user's own folders, so they are outside input like any file: a face's
// numbers and outlines are whoever made the file's, and a font folder may hold anything (a pipe
// named like a font, a link loop, names that are not text). These checks keep what the kit takes
// from the system's fonts to what it can draw in bounded time and memory, and keep fontconfig and
// the framework from opening anything but regular files.

#include <juce_graphics/juce_graphics.h>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <fontconfig/fontconfig.h>

namespace Kestrunel
{
namespace FontChecks
{
    /** The most points and contours of one glyph drawn from a system face, and how many ems its
        outline may reach from the origin: a glyph beyond them is drawn as a box. The most complex
        real glyphs (dense Han characters, calligraphic faces) have a few thousand points. */
    inline constexpr int maxGlyphPoints = 8192;
    inline constexpr int maxGlyphContours = 1024;
    inline constexpr long maxGlyphReachEms = 8;

    /** Whether a face's metrics are ones text can be laid out with: an em of 16 to 16384 units,
        a positive ascender and a descender at or below the baseline a quarter em to four ems
        apart, a line height up to eight ems and bounds within maxGlyphReachEms. The framework
        divides by the face's height and scales every outline by it: a face whose ascender and
        descender are both 0 makes every glyph infinitely tall. */
    bool hasSaneMetrics (FT_Face face);

    /** Whether the glyph of a character has an outline the renderer can draw in bounded time and
        memory: at most maxGlyphPoints points and maxGlyphContours contours, its control box and
        advance within maxGlyphReachEms. A character the face does not map is sane (nothing is
        drawn from this face for it). */
    bool hasSaneOutline (FT_Face face, FT_ULong character);

    /** What is drawn for a glyph whose outline is refused: a hollow box on the baseline, in the
        framework's glyph units (the face's height is 1, y grows downwards). */
    juce::Path refusedGlyphBox();

    /** The system's fontconfig configuration (fontconfig's own files) with its font folders
        scanned by us first: a folder is handed to fontconfig only when everything below it is a
        regular file or a folder named as text; of any other folder its regular files are added
        one by one and its folders looked at in turn. Null when there is no configuration. */
    FcConfig* loadConfigWithCheckedFolders();
} // namespace FontChecks
} // namespace Kestrunel
