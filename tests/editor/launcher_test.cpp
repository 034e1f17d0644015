// The window opens addresses and folders through the launcher, which hands each to the desktop's
// opener as one argument, without a shell. A stand-in opener program, started the way xdg-open is,
// records what it was given; each address carries a payload that would create a marker file if
// any shell ever interpreted it.
#include "services/BrowserLauncher.h"

#include "../common/eventually.h"

#include <gtest/gtest.h>

using namespace Kestrunel;

namespace
{
struct OpenerFixture : public ::testing::Test
{
    void SetUp() override
    {
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                     .getChildFile ("kestrunel-launcher-" + juce::Uuid().toString());
        folder.createDirectory();
        marker = folder.getChildFile ("marker");
        record = folder.getChildFile ("record");
        opener = folder.getChildFile ("opener");
        // Writes its argument count and each argument on a line of its own, into a file of its own
        // that takes the record's name once it is complete.
        const auto partial = folder.getChildFile ("record.partial").getFullPathName();
        opener.replaceWithText ("#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '"
                                + partial + "' && mv '" + partial + "' '" + record.getFullPathName() + "'\n",
                                false, false, "\n");
        opener.setExecutePermission (true);
    }

    void TearDown() override
    {
        setBrowserOpener (previous);
        folder.deleteRecursively();
    }

    /** Starts the stand-in program in place of xdg-open, as the launcher starts that one. */
    void useStandIn()
    {
        previous = setBrowserOpener ([this] (const juce::String& target) {
            return spawnDetached (opener.getFullPathName(), { target }) > 0;
        });
    }

    BrowserOpener previous;

    /** Waits for the stand-in opener's complete record; empty when it never ran. */
    juce::StringArray waitForRecord()
    {
        Testing::eventually ([this] { return record.existsAsFile(); }, 60000);
        juce::StringArray lines;
        if (record.existsAsFile())
            lines.addLines (record.loadFileAsString().trimEnd());
        record.deleteFile();
        return lines;
    }

    juce::File folder, marker, record, opener;
};
} // namespace

TEST_F (OpenerFixture, OnlyHttpsAndLoopbackHttpReachTheOpenerAsOneArgument)
{
    const auto m = marker.getFullPathName();
    const struct
    {
        juce::String address;
        bool opened;
    } cases[] = {
        { "https://example.com/presets", true },
        { "HTTPS://Example.com/a?b=c&d=e#f", true },
        { "https://example.com/$(touch%20" + m + ")", true },
        { "https://example.com/a;touch%20" + m, true },
        { "https://example.com/'$(touch%20" + m + ")'", true },
        { "https://example.com/a|touch%20" + m, true },
        { "http://127.0.0.1:8765/callback?code=1", true },
        { "http://localhost/cb", true },
        { "http://localhost:9/", true },
        { "http://example.com/", false },
        { "http://127.0.0.1.example.com/", false },
        { "http://localhost@example.com/", false },
        { "http://127.0.0.1:abc/", false },
        { "https://user@example.com/", false },
        { "https://example.com/a b", false },
        { "https://example.com/$(touch " + m + ")", false },
        { "https://example.com/\n$(touch%20" + m + ")", false },
        { "https://example.com/`touch%20" + m + "`", true },
        { "https://", false },
        { "https:///path", false },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
        { "ftp://example.com/", false },
        { "--help", false },
        { "", false },
        { "; touch " + m, false },
    };

    useStandIn();
    for (const auto& c : cases)
    {
        EXPECT_EQ (isBrowsableUrl (c.address), c.opened) << c.address;
        EXPECT_EQ (openInBrowser (c.address), c.opened) << c.address;
        const auto lines = c.opened ? waitForRecord() : juce::StringArray();
        if (c.opened)
        {
            ASSERT_EQ (lines.size(), 2) << c.address;
            EXPECT_EQ (lines[0], "1") << c.address;
            EXPECT_EQ (lines[1], c.address);
        }
        else
            EXPECT_FALSE (record.existsAsFile()) << c.address;
    }
    EXPECT_FALSE (marker.exists()) << "a shell interpreted an address";
}

TEST_F (OpenerFixture, FoldersMustExist)
{
    auto odd = folder.getChildFile ("my $(touch " + marker.getFullPathName() + ") presets; ls");
    ASSERT_TRUE (odd.createDirectory());
    useStandIn();
    EXPECT_TRUE (openFolder (odd));
    const auto lines = waitForRecord();
    ASSERT_EQ (lines.size(), 2);
    EXPECT_EQ (lines[1], odd.getFullPathName());

    EXPECT_FALSE (openFolder (folder.getChildFile ("missing")));
    EXPECT_FALSE (openFolder (opener)); // a file, not a folder
    EXPECT_FALSE (record.existsAsFile());
    EXPECT_EQ (spawnDetached ("kestrunel-no-such-opener", { "https://example.com/" }), -1);
    EXPECT_FALSE (marker.exists());
}
