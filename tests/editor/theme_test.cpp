// The design kit: font weights, the symbol face, avatar colours, wrapped text, icons against an
// independent SVG renderer (rsvg-convert) and the wordmark.
#include "ImageCompare.h"
#include "kit/FontFallback.h"
#include "kit/TextShaping.h"
#include "kit/Theme.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Kestrunel;
namespace TI = Kestrunel::TestImages;

namespace
{
juce::uint32 referenceHash (const juce::String& s)
{
    juce::uint32 h = 0;
    for (auto p = s.getCharPointer(); ! p.isEmpty(); ++p)
        h = h * 31u + (juce::uint32) *p;
    return h;
}

juce::Image render (int w, int h, const std::function<void (juce::Graphics&)>& draw)
{
    juce::Image image (juce::Image::ARGB, w, h, true);
    juce::Graphics g (image);
    draw (g);
    return image;
}
} // namespace

TEST (Theme, FontWeightsPickTheEmbeddedFaces)
{
    const auto& faces = Theme::typefaces();
    const char* const styles[] = { "Regular", "Medium", "SemiBold", "Bold", "ExtraBold" };
    for (int i = 0; i < 5; ++i)
    {
        ASSERT_NE (faces[(size_t) i], nullptr);
        EXPECT_EQ (faces[(size_t) i]->getName(), "Manrope");
        EXPECT_EQ (faces[(size_t) i]->getStyle(), styles[i]);
    }

    const struct
    {
        int weight;
        int face;
    } cases[] = { { 0, 0 }, { 400, 0 }, { 499, 0 }, { 500, 1 }, { 599, 1 }, { 600, 2 }, { 650, 2 },
                  { 700, 3 }, { 799, 3 }, { 800, 4 }, { 900, 4 } };
    for (const auto& c : cases)
    {
        EXPECT_EQ (Theme::typefaceForWeight (c.weight), faces[(size_t) c.face]) << c.weight;
        EXPECT_EQ (Theme::font (c.weight, 12.0f, 0.0f).getTypefacePtr(), faces[(size_t) c.face]) << c.weight;
    }

    const auto f = Theme::font (700, 12.0f, 0.3f);
    EXPECT_FLOAT_EQ (f.getHeight(), 12.0f);
    EXPECT_FLOAT_EQ (f.getExtraKerningFactor(), 0.3f / 12.0f);
    EXPECT_FLOAT_EQ (Theme::font (400, 0.0f, 1.0f).getExtraKerningFactor(), 0.0f);

    // A heavier weight is wider for the same text.
    EXPECT_LT (Theme::textWidth ("Kestrunel", Theme::font (400, 14.0f, 0.0f)),
               Theme::textWidth ("Kestrunel", Theme::font (800, 14.0f, 0.0f)));
}

TEST (Theme, SharpAndFlatSignsComeFromTheSymbolFace)
{
    const auto sharp = juce::String (juce::CharPointer_UTF8 ("\xe2\x99\xaf"));
    const auto flat = juce::String (juce::CharPointer_UTF8 ("\xe2\x99\xad"));
    const auto f = Theme::font (800, 30.0f, 0.0f);

    for (const auto& sign : { sharp, flat })
    {
        const auto image = render (60, 40, [&] (juce::Graphics& g) {
            Theme::drawLine (g, "C" + sign, { 0.0f, 0.0f, 60.0f, 40.0f }, f, juce::Colours::white,
                             juce::Justification::centredLeft);
        });
        const float cWidth = Theme::textWidth ("C", f);
        EXPECT_GT (Theme::textWidth ("C" + sign, f), cWidth + 8.0f);
        // The sign itself is drawn right of the letter.
        EXPECT_GT (TI::countLit (image, { (int) cWidth + 1, 0, 60 - (int) cWidth - 1, 40 }), 40);
    }
    EXPECT_TRUE (Theme::needsSymbolFace (0x266f));
    EXPECT_FALSE (Theme::needsSymbolFace ('#'));
}

TEST (Theme, NamesInOtherScriptsDrawTheirOwnGlyphsNotBoxes)
{
    // A character no face of the kit has is drawn as the embedded face's empty box, the same box
    // for every character: distinct characters drawing distinct ink shows that real glyphs came.
    const struct
    {
        const char* script;
        const char* text; // UTF-8, at least two distinct characters
        bool fromSystem;  // drawn from a system face rather than the embedded one
    } cases[] = {
        { "Latin", "Night Voice", false },
        { "Cyrillic", "\xd0\x93\xd0\xbe\xd0\xbb\xd0\xbe\xd1\x81", false },            // Голос
        { "Japanese", "\xe5\xa4\x9c\xe3\x81\xae\xe5\xa3\xb0", true },                  // 夜の声
        { "Chinese", "\xe5\xa4\x9c\xe6\x99\x9a\xe4\xb9\x8b\xe5\xa3\xb0", true },    // 夜晚之声
        { "Korean", "\xeb\xb0\xa4\xec\x9d\x98 \xeb\xaa\xa9\xec\x86\x8c\xeb\xa6\xac", true }, // 밤의 목소리
        { "Hebrew", "\xd7\xa7\xd7\x95\xd7\x9c \xd7\x94\xd7\x9c\xd7\x99\xd7\x9c\xd7\x94", true }, // קול הלילה
        { "Arabic", "\xd8\xb5\xd9\x88\xd8\xaa \xd8\xa7\xd9\x84\xd9\x84\xd9\x8a\xd9\x84", true }, // صوت الليل
        { "Devanagari", "\xe0\xa4\xb0\xe0\xa4\xbe\xe0\xa4\xa4 \xe0\xa4\x95\xe0\xa5\x80 \xe0\xa4\x86\xe0\xa4\xb5\xe0\xa4\xbe\xe0\xa4\x9c", true }, // रात की आवाज
    };

    for (int weight : { 400, 600, 800 })
    {
        const auto f = Theme::font (weight, 24.0f, 0.2f);
        for (const auto& c : cases)
        {
            const juce::String text (juce::CharPointer_UTF8 (c.text));
            std::vector<juce::juce_wchar> letters;
            for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
                if (! p.isWhitespace() && std::find (letters.begin(), letters.end(), *p) == letters.end())
                    letters.push_back (*p);
            ASSERT_GE (letters.size(), 2u) << c.script;

            std::vector<juce::Image> glyphs;
            for (auto letter : letters)
            {
                const auto one = juce::String::charToString (letter);
                // Marks that combine with a letter draw little on their own; letters must ink.
                glyphs.push_back (render (48, 40, [&] (juce::Graphics& g) {
                    Theme::drawLine (g, one, { 4.0f, 0.0f, 44.0f, 40.0f }, f, juce::Colours::white, juce::Justification::centredLeft);
                }));
                EXPECT_GT (TI::countLit (glyphs.back(), glyphs.back().getBounds()), 0) << c.script << " " << (int) letter;
                EXPECT_GT (Theme::textWidth (one, f), 0.0f) << c.script;
                const auto& face = *f.getTypefacePtr();
                EXPECT_EQ (FontFallback::primaryHasGlyph (face, letter), ! c.fromSystem) << c.script << " " << (int) letter;
                if (c.fromSystem)
                    EXPECT_TRUE (FontFallback::systemFaceFileFor (face, letter).isNotEmpty()) << c.script << " " << (int) letter;
            }
            int distinctPairs = 0, pairs = 0;
            for (size_t i = 0; i < glyphs.size(); ++i)
                for (size_t j = i + 1; j < glyphs.size(); ++j, ++pairs)
                    if (TI::compare (glyphs[i], glyphs[j], 64).pixelsOver > 4)
                        ++distinctPairs;
            EXPECT_EQ (distinctPairs, pairs) << c.script << " at weight " << weight << ": some characters draw the same box";

            // The whole name as a line: as wide as its characters, and inked over its width.
            const auto line = render (400, 40, [&] (juce::Graphics& g) {
                Theme::drawLine (g, text, { 0.0f, 0.0f, 400.0f, 40.0f }, f, juce::Colours::white, juce::Justification::centredLeft);
            });
            const float width = Theme::textWidth (text, f);
            EXPECT_GT (width, 10.0f * (float) letters.size() * 0.5f) << c.script;
            EXPECT_GT (TI::countLit (line, { (int) (width * 0.75f), 0, (int) (width * 0.25f) + 1, 40 }), 10) << c.script;
        }
    }
}

TEST (Theme, RightToLeftTextIsShownInItsReadingOrder)
{
    const auto u = [] (const char* utf8) { return juce::String (juce::CharPointer_UTF8 (utf8)); };
    const juce::String alef = u ("\xd7\x90"), bet = u ("\xd7\x91"), gimel = u ("\xd7\x92");
    const struct
    {
        juce::String logical, shown;
    } cases[] = {
        { "Night Voice", "Night Voice" },
        { alef + bet + gimel, gimel + bet + alef },
        { "Night " + alef + bet, "Night " + bet + alef },             // a Latin line keeps its words in place
        { alef + bet + " 2", "2 " + bet + alef },                     // a Hebrew line reads from the right
        { alef + bet + "\nCD " + gimel, bet + alef + "\nCD " + gimel }, // nothing moves across a line end
    };
    for (const auto& c : cases)
        EXPECT_EQ (FontFallback::displayOrder (c.logical), c.shown) << c.logical;

    // Arabic letters come in their joined forms, right to left: "سلام" is seen initial, the
    // lam-alef ligature in its final form and meem alone (alef joins nothing after it), shown from
    // the right.
    const auto arabic = FontFallback::displayOrder (u ("\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85"));
    EXPECT_EQ (arabic, u ("\xef\xbb\xa1\xef\xbb\xbc\xef\xba\xb3")) << arabic;

    // Drawn: the leftmost glyph of alef-bet is the bet.
    const auto f = Theme::font (600, 28.0f, 0.0f);
    const auto draw = [&] (const juce::String& text) {
        return render (80, 40, [&] (juce::Graphics& g) {
            Theme::drawLine (g, text, { 2.0f, 0.0f, 78.0f, 40.0f }, f, juce::Colours::white, juce::Justification::centredLeft);
        });
    };
    const int betWidth = (int) Theme::textWidth (bet, f);
    const auto both = draw (alef + bet).getClippedImage ({ 0, 0, betWidth, 40 });
    EXPECT_LE (TI::countShapeDifferences (both, draw (bet).getClippedImage ({ 0, 0, betWidth, 40 }), 48), 2);
    EXPECT_GT (TI::countShapeDifferences (both, draw (alef).getClippedImage ({ 0, 0, betWidth, 40 }), 48), 10);
}

TEST (Theme, AvatarIndexIsTheUnsignedHashModuloFive)
{
    int negatives = 0;
    for (const auto* name : { "Airy Pop", "Deep Choir", "Robot", "Z", "Warm Harmony Lead", "x", "Ünïcödé ♯",
                              "a very long preset name that wraps around" })
    {
        const auto s = juce::String (juce::CharPointer_UTF8 (name));
        if (s.hashCode() < 0)
            ++negatives;
        EXPECT_EQ (Theme::avatarIndex (s), (int) (referenceHash (s) % 5u)) << name;
        EXPECT_EQ (Theme::avatarIndex (s), Theme::avatarIndex (juce::String (s))) << name;
    }
    EXPECT_GE (negatives, 2) << "the list should hold names whose signed hash is negative";
    EXPECT_EQ (Theme::avatarIndex ({}), 0);

    // The gradient starts with the pair's start colour at the top-left corner.
    for (const auto* name : { "Robot", "Deep Choir", "" })
    {
        const auto image = render (40, 40, [&] (juce::Graphics& g) {
            Theme::drawAvatar (g, { 0.0f, 0.0f, 40.0f, 40.0f }, name, 0.0f);
        });
        const auto expected = juce::Colour (Theme::avatarColours[(size_t) Theme::avatarIndex (name)].start);
        const auto corner = image.getPixelAt (0, 0);
        EXPECT_NEAR (corner.getRed(), expected.getRed(), 12) << name;
        EXPECT_NEAR (corner.getBlue(), expected.getBlue(), 12) << name;
    }
}

TEST (Theme, WrappedTextHeights)
{
    const auto f = Theme::font (400, 12.0f, 0.2f);
    EXPECT_EQ (Theme::textHeight ({}, f, 200.0f, 17.0f), 0.0f);

    const float one = Theme::textHeight ("Saved", f, 400.0f, 17.0f);
    EXPECT_NEAR (one, f.getHeight(), 1.0f);

    // The same words at a width that takes one word per line: each further line adds 17 px.
    const juce::String words ("alpha beta gamma delta");
    const float narrow = Theme::textWidth ("gamma", f) + 4.0f;
    EXPECT_NEAR (Theme::textHeight (words, f, narrow, 17.0f), one + 3 * 17.0f, 1.0f);
    EXPECT_NEAR (Theme::textHeight (words, f, narrow, 24.0f), one + 3 * 24.0f, 1.0f);
    // A line height below the font's own keeps the lines apart by the font height.
    EXPECT_NEAR (Theme::textHeight (words, f, narrow, 4.0f), 4 * one, 2.0f);

    juce::Image image (juce::Image::ARGB, 200, 200, true);
    juce::Graphics g (image);
    EXPECT_FLOAT_EQ (Theme::drawText (g, words, { 0.0f, 0.0f, narrow, 10.0f }, f, juce::Colours::white, 17.0f,
                                      juce::Justification::topLeft),
                     Theme::textHeight (words, f, narrow, 17.0f));
    EXPECT_EQ (Theme::drawText (g, {}, { 0.0f, 0.0f, 100.0f, 10.0f }, f, juce::Colours::white, 17.0f,
                                juce::Justification::topLeft),
               0.0f);
    // The first line starts at the top of the area.
    EXPECT_GT (TI::countLit (image, { 0, 0, 200, 12 }), 20);
    EXPECT_EQ (TI::countLit (image, { 0, (int) (one + 3 * 17.0f) + 3, 200, 40 }), 0);
}

TEST (Theme, IconsMatchAnIndependentSvgRenderer)
{
    if (std::system ("command -v rsvg-convert >/dev/null 2>&1") != 0)
        GTEST_FAIL() << "rsvg-convert is missing: run tools/install-deps.sh";

    const auto folder = TI::outputFolder().getChildFile ("icons");
    folder.createDirectory();

    // Each icon in a square and in a wide box (aspect kept, centred on the long axis); the SVG
    // renderer does the fitting itself from the view box.
    const juce::Point<int> sizes[] = { { 96, 96 }, { 160, 64 } };
    for (int id = 0; id <= 22; ++id)
    {
        const auto shape = Theme::iconShape (id);
        if (juce::String (shape.svgPath).isEmpty())
            continue;

        for (auto size : sizes)
        {
            const auto name = "icon" + juce::String (id) + "_" + juce::String (size.x) + "x" + juce::String (size.y);
            juce::String paint;
            if (shape.strokeWidth > 0.0f)
                paint << "fill=\"none\" stroke=\"#fff\" stroke-width=\"" << shape.strokeWidth
                      << "\" stroke-linecap=\"round\" stroke-linejoin=\"round\"";
            else
                paint << "fill=\"#fff\" fill-rule=\"" << (shape.evenOdd ? "evenodd" : "nonzero") << "\"";
            juce::String svg;
            svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << size.x << "\" height=\"" << size.y
                << "\" viewBox=\"0 0 " << shape.viewBoxWidth << " " << shape.viewBoxHeight
                << "\" preserveAspectRatio=\"xMidYMid meet\"><path d=\"" << shape.svgPath << "\" " << paint << "/></svg>";
            const auto svgFile = folder.getChildFile (name + ".svg");
            const auto pngFile = folder.getChildFile (name + "_rsvg.png");
            svgFile.replaceWithText (svg, false, false, "\n");
            pngFile.deleteFile();
            const auto command = "rsvg-convert -o '" + pngFile.getFullPathName() + "' '" + svgFile.getFullPathName() + "'";
            ASSERT_EQ (std::system (command.toRawUTF8()), 0) << command;
            const auto expected = TI::readPng (pngFile).convertedToFormat (juce::Image::ARGB);
            ASSERT_TRUE (expected.isValid());

            const auto ours = render (size.x, size.y, [&] (juce::Graphics& g) {
                Theme::drawIcon (g, id, { 0.0f, 0.0f, (float) size.x, (float) size.y }, juce::Colours::white);
            });
            TI::writePng (ours, folder.getChildFile (name + "_kit.png"));
            ASSERT_EQ (ours.getBounds(), expected.getBounds());

            // Both antialias edges their own way: a pixel counts as different only when no
            // pixel of the other picture within one pixel of it comes close.
            const int lit = TI::countLit (expected, expected.getBounds());
            EXPECT_GT (lit, 30) << name;
            const int different = TI::countShapeDifferences (ours, expected, 100) + TI::countShapeDifferences (expected, ours, 100);
            EXPECT_LE (different, std::max (4, lit / 100)) << name << ": " << different << " of " << lit;
        }
    }
}

TEST (Theme, IconsScaleStrokesAndIgnoreUnknownIds)
{
    // A stroked icon twice as large covers four times the area (its stroke is twice as thick).
    const auto small = render (40, 40, [] (juce::Graphics& g) {
        Theme::drawIcon (g, Icons::close, { 0.0f, 0.0f, 40.0f, 40.0f }, juce::Colours::white);
    });
    const auto large = render (80, 80, [] (juce::Graphics& g) {
        Theme::drawIcon (g, Icons::close, { 0.0f, 0.0f, 80.0f, 80.0f }, juce::Colours::white);
    });
    const double ratio = (double) TI::countLit (large, large.getBounds()) / TI::countLit (small, small.getBounds());
    EXPECT_NEAR (ratio, 4.0, 0.4);

    for (IconId id : { -1, 2, 22, 1000 })
    {
        const auto image = render (30, 30, [id] (juce::Graphics& g) {
            Theme::drawIcon (g, id, { 0.0f, 0.0f, 30.0f, 30.0f }, juce::Colours::white);
        });
        EXPECT_EQ (TI::countLit (image, image.getBounds(), 0), 0) << id;
        EXPECT_FLOAT_EQ (Theme::iconShape (id).viewBoxWidth, 1.0f);
    }
    // The cache hands out the same parsed path on every call.
    EXPECT_EQ (&Theme::iconPath (Icons::heart), &Theme::iconPath (Icons::heart));
    EXPECT_FALSE (Theme::iconPath (Icons::search).isUsingNonZeroWinding());
    EXPECT_TRUE (Theme::iconPath (Icons::heart).isUsingNonZeroWinding());
}

TEST (Theme, WordmarkKeepsItsViewBox)
{
    EXPECT_NEAR (Theme::Wordmark::widthForHeight (21.0f), 95.84f, 0.01f);
    juce::SharedResourcePointer<Theme::Wordmark> a, b;
    EXPECT_EQ (&*a, &*b);
    ASSERT_TRUE (a->isValid());

    const auto image = render (120, 30, [&] (juce::Graphics& g) {
        EXPECT_NEAR (a->draw (g, { 2.0f, 4.0f }, 21.0f), 95.84f, 0.01f);
    });
    // Drawn inside its box and nowhere else.
    EXPECT_GT (TI::countLit (image, { 2, 4, 96, 21 }), 200);
    EXPECT_EQ (TI::countLit (image, { 99, 0, 21, 30 }, 8), 0);
}

namespace
{
juce::String u8 (const char* utf8)
{
    return juce::String (juce::CharPointer_UTF8 (utf8));
}

// "one two three four", "the long night voice of the singer" and a two-word name, in Hebrew and
// in Arabic.
const char* const hebrewCount[] = { "\xd7\x90\xd7\x97\xd7\xaa", "\xd7\xa9\xd7\xaa\xd7\x99\xd7\x99\xd7\x9d",
                                    "\xd7\xa9\xd7\x9c\xd7\x95\xd7\xa9", "\xd7\x90\xd7\xa8\xd7\x91\xd7\xa2" };
const char* const arabicCount[] = { "\xd9\x88\xd8\xa7\xd8\xad\xd8\xaf", "\xd8\xa7\xd8\xab\xd9\x86\xd8\xa7\xd9\x86",
                                    "\xd8\xab\xd9\x84\xd8\xa7\xd8\xab\xd8\xa9", "\xd8\xa3\xd8\xb1\xd8\xa8\xd8\xb9\xd8\xa9" };
const char* const hebrewLong = "\xd7\xa7\xd7\x95\xd7\x9c \xd7\x94\xd7\x9c\xd7\x99\xd7\x9c\xd7\x94 \xd7\x94\xd7\x90\xd7\xa8\xd7\x95\xd7\x9a "
                               "\xd7\xa9\xd7\x9c \xd7\x94\xd7\x96\xd7\x9e\xd7\xa8\xd7\xaa";
const char* const arabicLong = "\xd8\xb5\xd9\x88\xd8\xaa \xd8\xa7\xd9\x84\xd9\x84\xd9\x8a\xd9\x84 \xd8\xa7\xd9\x84\xd8\xb7\xd9\x88\xd9\x8a\xd9\x84 "
                               "\xd9\x84\xd9\x84\xd9\x85\xd8\xba\xd9\x86\xd9\x8a\xd8\xa9";
const char* const hebrewName = "\xd7\xa7\xd7\x95\xd7\x9c \xd7\x97\xd7\x9d 2"; // "warm voice 2"

juce::String joined (const char* const (&words)[4], int from, int to)
{
    juce::StringArray parts;
    for (int i = from; i < to; ++i)
        parts.add (u8 (words[i]));
    return parts.joinIntoString (" ");
}
} // namespace

TEST (Theme, WrappedRightToLeftTextKeepsItsLinesInOrder)
{
    // Four words at a width for two: the first line holds the first two words, each line read
    // from the right. The reference draws each expected line on its own.
    const auto f = Theme::font (500, 16.0f, 0.2f);
    for (const auto* words : { &hebrewCount, &arabicCount })
    {
        const auto all = joined (*words, 0, 4), first = joined (*words, 0, 2), second = joined (*words, 2, 4);
        const float width = std::max (Theme::textWidth (first, f), Theme::textWidth (second, f)) + 4.0f;
        ASSERT_GT (Theme::textWidth (joined (*words, 0, 3), f), width);
        ASSERT_GT (Theme::textWidth (joined (*words, 1, 4), f), width);
        EXPECT_NEAR (Theme::textHeight (all, f, width, 20.0f), Theme::textHeight (first, f, width, 20.0f) + 20.0f, 1.0f);

        for (auto justification : { juce::Justification::topLeft, juce::Justification::centredTop })
        {
            const auto wrapped = render ((int) width + 8, 48, [&] (juce::Graphics& g) {
                Theme::drawText (g, all, { 0.0f, 0.0f, width, 48.0f }, f, juce::Colours::white, 20.0f, justification);
            });
            const auto expected = render ((int) width + 8, 48, [&] (juce::Graphics& g) {
                Theme::drawText (g, first, { 0.0f, 0.0f, width, 20.0f }, f, juce::Colours::white, 20.0f, justification);
                Theme::drawText (g, second, { 0.0f, 20.0f, width, 20.0f }, f, juce::Colours::white, 20.0f, justification);
            });
            EXPECT_GT (TI::countLit (expected, expected.getBounds()), 100);
            EXPECT_LE (TI::countShapeDifferences (wrapped, expected, 48), 4) << all;
        }
    }

    // A Latin word that starts a later line of a right-to-left paragraph keeps the paragraph's
    // direction: the line reads from the right, and stands against the paragraph's right edge.
    const auto mixed = u8 (hebrewCount[0]) + " " + u8 (hebrewCount[1]) + " Pop " + u8 (hebrewCount[3]);
    const float width = Theme::textWidth (joined (hebrewCount, 0, 2), f) + 4.0f;
    const auto wrapped = render ((int) width + 8, 48, [&] (juce::Graphics& g) {
        Theme::drawText (g, mixed, { 0.0f, 0.0f, width, 48.0f }, f, juce::Colours::white, 20.0f, juce::Justification::topLeft);
    });
    const auto expected = render ((int) width + 8, 48, [&] (juce::Graphics& g) {
        Theme::drawText (g, joined (hebrewCount, 0, 2), { 0.0f, 0.0f, width, 20.0f }, f, juce::Colours::white, 20.0f,
                         juce::Justification::topLeft);
        // A right-to-left mark makes the line alone read from the right, as in its paragraph.
        Theme::drawLine (g, u8 ("\xe2\x80\x8f") + "Pop " + u8 (hebrewCount[3]), { 0.0f, 20.0f, width, f.getHeight() }, f,
                         juce::Colours::white, juce::Justification::topRight);
    });
    EXPECT_LE (TI::countShapeDifferences (wrapped, expected, 48), 4);
}

TEST (Theme, WrappedParagraphsAlignByTheirOwnDirection)
{
    // An update note of a Latin paragraph and a Hebrew one, wrapped in a box: each line of the
    // Latin paragraph starts at the box's left edge, each line of the Hebrew one ends at its right
    // edge, as a browser aligns them by their own direction. Alone, the Hebrew paragraph stands
    // against the right edge too.
    const auto f = Theme::font (400, 12.0f, 0.2f);
    const float width = 150.0f, lineHeight = 17.0f;
    const auto latin = juce::String ("Night Voice brings a warmer vocoder and a new harmony mode");
    const auto hebrew = u8 (hebrewLong) + " " + joined (hebrewCount, 0, 4);
    const auto linesOf = [&] (const juce::String& text) {
        return juce::roundToInt (Theme::textHeight (text, f, width, lineHeight) / lineHeight);
    };
    const int latinLines = linesOf (latin), hebrewLines = linesOf (hebrew);
    ASSERT_GE (latinLines, 2);
    ASSERT_GE (hebrewLines, 2);

    for (const bool both : { true, false })
    {
        const auto text = both ? latin + "\n" + hebrew : hebrew;
        const int firstHebrew = both ? latinLines : 0;
        const int boxX = 10;
        const auto image = render ((int) width + 20, (firstHebrew + hebrewLines) * (int) lineHeight + 8, [&] (juce::Graphics& g) {
            Theme::drawText (g, text, { (float) boxX, 0.0f, width, 400.0f }, f, juce::Colours::white, lineHeight,
                             juce::Justification::topLeft);
        });
        for (int line = 0; line < firstHebrew + hebrewLines; ++line)
        {
            const int top = juce::roundToInt ((float) line * lineHeight);
            int left = -1, right = -1;
            for (int x = 0; x < image.getWidth(); ++x)
                for (int y = top; y < std::min (image.getHeight(), top + (int) lineHeight); ++y)
                    if (image.getPixelAt (x, y).getAlpha() > 96)
                    {
                        if (left < 0)
                            left = x;
                        right = x + 1;
                        break;
                    }
            SCOPED_TRACE ("line " + juce::String (line) + (both ? " of both" : " of the Hebrew alone"));
            ASSERT_GE (left, 0) << "the line draws";
            if (line < firstHebrew)
                EXPECT_NEAR (left, boxX, 2) << "a Latin line starts at the box's left";
            else
                EXPECT_NEAR (right, boxX + (int) width, 2) << "a Hebrew line ends at the box's right";
        }
    }
}

TEST (Theme, RightToLeftLinesCutToFitKeepTheirStart)
{
    const auto f = Theme::font (700, 13.0f, 0.2f);
    const auto ellipsis = juce::String::charToString (0x2026);
    const struct
    {
        juce::String text, start;
        float width;
        bool readsFromRight;
    } cases[] = {
        { u8 (hebrewLong), u8 (hebrewLong).upToFirstOccurrenceOf (" ", false, false), 90.0f, true },
        { u8 (arabicLong), u8 (arabicLong).upToFirstOccurrenceOf (" ", false, false), 90.0f, true },
        { "Night " + u8 (hebrewLong), "Night", 90.0f, false },
        { u8 (hebrewName), u8 (hebrewName), 300.0f, true }, // fits: whole, no ellipsis
    };
    for (const auto& c : cases)
    {
        const auto shown = Theme::shownLine (c.text, f, c.width);
        EXPECT_LE (Theme::textWidth (shown, f), c.width) << c.text;
        const bool fits = Theme::textWidth (c.text, f) <= c.width;
        EXPECT_EQ (Theme::fitsOnLine (c.text, f, c.width), fits) << c.text;
        if (fits)
        {
            EXPECT_EQ (shown, FontFallback::displayOrder (c.text));
            continue;
        }
        // The ellipsis stands where the text ends; the start stays, at the right when it reads
        // from the right.
        const auto start = FontFallback::displayOrder (c.start);
        EXPECT_TRUE (c.readsFromRight ? shown.startsWith (ellipsis) : shown.endsWith (ellipsis)) << shown;
        EXPECT_TRUE (c.readsFromRight ? shown.endsWith (start) : shown.startsWith (start)) << shown;
    }

    // Drawn: the left of a cut Hebrew name is the ellipsis, and its right is the first word.
    const auto draw = [&] (const juce::String& text, float width) {
        return render (100, 24, [&] (juce::Graphics& g) {
            Theme::drawLine (g, text, { 0.0f, 0.0f, width, 24.0f }, f, juce::Colours::white, juce::Justification::centredLeft);
        });
    };
    const int dots = (int) std::ceil (Theme::textWidth (ellipsis, f));
    const auto cut = draw (u8 (hebrewLong), 90.0f);
    EXPECT_LE (TI::countShapeDifferences (cut.getClippedImage ({ 0, 0, dots, 24 }), draw (ellipsis, 90.0f).getClippedImage ({ 0, 0, dots, 24 }), 48), 2);
    const auto shown = Theme::shownLine (u8 (hebrewLong), f, 90.0f);
    const auto firstWord = FontFallback::displayOrder (cases[0].start);
    const int right = (int) Theme::textWidth (shown, f), wordWidth = (int) std::ceil (Theme::textWidth (firstWord, f));
    const auto word = render (100, 24, [&] (juce::Graphics& g) {
        Theme::drawLine (g, firstWord, { (float) right - Theme::textWidth (firstWord, f), 0.0f, 60.0f, 24.0f }, f,
                         juce::Colours::white, juce::Justification::centredLeft);
    });
    const juce::Rectangle<int> end (right - wordWidth, 0, wordWidth, 24);
    EXPECT_GT (TI::countLit (word, end), 20);
    // The two place the word a fraction of a pixel apart (its neighbour's kerning): as much ink,
    // ending at the same column.
    const int wordInk = TI::countLit (word, end), cutInk = TI::countLit (cut, end);
    EXPECT_NEAR (cutInk, wordInk, wordInk / 8);
    const auto lastInkColumn = [] (const juce::Image& image) {
        for (int x = image.getWidth(); --x >= 0;)
            if (TI::countLit (image, { x, 0, 1, image.getHeight() }) > 0)
                return x;
        return -1;
    };
    EXPECT_NEAR (lastInkColumn (cut), lastInkColumn (word), 1);
    // Cut at the visual right instead, the first word would be gone and the right end would be
    // the ellipsis: little ink in the last glyph's place.
}

TEST (Theme, NamesKeepTheirOwnOrderInsideASentence)
{
    const auto hint = u8 (" \xc2\xb7 Click to load on this track");
    for (const auto* name : { hebrewName, arabicLong, "Night Voice", "Voice \xd7\xa7\xd7\x95\xd7\x9c" })
    {
        const auto text = u8 (name);
        EXPECT_EQ (FontFallback::displayOrder (FontFallback::isolated (text) + hint), FontFallback::displayOrder (text) + hint) << name;
    }
    EXPECT_EQ (FontFallback::isolated ("Night Voice"), "Night Voice"); // a Latin name stays as it is
    // Isolate marks are never drawn or measured.
    const auto f = Theme::font (500, 10.5f, 0.2f);
    EXPECT_FLOAT_EQ (Theme::textWidth (FontFallback::isolated (u8 (hebrewName)), f), Theme::textWidth (u8 (hebrewName), f));
}

TEST (Theme, LongRightToLeftTextIsLaidOutOnlyAsFarAsItCanBeShown)
{
    // A description of 4 MB, Hebrew and Arabic words: a line shows its start, cut; a wrapped block
    // lays out a few thousand characters and ends in an ellipsis.
    std::string utf8;
    utf8.reserve (4u << 20);
    for (int i = 0; utf8.size() < (4u << 20); ++i)
        utf8 += (i % 2 == 0 ? std::string (hebrewLong) : std::string (arabicLong)) + " ";
    const auto description = juce::String::fromUTF8 (utf8.data(), (int) utf8.size());
    const auto f = Theme::font (500, 12.0f, 0.2f);

    const auto shown = Theme::shownLine (description, f, 300.0f);
    EXPECT_LE (shown.length(), 300 + 32 + 1);
    EXPECT_TRUE (shown.startsWith (juce::String::charToString (0x2026)));
    EXPECT_TRUE (shown.endsWith (FontFallback::displayOrder (u8 (hebrewLong).upToFirstOccurrenceOf (" ", false, false))));
    EXPECT_FALSE (Theme::fitsOnLine (description, f, 300.0f));

    const auto layout = Theme::layoutText (description, f, 216.0f, 17.0f, juce::Justification::topLeft);
    int glyphs = 0;
    for (int i = 0; i < layout.getNumLines(); ++i)
        for (auto* run : layout.getLine (i).runs)
            glyphs += run->glyphs.size();
    EXPECT_GT (glyphs, 1000);
    EXPECT_LE (glyphs, 4097);

    // Reordering is linear: 400,000 characters of short lines come back each line reversed.
    const std::string line = "\xd7\x90\xd7\x91\xd7\x92\xd7\x93\xd7\x94\xd7\x95\xd7\x96\xd7\x97\xd7\x98\n";
    const std::string reversed = "\xd7\x98\xd7\x97\xd7\x96\xd7\x95\xd7\x94\xd7\x93\xd7\x92\xd7\x91\xd7\x90\n";
    std::string manyUtf8, expectedUtf8;
    for (int i = 0; i < 40000; ++i)
    {
        manyUtf8 += line;
        expectedUtf8 += reversed;
    }
    const auto many = juce::String::fromUTF8 (manyUtf8.data(), (int) manyUtf8.size());
    const auto expected = juce::String::fromUTF8 (expectedUtf8.data(), (int) expectedUtf8.size());
    EXPECT_TRUE (FontFallback::displayOrder (many) == expected);
}

TEST (Theme, RightToLeftTextPicturesAtEachZoom)
{
    // Wrapped paragraphs, names cut to fit, and a row's hint with a Hebrew name, as the kit draws
    // them at each zoom.
    const auto draw = [] (juce::Graphics& g) {
        g.fillAll (Theme::panel);
        const auto white = juce::Colours::white;
        const auto body = Theme::font (500, 12.0f, 0.2f);
        Theme::drawText (g, joined (hebrewCount, 0, 4) + " " + u8 (hebrewLong), { 10.0f, 8.0f, 120.0f, 80.0f }, body, white, 17.0f,
                         juce::Justification::topLeft);
        Theme::drawText (g, joined (arabicCount, 0, 4) + " " + u8 (arabicLong), { 150.0f, 8.0f, 120.0f, 80.0f }, body, white, 17.0f,
                         juce::Justification::topLeft);
        const auto name = Theme::font (700, 13.0f, 0.2f);
        Theme::drawLine (g, u8 (hebrewLong), { 10.0f, 96.0f, 110.0f, 17.0f }, name, white, juce::Justification::centredLeft);
        Theme::drawLine (g, u8 (arabicLong), { 150.0f, 96.0f, 110.0f, 17.0f }, name, white, juce::Justification::centredLeft);
        Theme::drawLine (g, "Night " + u8 (hebrewLong), { 10.0f, 118.0f, 110.0f, 17.0f }, name, white,
                         juce::Justification::centredLeft);
        Theme::drawLine (g, FontFallback::isolated (u8 (hebrewName)) + juce::String (juce::CharPointer_UTF8 (" \xc2\xb7 Click to load on this track")),
                         { 10.0f, 140.0f, 260.0f, 22.0f }, Theme::font (500, 10.5f, 0.2f), white.withAlpha (0.55f),
                         juce::Justification::centredLeft);
    };
    for (int percent : { 100, 125, 150 })
    {
        const float scale = (float) percent / 100.0f;
        const auto image = render ((int) std::ceil (280.0f * scale), (int) std::ceil (170.0f * scale), [&] (juce::Graphics& g) {
            g.addTransform (juce::AffineTransform::scale (scale));
            draw (g);
        });
        const auto failure = TI::matchReference (image, "kit_right_to_left_" + juce::String (percent));
        EXPECT_TRUE (failure.isEmpty()) << failure;
    }
}

TEST (Theme, TextSplitsIntoTheClustersAReaderSees)
{
    // Each text's clusters, as the rules for extended grapheme clusters (with the conjuncts of
    // the Indic scripts whose virama joins consonants) make them.
    const struct
    {
        const char* name;
        const char* text;
        std::vector<int> sizes; // characters of each cluster, in order
    } cases[] = {
        { "a letter with two points", "\xd7\xa9\xd6\xb8\xd7\x81\xd7\x9c", { 3, 1 } },
        { "a conjunct and a consonant with its vowel sign", "\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7\xe0\xa4\xa4\xe0\xa4\xbf", { 3, 2 } },
        { "a virama before a blank ends its cluster", "\xe0\xa4\x95\xe0\xa5\x8d \xe0\xa4\xb7", { 2, 1, 1 } },
        { "Thai marks and sara am", "\xe0\xb8\x99\xe0\xb9\x89\xe0\xb8\xb3\xe0\xb8\x81", { 3, 1 } },
        { "Hangul jamo make one syllable", "\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8\xea\xb0\x80", { 3, 1 } },
        { "two flags", "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", { 2, 2 } },
        { "a family joined by ZWJ, then a skin tone", "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", { 5, 2 } },
        { "a letter after ZWJ is its own", "a\xe2\x80\x8d" "b", { 2, 1 } },
        { "CR LF", "a\r\nb", { 1, 2, 1 } },
        { "a mark at the start", "\xcc\x81" "e", { 1, 1 } },
    };
    for (const auto& c : cases)
    {
        const juce::String text (juce::CharPointer_UTF8 (c.text));
        const auto starts = Kestrunel::TextShaping::clusterStarts (text);
        ASSERT_EQ ((int) starts.size(), text.length() + 1) << c.name;
        std::vector<int> sizes;
        int from = 0;
        for (int i = 1; i <= text.length(); ++i)
            if (starts[(size_t) i])
            {
                sizes.push_back (i - from);
                from = i;
            }
        EXPECT_EQ (sizes, c.sizes) << c.name;
    }

    // A cut to a length falls between clusters, never inside one.
    const juce::String pointed (juce::CharPointer_UTF8 ("\xd7\xa9\xd6\xb4\xd7\x81\xd7\x99")); // שִׁי
    EXPECT_EQ (Kestrunel::TextShaping::wholeClustersWithin (pointed, 2), juce::String());
    EXPECT_EQ (Kestrunel::TextShaping::wholeClustersWithin (pointed, 3), pointed.substring (0, 3));
    EXPECT_EQ (Kestrunel::TextShaping::wholeClustersWithin (pointed, 10), pointed);
}
