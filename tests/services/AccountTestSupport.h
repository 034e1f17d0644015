#pragma once

// Shared by the account tests: a credential vault in memory with hooks inside its writes and
// reads, the account and secure-token services of the fake cloud, an Analytics that the test
// flushes by hand, and a clock of the test's own.

#include "ServiceTestSupport.h"
#include "FakeAccount.h"
#include "FakeFirebase.h"

#include "services/AccountService.h"
#include "services/Analytics.h"
#include "services/TokenStore.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace Kestrunel::Testing
{
/** Secrets in memory. A test can make writes fail (all of them, or only the Nth), or run a hook
    inside a write (before it takes effect), which is how it holds a save half-way. */
class MemoryVault : public CredentialVault
{
public:
    bool write (const juce::String& target, const juce::MemoryBlock& secret) override;
    bool read (const juce::String& target, juce::MemoryBlock& secret) override;
    bool remove (const juce::String& target) override;
    Found lookup (const juce::String& target, juce::MemoryBlock& secret) override;

    /** Targets whose secrets exist but cannot be read, as in a locked keyring. */
    std::set<juce::String> lockedTargets;

    /** The sizes of chunk 0, 1, ... of the token store, up to the first gap. */
    std::vector<size_t> chunkSizes();

    std::function<void (const juce::String& target)> beforeWrite;
    std::atomic<bool> failWrites { false };
    std::atomic<int> failOnWrite { 0 }; // 1: the first write fails; 0: none
    std::atomic<int> writes { 0 }, reads { 0 }, removals { 0 };

    /** What is stored. A test reads or changes it directly only while no other thread uses the vault. */
    std::map<juce::String, juce::MemoryBlock> secrets;

private:
    std::mutex mutex;
};

/** A one-shot gate: the thread that calls pass() waits there until open() (or a time-out). */
class Gate
{
public:
    /** Marks that a thread reached the gate and waits for it to open. */
    void pass (int timeoutMs = 20000);
    /** Waits until a thread has reached the gate. */
    bool waitReached (int timeoutMs = 10000);
    void open();

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool opened = false;
};

/** A change listener that counts messages (delivered on the message thread). */
struct ChangeCounter : juce::ChangeListener
{
    std::atomic<int> count { 0 };
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
};

/** While it lives, the process can open no further file descriptor: the limit is lowered to the
    highest one in use and every free one below it is taken. */
class NoFreeDescriptors
{
public:
    NoFreeDescriptors();
    ~NoFreeDescriptors();

    /** False when a descriptor held at the start was closed since, by another thread of the
        process (a server closing a connection it has answered): its slot was free for a while,
        and whatever opened something meanwhile may have got it. */
    bool keptEveryOne() const;

private:
    struct Saved;
    std::unique_ptr<Saved> saved;
    std::vector<int> held;
};

/** Debian's chromium, headless, on a private profile, opening one address, in a process group of
    its own that the destructor ends. */
class HeadlessChromium
{
public:
    explicit HeadlessChromium (const juce::String& url);
    ~HeadlessChromium();

    bool started() const { return pid > 0; }
    static bool installed();

private:
    TempFolder profile;
    int pid = -1;
};

/** Runs the message loop until condition holds or timeoutMs pass. */
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 60000);

/** A session with the given tokens and names. */
StoredSession makeSession (const juce::String& firebaseRefreshToken, const juce::String& serviceToken,
                           const juce::String& userId = "u1", const juce::String& userName = "Ada");

class AccountTest : public CloudTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    /** A service on the test's clock that the test drives pass by pass, or with its own thread. */
    std::unique_ptr<AccountService> makeService (bool withThread = false, bool testClock = true);

    /** Services made from now on end a request as a time-out after 1.5 s, for a test whose
        requests go unanswered (every request is otherwise given a minute). */
    void unansweredRequestsEndSoon();

    /** The service under test (made by start()), destroyed before the vault and the fake cloud. */
    AccountService& start (bool withThread = false, bool testClock = true);

    /** Runs passes of a service without thread until condition holds (at most passes). */
    bool passUntil (const std::function<bool()>& condition, int passes = 200);

    /** Sends the queued analytics events and returns the names and reasons/methods/"from" of those sent
        since the last call, as "name" or "name:value". */
    std::vector<std::string> sentEvents();

    /** Sends the browser's hand-back to a loopback redirect address (as a browser would). */
    int handBack (const juce::String& signInAddress, const juce::String& parameters);

    /** Drops the fake account and Firebase services: from now on only the test's scripted replies
        answer. */
    void scriptOnly();

    /** Fresh fake Firebase and account services (no users) in place of the old ones, with the
        cloud's replies cleared. No service may be running. */
    void restartFakes();

    /** After another process removed the stored session, the running service (made by start())
        signs out (waited for up to 30 s, or adoptionMs when longer) and stays signed out with
        nothing written back (stored() stays false) for adoptionMs, through a refresh asked for and
        the rereads that follow, and through its stop. */
    void expectRemovalAdoptedAndNeverWrittenBack (const std::function<bool()>& stored, int adoptionMs);

    /** The service token of the stored session. */
    static juce::String storedToken() { return TokenStore::load().serviceToken; }

    MemoryVault vault;
    std::unique_ptr<FakeFirebase> firebase;
    std::unique_ptr<FakeAccount> account;
    std::shared_ptr<Analytics> analytics;
    std::atomic<juce::int64> clockMs { 1800000000000LL };
    CloudHttp::Limits limits;
    std::unique_ptr<AccountService> service;

private:
    std::unique_ptr<ScopedEnv> noTokenFile;
    size_t eventsSeen = 0;
};
} // namespace Kestrunel::Testing
