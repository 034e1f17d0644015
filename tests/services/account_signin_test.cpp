// Browser sign-in driven pass by pass: the hand-back reaches the real loopback receiver over HTTP,
// the exchange runs against the fake account and secure-token services, and every outcome is read
// from the sign-in status, the token store and the analytics events actually sent.

#include "AccountTestSupport.h"
#include "services/BrowserLauncher.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
class AccountSignInTest : public AccountTest
{
protected:
    void SetUp() override
    {
        AccountTest::SetUp();
        account->addUser ({ "u1", "Ada", "fb-refresh-1", false });
        account->addUser ({ "u2", "Bea", "fb-refresh-2", true });
    }

    AccountService::SignInStatus status() { return service->getSignInStatus(); }

    bool settled()
    {
        auto st = status().state;
        return st == AccountService::idle || st == AccountService::failed;
    }
};
} // namespace

TEST_F (AccountSignInTest, AFirebaseRefreshTokenFromTheBrowserSignsIn)
{
    auto& s = start();
    ChangeCounter changes;
    s.addChangeListener (&changes);

    auto address = s.beginBrowserSignIn();
    ASSERT_TRUE (address.startsWith (cloud().baseUrl() + "/dashboard/plugin/signin?redirect_uri=http%3A%2F%2F127.0.0.1%3A"));
    EXPECT_EQ (status().state, AccountService::waitingForBrowser);
    EXPECT_EQ (status().url, address);
    EXPECT_TRUE (pumpUntil ([&] { return changes.count > 0; }));

    EXPECT_EQ (handBack (address, "refresh_token=fb-refresh-1"), 200);
    ASSERT_TRUE (passUntil ([&] { return s.isSignedIn(); }));

    EXPECT_EQ (status().state, AccountService::idle);
    EXPECT_EQ (status().url, "");
    auto stored = TokenStore::load();
    EXPECT_EQ (stored.firebaseRefreshToken, "fb-refresh-1");
    EXPECT_EQ (stored.serviceToken, s.getServiceToken());
    EXPECT_EQ (stored.userId, "u1");
    EXPECT_EQ (stored.userName, "Ada");
    EXPECT_EQ (stored.signedInAtMs, clockMs.load());
    EXPECT_EQ (cloud().requestsTo ("GET", "/user/profile").size(), 1u);

    const int before = changes.count;
    EXPECT_TRUE (pumpUntil ([&] { return changes.count > before; }));
    EXPECT_EQ (sentEvents(), (std::vector<std::string> { "sign_in_complete:firebase" }));

    // The attempt is over: its receiver no longer answers.
    EXPECT_EQ (handBack (address, "refresh_token=fb-refresh-1"), 0);
    s.removeChangeListener (&changes);
}

TEST_F (AccountSignInTest, AServiceTokenFromTheBrowserSignsIn)
{
    auto token = juce::String (account->issueServiceToken ("u1", 4102444800));
    auto& s = start();
    auto address = s.beginBrowserSignIn();
    EXPECT_EQ (handBack (address, "zarmik_token=" + juce::URL::addEscapeChars (token, true)), 200);
    ASSERT_TRUE (passUntil ([&] { return s.isSignedIn(); }));

    auto stored = TokenStore::load();
    EXPECT_EQ (stored.firebaseRefreshToken, "");
    EXPECT_EQ (stored.serviceToken, token);
    EXPECT_EQ (stored.userId, "u1");
    EXPECT_EQ (stored.userName, "Ada");
    EXPECT_EQ (sentEvents(), (std::vector<std::string> { "sign_in_complete:vantoria" }));
}

TEST_F (AccountSignInTest, EveryFailedExchangeEndsWithItsMessageAndReason)
{
    struct Case
    {
        const char* name;
        const char* handBack;
        std::function<void()> script;
        const char* message;
        const char* reason;
    };

    const Case cases[] = {
        { "cancelled in the browser", "error=access_denied", {}, "Sign-in was cancelled in the browser.", "cancelled" },
        { "other browser error", "error=server_error", {}, "Sign-in didn't finish in the browser. Try again.", "browser_error" },
        { "no token at all", "", {}, "Sign-in didn't finish in the browser. Try again.", "browser_error" },
        { "secure-token service unreachable", "refresh_token=fb-refresh-1",
          [this] { cloud().queueReply ("POST", "/securetoken/v1/token", FakeReply::stall()); },
          "Couldn't reach Zarmik. Check your connection and try again.", "network" },
        { "account service unreachable", "refresh_token=fb-refresh-1",
          [this] { cloud().queueReply ("POST", "/user/signin", FakeReply::stall()); },
          "Couldn't reach Zarmik. Check your connection and try again.", "network" },
        { "account not finished", "refresh_token=fb-refresh-2", {},
          "Finish creating your Zarmik account in the browser, then sign in again.", "needs_signup" },
        { "refresh token refused", "refresh_token=unknown", {}, "Zarmik didn't accept that sign-in. Try again.", "rejected" },
        { "sign-in answered 401", "refresh_token=fb-refresh-1",
          [this] { cloud().queueReply ("POST", "/user/signin", FakeReply::json (401, "{}")); },
          "Zarmik didn't accept that sign-in. Try again.", "rejected" },
        { "sign-in answered 500", "refresh_token=fb-refresh-1",
          [this] { cloud().queueReply ("POST", "/user/signin", FakeReply::json (500, "{}")); },
          "Zarmik didn't accept that sign-in. Try again.", "rejected" },
        { "sign-in without a token", "refresh_token=fb-refresh-1",
          [this] { cloud().queueReply ("POST", "/user/signin", FakeReply::json (200, R"({"user_id":"u1"})")); },
          "Zarmik didn't accept that sign-in. Try again.", "rejected" },
        { "service token refused", "zarmik_token=forged", {}, "Zarmik didn't accept that sign-in. Try again.", "rejected" },
        { "profile without user id", "zarmik_token=any",
          [this] { cloud().queueReply ("GET", "/user/profile", FakeReply::json (200, R"({"username":"x"})")); },
          "Zarmik didn't accept that sign-in. Try again.", "rejected" },
        { "profile with a user id of a megabyte", "zarmik_token=any",
          [this] { cloud().queueReply ("GET", "/user/profile", FakeReply::json (200, R"({"username":"x","user_id":")" + std::string (1 << 20, '7') + "\"}")); },
          "Zarmik didn't accept that sign-in. Try again.", "rejected" },
        { "profile 403", "zarmik_token=any",
          [this] { cloud().queueReply ("GET", "/user/profile", FakeReply::json (403, "{}")); },
          "Finish creating your Zarmik account in the browser, then sign in again.", "needs_signup" },
    };

    auto previous = makeSession ("", "kept-token", "u9", "Kept");
    const auto patient = limits;

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        service.reset();
        TokenStore::save (previous);
        sentEvents();

        if (c.script)
            c.script();

        // A request the services never answer ends at a short time-out; every other exchange is
        // given the time a loaded machine may need, so that none of them ends as a time-out.
        limits = patient;
        if (std::string (c.reason) == "network")
            unansweredRequestsEndSoon();
        auto& s = start();
        auto address = s.beginBrowserSignIn();
        EXPECT_EQ (handBack (address, c.handBack), 200);
        ASSERT_TRUE (passUntil ([&] { return status().state == AccountService::failed; }));

        EXPECT_EQ (status().message, c.message);
        EXPECT_EQ (status().url, "");
        EXPECT_EQ (sentEvents(), (std::vector<std::string> { std::string ("sign_in_failed:") + c.reason }));
        // Nothing of a failed attempt is stored; the earlier session stands.
        EXPECT_EQ (TokenStore::load(), previous);
        EXPECT_EQ (s.getServiceToken(), "kept-token");
        EXPECT_EQ (handBack (address, "refresh_token=fb-refresh-1"), 0);
        cloud().releaseStalled();
    }
}

TEST_F (AccountSignInTest, AReceiverThatCannotListenFailsAtOnce)
{
    auto& s = start();

    // One attempt first, so that everything the first one sets up for good (the sanitizers'
    // type caches included) needs no descriptor later.
    ASSERT_TRUE (s.beginBrowserSignIn().isNotEmpty());
    s.cancelSignIn();

    juce::String address;

    // An attempt that found a descriptor another thread freed meanwhile (see NoFreeDescriptors)
    // listened after all: it is cancelled and made again.
    for (int attempt = 0; attempt < 5; ++attempt)
    {
        bool kept = false;

        {
            NoFreeDescriptors exhausted;
            address = s.beginBrowserSignIn();
            kept = exhausted.keptEveryOne();
        }

        if (kept || address.isEmpty())
            break;

        s.cancelSignIn();
    }

    EXPECT_EQ (address, "");
    EXPECT_EQ (status().state, AccountService::failed);
    EXPECT_EQ (status().message, "Kestrunel couldn't get ready for the browser. Try again.");
    EXPECT_EQ (sentEvents(), (std::vector<std::string> { "sign_in_failed:listen_failed" }));

    // The next attempt starts normally.
    EXPECT_TRUE (s.beginBrowserSignIn().isNotEmpty());
    EXPECT_EQ (status().state, AccountService::waitingForBrowser);
}

// Stopping a JUCE thread does not wait for its very last step, so the first attempt's receiver
// thread above may end while the descriptors are held. A thread that ends there ends as cleanly
// as anywhere else, even as the first thread of the process to end.
TEST (NoFreeDescriptorsTest, AThreadThatEndsWhileTheyAreHeldEndsCleanly)
{
    struct Ending : juce::Thread
    {
        Ending() : juce::Thread ("ending") {}

        void run() override
        {
            id = (pid_t) syscall (SYS_gettid);
            leave.wait (60000);
        }

        std::atomic<pid_t> id { 0 };
        juce::WaitableEvent leave;
    } thread;

    ASSERT_TRUE (thread.startThread());
    ASSERT_TRUE (eventually ([&] { return thread.id.load() != 0; }));

    bool gone = false;

    {
        NoFreeDescriptors exhausted;
        thread.leave.signal();
        // Gone from the kernel's table of the process's threads: every step of its end is done.
        gone = eventually ([&] { return syscall (SYS_tgkill, getpid(), thread.id.load(), 0) != 0 && errno == ESRCH; });
    }

    EXPECT_TRUE (gone);
    thread.stopThread (-1);
}

// Another thread of the process may close a descriptor while they are held (a server's end of a
// connection it has just answered), and a listener opened then takes its slot; the holder tells.
TEST (NoFreeDescriptorsTest, TheyTellWhenADescriptorWasClosedWhileTheyWereHeld)
{
    for (const bool closeOne : { false, true })
    {
        SCOPED_TRACE (closeOne ? "one closed meanwhile" : "none closed");
        const int early = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE (early, 0);
        bool listening = false, kept = false;
        juce::StreamingSocket listener;

        // Judged afterwards: a failure's report needs descriptors of its own.
        {
            NoFreeDescriptors exhausted;

            if (closeOne)
                ::close (early);

            listening = listener.createListener (0, "127.0.0.1");
            kept = exhausted.keptEveryOne();
        }

        EXPECT_EQ (listening, closeOne);
        EXPECT_EQ (kept, ! closeOne);

        if (! closeOne)
            ::close (early);
    }
}

TEST_F (AccountSignInTest, TheBrowserHasTenMinutes)
{
    auto& s = start();
    const auto started = clockMs.load();
    auto address = s.beginBrowserSignIn();

    clockMs = started + 600000;
    s.runPass();
    EXPECT_EQ (status().state, AccountService::waitingForBrowser);
    EXPECT_TRUE (sentEvents().empty());

    clockMs = started + 600001;
    s.runPass();
    EXPECT_EQ (status().state, AccountService::failed);
    EXPECT_EQ (status().message, "Sign-in timed out. Try again.");
    EXPECT_EQ (sentEvents(), (std::vector<std::string> { "sign_in_failed:timeout" }));
    EXPECT_EQ (handBack (address, "refresh_token=fb-refresh-1"), 0);
}

TEST_F (AccountSignInTest, CancelDropsAHandedOverResult)
{
    auto& s = start();
    auto address = s.beginBrowserSignIn();
    EXPECT_EQ (handBack (address, "refresh_token=fb-refresh-1"), 200);

    s.cancelSignIn();
    EXPECT_EQ (status().state, AccountService::idle);

    for (int i = 0; i < 5; ++i)
        s.runPass();

    EXPECT_FALSE (s.isSignedIn());
    EXPECT_EQ (status().state, AccountService::idle);
    EXPECT_TRUE (cloud().requestsTo ("POST", "/securetoken/v1/token").empty());
    EXPECT_TRUE (sentEvents().empty());
}

TEST_F (AccountSignInTest, ANewAttemptReplacesTheOldOne)
{
    auto& s = start();
    const auto first = s.beginBrowserSignIn();
    clockMs += 1000;
    const auto second = s.beginBrowserSignIn();

    EXPECT_NE (juce::URL (first).getParameterValues()[1], juce::URL (second).getParameterValues()[1]);
    EXPECT_NE (juce::URL (first).getParameterValues()[0], juce::URL (second).getParameterValues()[0]);
    EXPECT_EQ (handBack (first, "refresh_token=fb-refresh-1"), 0);

    // The deadline is the new attempt's.
    clockMs += 599999;
    s.runPass();
    EXPECT_EQ (status().state, AccountService::waitingForBrowser);

    EXPECT_EQ (handBack (second, "refresh_token=fb-refresh-1"), 200);
    ASSERT_TRUE (passUntil ([&] { return s.isSignedIn(); }));
}

TEST_F (AccountSignInTest, ASignInClearsOfflineAndRestartsTheDailyRefresh)
{
    TokenStore::save (makeSession ("", "unknown-token", "u0", "Old"));
    unansweredRequestsEndSoon();
    auto& s = start();
    cloud().queueReply ("GET", "/user/profile", FakeReply::stall());
    s.requestRefresh();
    s.runPass();
    ASSERT_TRUE (s.isOffline());
    cloud().releaseStalled();

    auto address = s.beginBrowserSignIn();
    EXPECT_EQ (handBack (address, "refresh_token=fb-refresh-1"), 200);
    ASSERT_TRUE (passUntil ([&] { return s.getUserId() == "u1"; }));
    EXPECT_FALSE (s.isOffline());

    auto profiles = cloud().requestsTo ("GET", "/user/profile").size();
    clockMs += 86400LL * 1000 - 1;
    s.runPass();
    EXPECT_EQ (cloud().requestsTo ("GET", "/user/profile").size(), profiles);
    clockMs += 1;
    s.runPass();
    EXPECT_EQ (cloud().requestsTo ("GET", "/user/profile").size(), profiles + 1);
}

TEST_F (AccountSignInTest, SignOutEndsTheAttemptAndTheSession)
{
    auto token = juce::String (account->issueServiceToken ("u1", 4102444800));
    TokenStore::save (makeSession ("", token));
    auto& s = start();
    auto address = s.beginBrowserSignIn();
    s.signOut();

    EXPECT_EQ (status().state, AccountService::idle);
    EXPECT_FALSE (s.isSignedIn());
    EXPECT_EQ (TokenStore::load(), StoredSession{});
    EXPECT_EQ (handBack (address, "refresh_token=fb-refresh-1"), 0);
    EXPECT_EQ (sentEvents(), (std::vector<std::string> { "sign_out" }));
}

TEST_F (AccountSignInTest, ThePageWrittenForTheBrowserIsDeletedWhenTheAttemptEnds)
{
    // The page is written as the sign-in panel writes it, and the opener keeps its path instead of
    // starting a browser.
    struct KeptPages
    {
        KeptPages()
        {
            previous = setBrowserOpener ([this] (const juce::String& target) {
                paths.add (target);
                return true;
            });
        }
        ~KeptPages() { setBrowserOpener (previous); }
        BrowserOpener previous;
        juce::StringArray paths;
    } kept;
    auto& pages = kept.paths;

    struct Case
    {
        const char* ending;
        std::function<void (AccountService&, const juce::String& address)> end;
    };
    const Case cases[] = {
        { "completed", [this] (AccountService& s, const juce::String& address) {
             EXPECT_EQ (handBack (address, "refresh_token=fb-refresh-1"), 200);
             EXPECT_TRUE (passUntil ([&] { return s.isSignedIn(); }));
         } },
        { "cancelled", [] (AccountService& s, const juce::String&) { s.cancelSignIn(); } },
        { "refused in the browser", [this] (AccountService& s, const juce::String& address) {
             EXPECT_EQ (handBack (address, "error=access_denied"), 200);
             EXPECT_TRUE (passUntil ([&] { return s.getSignInStatus().state == AccountService::failed; }));
         } },
        { "timed out", [this] (AccountService& s, const juce::String&) {
             clockMs += 600001;
             s.runPass();
             EXPECT_EQ (s.getSignInStatus().state, AccountService::failed);
         } },
        { "ended with its service (the program quits)", [this] (AccountService&, const juce::String&) { service.reset(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.ending);
        auto& s = service != nullptr ? *service : start();
        const auto address = s.beginBrowserSignIn();
        ASSERT_TRUE (openInBrowserPrivately (address));
        ASSERT_FALSE (pages.isEmpty());
        const juce::File page (pages[pages.size() - 1]);
        ASSERT_EQ (forwardingPageAddress (page), address);
        EXPECT_EQ (s.getSignInStatus().state, AccountService::waitingForBrowser) << "written, the page stays while the browser may need it";
        ASSERT_TRUE (page.existsAsFile());

        c.end (s, address);
        EXPECT_FALSE (page.getParentDirectory().exists()) << page.getFullPathName();
        if (service != nullptr && service->isSignedIn())
            service->signOut();
    }
}

// A sign-in the store did not take lasts for the run, and the window says so; when a later save is
// taken, the window is told (its note then goes).
TEST_F (AccountSignInTest, TheWindowIsToldWhenASignInTheStoreDidNotTakeIsKeptAfterAll)
{
    vault.failWrites = true;
    auto& s = start();
    auto address = s.beginBrowserSignIn();
    EXPECT_EQ (handBack (address, "refresh_token=fb-refresh-1"), 200);
    ASSERT_TRUE (passUntil ([&] { return s.isSignedIn(); }));
    EXPECT_FALSE (s.isSessionKept());

    // Every change message sent so far is delivered before one sent after them.
    ChangeCounter changes;
    s.addChangeListener (&changes);
    juce::ChangeBroadcaster marker;
    ChangeCounter markerSeen;
    marker.addChangeListener (&markerSeen);
    marker.sendChangeMessage();
    ASSERT_TRUE (pumpUntil ([&] { return markerSeen.count > 0; }));
    const int before = changes.count;

    vault.failWrites = false;
    clockMs += AccountService::reloadIntervalMs + 1; // the failed save is tried again
    s.runPass();
    EXPECT_TRUE (s.isSessionKept());
    EXPECT_TRUE (pumpUntil ([&] { return changes.count > before; })) << "the window was not told";

    marker.removeChangeListener (&markerSeen);
    s.removeChangeListener (&changes);
}
