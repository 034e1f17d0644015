#pragma once
// A TrueType font written byte by byte, small enough to state in a test: one outline glyph mapped
// from a few characters, with every number a hostile file could lie about (em size, ascender,
// descender, the bounds in the header, the outline's points) chosen by the test.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Kestrunel::Testing
{
struct TinyFont
{
    std::string family = "Kestrunel Test";
    int unitsPerEm = 1000;
    int ascender = 800, descender = -200;
    int advance = 600;
    std::vector<char32_t> characters; // each drawn with the one glyph
    std::vector<std::pair<int, int>> outline { { 50, 0 }, { 50, 700 }, { 550, 700 }, { 550, 0 } }; // one contour, on-curve points
    bool headBoundsFromOutline = true; // false: the header claims the bounds below instead
    int headXMin = 0, headYMin = -200, headXMax = 600, headYMax = 800;

    /** A zigzag of the given number of points, height units tall and width wide. */
    static std::vector<std::pair<int, int>> zigzag (int points, int height, int width);

    std::string bytes() const;

    /** A font collection (TTC) naming the same face numFaces times: every face shares one table
        directory, and the file is padded to the least size FreeType takes for that many faces
        (40 bytes a face). */
    std::string collectionBytes (int numFaces) const;
};
} // namespace Kestrunel::Testing
