// The account thread against other threads and processes: adopting what another process stored,
// the races between a store and a sign-out, a store caught half-way, a stop that never waits for
// the network, and a browser sign-in end to end with a real headless browser.

#include "AccountTestSupport.h"

#include "services/BrowserLauncher.h"
#include "services/DeviceSettings.h"
#include "services/FirebaseClient.h"
#include "services/SharedInstance.h"

#include <chrono>
#include <future>
#include <thread>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
// Long enough for one reload of the store (every 3 s) with room for a slow sanitizer build.
constexpr int adoptionLimitMs = 4500;
// How long a test waits for an adoption it expects: the reload's own pace is checked on the test's
// clock (account_session_test.cpp); here a loaded machine only makes the wait longer.
constexpr int adoptionWaitMs = 30000;

class AccountThreadTest : public AccountTest
{
protected:
    void SetUp() override
    {
        AccountTest::SetUp();
        account->addUser ({ "u1", "Ada", "fb-refresh-1", false });
    }

    juce::String acceptedToken() { return juce::String (account->issueServiceToken ("u1", 4102444800)); }

    // Makes the vault's next write to target (any target when empty) wait at the gate.
    void holdNextWrite (Gate& gate, const juce::String& target = {})
    {
        auto armed = std::make_shared<std::atomic<bool>> (true);
        vault.beforeWrite = [&gate, armed, target] (const juce::String& t)
        {
            if ((target.isEmpty() || t == target) && armed->exchange (false))
                gate.pass();
        };
    }

    // With the account thread's save held at the gate, signs out on another thread (as the
    // message thread would), lets the save go on, and checks that the sign-out holds.
    void signOutWhileTheSaveIsHeld (Gate& gate)
    {
        ASSERT_TRUE (gate.waitReached());
        auto signOut = std::async (std::launch::async, [this] { service->signOut(); });
        std::this_thread::sleep_for (std::chrono::milliseconds (200));
        gate.open();
        signOut.get();

        EXPECT_FALSE (service->isSignedIn());
        expectStaysSignedOut();
    }

    // Stays signed out through more than one reload of the store.
    void expectStaysSignedOut()
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (adoptionLimitMs);

        while (std::chrono::steady_clock::now() < end)
        {
            ASSERT_FALSE (service->isSignedIn());
            std::this_thread::sleep_for (std::chrono::milliseconds (50));
        }

        EXPECT_EQ (TokenStore::load(), StoredSession{});
    }
};
} // namespace

TEST_F (AccountThreadTest, ASessionStoredByAnotherProcessIsAdoptedWithinAboutThreeSeconds)
{
    auto& s = start (true, false);
    ASSERT_FALSE (s.isSignedIn());
    std::this_thread::sleep_for (std::chrono::milliseconds (100));

    // The thread's reloads adopt each change: one reload interval, with room for a loaded machine
    // (a service that only reloaded at its daily refresh, or never, still fails).
    const auto expectAdoptedSoon = [] (std::chrono::steady_clock::time_point t0) {
        EXPECT_LE (elapsedMs (t0), 2 * adoptionLimitMs);
    };
    auto t0 = std::chrono::steady_clock::now();
    TokenStore::save (makeSession ("", acceptedToken(), "u1", "Ada"));
    EXPECT_TRUE (eventually ([&] { return s.isSignedIn(); }, adoptionWaitMs));
    expectAdoptedSoon (t0);
    EXPECT_EQ (s.getUserName(), "Ada");

    t0 = std::chrono::steady_clock::now();
    TokenStore::save (StoredSession{});
    EXPECT_TRUE (eventually ([&] { return ! s.isSignedIn(); }, adoptionWaitMs));
    expectAdoptedSoon (t0);
}

TEST_F (AccountThreadTest, ASessionRemovedFromTheFilesByAnotherProcessIsASignOutNeverWrittenBack)
{
    // The private files of the credential store, which the user removes from a shell.
    TempFolder folder;
    const auto credentials = folder.get().getChildFile ("credentials");
    auto files = CredentialVault::createFileVault (credentials);
    CredentialVault::setSystemOverride (files.get());
    // However the test ends, the service stops and the test's vault is back before the files go.
    const juce::ScopeGuard restore { [this] { service.reset(); CredentialVault::setSystemOverride (&vault); } };
    const auto storedFiles = [&] { return credentials.findChildFiles (juce::File::findFilesAndDirectories, false, "*").size(); };

    ASSERT_TRUE (TokenStore::save (makeSession ("", acceptedToken(), "u1", "Ada")));
    ASSERT_GT (storedFiles(), 0);
    auto& s = start (true, false);
    ASSERT_TRUE (s.isSignedIn());

    juce::ChildProcess rm;
    ASSERT_TRUE (rm.start (juce::StringArray { "sh", "-c", "rm -f -- \"$0\"/*", credentials.getFullPathName() }, 0));
    ASSERT_TRUE (rm.waitForProcessToFinish (20000));
    ASSERT_EQ (rm.getExitCode(), 0u);
    ASSERT_EQ (storedFiles(), 0);

    expectRemovalAdoptedAndNeverWrittenBack ([&] { return storedFiles() > 0; }, adoptionLimitMs);
}

TEST_F (AccountThreadTest, ASignOutDuringARefreshesSaveIsNotUndone)
{
    TokenStore::save (makeSession ("", acceptedToken(), "u1", "Old name"));
    auto& s = start (true, false);
    Gate gate;
    holdNextWrite (gate);

    s.requestRefresh();
    signOutWhileTheSaveIsHeld (gate);
}

TEST_F (AccountThreadTest, ASignOutDuringASignInsSaveIsNotUndone)
{
    auto& s = start (true, false);
    Gate gate;
    holdNextWrite (gate);

    auto address = s.beginBrowserSignIn();
    EXPECT_EQ (handBack (address, "zarmik_token=" + juce::URL::addEscapeChars (acceptedToken(), true)), 200);
    signOutWhileTheSaveIsHeld (gate);
}

TEST_F (AccountThreadTest, ARefreshWhoseSessionWasSignedOutMeanwhileChangesNothing)
{
    TokenStore::save (makeSession ("", "revoked-token"));
    // The refusal arrives after the user has signed out (it is held until then): it must neither
    // store nor show anything.
    cloud().queueReply ("GET", "/user/profile", FakeReply::json (401, "{}").afterGate ("refusal"));
    auto& s = start (true, false);
    s.requestRefresh();
    ASSERT_TRUE (cloud().waitForHeld ("refusal", 1, 60000));

    s.signOut();
    cloud().openGate ("refusal");
    std::this_thread::sleep_for (std::chrono::milliseconds (1500));

    EXPECT_FALSE (s.isSignedIn());
    EXPECT_EQ (s.getSignInStatus().state, AccountService::idle);
    EXPECT_EQ (s.getSignInStatus().message, "");
    EXPECT_EQ (TokenStore::load(), StoredSession{});
}

TEST_F (AccountThreadTest, ASessionCaughtHalfWayThroughAnotherProcessesSaveIsNotAdopted)
{
    auto token = acceptedToken();
    TokenStore::save (makeSession ("", token, "u1", "Short"));
    auto& s = start (true, false);
    ASSERT_TRUE (s.isSignedIn());

    // Another process saves a session of two chunks and is held before the second.
    Gate gate;
    holdNextWrite (gate, TokenStore::credentialTargetName (1));
    auto longName = juce::String::repeatedString ("n", 3000);
    auto other = std::async (std::launch::async, [&] { return TokenStore::save (makeSession ("", token, "u1", longName)); });
    ASSERT_TRUE (gate.waitReached());

    // Reloads meanwhile find chunk 0 of the new text alone.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (adoptionLimitMs);

    while (std::chrono::steady_clock::now() < end)
    {
        ASSERT_TRUE (s.isSignedIn());
        ASSERT_EQ (s.getUserName(), "Short");
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }

    gate.open();
    EXPECT_TRUE (other.get());
    EXPECT_TRUE (eventually ([&] { return s.getUserName() == longName; }, adoptionWaitMs));
}

TEST_F (AccountThreadTest, StoppingNeverWaitsForTheNetwork)
{
    const auto installations = firebase->installationsPath();

    struct Case { const char* name; std::string method, path; std::function<void (AccountService&)> begin; };
    const Case cases[] = {
        { "profile", "GET", "/user/profile", [] (AccountService& s) { s.requestRefresh(); } },
        { "remote configuration", "POST", installations, [] (AccountService& s) { s.enableRemoteConfig(); } },
        { "sign-in exchange", "POST", "/securetoken/v1/token",
          [this] (AccountService& s) { handBack (s.beginBrowserSignIn(), "refresh_token=fb-refresh-1"); } },
    };

    // The program's own limits: 10 s to connect, 30 s per request.
    limits = AccountService::defaultLimits();

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SharedInstance<DeviceSettings>::get()->setString ("mock_remote_config_fetched_at", {});
        TokenStore::save (makeSession ("", acceptedToken()));
        cloud().queueReply (c.method, c.path, FakeReply::stall());
        cloud().clearLog();

        auto& s = start (true, false);
        c.begin (s);
        ASSERT_TRUE (eventually ([&] { return ! cloud().requestsTo (c.method, c.path).empty(); }, 60000));
        std::this_thread::sleep_for (std::chrono::milliseconds (100));

        const auto t0 = std::chrono::steady_clock::now();
        service.reset();
        EXPECT_LT (elapsedMs (t0), 15000); // half the request's limit: room for a loaded machine
        cloud().releaseStalled();
    }
}

TEST_F (AccountThreadTest, BrowserSignInEndToEndWithARealBrowser)
{
    if (! HeadlessChromium::installed())
        GTEST_SKIP() << "chromium is not installed (tools/install-deps.sh installs it)";

    struct Case { const char* name; const char* parameter; const char* value; bool signsIn; const char* event; };
    const Case cases[] = {
        { "firebase", "refresh_token", "fb-refresh-1", true, "sign_in_complete:firebase" },
        { "cancelled", "error", "access_denied", false, "sign_in_failed:cancelled" },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TokenStore::save (StoredSession{});
        sentEvents();
        account->setPageResult (c.parameter, c.value);
        const auto visits = account->pageVisits();

        auto& s = start (true, false);
        ChangeCounter changes;
        s.addChangeListener (&changes);

        std::unique_ptr<HeadlessChromium> browser;
        auto previous = setBrowserOpener ([&browser] (const juce::String& url)
        {
            browser = std::make_unique<HeadlessChromium> (url);
            return browser->started();
        });

        auto address = s.beginBrowserSignIn();
        ASSERT_TRUE (openInBrowser (address));
        ASSERT_TRUE (pumpUntil ([&] { return changes.count > 0; }));
        EXPECT_EQ (s.getSignInStatus().state, AccountService::waitingForBrowser);

        const int changesWhileWaiting = changes.count;
        // A sign-in is complete once the session is in; the status turns idle just before.
        ASSERT_TRUE (pumpUntil ([&] { return c.signsIn ? s.isSignedIn() : s.getSignInStatus().state == AccountService::failed; }, 60000));
        EXPECT_EQ (s.getSignInStatus().state, c.signsIn ? AccountService::idle : AccountService::failed);
        EXPECT_GT (account->pageVisits(), visits);
        EXPECT_EQ (s.isSignedIn(), c.signsIn);

        if (c.signsIn)
        {
            auto stored = TokenStore::load();
            EXPECT_EQ (stored.firebaseRefreshToken, "fb-refresh-1");
            EXPECT_EQ (stored.userId, "u1");
            EXPECT_EQ (stored.userName, "Ada");
            EXPECT_EQ (stored.serviceToken, s.getServiceToken());
        }
        else
        {
            EXPECT_EQ (s.getSignInStatus().message, "Sign-in was cancelled in the browser.");
            EXPECT_EQ (TokenStore::load(), StoredSession{});
        }

        // The panel hears of the change.
        EXPECT_TRUE (pumpUntil ([&] { return changes.count > changesWhileWaiting; }));
        // The event follows the session on the account thread.
        std::vector<std::string> events;
        EXPECT_TRUE (pumpUntil ([&] {
            auto sent = sentEvents();
            events.insert (events.end(), sent.begin(), sent.end());
            return ! events.empty();
        }));
        EXPECT_EQ (events, (std::vector<std::string> { c.event }));

        setBrowserOpener (previous);
        s.removeChangeListener (&changes);
        service.reset();
        browser.reset();
    }
}
