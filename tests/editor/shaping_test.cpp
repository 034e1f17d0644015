// Text that needs more than one glyph per character: Devanagari, Thai and Lao words, Hangul in
// conjoining jamo and Hebrew, Arabic and Syriac words with their marks drawn by the design kit against headless Chromium's
// rendering of the same words with the same face, emoji from an
// outline face, and characters no installed face has.
#include "ImageCompare.h"
#include "kit/FontFallback.h"
#include "kit/TextShaping.h"
#include "kit/Theme.h"

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdlib>
#include <sys/stat.h>

using namespace Kestrunel;
namespace TI = Kestrunel::TestImages;

namespace
{
juce::String u (const char* utf8)
{
    return juce::String (juce::CharPointer_UTF8 (utf8));
}

/** Ascender minus descender over units per em, as FreeType reads a face file. */
float heightPerEm (const juce::File& file)
{
    FT_Library library = nullptr;
    EXPECT_EQ (FT_Init_FreeType (&library), 0);
    FT_Face face = nullptr;
    float ratio = 0.0f;
    if (FT_New_Face (library, file.getFullPathName().toRawUTF8(), 0, &face) == 0)
    {
        ratio = (float) (face->ascender - face->descender) / (float) face->units_per_EM;
        FT_Done_Face (face);
    }
    FT_Done_FreeType (library);
    return ratio;
}

/** The darkness of a picture drawn black on white, as the alpha of a white picture. */
juce::Image inkOf (const juce::Image& picture)
{
    juce::Image ink (juce::Image::ARGB, picture.getWidth(), picture.getHeight(), true);
    for (int y = 0; y < picture.getHeight(); ++y)
        for (int x = 0; x < picture.getWidth(); ++x)
        {
            const auto c = picture.getPixelAt (x, y);
            const int darkness = 255 - (c.getRed() + c.getGreen() + c.getBlue()) / 3;
            ink.setPixelAt (x, y, juce::Colours::white.withAlpha ((juce::uint8) juce::jlimit (0, 255, darkness)));
        }
    return ink;
}

/** The smallest area holding every pixel inked above a threshold. */
juce::Rectangle<int> inkBounds (const juce::Image& ink, int threshold = 48)
{
    int left = ink.getWidth(), top = ink.getHeight(), right = -1, bottom = -1;
    for (int y = 0; y < ink.getHeight(); ++y)
        for (int x = 0; x < ink.getWidth(); ++x)
            if (ink.getPixelAt (x, y).getAlpha() > threshold)
            {
                left = std::min (left, x);
                right = std::max (right, x);
                top = std::min (top, y);
                bottom = std::max (bottom, y);
            }
    return right < 0 ? juce::Rectangle<int>() : juce::Rectangle<int>::leftTopRightBottom (left, top, right + 1, bottom + 1);
}

juce::Image render (int w, int h, const std::function<void (juce::Graphics&)>& draw, juce::Colour background = {})
{
    juce::Image image (juce::Image::ARGB, w, h, true);
    juce::Graphics g (image);
    if (! background.isTransparent())
        g.fillAll (background);
    draw (g);
    return image;
}

constexpr int bandHeight = 100, pageWidth = 420;

/** Headless Chromium's screenshot of lines of text, each in its own face file, at a CSS pixel
    size, each in its own band bandHeight tall, drawn black on white at a device scale; invalid
    when the browser could not draw it. */
juce::Image chromiumPicture (const std::vector<std::pair<juce::String, juce::File>>& lines, float cssPixels, float scale,
                             const juce::File& folder, const juce::String& name)
{
    const auto html = folder.getChildFile (name + ".html");
    const auto png = folder.getChildFile (name + "_chromium.png");
    const auto profile = folder.getChildFile (name + "_profile");
    png.deleteFile();
    profile.deleteRecursively();
    juce::String page;
    page << "<!doctype html><html><head><meta charset=\"utf-8\"><style>";
    for (size_t i = 0; i < lines.size(); ++i)
        page << "@font-face { font-family: 'Shaped" << (int) i << "'; src: url('" << juce::URL (lines[i].second).toString (false) << "'); }";
    page << "html, body { margin: 0; background: #fff; }"
         << "div { font-size: " << cssPixels << "px; height: " << bandHeight << "px; line-height: "
         << bandHeight << "px; padding: 0 24px; color: #000; white-space: nowrap; overflow: hidden; }"
         << "</style></head><body>";
    for (size_t i = 0; i < lines.size(); ++i)
        page << "<div style=\"font-family: 'Shaped" << (int) i << "'\">" << lines[i].first << "</div>";
    page << "</body></html>";
    html.replaceWithText (page, false, false, "\n");
    const auto command = "timeout 120 chromium --headless=new --disable-gpu --no-sandbox --hide-scrollbars --no-first-run"
                         " --disable-background-networking --disable-component-update --disable-sync"
                         " --user-data-dir='" + profile.getFullPathName() + "' --window-size=" + juce::String (pageWidth) + ","
                         + juce::String (bandHeight * (int) lines.size()) + " --force-device-scale-factor=" + juce::String (scale) + " --screenshot='" + png.getFullPathName()
                       + "' '" + juce::URL (html).toString (false) + "' >/dev/null 2>&1";
    std::system (command.toRawUTF8());
    profile.deleteRecursively();
    return png.existsAsFile() ? TI::readPng (png).convertedToFormat (juce::Image::ARGB) : juce::Image();
}
} // namespace

TEST (Shaping, ClustersAndMarksCombineAsChromiumDrawsThemAtEachZoom)
{
    if (std::system ("command -v chromium >/dev/null 2>&1") != 0)
        GTEST_FAIL() << "chromium is missing: run tools/install-deps.sh";

    const auto folder = TI::outputFolder().getChildFile ("shaping");
    folder.createDirectory();
    const auto font = Theme::font (400, 24.0f, 0.0f);
    const auto& composite = *font.getTypefacePtr();
    // The kit draws a fallback face at the em of its own face: Chromium gets that em in pixels.
    const float primaryHeightPerEm = heightPerEm (juce::File ("/usr/share/fonts/truetype/manrope/Manrope-Regular.ttf"));
    ASSERT_GT (primaryHeightPerEm, 0.0f);
    const float em = font.getHeight() / primaryHeightPerEm;

    // One row per script whose glyphs interact: each drawn by the face the kit chooses for its
    // first letter, the right-to-left rows as the kit shows them on screen.
    const struct
    {
        const char* name;
        const char* text;
        int shapeShare = 10; // at most one inked pixel in this many may differ in shape
    } cases[] = {
        { "devanagari_garm", "\xe0\xa4\x97\xe0\xa4\xb0\xe0\xa5\x8d\xe0\xa4\xae" }, // गर्म: the reph above म
        { "devanagari_kshatriya", "\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7\xe0\xa4\xa4\xe0\xa5\x8d\xe0\xa4\xb0\xe0\xa4\xbf\xe0\xa4\xaf" }, // क्षत्रिय: conjuncts, i-matra before its consonants
        { "devanagari_hindi", "\xe0\xa4\xb9\xe0\xa4\xbf\xe0\xa4\x82\xe0\xa4\xa6\xe0\xa5\x80" }, // हिंदी: a sign above, a vowel sign on each side
        { "thai_nam", "\xe0\xb8\x99\xe0\xb9\x89\xe0\xb8\xb3" },                   // น้ำ: the tone mark above the sara am's ring
        { "thai_thii", "\xe0\xb8\x97\xe0\xb8\xb5\xe0\xb9\x88" },                  // ที่: mai ek stacked above sara ii
        { "lao_nam", "\xe0\xba\x99\xe0\xbb\x89\xe0\xba\xb3" },                    // ນ້ຳ: the tone mark above the sara am's ring
        { "hebrew_points", "\xd7\xa9\xd7\x81\xd6\xb8\xd7\x9c\xd7\x95\xd6\xb9\xd7\x9d" }, // שָׁלוֹם: shin dot and qamats on ש, holam on ו
        { "arabic_marks", "\xd9\x85\xd9\x8f\xd9\x88\xd8\xb3\xd9\x90\xd9\x8a\xd9\x82\xd9\x8e\xd9\x89" }, // مُوسِيقَى: damma, kasra, fatha on their letters
        { "syriac_marks", "\xdc\xab\xdc\xa0\xdc\xb5\xdc\xa1\xdc\xb5\xdc\x90" }, // ܫܠܵܡܵܐ: zqapha above its letters
        // 한국어 in conjoining jamo, as names stored decomposed arrive: three syllables. Their many
        // thin level strokes each straddle two pixel rows a little otherwise in the two renderers.
        { "hangul_jamo", "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab\xe1\x84\x80\xe1\x85\xae\xe1\x86\xa8\xe1\x84\x8b\xe1\x85\xa5", 6 },
    };
    std::vector<std::pair<juce::String, juce::File>> lines;
    for (const auto& c : cases)
    {
        const auto text = u (c.text);
        const juce::File faceFile (FontFallback::systemFaceFileFor (composite, text[0]));
        ASSERT_TRUE (faceFile.existsAsFile()) << "no installed face draws " << c.name;
        lines.emplace_back (text, faceFile);
    }
    for (const int percent : { 100, 125, 150 })
    {
        const float scale = (float) percent / 100.0f;
        const auto name = "scripts_" + juce::String (percent);
        const auto chromium = chromiumPicture (lines, em, scale, folder, name);
        ASSERT_TRUE (chromium.isValid()) << "Chromium drew nothing";
        const auto kit = render (chromium.getWidth(), chromium.getHeight(), [&] (juce::Graphics& g) {
            g.addTransform (juce::AffineTransform::scale (scale));
            for (size_t i = 0; i < lines.size(); ++i)
                Theme::drawLine (g, lines[i].first, juce::Rectangle<int> (24, (int) i * bandHeight, pageWidth - 48, bandHeight).toFloat(),
                                 font, juce::Colours::black, juce::Justification::centredLeft);
        }, juce::Colours::white);
        TI::writePng (kit, folder.getChildFile (name + "_kit.png"));
        const auto theirPage = inkOf (chromium), ourPage = inkOf (kit);

        for (size_t i = 0; i < lines.size(); ++i)
        {
            SCOPED_TRACE ((juce::String (cases[i].name) + " at " + juce::String (percent) + " %").toStdString());
            const auto band = juce::Rectangle<int> (0, juce::roundToInt ((float) ((int) i * bandHeight) * scale), chromium.getWidth(),
                                                    juce::roundToInt ((float) bandHeight * scale));
            const auto theirs = theirPage.getClippedImage (band), ours = ourPage.getClippedImage (band);
            const auto theirBox = inkBounds (theirs), ourBox = inkBounds (ours);
            ASSERT_FALSE (theirBox.isEmpty());
            ASSERT_FALSE (ourBox.isEmpty());
            // The same glyphs in the same places: the ink is as wide and as tall (within the two
            // renderers' rounding) and, laid over each other at the ink's corner, the same shape.
            EXPECT_NEAR (ourBox.getWidth(), theirBox.getWidth(), 2) << ourBox.toString() << " against " << theirBox.toString();
            EXPECT_NEAR (ourBox.getHeight(), theirBox.getHeight(), 2) << ourBox.toString() << " against " << theirBox.toString();
            const auto a = ours.getClippedImage (ourBox.withSize (std::max (ourBox.getWidth(), theirBox.getWidth()), std::max (ourBox.getHeight(), theirBox.getHeight())));
            const auto b = theirs.getClippedImage (theirBox.withSize (a.getWidth(), a.getHeight()));
            const int lit = TI::countLit (b, b.getBounds());
            const int different = TI::countShapeDifferences (a, b, 100) + TI::countShapeDifferences (b, a, 100);
            std::cout << name << " " << cases[i].name << ": " << different << " pixels differ of " << lit << " inked" << std::endl;
            EXPECT_LE (different, std::max (6, lit / cases[i].shapeShare)) << different << " of " << lit;
        }
    }
}

TEST (Shaping, EmojiDrawFromAnOutlineFaceAndAMissingCharacterIsOneBox)
{
    const auto f = Theme::font (600, 24.0f, 0.0f);
    const auto& face = *f.getTypefacePtr();
    const auto alone = [&] (const juce::String& text) {
        return render (64, 40, [&] (juce::Graphics& g) {
            Theme::drawLine (g, text, { 4.0f, 0.0f, 60.0f, 40.0f }, f, juce::Colours::white, juce::Justification::centredLeft);
        });
    };

    // The microphone and the fire of "🎤 Mic Drop 🔥": real glyphs from an installed outline face,
    // different from each other and from the box of a character no face has.
    const juce::juce_wchar missing = 0x10fffd; // a private character of the last plane: no face has it
    ASSERT_TRUE (FontFallback::systemFaceFileFor (face, missing).isEmpty());
    const auto box = alone (juce::String::charToString (missing));
    EXPECT_GT (TI::countLit (box, box.getBounds()), 0) << "a missing character shows as a box";
    for (const juce::juce_wchar emoji : { (juce::juce_wchar) 0x1f3a4, (juce::juce_wchar) 0x1f525 })
    {
        EXPECT_TRUE (FontFallback::systemFaceFileFor (face, emoji).isNotEmpty()) << (int) emoji << " has no face";
        const auto drawn = alone (juce::String::charToString (emoji));
        EXPECT_GT (TI::countLit (drawn, drawn.getBounds()), 20) << (int) emoji;
        EXPECT_GT (TI::compare (drawn, box, 64).pixelsOver, 20) << (int) emoji << " is drawn as the box";
    }
    EXPECT_GT (TI::compare (alone (u ("\xf0\x9f\x8e\xa4")), alone (u ("\xf0\x9f\x94\xa5")), 64).pixelsOver, 20);

    // A missing character between letters is one box as wide as the box alone.
    const auto m = juce::String::charToString (missing);
    const float boxWidth = Theme::textWidth (m, f);
    EXPECT_GT (boxWidth, 0.0f);
    EXPECT_NEAR (Theme::textWidth ("A" + m + "B", f), Theme::textWidth ("A", f) + boxWidth + Theme::textWidth ("B", f), 0.5f);

    // A variation selector or a joiner after an emoji steers its face's shaping and draws nothing
    // of its own: no box, no gap.
    const struct
    {
        const char* text;
        const char* drawnLike;
    } cases[] = {
        { "\xf0\x9f\x94\xa5\xef\xb8\x8f", "\xf0\x9f\x94\xa5" },                          // 🔥 VS16
        { "\xf0\x9f\x8e\xa4\xe2\x80\x8d\xf0\x9f\x94\xa5", "\xf0\x9f\x8e\xa4\xf0\x9f\x94\xa5" }, // 🎤 ZWJ 🔥
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        EXPECT_NEAR (Theme::textWidth (u (c.text), f), Theme::textWidth (u (c.drawnLike), f), 0.05f);
        EXPECT_LE (TI::compare (alone (u (c.text)), alone (u (c.drawnLike)), 24).pixelsOver, 2);
    }
}

TEST (Shaping, OnlyAReadableFaceFileIsShaped)
{
    // What lies where a face was found is outside input: anything but a scalable face is not
    // shaped (its text is drawn character by character), and nothing waits on a pipe.
    const auto folder = TI::outputFolder().getChildFile ("shaping_faces");
    folder.deleteRecursively();
    folder.createDirectory();
    folder.getChildFile ("text.ttf").replaceWithText ("not a face");
    folder.getChildFile ("empty.ttf").create();
    const auto pipe = folder.getChildFile ("pipe.ttf");
    ASSERT_EQ (::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600), 0);
    for (const auto& path : { folder.getChildFile ("missing.ttf").getFullPathName(), folder.getFullPathName(),
                              folder.getChildFile ("text.ttf").getFullPathName(), folder.getChildFile ("empty.ttf").getFullPathName(),
                              pipe.getFullPathName(), juce::String() })
        EXPECT_EQ (TextShaping::ShapingFace::forFile (path), nullptr) << path;

    const auto devanagari = TextShaping::ShapingFace::forFile ("/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf");
    ASSERT_NE (devanagari, nullptr);
    EXPECT_EQ (devanagari, TextShaping::ShapingFace::forFile ("/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf"))
        << "one copy per file";
    // गर्म: two clusters, the second (र्म) three characters drawn as म and the reph.
    const auto clusters = devanagari->shape (u ("\xe0\xa4\x97\xe0\xa4\xb0\xe0\xa5\x8d\xe0\xa4\xae"));
    ASSERT_EQ (clusters.size(), 2u);
    EXPECT_EQ (clusters[1].firstChar, 1);
    EXPECT_EQ (clusters[1].numChars, 3);
    EXPECT_EQ (clusters[1].glyphs.size(), 2u);
    EXPECT_TRUE (devanagari->shape (juce::String::repeatedString (u ("\xe0\xa4\x97"), TextShaping::ShapingFace::maxRunLength + 1)).empty())
        << "an overlong run is left to the plain path";
}
