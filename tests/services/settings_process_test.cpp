#include "ServiceTestSupport.h"

#include "services/DeviceSettings.h"
#include "services/SharedInstance.h"

#include <atomic>
#include <sys/stat.h>
#include <thread>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
juce::StringArray childArgs (const juce::File& folder, std::initializer_list<juce::String> rest)
{
    juce::StringArray args { KESTRUNEL_SETTINGS_CHILD, folder.getFullPathName() };

    for (auto& r : rest)
        args.add (r);

    return args;
}
} // namespace

TEST (SettingsProcesses, FourProcessesCountingFiftyTimesEachEndAtTwoHundred)
{
    TempFolder folder;
    const auto go = folder.get().getChildFile ("go");
    std::vector<std::unique_ptr<juce::ChildProcess>> children;

    for (int i = 0; i < 4; ++i)
    {
        children.push_back (std::make_unique<juce::ChildProcess>());
        ASSERT_TRUE (children.back()->start (childArgs (folder.get(), { "count", "50", go.getFullPathName() }), 0));
    }

    ASSERT_TRUE (go.create()); // all four start counting together

    for (auto& c : children)
    {
        ASSERT_TRUE (c->waitForProcessToFinish (20000));
        EXPECT_EQ (c->getExitCode(), 0u);
    }

    ScopedEnv dir ("KESTRUNEL_SETTINGS_DIR", folder.get().getFullPathName().toStdString());
    DeviceSettings settings;
    EXPECT_EQ (settings.getInt ("window_opens", 0), 200);
}

TEST (SettingsProcesses, AChangeByAnotherProcessIsSeenByTheNextRead)
{
    TempFolder folder;
    ScopedEnv dir ("KESTRUNEL_SETTINGS_DIR", folder.get().getFullPathName().toStdString());
    DeviceSettings mine;
    mine.setInt ("zoom_percent", 125);

    // Several changes in quick succession: most land within the same second as the one before.
    for (int zoom : { 150, 100, 125, 150 })
    {
        juce::ChildProcess child;
        ASSERT_TRUE (child.start (childArgs (folder.get(), { "set-int", "zoom_percent", juce::String (zoom) }), 0));
        ASSERT_TRUE (child.waitForProcessToFinish (10000));
        ASSERT_EQ (child.getExitCode(), 0u);
        EXPECT_EQ (mine.getInt ("zoom_percent", 0), zoom);
    }
}

TEST (SettingsProcesses, AFileTheProcessCannotReadIsNeverSavedOver)
{
    // The file holds the cloud deployment's keys; the process that cannot read it (another user,
    // mode 000) runs on the defaults and leaves it alone.
    TempFolder folder;
    ASSERT_EQ (::chmod (folder.get().getFullPathName().toRawUTF8(), 0777), 0);
    const auto file = folder.get().getChildFile ("settings.xml");
    const juce::String text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n"
                              "  <VALUE name=\"cloud_api_base\" val=\"https://api.example.com\"/>\n"
                              "  <VALUE name=\"firebase_api_key\" val=\"key-1\"/>\n"
                              "  <VALUE name=\"zoom_percent\" val=\"125\"/>\n"
                              "  <VALUE name=\"welcome_seen\" val=\"1\"/>\n</PROPERTIES>\n";
    ASSERT_TRUE (file.replaceWithText (text, false, false, nullptr));
    ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0), 0);

    juce::ChildProcess child;
    ASSERT_TRUE (child.start (childArgs (folder.get(), { "unprivileged", "set-int", "zoom_percent", "150" }),
                              juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
    const auto output = child.readAllProcessOutput();
    ASSERT_TRUE (child.waitForProcessToFinish (20000));
    EXPECT_EQ (child.getExitCode(), 0u) << output;
    EXPECT_TRUE (output.contains ("settings file " + file.getFullPathName() + " could not be read")) << output;

    ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0600), 0);
    EXPECT_EQ (file.loadFileAsString(), text);
}

TEST (SettingsThreads, ThreadsOnTwoStoresOfOneFileLoseNoCount)
{
    TempFolder folder;
    ScopedEnv dir ("KESTRUNEL_SETTINGS_DIR", folder.get().getFullPathName().toStdString());
    DeviceSettings a, b;
    std::atomic<bool> go { false };
    std::vector<std::thread> threads;

    for (int t = 0; t < 4; ++t)
        threads.emplace_back ([&, t]
        {
            while (! go.load()) std::this_thread::yield();
            auto& s = (t % 2 == 0) ? a : b;

            for (int i = 0; i < 25; ++i)
            {
                s.countWindowOpen();
                s.getInt ("zoom_percent", 100);
            }
        });

    go = true;

    for (auto& t : threads)
        t.join();

    EXPECT_EQ (a.getInt ("window_opens", 0), 100);
    EXPECT_EQ (b.getInt ("window_opens", 0), 100);
}

namespace
{
struct Counted
{
    static inline std::atomic<int> constructed { 0 };
    static inline std::atomic<int> destroyed { 0 };
    Counted()
    {
        ++constructed;
        std::this_thread::sleep_for (std::chrono::milliseconds (20)); // widen the window for a second constructor
    }
    ~Counted() { ++destroyed; }
};
} // namespace

TEST (SharedInstances, SixteenThreadsRacingShareOneInstance)
{
    std::atomic<bool> go { false };
    std::atomic<int> ready { 0 };
    std::vector<std::shared_ptr<Counted>> held (16);
    std::vector<std::thread> threads;

    for (int i = 0; i < 16; ++i)
        threads.emplace_back ([&, i]
        {
            ++ready;
            while (! go.load()) std::this_thread::yield();
            held[(size_t) i] = SharedInstance<Counted>::get();
        });

    while (ready.load() < 16) std::this_thread::yield();
    go = true;

    for (auto& t : threads)
        t.join();

    EXPECT_EQ (Counted::constructed.load(), 1);

    for (auto& h : held)
        EXPECT_EQ (h.get(), held[0].get());

    // The last holder's release destroys it; a later holder gets a fresh one.
    held.clear();
    EXPECT_EQ (Counted::destroyed.load(), 1);
    EXPECT_EQ (SharedInstance<Counted>::getIfAlive(), nullptr);
    auto again = SharedInstance<Counted>::get();
    EXPECT_EQ (Counted::constructed.load(), 2);
}

TEST (SharedInstances, TheSettingsStoreIsSharedWhileHeld)
{
    TempFolder folder;
    ScopedEnv dir ("KESTRUNEL_SETTINGS_DIR", folder.get().getFullPathName().toStdString());
    auto first = SharedInstance<DeviceSettings>::get();
    auto second = SharedInstance<DeviceSettings>::get();
    EXPECT_EQ (first.get(), second.get());
}
