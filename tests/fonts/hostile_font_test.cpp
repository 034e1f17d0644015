// Fonts come from the user's own folders: the kit's text is drawn by a second program
// (font_child) in a home of the test's own whose font folder holds what a hostile or broken
// download leaves there. Each case must end, on time and without a fault, with the face used only
// where it is sane.
#include "TinyFont.h"
#include "eventually.h"

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace Kestrunel::Testing;

namespace
{
constexpr char32_t covered = 0xe8a0; // a private-use character no installed face has
const std::string coveredUtf8 = "\xee\xa2\xa0";
const std::string han = "\xe5\xa4\x9c"; // 夜

struct ChildRun
{
    bool finished = false;
    int status = -1;
    int lit = 0;
    std::vector<std::string> faceFiles;   // per character
    std::vector<float> outlineHeights;    // per character, in font heights
    int familiesScanned = -1;             // by the framework's own font scan
    double seconds = 0.0;                 // from start to end
};

class HostileFontTest : public ::testing::Test
{
protected:
    HostileFontTest()
    {
        root = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("kestrunel-fonts-" + juce::Uuid().toString());
        fonts = root.getChildFile ("home/.fonts");
        fonts.createDirectory();
    }

    ~HostileFontTest() override
    {
        // Entries the framework's own removal cannot take (pipes, loops, names that are not text)
        // are removed by the test itself first.
        std::system (("rm -rf '" + root.getFullPathName().toStdString() + "'").c_str());
    }

    std::string fontPath (const std::string& name) const { return fonts.getFullPathName().toStdString() + "/" + name; }

    void write (const std::string& name, const TinyFont& font) const
    {
        std::ofstream (fontPath (name), std::ios::binary) << font.bytes();
    }

    /** Runs font_child on the text with the test's home; it must end within the limit. */
    ChildRun draw (const std::string& text) const
    {
        const auto home = root.getChildFile ("home").getFullPathName().toStdString();
        const auto result = root.getChildFile ("result.txt").getFullPathName().toStdString();
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry (*e);
            for (const char* name : { "HOME=", "XDG_", "JUCE_FONT_PATH=", "FONTCONFIG_" })
                if (entry.rfind (name, 0) == 0)
                    goto skip;
            env.push_back (entry);
        skip:;
        }
        env.push_back ("HOME=" + home);
        env.push_back ("XDG_DATA_HOME=" + home + "/.local/share");
        env.push_back ("XDG_CACHE_HOME=" + home + "/.cache");
        env.push_back ("XDG_CONFIG_HOME=" + home + "/.config");
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back (e.data());
        envp.push_back (nullptr);
        std::string program = KESTRUNEL_FONT_CHILD, textArg = text, resultArg = result;
        char* argv[] = { program.data(), textArg.data(), resultArg.data(), nullptr };

        ChildRun run;
        const auto started = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (::posix_spawn (&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
            return run;
        run.finished = eventually ([&] { return ::waitpid (pid, &run.status, WNOHANG) == pid; }, 120000, 20);
        run.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        if (! run.finished)
        {
            ::kill (pid, SIGKILL); // our own child, stuck: the case fails
            ::waitpid (pid, &run.status, 0);
            return run;
        }
        std::ifstream in (result);
        std::string line;
        if (std::getline (in, line))
            run.lit = std::atoi (line.c_str());
        while (std::getline (in, line) && line != "done")
        {
            const auto tab = line.find ('\t');
            run.faceFiles.push_back (line.substr (0, tab));
            run.outlineHeights.push_back (tab == std::string::npos ? -1.0f : std::stof (line.substr (tab + 1)));
        }
        if (std::getline (in, line))
            run.familiesScanned = std::atoi (line.c_str());
        return run;
    }

    static bool endedWell (const ChildRun& run)
    {
        return run.finished && WIFEXITED (run.status) && WEXITSTATUS (run.status) == 0;
    }

    juce::File root, fonts;
};

/** em 16 lets a 16-bit outline reach 2,000 ems: a face whose glyph is a 30,000-point zigzag that tall. */
TinyFont zigzagFont()
{
    TinyFont font;
    font.unitsPerEm = 16;
    font.ascender = 13;
    font.descender = -3;
    font.advance = 10;
    font.outline = TinyFont::zigzag (30000, 32000, 10);
    return font;
}
} // namespace

TEST_F (HostileFontTest, AFaceIsUsedOnlyWhenItsSizesAndOutlinesAreSane)
{
    const auto zigzag = zigzagFont();

    const struct Case
    {
        const char* name;
        TinyFont font;
        bool used;     // the face draws the character
        bool drawsBox; // what is drawn for it is the kit's box
    } cases[] = {
        { "sane", [] { TinyFont f; return f; }(), true, false },
        { "ascender and descender both 0", [] { TinyFont f; f.ascender = f.descender = 0; return f; }(), false, false },
        { "no em size", [] { TinyFont f; f.unitsPerEm = 0; return f; }(), false, false },
        { "thirty ems from ascender to descender", [] { TinyFont f; f.ascender = 30000; return f; }(), false, false },
        { "a 2,000 em glyph its header owns", zigzag, false, false },
        { "a 2,000 em glyph its header hides", [&] { TinyFont f = zigzag; f.headBoundsFromOutline = false;
                                                      f.headXMin = 0; f.headYMin = -3; f.headXMax = 10; f.headYMax = 13; return f; }(),
          true, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto font = c.font;
        font.characters = { covered, 0x591c };
        write ("face.ttf", font);

        const auto run = draw ("Notes " + coveredUtf8 + " " + han);
        ASSERT_TRUE (endedWell (run)) << "finished " << run.finished << ", status " << run.status;
        ASSERT_EQ (run.faceFiles.size(), 9u);
        EXPECT_EQ (run.faceFiles[6], c.used ? fontPath ("face.ttf") : "-");
        if (! c.used)
            EXPECT_NE (run.faceFiles[8], fontPath ("face.ttf")) << "the next face draws the Han character";
        for (size_t i = 0; i < run.outlineHeights.size(); ++i)
            EXPECT_LT (run.outlineHeights[i], 2.0f) << "character " << i;
        if (c.drawsBox)
            EXPECT_TRUE (run.outlineHeights[6] > 0.1f && run.outlineHeights[6] < 1.0f) << "a box: " << run.outlineHeights[6];
        ::unlink (fontPath ("face.ttf").c_str());
        root.getChildFile ("home/.cache").deleteRecursively();
    }
}

TEST_F (HostileFontTest, AGlyphTooLargeToDrawIsABoxDrawnAtOnce)
{
    auto font = zigzagFont();
    font.headBoundsFromOutline = false;
    font.headXMin = 0, font.headYMin = -3, font.headXMax = 10, font.headYMax = 13;
    font.characters = { covered };
    write ("tall.ttf", font);

    const auto run = draw (coveredUtf8);
    ASSERT_TRUE (endedWell (run)) << "finished " << run.finished << ", status " << run.status;
    ASSERT_EQ (run.faceFiles.size(), 1u);
    EXPECT_EQ (run.faceFiles[0], fontPath ("tall.ttf"));
    EXPECT_GT (run.outlineHeights[0], 0.1f) << "the box, not the 2,000 em outline";
    EXPECT_LT (run.outlineHeights[0], 1.0f) << "the box, not the 2,000 em outline";
    EXPECT_GT (run.lit, 20) << "the box is drawn";
    EXPECT_LT (run.lit, 600) << "and nothing beyond it";
}

TEST_F (HostileFontTest, PipesLinkLoopsAndNamesThatAreNotTextInTheFontFolderAreNeverOpened)
{
    // A pipe named like a font holds whoever opens it for ever; a link loop leads a scan round and
    // round; a name that is not UTF-8 overflowed the conversion that read it.
    ASSERT_EQ (::mkfifo (fontPath ("evil.ttc").c_str(), 0644), 0);
    ASSERT_EQ (::mkfifo (fontPath ("evil.ttf").c_str(), 0644), 0);
    ASSERT_EQ (::symlink (".", fontPath ("loop").c_str()), 0);
    ASSERT_EQ (::symlink ("self.ttf", fontPath ("self.ttf").c_str()), 0);
    TinyFont odd;
    odd.characters = { 0xe8a1 };
    write ("\x80" + std::string (60, 'x') + ".ttf", odd);

    // A sane face in a folder of its own beside them is still found.
    TinyFont good;
    good.characters = { covered };
    fonts.getChildFile ("good").createDirectory();
    write ("good/good.ttf", good);

    const auto run = draw (coveredUtf8 + "\xee\xa2\xa1" + han + "abc");
    ASSERT_TRUE (endedWell (run)) << "finished " << run.finished << ", status " << run.status;
    ASSERT_EQ (run.faceFiles.size(), 6u);
    EXPECT_EQ (run.faceFiles[0], fontPath ("good/good.ttf"));
    EXPECT_EQ (run.faceFiles[1], "-") << "the face under a name that is not text is not used";
}

TEST_F (HostileFontTest, ACollectionOfFortyThousandFacesIsPassedOverAtOnceUnderEitherName)
{
    // Every face shares one table directory, four bytes a face. Named as a font (.ttf) the
    // framework's own scan opened each face at the first typeface; named as a collection
    // (.ttc) fontconfig read each face at the first character the kit's faces lack. Either held
    // the window for over a minute.
    TinyFont many;
    many.family = "Kestrunel Many";
    many.characters = { 0xe8a1 };
    TinyFont good;
    good.characters = { covered };
    write ("good.ttf", good);

    for (const char* name : { "many.ttf", "many.ttc" })
    {
        SCOPED_TRACE (name);
        std::ofstream (fontPath (name), std::ios::binary) << many.collectionBytes (40000);

        const auto run = draw (coveredUtf8 + "\xee\xa2\xa1" "abc");
        ASSERT_TRUE (endedWell (run)) << "finished " << run.finished << ", status " << run.status;
        ASSERT_EQ (run.faceFiles.size(), 5u);
        EXPECT_EQ (run.faceFiles[0], fontPath ("good.ttf")) << "the sane face beside it is used";
        EXPECT_EQ (run.faceFiles[1], "-") << "the collection is not";
        // A sane machine draws this in a few seconds; the faces read one by one take a minute.
        EXPECT_LT (run.seconds, 30.0);
        ::unlink (fontPath (name).c_str());
        root.getChildFile ("home/.cache").deleteRecursively();
    }
}

TEST_F (HostileFontTest, AFolderOfTwentyThousandFontsIsReadOnlyInPart)
{
    // Each of a family of its own, so that the framework's scan names as many families as it
    // read files. A sane face in the user's other font folder, which fontconfig reads first, is
    // still found.
    const auto folder = fonts.getChildFile ("many");
    ASSERT_TRUE (folder.createDirectory().wasOk());
    TinyFont small;
    small.characters = { 0xe8a1 };
    for (int i = 0; i < 20000; ++i)
    {
        small.family = "Kestrunel Many " + std::to_string (i);
        write ("many/" + std::to_string (i) + ".ttf", small);
    }
    TinyFont good;
    good.characters = { covered };
    const auto dataFonts = root.getChildFile ("home/.local/share/fonts");
    ASSERT_TRUE (dataFonts.createDirectory().wasOk());
    std::ofstream (dataFonts.getChildFile ("good.ttf").getFullPathName().toStdString(), std::ios::binary) << good.bytes();

    const auto run = draw (coveredUtf8 + "\xee\xa2\xa1" "abc");
    ASSERT_TRUE (endedWell (run)) << "finished " << run.finished << ", status " << run.status;
    ASSERT_EQ (run.faceFiles.size(), 5u);
    EXPECT_EQ (run.faceFiles[0], dataFonts.getChildFile ("good.ttf").getFullPathName().toStdString());
    EXPECT_GT (run.familiesScanned, 0);
    EXPECT_LE (run.familiesScanned, 2000) << "at most 2,000 files, the system's among them";
    EXPECT_LT (run.seconds, 60.0);
}
