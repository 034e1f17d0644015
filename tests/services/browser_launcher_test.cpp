// The launcher that opens addresses and folders: what it refuses, that the target reaches the
// program as one argument with no shell in between, that nothing of this process waits for the
// program, and that a private address never stands on a command line another user can read.

#include "ServiceTestSupport.h"

#include "services/BrowserLauncher.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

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

/** The arguments of a process as /proc shows them to anyone. */
juce::StringArray commandLineOf (int pid)
{
    juce::MemoryBlock raw;
    juce::File ("/proc/" + juce::String (pid) + "/cmdline").loadFileAsData (raw);
    juce::StringArray words;
    const auto* bytes = static_cast<const char*> (raw.getData());
    for (size_t at = 0; at < raw.getSize(); at += std::strlen (bytes + at) + 1)
        words.add (juce::String::fromUTF8 (bytes + at));
    return words;
}

int threadCount()
{
    return juce::File ("/proc/self/task").getNumberOfChildFiles (juce::File::findDirectories);
}

/** A folder on PATH (for this object's lifetime) holding an xdg-open that never ends by itself,
    as xdg-open does while the browser it started runs; its command line stays readable. */
struct RunningOpener
{
    RunningOpener() : path ("PATH", (folder.get().getFullPathName() + ":" + juce::SystemStats::getEnvironmentVariable ("PATH", {})).toStdString())
    {
        program.replaceWithText ("#!/bin/sh\nwhile :; do sleep 0.2; done\n", false, false, "\n");
        program.setExecutePermission (true);
    }

    /** The pid of the running opener, once it runs; -1 when none appears. */
    int find() const
    {
        int found = -1;
        eventually ([&] {
            for (auto& entry : juce::File ("/proc").findChildFiles (juce::File::findDirectories, false))
            {
                const auto pid = entry.getFileName().getIntValue();
                if (pid > 0 && commandLineOf (pid).contains (program.getFullPathName()))
                    found = pid;
            }
            return found > 0;
        }, 10000);
        return found;
    }

    ~RunningOpener()
    {
        for (auto pid = find(); pid > 0; pid = -1)
            ::kill (pid, SIGKILL);
    }

    TempFolder folder;
    juce::File program = folder.get().getChildFile ("xdg-open");
    ScopedEnv path;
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

    EXPECT_TRUE (eventually ([&] { return target.existsAsFile(); }, 60000));
    EXPECT_EQ (temp.get().getNumberOfChildFiles (juce::File::findFiles), 1);
    EXPECT_FALSE (juce::File::getCurrentWorkingDirectory().getChildFile ("pwned").exists());

    EXPECT_EQ (spawnDetached ("kestrunel-no-such-program", {}), -1);
}

TEST (BrowserLauncher, NothingOfThisProcessWaitsForAnOpenerThatKeepsRunning)
{
    RunningOpener opener;
    const auto threadsBefore = threadCount();
    const auto pid = spawnDetached ("xdg-open", { "https://example.com/" });
    ASSERT_GT (pid, 0);
    EXPECT_EQ (opener.find(), pid);
    EXPECT_EQ (::kill (pid, 0), 0) << "the opener runs on";

    // No thread is left waiting for it (one would return into a module the host has unloaded) and
    // it is no child of this process: the system reaps it.
    EXPECT_EQ (threadCount(), threadsBefore);
    int status = 0;
    EXPECT_EQ (::waitpid (pid, &status, WNOHANG), -1);
    EXPECT_EQ (errno, ECHILD);
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();
    const auto parent = stat.fromLastOccurrenceOf (")", false, false).trim().fromFirstOccurrenceOf (" ", false, false).getIntValue();
    EXPECT_NE (parent, (int) ::getpid());
}

TEST (BrowserLauncher, APrivateAddressReachesTheOpenerOnlyThroughAPageOtherUsersCannotRead)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to look at the opener as another user";

    RunningOpener opener;
    const juce::String state = "3f9a0c71d2b84e65a1c0ffee12345678";
    const juce::String url = "https://example.com/dashboard/plugin/signin?redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Fcallback&state=" + state;
    ASSERT_TRUE (openInBrowserPrivately (url));
    const auto pid = opener.find();
    ASSERT_GT (pid, 0);

    // The opener was handed a page, which forwards to the address.
    const auto words = commandLineOf (pid);
    ASSERT_GE (words.size(), 3) << words.joinIntoString (" ");
    const juce::File page (words[words.size() - 1]);
    EXPECT_FALSE (words.joinIntoString (" ").contains (state)) << words.joinIntoString (" ");
    EXPECT_EQ (forwardingPageAddress (page), url);

    // Another user (nobody) reads the opener's command line as anyone can, and cannot open the page.
    const auto cmdlinePath = ("/proc/" + juce::String (pid) + "/cmdline").toStdString();
    const auto pagePath = page.getFullPathName().toStdString();
    const auto secret = state.toStdString();
    const pid_t child = ::fork();
    if (child == 0)
    {
        if (::setgid (65534) != 0 || ::setuid (65534) != 0)
            ::_exit (10);
        char buffer[8192] = {};
        const int fd = ::open (cmdlinePath.c_str(), O_RDONLY);
        if (fd < 0)
            ::_exit (11);
        const auto n = ::read (fd, buffer, sizeof (buffer) - 1);
        ::close (fd);
        if (n <= 0)
            ::_exit (12);
        for (ssize_t i = 0; i < n; ++i)
            if (buffer[i] == 0)
                buffer[i] = ' ';
        if (std::strstr (buffer, secret.c_str()) != nullptr)
            ::_exit (13);
        if (::open (pagePath.c_str(), O_RDONLY) >= 0)
            ::_exit (14);
        ::_exit (0);
    }
    ASSERT_GT (child, 0);
    int status = -1;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0) << "10: no second user, 11/12: command line unreadable, 13: state on the command line, 14: page readable";

    // The next private page replaces this one.
    ::kill (pid, SIGKILL);
    ASSERT_TRUE (openInBrowserPrivately (url));
    EXPECT_FALSE (page.exists());
}
