#include "ServiceTestSupport.h"
#include "SettingsChildSupport.h"

#include "services/Analytics.h"
#include "services/DeviceSettings.h"
#include "services/PropertiesXml.h"
#include "services/SharedInstance.h"

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
const juce::String lockHeldLine = "another process has held the settings lock";

/** Four processes count fifty window openings each, all starting together; on a busy core, they
    share one core with four threads that never wait, as on a loaded machine. Returns the count the
    settings file ends with (-1 when a process could not start). */
int countedByFourProcesses (bool onABusyCore)
{
    TempFolder folder;
    const auto go = folder.get().getChildFile ("go");
    std::vector<std::unique_ptr<juce::ChildProcess>> children;
    std::atomic<bool> done { false };
    std::vector<std::thread> spinners;
    std::optional<OnOneCore> core;

    if (onABusyCore)
    {
        core.emplace();
        EXPECT_TRUE (core->isPinned());
    }

    for (int i = 0; i < 4; ++i)
    {
        children.push_back (std::make_unique<juce::ChildProcess>());
        if (! children.back()->start (childArgs (folder.get(), { "count", "50", go.getFullPathName() }),
                                      juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
        {
            ADD_FAILURE() << "a counting process did not start";
            return -1;
        }
    }

    if (onABusyCore)
    {
        for (int i = 0; i < 4; ++i)
            spinners.emplace_back ([&done] { while (! done.load (std::memory_order_relaxed)) {} });
        core->release();
    }

    EXPECT_TRUE (go.create()); // all four start counting together

    for (auto& c : children)
    {
        const auto output = c->readAllProcessOutput();
        EXPECT_TRUE (c->waitForProcessToFinish (300000));
        EXPECT_EQ (c->getExitCode(), 0u) << output;
    }
    done = true;
    for (auto& t : spinners)
        t.join();

    ScopedEnv dir ("KESTRUNEL_SETTINGS_DIR", folder.get().getFullPathName().toStdString());
    DeviceSettings settings;
    return settings.getInt ("window_opens", 0);
}
} // namespace

TEST (SettingsProcesses, FourProcessesCountingFiftyTimesEachEndAtTwoHundred)
{
    EXPECT_EQ (countedByFourProcesses (false), 200);
}

// The same on a busy core, where some of the processes may wait for the lock longer than they wait
// before going on without it: none of their counts is lost.
TEST (SettingsProcesses, FourProcessesCountingOnABusyCoreEndAtTwoHundred)
{
    EXPECT_EQ (countedByFourProcesses (true), 200);
}

// Four processes list names of their own under one key at the same time (as programs signing out
// at once list their sessions): the list ends with every name of each.
TEST (SettingsProcesses, FourProcessesListingNamesAtOnceLoseNone)
{
    TempFolder folder;
    const auto go = folder.get().getChildFile ("go");
    std::vector<std::unique_ptr<juce::ChildProcess>> children;
    juce::StringArray expected;

    for (int i = 0; i < 4; ++i)
    {
        const auto prefix = "p" + juce::String (i) + "-";
        for (int n = 0; n < 6; ++n)
            expected.add (prefix + juce::String (n));

        children.push_back (std::make_unique<juce::ChildProcess>());
        ASSERT_TRUE (children.back()->start (childArgs (folder.get(), { "list", SettingsKeys::pendingSignOuts, prefix, "6", go.getFullPathName() }),
                                             juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
    }

    EXPECT_TRUE (go.create()); // all four start listing together

    for (auto& c : children)
    {
        const auto output = c->readAllProcessOutput();
        EXPECT_TRUE (c->waitForProcessToFinish (300000));
        EXPECT_EQ (c->getExitCode(), 0u) << output;
    }

    ScopedEnv dir ("KESTRUNEL_SETTINGS_DIR", folder.get().getFullPathName().toStdString());
    auto listed = DeviceSettings().getNameList (SettingsKeys::pendingSignOuts);
    listed.sort (false);
    expected.sort (false);
    EXPECT_EQ (listed.joinIntoString (" "), expected.joinIntoString (" "));
}

// A process that lets go of the lock and takes it again at once, over and over, on the same core as
// one that waits for it, lets the waiter in within a few of its turns, however slow the machine:
// a waiter counts how many openings the other counted while it waited.
TEST (SettingsProcesses, AProcessTakingTheLockAgainAtOnceLetsAWaiterIn)
{
    TempFolder folder;
    const auto stop = folder.get().getChildFile ("stop");
    juce::ChildProcess hog, waiter;

    OnOneCore core;
    ASSERT_TRUE (core.isPinned());
    ASSERT_TRUE (hog.start (childArgs (folder.get(), { "hog", stop.getFullPathName() }), 0));
    ASSERT_TRUE (waiter.start (childArgs (folder.get(), { "take-turns", "8", stop.getFullPathName() }),
                               juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
    core.release();

    // A hog that ends early ends the waiter's turns too.
    std::thread hogEnd ([&] { hog.waitForProcessToFinish (300000); stop.create(); });
    const auto output = waiter.readAllProcessOutput();
    EXPECT_TRUE (waiter.waitForProcessToFinish (300000));
    EXPECT_EQ (waiter.getExitCode(), 0u) << output;
    stop.create();
    hogEnd.join();
    EXPECT_FALSE (hog.isRunning());
    EXPECT_EQ (hog.getExitCode(), 0u);

    int turns = 0;

    for (auto& line : juce::StringArray::fromLines (output))
    {
        if (! line.startsWith ("others "))
            continue;

        ++turns;
        EXPECT_LE (line.fromFirstOccurrenceOf (" ", false, false).getIntValue(), 20) << output;
    }

    EXPECT_EQ (turns, 8) << output;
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
        ASSERT_TRUE (child.waitForProcessToFinish (60000));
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
    ASSERT_TRUE (child.waitForProcessToFinish (60000));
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

// Processing instructions among the text of an element once sent the reader round the same text
// for ever, in every process that opened the store, while it held the lock that the next process
// then waited for. Each file here is opened by another process that stores one value: it ends,
// and either the file is read and saved with the value, or refused and left as it is.
TEST (SettingsProcesses, InstructionsAmongTheTextNeverHangTheReader)
{
    const struct
    {
        const char* name;
        const char* text;
        std::map<juce::String, juce::String> read; // empty: the file is refused
    } cases[] = {
        { "text after an instruction", "<PROPERTIES><VALUE name=\"a\" val=\"1\"/><?x?>t</PROPERTIES>", { { "a", "1" } } },
        { "an entity after an instruction", "<PROPERTIES><VALUE name=\"a\" val=\"1\"/><?x?>&amp;</PROPERTIES>", { { "a", "1" } } },
        { "line ends and space between", "<PROPERTIES>\r\n<VALUE name=\"a\" val=\"1\"/>\r\n<?x y?>\r\n t\r\n</PROPERTIES>", { { "a", "1" } } },
        { "a comment and an instruction before text",
          "<PROPERTIES><VALUE name=\"a\" val=\"1\"/> <!-- c --> <?x?> t <VALUE name=\"c\" val=\"3\"/></PROPERTIES>",
          { { "a", "1" }, { "c", "3" } } },
        { "inside a value", "<PROPERTIES><VALUE name=\"a\" val=\"1\"><?x?>t</VALUE></PROPERTIES>", { { "a", "t" } } },
        { "an instruction not closed", "<PROPERTIES><VALUE name=\"a\" val=\"1\"/><?x t</PROPERTIES>", {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder folder;
        const auto file = folder.get().getChildFile ("settings.xml");
        ASSERT_TRUE (file.replaceWithText (c.text, false, false, nullptr));

        juce::ChildProcess child;
        ASSERT_TRUE (child.start (childArgs (folder.get(), { "set-int", "b", "2" }), 0));

        if (! child.waitForProcessToFinish (60000))
        {
            child.kill();
            ADD_FAILURE() << "the store never finished opening the file";
            continue;
        }

        EXPECT_EQ (child.getExitCode(), 0u);
        const auto read = valuesIn (file);

        if (c.read.empty())
        {
            EXPECT_EQ (file.loadFileAsString(), c.text);
            continue;
        }

        ASSERT_TRUE (read.has_value());
        auto expected = c.read;
        expected["b"] = "2";
        EXPECT_EQ (*read, expected);
    }
}

namespace
{
size_t occurrences (const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (auto at = text.find (what); at != std::string::npos; at = text.find (what, at + what.size()))
        ++n;
    return n;
}
} // namespace

// Another process that holds the settings lock and never lets go (stuck, or stopped in a
// debugger) keeps the store waiting once, for a bounded time: it goes on with the file as it
// reads, saves nothing while it cannot lock, says so, and saves what it kept once the lock is free.
TEST (SettingsProcesses, ALockHeldByAnotherProcessHoldsTheStoreOffOnlyOnceAndBriefly)
{
    TempFolder folder;
    const auto file = folder.get().getChildFile ("settings.xml");
    const juce::String text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n"
                              "  <VALUE name=\"zoom_percent\" val=\"125\"/>\n</PROPERTIES>\n";
    ASSERT_TRUE (file.replaceWithText (text, false, false, nullptr));
    LockHolder holder (folder.get());
    ASSERT_TRUE (holder.isHolding());

    ScopedEnv dir ("KESTRUNEL_SETTINGS_DIR", folder.get().getFullPathName().toStdString());
    OutputCapture capture;
    const auto start = std::chrono::steady_clock::now();
    DeviceSettings settings;
    EXPECT_EQ (settings.getInt ("zoom_percent", 100), 125);
    settings.setInt ("zoom_percent", 150);
    EXPECT_EQ (settings.countWindowOpen(), 1);
    EXPECT_EQ (settings.getInt ("zoom_percent", 100), 150);
    EXPECT_GE (elapsedMs (start), settingsLockWaitMs);
    EXPECT_EQ (file.loadFileAsString(), text);

    ASSERT_TRUE (holder.release());
    settings.setBool ("welcome_seen", true);
    const auto log = capture.text();
    EXPECT_EQ (occurrences (log, lockHeldLine.toStdString()), 1u) << "one wait, not one for every call:\n" << log;
    EXPECT_NE (log.find ("is free again"), std::string::npos) << log;

    const auto saved = valuesIn (file);
    ASSERT_TRUE (saved.has_value());
    EXPECT_EQ (*saved, (std::map<juce::String, juce::String> { { "zoom_percent", "150" }, { "window_opens", "1" }, { "welcome_seen", "1" } }));
}

// A start makes and drops several stores (the cloud configuration's, the window's, the account's):
// a lock another process keeps costs the first of them one bounded wait, and the others none.
TEST (SettingsProcesses, ALockHeldByAnotherProcessCostsOneWaitForEveryStoreOfTheProcess)
{
    TempFolder folder;
    LockHolder holder (folder.get());
    ASSERT_TRUE (holder.isHolding());
    ScopedEnv dir ("KESTRUNEL_SETTINGS_DIR", folder.get().getFullPathName().toStdString());
    OutputCapture capture;

    for (int store = 0; store < 3; ++store)
    {
        auto settings = SharedInstance<DeviceSettings>::get();
        settings->getString ("cloud_api_base", {});
        settings->getInt ("zoom_percent", 100);
    }

    const auto log = capture.text();
    EXPECT_EQ (occurrences (log, lockHeldLine.toStdString()), 1u) << log;
    ASSERT_TRUE (holder.release());
}

// Another process saves while it holds the lock that this one gave up waiting for: what this one
// changed meanwhile (a value set, a count, a name listed) stays changed over that process's save,
// the keys it did not touch take the saved values, and both end up in the file. A list the other
// process saved keeps its names and gains the one listed here.
TEST (SettingsProcesses, AChangeMadeWhileAnotherProcessHeldTheLockSurvivesThatProcessesSave)
{
    const juce::String mine = R"(["mine"])";
    const struct
    {
        const char* key;
        const char* value;
        std::map<juce::String, juce::String> expected;
    } cases[] = {
        { "footer_message_id", "m-7", { { "zoom_percent", "150" }, { "window_opens", "6" }, { "pending_sign_outs", mine }, { "footer_message_id", "m-7" } } },
        { "window_opens", "9", { { "zoom_percent", "150" }, { "window_opens", "10" }, { "pending_sign_outs", mine } } },
        // A count this process adds to one at the limit, or out of range, stays at the limit.
        { "window_opens", "2147483647", { { "zoom_percent", "150" }, { "window_opens", "2147483647" }, { "pending_sign_outs", mine } } },
        { "window_opens", "-3", { { "zoom_percent", "150" }, { "window_opens", "2147483647" }, { "pending_sign_outs", mine } } },
        { "window_opens", "-9223372036854775808", { { "zoom_percent", "150" }, { "window_opens", "2147483647" }, { "pending_sign_outs", mine } } },
        { "zoom_percent", "175", { { "zoom_percent", "150" }, { "window_opens", "6" }, { "pending_sign_outs", mine } } },
        { "pending_sign_outs", R"(["theirs"])", { { "zoom_percent", "150" }, { "window_opens", "6" }, { "pending_sign_outs", R"(["theirs", "mine"])" } } },
        { "pending_sign_outs", R"(["mine","theirs"])", { { "zoom_percent", "150" }, { "window_opens", "6" }, { "pending_sign_outs", R"(["mine", "theirs"])" } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.key) + " = " + c.value);
        TempFolder folder;
        const auto file = folder.get().getChildFile ("settings.xml");
        ASSERT_TRUE (file.replaceWithText ("<PROPERTIES><VALUE name=\"zoom_percent\" val=\"125\"/>"
                                           "<VALUE name=\"window_opens\" val=\"5\"/></PROPERTIES>",
                                           false, false, nullptr));
        LockHolder holder (folder.get(), c.key, c.value);
        ASSERT_TRUE (holder.isHolding());
        ScopedEnv dir ("KESTRUNEL_SETTINGS_DIR", folder.get().getFullPathName().toStdString());
        OutputCapture capture;
        {
            DeviceSettings settings;
            settings.setInt ("zoom_percent", 150);
            EXPECT_EQ (settings.countWindowOpen(), 6);
            settings.setNameListed (SettingsKeys::pendingSignOuts, "mine", true);

            ASSERT_TRUE (holder.save());
            for (const auto& [key, value] : c.expected)
                EXPECT_EQ (settings.getString (key, {}), value) << key;

            ASSERT_TRUE (holder.release());
            for (const auto& [key, value] : c.expected)
                EXPECT_EQ (settings.getString (key, {}), value) << key;
        }
        const auto log = capture.text();

        const auto saved = valuesIn (file);
        ASSERT_TRUE (saved.has_value());
        EXPECT_EQ (*saved, c.expected) << log;
    }
}

namespace
{
using Values = std::map<juce::String, juce::String>;

ino_t inodeOf (const juce::File& f)
{
    struct stat info {};
    return ::stat (f.getFullPathName().toRawUTF8(), &info) == 0 ? info.st_ino : 0;
}

/** Counts the waits for the settings lock, by any store of any process: a store that waits marks
    the lock file (a read lock on its first byte) for as long as it waits. A thread of its own
    looks at the mark all the time. */
class LockWaits
{
public:
    explicit LockWaits (const juce::File& folder)
        : fd (::open (folder.getChildFile ("ZarmikKestrunelSettings.lock").getFullPathName().toRawUTF8(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600)),
          watcher ([this] { watch(); })
    {
    }

    ~LockWaits()
    {
        stop = true;
        watcher.join();
        if (fd >= 0)
            ::close (fd);
    }

    bool canSee() const { return fd >= 0; }
    int count() const { return waits.load(); }

    /** Returns once the watcher has seen that nobody waits now. */
    bool seenNoWait()
    {
        const auto after = looks.load();
        return eventually ([&] { return looks.load() > after + 1 && ! marked.load(); }, 60000, 1);
    }

private:
    void watch()
    {
        while (! stop.load())
        {
            struct flock probe {};
            probe.l_type = F_WRLCK;
            probe.l_whence = SEEK_SET;
            probe.l_len = 1;
            const bool now = fd >= 0 && ::fcntl (fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;

            if (now && ! marked.load())
                ++waits;

            marked = now;
            ++looks;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    }

    const int fd;
    std::atomic<bool> stop { false }, marked { false };
    std::atomic<int> waits { 0 }, looks { 0 };
    std::thread watcher;
};

/** Keeps what is logged (gtest's own output is left alone). Given the waits' watcher, a line that
    says the lock was waited for in vain is held back until the watcher has seen that wait end, so
    that a wait right after it cannot pass for the same. */
struct KeptLog : juce::Logger
{
    explicit KeptLog (LockWaits* w = nullptr) : waits (w) { juce::Logger::setCurrentLogger (this); }
    ~KeptLog() override { juce::Logger::setCurrentLogger (nullptr); }

    void logMessage (const juce::String& message) override
    {
        if (waits != nullptr && message.contains (lockHeldLine))
            EXPECT_TRUE (waits->seenNoWait());

        const std::lock_guard<std::mutex> g (mutex);
        lines << message << "\n";
    }

    std::string text()
    {
        const std::lock_guard<std::mutex> g (mutex);
        return lines.toStdString();
    }

    LockWaits* const waits;
    std::mutex mutex;
    juce::String lines;
};
} // namespace

// A start while another process keeps the lock: the analytics makes the device id through a store
// of its own, the window and the services take and drop the shared store and count an opening.
// The process waits for the lock once; the id and the count are saved by the first read after the
// lock comes free, and nothing is dropped.
TEST (SettingsProcesses, AStartWithTheLockHeldWaitsOnceAndKeepsTheIdItMade)
{
    TempFolder folder;
    const auto file = folder.get().getChildFile ("settings.xml");
    LockHolder holder (folder.get());
    ASSERT_TRUE (holder.isHolding());
    ScopedEnv dir ("KESTRUNEL_SETTINGS_DIR", folder.get().getFullPathName().toStdString());
    LockWaits waits (folder.get());
    ASSERT_TRUE (waits.canSee());
    KeptLog log (&waits);
    juce::String id;

    {
        Analytics::Options options;
        options.startThread = false;
        Analytics analytics (options);
        id = analytics.getDeviceId();

        for (int store = 0; store < 3; ++store)
        {
            auto settings = SharedInstance<DeviceSettings>::get();
            settings->getInt (SettingsKeys::zoomPercent, 100);
            if (store == 1)
                settings->countWindowOpen();
        }

        EXPECT_FALSE (file.exists());
        ASSERT_TRUE (holder.release());
        EXPECT_EQ (SharedInstance<DeviceSettings>::get()->getInt (SettingsKeys::zoomPercent, 100), 100);
        EXPECT_EQ (valuesIn (file), (Values { { SettingsKeys::analyticsDeviceId, id }, { SettingsKeys::windowOpens, "1" } }))
            << log.text();
    }

    // The line says the one wait was in vain; the watcher sees no other (it may miss the one on a
    // machine too busy to run it for that long, never see more).
    EXPECT_LE (waits.count(), 1) << log.text();
    EXPECT_EQ (occurrences (log.text(), lockHeldLine.toStdString()), 1u) << log.text();
    EXPECT_EQ (log.text().find ("could not be saved"), std::string::npos) << log.text();
}

// An id made while another process kept the lock gives way to the one that process saved
// meanwhile (every process ends up with one id); when it saved none, the id made here is saved.
// The window's store is open before the analytics makes the id, as in a host that opens a second
// window.
TEST (SettingsProcesses, AnIdMadeWhileAnotherProcessHeldTheLockGivesWayToTheOneItSaved)
{
    for (const bool holderSavesAnId : { true, false })
    {
        SCOPED_TRACE (holderSavesAnId ? "the holder saves an id" : "the holder saves another key");
        TempFolder folder;
        const auto file = folder.get().getChildFile ("settings.xml");
        ASSERT_TRUE (file.replaceWithText ("<PROPERTIES><VALUE name=\"zoom_percent\" val=\"125\"/></PROPERTIES>", false, false, nullptr));
        LockHolder holder (folder.get(), holderSavesAnId ? SettingsKeys::analyticsDeviceId : SettingsKeys::footerMessageId,
                           "holders");
        ASSERT_TRUE (holder.isHolding());
        ScopedEnv dir ("KESTRUNEL_SETTINGS_DIR", folder.get().getFullPathName().toStdString());
        KeptLog log;
        juce::String made;
        {
            auto window = SharedInstance<DeviceSettings>::get();
            {
                Analytics::Options options;
                options.startThread = false;
                made = Analytics (options).getDeviceId();
            }
            ASSERT_TRUE (holder.save());
            ASSERT_TRUE (holder.release());

            const auto expected = holderSavesAnId ? juce::String ("holders") : made;
            EXPECT_EQ (window->getString (SettingsKeys::analyticsDeviceId, {}), expected);
            EXPECT_EQ (window->getOrCreateString (SettingsKeys::analyticsDeviceId, [] { return juce::String ("again"); }), expected);
            EXPECT_EQ (valueIn (file, SettingsKeys::analyticsDeviceId), expected);
        }
        EXPECT_EQ (log.text().find ("could not be saved"), std::string::npos) << log.text();
    }
}

// Another program (a text editor, which saves by renaming a new file over the old) removes keys
// from the file while this process runs: a key this process did not change stays removed at its
// next save; one it set and had not saved yet comes back with its value; a count it had not saved
// counts from nothing. The lock is kept elsewhere meanwhile, so the changes here wait unsaved.
TEST (SettingsProcesses, AKeyAnotherProgramRemovedStaysRemovedUnlessThisProcessChangedIt)
{
    const struct
    {
        const char* name;
        std::function<void (DeviceSettings&)> change;
        const char* removed;
        juce::String readAfterRemoval;
        Values expected;
    } cases[] = {
        { "a key untouched here", [] (DeviceSettings&) {}, SettingsKeys::footerMessageId, "",
          { { "zoom_percent", "125" }, { "window_opens", "5" }, { "welcome_seen", "1" } } },
        { "a key set here", [] (DeviceSettings& s) { s.setString (SettingsKeys::footerMessageId, "m-2"); }, SettingsKeys::footerMessageId, "m-2",
          { { "zoom_percent", "125" }, { "window_opens", "5" }, { "footer_message_id", "m-2" }, { "welcome_seen", "1" } } },
        { "a count made here", [] (DeviceSettings& s) { s.countWindowOpen(); }, SettingsKeys::windowOpens, "1",
          { { "zoom_percent", "125" }, { "footer_message_id", "m-1" }, { "window_opens", "1" }, { "welcome_seen", "1" } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder folder;
        const auto file = folder.get().getChildFile ("settings.xml");
        const auto fileWith = [] (const Values& values) {
            juce::String text ("<PROPERTIES>");
            for (const auto& [key, value] : values)
                text << "<VALUE name=\"" << key << "\" val=\"" << value << "\"/>";
            return text + "</PROPERTIES>";
        };
        Values before { { "zoom_percent", "125" }, { "window_opens", "5" }, { "footer_message_id", "m-1" } };
        ASSERT_TRUE (file.replaceWithText (fileWith (before), false, false, nullptr));
        LockHolder holder (folder.get());
        ASSERT_TRUE (holder.isHolding());
        ScopedEnv dir ("KESTRUNEL_SETTINGS_DIR", folder.get().getFullPathName().toStdString());
        KeptLog log;
        DeviceSettings settings;
        c.change (settings);

        const auto inode = inodeOf (file);
        before.erase (c.removed);
        ASSERT_TRUE (file.replaceWithText (fileWith (before), false, false, nullptr));
        ASSERT_NE (inodeOf (file), inode) << "the file is replaced, not written over";
        EXPECT_EQ (settings.getString (c.removed, {}), c.readAfterRemoval);

        ASSERT_TRUE (holder.release());
        settings.setBool (SettingsKeys::welcomeSeen, true);
        EXPECT_EQ (valuesIn (file), c.expected) << log.text();
    }
}

// A save that fails (a folder this process may not write to) says so when it fails, not only when
// the process ends with the change unsaved.
TEST (SettingsProcesses, ASaveThatFailsIsLoggedWhenItFails)
{
    TempFolder folder;
    const auto file = folder.get().getChildFile ("settings.xml");
    const juce::String text = "<PROPERTIES><VALUE name=\"zoom_percent\" val=\"125\"/></PROPERTIES>";
    ASSERT_TRUE (file.replaceWithText (text, false, false, nullptr));
    ASSERT_EQ (::chmod (file.getFullPathName().toRawUTF8(), 0644), 0);
    ASSERT_EQ (::chmod (folder.get().getFullPathName().toRawUTF8(), 0555), 0);

    juce::ChildProcess child;
    ASSERT_TRUE (child.start (childArgs (folder.get(), { "unprivileged", "set-int", "zoom_percent", "150" }),
                              juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
    const auto output = child.readAllProcessOutput().toStdString();
    ASSERT_TRUE (child.waitForProcessToFinish (60000));
    ASSERT_EQ (::chmod (folder.get().getFullPathName().toRawUTF8(), 0755), 0);
    EXPECT_EQ (child.getExitCode(), 0u) << output;

    const auto failed = output.find ("settings file " + file.getFullPathName().toStdString() + " could not be written");
    const auto atEnd = output.find ("1 changed settings could not be saved");
    EXPECT_NE (failed, std::string::npos) << output;
    EXPECT_NE (atEnd, std::string::npos) << output;
    EXPECT_LT (failed, atEnd) << output;
    EXPECT_EQ (file.loadFileAsString(), text);
}
