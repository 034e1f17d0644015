// Owners of threads wait for them: a thread that cannot run when its owner goes (a starved
// machine, a blocked system call) delays the owner, and never gets it to kill the thread, which
// would end the whole process (and a host with it).
#include "ServiceTestSupport.h"
#include "eventually.h"
#include "thread_hold.h"

#include "processor/BuiltInPresets.h"
#include "processor/KestrunelProcessor.h"
#include "processor/PresetCloud.h"
#include "services/AccountService.h"
#include "services/Analytics.h"
#include "services/LoopbackReceiver.h"
#include "services/UpdateCheck.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
/** An owner of threads, started and put to work so that its threads have run. */
struct Owner
{
    const char* label;
    int holdMs; // longer than the owner used to give its thread before killing it, where that is short
    std::function<std::shared_ptr<void> (FakeCloud&)> start;
};

/** How long a start waits for its owner's first work to be done. A copy of the program crowded
    onto a starved core (below) waits far longer: there a wait measures the crowding, not the
    owner, and the longest one is reported instead. */
int startWaitMs = 30000;

std::shared_ptr<void> startProcessor (FakeCloud&)
{
    auto p = std::make_shared<KestrunelProcessor>();
    p->loadPreset (makeStarterPresets()[0]);
    EXPECT_TRUE (eventually ([&] { return p->getNumQueuedLoads() == 0; }, startWaitMs));
    return p;
}

std::shared_ptr<void> startCommunity (FakeCloud& cloud)
{
    cloud.setReply ("GET", "/preset/public", FakeReply::json (200, R"({"data": []})"));
    auto c = std::make_shared<PresetCloud> (PresetCloud::Options {});
    c->requestList (PresetCloud::ListKind::new_, {});
    // The reply has reached the client: the pool's thread is idle again.
    EXPECT_TRUE (eventually ([&] {
        while (juce::dispatchNextMessageOnSystemQueue (true)) {}
        return c->getList (PresetCloud::ListKind::new_).state != PresetCloud::LoadState::loading;
    }, startWaitMs));
    return c;
}

std::shared_ptr<void> startAccount (FakeCloud&)
{
    return std::make_shared<AccountService>();
}

std::shared_ptr<void> startAnalytics (FakeCloud&)
{
    auto a = std::make_shared<Analytics>();
    a->track ("e", {});
    return a;
}

std::shared_ptr<void> startUpdateCheck (FakeCloud& cloud)
{
    cloud.setReply ("GET", "/kestrunel_update_doc.json", FakeReply::json (200, "{}"));
    auto u = std::make_shared<UpdateCheck>();
    u->checkNow();
    EXPECT_TRUE (eventually ([&] { return u->getState() != UpdateCheck::State::checking; }, startWaitMs));
    return u;
}

std::shared_ptr<void> startSignInReceiver (FakeCloud&)
{
    auto r = std::make_shared<LoopbackReceiver> ("state", [] (const LoopbackReceiver::Result&) {});
    EXPECT_TRUE (r->startListening());
    return r;
}

// Each hold outlasts the time the owner once gave its threads before killing them: the framework's
// pool 500 ms for each of its threads in turn (one for the preset loader, three for the community
// client), the account 22 s, analytics and the update check 12 s, the sign-in receiver 4 s.
const Owner owners[] = {
    { "preset_loader", 1500, startProcessor },
    { "community_pool", 2500, startCommunity },
    { "account", 22500, startAccount },
    { "analytics", 12500, startAnalytics },
    { "update_check", 12500, startUpdateCheck },
    { "sign_in_receiver", 4500, startSignInReceiver },
};

/** The credentials live in a file of the test's own, not in the desktop's keyring. */
class ThreadStop : public CloudTest
{
protected:
    TempFolder folder;
    ScopedEnv tokenFile { "KESTRUNEL_TOKEN_STORE_FILE", folder.get().getChildFile ("tokens").getFullPathName().toStdString() };
};

class ThreadStopOwner : public ThreadStop, public ::testing::WithParamInterface<Owner>
{
};

TEST_P (ThreadStopOwner, WaitsForAThreadThatCannotRunWhileItIsDestroyed)
{
    const auto& owner = GetParam();
    const auto before = threadIds();
    auto object = owner.start (cloud());
    ASSERT_NE (object, nullptr);

    const auto threads = threadIdsSince (before);

    // The releaser runs before anything is held: once threads are held, nothing may allocate that
    // must go on, and a thread that is still starting allocates (a held thread that was starting
    // too may hold the allocator's lock, and the releaser would then never start).
    ThreadHold hold;
    std::atomic<bool> destroying { false }, releaserRunning { false };
    std::thread releaser ([&] {
        releaserRunning = true;
        // Polled by hand: the condition waits of the tests take a std::function, which may
        // allocate, and the threads are held by now. The hold's length is what the test is about.
        while (! destroying.load())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        std::this_thread::sleep_for (std::chrono::milliseconds (owner.holdMs));
        hold.release();
    });
    EXPECT_TRUE (eventually ([&] { return releaserRunning.load(); }, 60000));

    // Every thread the owner started (and any it left to the framework) stands still.
    const int held = hold.hold (threads);
    EXPECT_GE (held, 1);

    const auto start = std::chrono::steady_clock::now();
    destroying = true;
    object.reset();
    const auto destroyMs = elapsedMs (start);
    releaser.join();

    // Still here: the owner waited for its thread, which then ended of its own accord.
    EXPECT_GE (destroyMs, owner.holdMs - 50);
}

INSTANTIATE_TEST_SUITE_P (Owners, ThreadStopOwner, ::testing::ValuesIn (owners),
                          [] (const auto& info) { return std::string (info.param.label); });

//==============================================================================
constexpr const char* starvedChildVariable = "KESTRUNEL_STARVED_CHILD";

// The bounds of the crowded run, far inside CTest's time-out (600 s): a child's start may wait
// seven minutes (alone, the whole test takes under a minute; crowded by other tests, a start once
// took over 30 s), and the children together may take eight and a half.
constexpr int starvedStartWaitMs = 420000;
constexpr int starvedChildrenWaitMs = 510000;

/** Starts a copy of this program running only the named test, on the calling thread's cores. */
pid_t spawnChild (const char* filter)
{
    std::string exe = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName().toStdString();
    std::string filterArg = std::string ("--gtest_filter=") + filter;
    std::vector<std::string> env { std::string (starvedChildVariable) + "=1" };
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back (*e);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back (e.data());
    envp.push_back (nullptr);
    char* argv[] = { exe.data(), filterArg.data(), nullptr };
    pid_t pid = -1;
    return posix_spawn (&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) == 0 ? pid : -1;
}

TEST_F (ThreadStop, OwnersComeAndGoOnAStarvedCore)
{
    if (std::getenv (starvedChildVariable) != nullptr)
    {
        // A child: every owner in turn, again and again, on a core shared with the other children
        // and with two threads that never wait.
        std::atomic<bool> done { false };
        std::vector<std::thread> spinners;
        for (int i = 0; i < 2; ++i)
            spinners.emplace_back ([&done] { while (! done.load (std::memory_order_relaxed)) {} });

        startWaitMs = starvedStartWaitMs;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (3);
        int rounds = 0;
        long long longestMs = 0;
        const char* longest = "";
        while (std::chrono::steady_clock::now() < end || rounds == 0)
        {
            for (const auto& owner : owners)
            {
                const auto start = std::chrono::steady_clock::now();
                owner.start (cloud()).reset();
                if (const auto ms = elapsedMs (start); ms > longestMs)
                {
                    longestMs = ms;
                    longest = owner.label;
                }
            }
            ++rounds;
        }
        done = true;
        for (auto& t : spinners)
            t.join();
        std::printf ("child %d: %d rounds of every owner; the longest start and stop, %lld ms, of %s\n",
                     (int) getpid(), rounds, longestMs, longest);
        return;
    }

    // Several copies of this program share one core, so that each one's threads often wait long
    // for their turn, as on a loaded machine.
    OnOneCore core;
    ASSERT_TRUE (core.isPinned());
    std::vector<pid_t> children;
    for (int i = 0; i < 6; ++i)
        children.push_back (spawnChild ("ThreadStop.OwnersComeAndGoOnAStarvedCore"));

    // Where the system lets a test raise a thread's priority, that core is also taken from them
    // all for 600 ms in every second, so that now and then a thread cannot run for longer than
    // any short stop time-out.
    std::atomic<bool> childrenEnded { false };
    std::thread starver ([&childrenEnded] {
        const sched_param realtime { 1 };
        if (pthread_setschedparam (pthread_self(), SCHED_FIFO, &realtime) != 0)
            return;
        while (! childrenEnded.load())
        {
            const auto burstEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds (600);
            while (std::chrono::steady_clock::now() < burstEnd) {}
            std::this_thread::sleep_for (std::chrono::milliseconds (400));
        }
    });
    core.release();

    const auto childrenStart = std::chrono::steady_clock::now();
    for (const auto pid : children)
    {
        EXPECT_GT (pid, 0);
        if (pid <= 0)
            continue;
        int status = 0;
        const int leftMs = (int) std::max (0LL, starvedChildrenWaitMs - elapsedMs (childrenStart));
        if (! eventually ([&] { return waitpid (pid, &status, WNOHANG) == pid; }, leftMs, 20))
        {
            ADD_FAILURE() << "child " << pid << " still runs";
            kill (pid, SIGKILL);
            waitpid (pid, &status, 0);
            continue;
        }
        EXPECT_TRUE (WIFEXITED (status)) << "child ended by signal " << (WIFSIGNALED (status) ? WTERMSIG (status) : 0);
        EXPECT_EQ (WIFEXITED (status) ? WEXITSTATUS (status) : -1, 0);
    }
    childrenEnded = true;
    starver.join();
}
} // namespace
