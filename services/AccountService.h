#pragma once

#include "services/CloudHttp.h"
#include "services/LoopbackReceiver.h"
#include "services/TokenStore.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace Kestrunel
{
class Analytics;
class DeviceSettings;
struct StoredSession;

/** One footer message of the remote configuration. */
struct FooterMessage
{
    juce::String id;
    juce::String text;
    juce::String linkText;
    juce::String url;
};

/** The user's session with the maker's cloud, for the whole process.

    Holds the stored session, keeps it usable from the "Kestrunel account" thread (a profile refresh
    once a day or on request, renewal of the service token before it expires, a silent new sign-in
    through Firebase when the service rejects the token), adopts a session that another process
    wrote to the token store, runs the browser sign-in and the remote configuration, and announces
    every visible change as a change message (delivered on the message thread).

    One process-wide instance, obtained through SharedInstance<AccountService>::get(). No public
    operation waits for the network; getters copy their values under the account lock.

    The session is kept in AccountService.cpp, the browser sign-in in AccountSignIn.cpp and the
    remote configuration in AccountRemoteConfig.cpp. */
class AccountService : public juce::ChangeBroadcaster,
                       public juce::Thread
{
public:
    enum AccountStatus : juce::int32
    {
        signedOut = 0,
        signedIn = 1
    };

    enum SignInState : juce::int32
    {
        idle = 0,
        waitingForBrowser = 1,
        signingIn = 2,
        failed = 3
    };

    /** The browser sign-in as the sign-in panel shows it. */
    struct SignInStatus
    {
        juce::int32 state = idle;  // a SignInState
        juce::String url;          // the sign-in page address while waitingForBrowser
        juce::String message;      // the failure text while failed
    };

    /** How the instance runs; the defaults are the program's. Tests pass their own clock, short
        limits and their own Analytics. */
    struct Options
    {
        bool startThread = true;
        int passMs = 250;                          // wait between passes of the account thread
        std::function<juce::int64()> clock;        // wall-clock ms since 1970; the system clock when empty
        CloudHttp::Limits limits = defaultLimits();
        std::shared_ptr<Analytics> analytics;      // the process-wide instance when empty
        std::shared_ptr<DeviceSettings> settings;  // the process-wide instance when empty
    };

    static constexpr juce::int64 reloadIntervalMs = 3000;
    static constexpr juce::int64 refreshIntervalMs = 86400LL * 1000;
    static constexpr juce::int64 renewalWindowMs = 518400000;
    static constexpr juce::int64 signInTimeoutMs = 600LL * 1000;
    static constexpr juce::int64 remoteConfigMinAgeMs = 43200LL * 1000;
    static constexpr juce::int64 remoteConfigRetryMs = 60000;
    static constexpr int maxFailureCount = 8;
    /** The longest user name kept from the service (a longer one is cut) and the longest user id
        taken (a longer one counts as none). */
    static constexpr int maxProfileTextLength = 256;

    AccountService();
    explicit AccountService (Options options);
    ~AccountService() override;

    //==============================================================================
    AccountStatus getStatus() const;
    bool isSignedIn() const;
    bool isOffline() const;
    /** False while the session held here is not the one the store holds because the store did not
        take it (a keyring that did not answer or refused): the session lasts for this run only,
        unless a later save gets through. */
    bool isSessionKept() const;
    juce::String getServiceToken() const;
    juce::String getUserId() const;
    juce::String getUserName() const;

    /** Asks the account thread for a token and profile refresh at its next pass (once a token is
        held). Takes no lock; returns at once. */
    void requestRefresh();

    /** Ends any browser sign-in, empties the session, stores the empty session and reports
        signedOut. Returns within about a second whatever the keyring or the settings do: what is
        left then is carried out by the account thread, and a sign-out the store did not take is
        recorded beside it for the next start. */
    void signOut();

    //==============================================================================
    SignInStatus getSignInStatus() const;

    /** Starts a browser sign-in and returns the sign-in page address to open (empty when the
        loopback receiver could not start; the status then says failed). */
    juce::String beginBrowserSignIn();

    /** Ends a browser sign-in without a result. */
    void cancelSignIn();

    //==============================================================================
    /** The first call lets the account thread fetch the remote configuration (and wakes it);
        later calls do nothing. */
    void enableRemoteConfig();

    juce::Array<FooterMessage> getFooterMessages() const;
    juce::String getLoomstedUrl() const;
    juce::String getAccountUrl() const;
    juce::String getAppUrl() const;

    //==============================================================================
    /** name, preceded by the cloud environment's key and "_" outside production. */
    static juce::String settingsKey (const juce::String& name);

    /** The expiry of a JSON Web Token in ms since 1970 (its "exp" × 1000), 0 when unreadable. */
    static juce::int64 tokenExpiryMs (const juce::String& token);

    /** The wait after the n-th failed profile refresh in a row: 30 s doubling up to 3600 s. */
    static juce::int64 retryDelayMs (int failureCount);

    /** The sign-in page address for a loopback redirect address and a state. */
    static juce::String signInPageAddress (const juce::String& redirectUri, const juce::String& state);

    /** Whether a link of the remote configuration may be used: an https address with a host. */
    static bool isAcceptableLink (const juce::String& url);

    static juce::String defaultLoomstedUrl();
    static juce::String defaultAppUrl();
    static CloudHttp::Limits defaultLimits();

    /** One pass of the account thread's loop. For tests that run without the thread only. */
    void runPass();

    AccountService (const AccountService&) = delete;
    AccountService& operator= (const AccountService&) = delete;

private:
    struct State;

    void run() override;
    juce::int64 now() const;

    // Session handling (the account thread unless noted).
    void reloadStoredSession();
    void refreshProfile();
    HttpResponse requestProfile (const juce::String& serviceToken);
    bool parseProfile (StoredSession& s, const HttpResponse& r);
    bool refreshTokenIfExpiring (StoredSession& s);
    bool refreshAccountToken (StoredSession& s);
    bool signInWithFirebase (StoredSession& s, HttpResponse& out);
    bool signInWithServiceToken (StoredSession& s, const juce::String& token, HttpResponse& out);
    bool storeSessionIfCurrent (const StoredSession& s, juce::int32 generation, bool mayAskToUnlock = false);
    /** The account thread's sign-out (a token the service rejects). */
    bool clearSession (const juce::String& message, const juce::int32* onlyIfGeneration = nullptr);
    /** True when stored. A save the store did not take is tried again later (savePending); an
        empty session that it did not take is a sign-out still to be carried out, kept in the
        settings for this host program until a save gets through, in this run or a later one, and
        recorded in the credential files beside a store that is not them (fromRecord: the save
        carries such a record over, and leaves it in place when the store does not take it).
        signOutLimitMs: 0 on the account thread, else the window's sign-out with what is left of
        its bound, which leaves the settings to the account thread. Store mutex held. */
    bool saveToStore (const StoredSession& s, bool mayAskToUnlock = false, int signOutLimitMs = 0, bool fromRecord = false);
    /** Reads the store through an access that the account's end and a sign-out can end, once any
        sign-out still to be carried out has been (until then the store counts as unreadable).
        Store mutex held. */
    TokenStore::Read readStore (juce::String& text);
    void setSignOutPending (bool pending); // store mutex held

    /** Every access to the credential store goes through one of these: it registers the access's
        cancel, which a sign-out or the account's end cancels from any thread. */
    class KeyringAccess;

    /** Ends the access to the keyring under way, and keeps every later one but the sign-out's own
        from reaching the keyring until allowKeyringAccess(). Any thread. */
    void refuseKeyringAccess();
    void allowKeyringAccess();
    /** Ends the access under way and every later one, for good. */
    void endKeyringAccess();
    void retryPendingSave();
    /** Carries out on the account thread what a sign-out left: its save, its change of the settings. */
    void finishSignOut();
    void updateStatus(); // any thread

    // Browser sign-in.
    void onReceiverResult (const LoopbackReceiver::Result& result); // the receiver's thread
    void completeBrowserSignIn (const LoopbackReceiver::Result& result);
    void reportSignInFailure (const juce::String& message, const juce::String& reason);
    /** Ends the attempt's receiver and deletes the page written for its browser (every way a
        sign-in ends, and a new one begins, passes here). Any thread; never with the account lock
        held. */
    void takeReceiverAndDelete();

    // Remote configuration.
    void refreshRemoteConfig();
    void applyRemoteConfig (const juce::var& entries);

    void track (const juce::String& name, const juce::String& property = {}, const juce::String& value = {});

    const Options options;

    // The store mutex serialises this process's token-store accesses together with the generation
    // test and the session assignment that go with them. It is taken before the account lock,
    // never inside it.
    std::mutex storeLock;

    mutable juce::CriticalSection lock;
    std::shared_ptr<Analytics> analytics;
    std::shared_ptr<DeviceSettings> settings;
    std::unique_ptr<State> state;

    std::atomic<bool> wake { false };
    std::atomic<bool> remoteConfigEnabled { false };
};
} // namespace Kestrunel
