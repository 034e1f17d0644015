// The launcher that opens addresses and folders: what it refuses, and that the target reaches the
// program as one argument with no shell in between.

#include "ServiceTestSupport.h"

#include "services/BrowserLauncher.h"

#include <thread>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
// Records what would have been opened, for as long as it lives.
struct RecordingOpener
{
    RecordingOpener()
    {
        previous = setBrowserOpener ([this] (const juce::String& target) { opened.add (target); return true; });
    }

    ~RecordingOpener() { setBrowserOpener (previous); }

    juce::StringArray opened;
    BrowserOpener previous;
};
} // namespace

TEST (BrowserLauncher, OpensOnlyHttpsAndLoopbackHttpAddresses)
{
    struct Case { const char* url; bool opened; };
    const Case cases[] = {
        { "https://example.com/sign-in?a=1&b=2", true },
        { "HTTPS://EXAMPLE.COM", true },
        { "http://127.0.0.1:4711/callback", true },
        { "http://localhost:8080/", true },
        { "http://example.com", false },
        { "http://127.0.0.1.example.com/", false },
        { "https://", false },
        { "https://user:pw@example.com", false },
        { "https://example.com/a b", false },
        { "https://example.com/\n", false },
        { "https://example.com\\@evil.com", false },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
        { "--version", false },
        { "$(touch /tmp/x)", false },
        { "", false },
    };

    RecordingOpener recorder;

    for (auto& c : cases)
    {
        EXPECT_EQ (isBrowsableUrl (c.url), c.opened) << c.url;
        EXPECT_EQ (openInBrowser (c.url), c.opened) << c.url;
    }

    juce::StringArray expected;
    for (auto& c : cases)
        if (c.opened)
            expected.add (c.url);

    EXPECT_EQ (recorder.opened, expected);
}

TEST (BrowserLauncher, OpensOnlyExistingFoldersByTheirAbsolutePath)
{
    TempFolder temp;
    RecordingOpener recorder;

    EXPECT_TRUE (openFolder (temp.get()));
    EXPECT_FALSE (openFolder (temp.get().getChildFile ("missing")));
    auto file = temp.get().getChildFile ("file.txt");
    file.replaceWithText ("x");
    EXPECT_FALSE (openFolder (file));
    EXPECT_FALSE (openFolder (juce::File()));

    EXPECT_EQ (recorder.opened, juce::StringArray (temp.get().getFullPathName()));
}

TEST (BrowserLauncher, ArgumentsReachTheProgramUnchangedWithoutAShell)
{
    TempFolder temp;
    // Quotes, a semicolon, a command substitution and white space: a shell would act on them.
    auto target = temp.get().getChildFile ("a b;'c'$(touch pwned)`id`");
    auto pid = spawnDetached ("touch", { target.getFullPathName() });
    ASSERT_GT (pid, 0);

    EXPECT_TRUE (eventually ([&] { return target.existsAsFile(); }, 5000));
    EXPECT_EQ (temp.get().getNumberOfChildFiles (juce::File::findFiles), 1);
    EXPECT_FALSE (juce::File::getCurrentWorkingDirectory().getChildFile ("pwned").exists());

    EXPECT_EQ (spawnDetached ("kestrunel-no-such-program", {}), -1);
}
