#include "services/AccountService.h"
#include "services/AccountServiceState.h"
#include "services/Analytics.h"
#include "services/CloudConfig.h"
#include "services/DeviceSettings.h"
#include "services/FirebaseClient.h"
#include "services/LoopbackReceiver.h"
#include "services/ServiceSupport.h"
#include "services/SharedInstance.h"
#include "services/TokenStore.h"
#include "services/WorkerThreads.h"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

namespace Kestrunel
{
using AccountServiceDetail::apiBase;

namespace
{
    constexpr const char* signedInStatusText = "signed_in";
    constexpr const char* signedOutStatusText = "signed_out";

    constexpr const char* expiredMessage = "Your sign-in ran out after a week unused. Sign in again.";
    constexpr const char* timedOutMessage = "Sign-in timed out. Try again.";

    bool hasToken (const StoredSession& s)
    {
        return s.firebaseRefreshToken.isNotEmpty() || s.serviceToken.isNotEmpty();
    }

    // The store names of the sessions whose sign-out the store has not taken yet.
    juce::StringArray pendingSignOuts (DeviceSettings& settings)
    {
        return settings.getNameList (SettingsKeys::pendingSignOuts);
    }

    juce::String bearer (const juce::String& token)
    {
        return "Authorization: Bearer " + token;
    }

    // The service's user name and id are stored in the session, and so in the credential store:
    // the name is cut to a sane length, and an id that long, or one no store or request could
    // carry as it stands, is no id.
    juce::String userNameOf (const juce::var& reply)
    {
        return memberText (reply, "username").substring (0, AccountService::maxProfileTextLength);
    }

    juce::String userIdOf (const juce::var& reply)
    {
        auto id = memberToken (reply, "user_id");
        return id.length() <= AccountService::maxProfileTextLength ? id : juce::String();
    }
} // namespace

//==============================================================================
AccountService::AccountService() : AccountService (Options{}) {}

AccountService::AccountService (Options o)
    : juce::Thread ("Kestrunel account"),
      options (std::move (o)),
      analytics (options.analytics != nullptr ? options.analytics : SharedInstance<Analytics>::get()),
      settings (options.settings != nullptr ? options.settings : SharedInstance<DeviceSettings>::get()),
      state (std::make_unique<State>())
{
    // The store is read here only when that cannot wait on the session bus (this runs on the thread
    // that creates the processor, during a host's plug-in scan, say); otherwise the account thread's
    // first pass reads it and adopts what it finds.
    if (TokenStore::readsWithoutWaiting())
    {
        const std::lock_guard<std::mutex> store (storeLock);
        juce::String text;
        readStore (text);
        state->lastStoreText = text;
        state->session = StoredSession::fromJson (text);
    }

    state->nextRefreshMs = now() + refreshIntervalMs;
    applyRemoteConfig (parseJson (settings->getString (settingsKey (SettingsKeys::remoteConfig), {})));
    updateStatus();

    if (options.startThread)
        startThread (juce::Thread::Priority::low);
}

AccountService::~AccountService()
{
    takeReceiverAndDelete();

    // The account thread may be waiting on the keyring: a sign-in's save on the user's answer to
    // the unlock prompt, which can stay open for ever, or any call on a keyring that does not
    // answer. That wait ends now and no other begins (the session stays as the store has it), so
    // that quitting never waits on a person or on another program.
    endKeyringAccess();

    // Every request of a pass aborts as soon as the exit is asked for.
    stopAndWait (*this);

    // What a sign-out left and the thread had no pass left to carry out: its change of the settings
    // (a wait for another process's lock has its bound), and its save, recorded for the next start.
    if (const auto listed = state->signOutListDue.exchange (-1); listed >= 0)
        setSignOutPending (listed == 1);

    bool signedOutOfLast;

    {
        const juce::ScopedLock sl (lock);
        signedOutOfLast = state->signOutDue.load() && ! hasToken (state->session);
    }

    if (signedOutOfLast)
        TokenStore::writeFilesRecord (StoredSession{});
}

CloudHttp::Limits AccountService::defaultLimits()
{
    CloudHttp::Limits limits;
    limits.totalTimeoutMs = 30000;
    limits.maxBodyBytes = 1024 * 1024;
    return limits;
}

juce::int64 AccountService::now() const
{
    return options.clock ? options.clock() : nowMs();
}

//==============================================================================
AccountService::AccountStatus AccountService::getStatus() const
{
    const juce::ScopedLock sl (lock);
    return state->status;
}

bool AccountService::isSignedIn() const
{
    return getStatus() != signedOut;
}

bool AccountService::isOffline() const
{
    const juce::ScopedLock sl (lock);
    return state->offline && hasToken (state->session);
}

bool AccountService::isSessionKept() const
{
    const juce::ScopedLock sl (lock);
    return state->sessionKept;
}

juce::String AccountService::getServiceToken() const
{
    const juce::ScopedLock sl (lock);
    return state->session.serviceToken;
}

juce::String AccountService::getUserId() const
{
    const juce::ScopedLock sl (lock);
    return state->session.userId;
}

juce::String AccountService::getUserName() const
{
    const juce::ScopedLock sl (lock);
    return state->session.userName;
}

AccountService::SignInStatus AccountService::getSignInStatus() const
{
    const juce::ScopedLock sl (lock);
    return state->signInStatus;
}

juce::Array<FooterMessage> AccountService::getFooterMessages() const
{
    const juce::ScopedLock sl (lock);
    return state->footerMessages;
}

juce::String AccountService::getLoomstedUrl() const
{
    const juce::ScopedLock sl (lock);
    return state->loomstedUrl;
}

juce::String AccountService::getAccountUrl() const
{
    const juce::ScopedLock sl (lock);
    return state->accountUrl;
}

juce::String AccountService::getAppUrl() const
{
    const juce::ScopedLock sl (lock);
    return state->appUrl;
}

void AccountService::requestRefresh()
{
    wake.store (true);
    notify();
}

//==============================================================================
juce::String AccountService::settingsKey (const juce::String& name)
{
    auto key = CloudConfig::environmentKey (CloudConfig::get().environment);
    return key.isEmpty() ? name : key + "_" + name;
}

juce::int64 AccountService::tokenExpiryMs (const juce::String& token)
{
    const auto firstDot = token.indexOfChar ('.');

    if (firstDot < 0)
        return 0;

    auto payload = token.substring (firstDot + 1).upToFirstOccurrenceOf (".", false, false);
    payload = payload.replaceCharacter ('-', '+').replaceCharacter ('_', '/');

    while (payload.length() % 4 != 0)
        payload << "=";

    juce::MemoryOutputStream decoded;

    if (! juce::Base64::convertFromBase64 (decoded, payload))
        return 0;

    juce::String text;

    if (! textFromUtf8 (decoded.getMemoryBlock(), text))
        return 0;

    auto exp = parseJson (text).getProperty ("exp", {});

    if (! (exp.isInt() || exp.isInt64() || exp.isDouble()))
        return 0;

    // Seconds beyond what milliseconds in 64 bits can hold are as unreadable as a missing "exp".
    const auto seconds = (double) exp;

    if (! (seconds > -9.0e15 && seconds < 9.0e15))
        return 0;

    return (juce::int64) seconds * 1000;
}

juce::int64 AccountService::retryDelayMs (int failureCount)
{
    const auto n = juce::jlimit (1, maxFailureCount, failureCount);
    return juce::jmin ((juce::int64) 30000 << (n - 1), (juce::int64) 3600000);
}

//==============================================================================
void AccountService::run()
{
    while (! threadShouldExit())
    {
        runPass();

        if (threadShouldExit())
            break;

        wait (options.passMs);
    }
}

void AccountService::runPass()
{
    const auto passStart = now();
    finishSignOut();

    if (passStart - state->lastReloadMs > reloadIntervalMs)
    {
        // A save that failed is tried again first, at the pace of the reloads.
        retryPendingSave();
        reloadStoredSession();
    }

    std::optional<LoopbackReceiver::Result> result;
    bool timedOut = false;
    bool tokenHeld = false;

    {
        const juce::ScopedLock sl (lock);
        result.swap (state->pendingResult);
        timedOut = state->signInStatus.state == waitingForBrowser && state->signInDeadlineMs < passStart;
        tokenHeld = hasToken (state->session);
    }

    if (result.has_value())
        completeBrowserSignIn (*result);
    else if (timedOut)
        reportSignInFailure (timedOutMessage, "timeout");

    if (threadShouldExit())
        return;

    if (remoteConfigEnabled.load() && ! state->remoteConfigDone && passStart >= state->nextRemoteConfigMs)
        refreshRemoteConfig();

    if (threadShouldExit())
        return;

    if (tokenHeld && (wake.exchange (false) || passStart >= state->nextRefreshMs))
        refreshProfile();

    updateStatus();
}

//==============================================================================
class AccountService::KeyringAccess
{
public:
    /** signOutLimitMs: 0 on the account thread, else what is left of the sign-out's bound. */
    KeyringAccess (AccountService& o, int signOutLimitMs)
        : owner (o),
          cancel (signOutLimitMs > 0 ? signOutLimitMs : KeyringCancel::threadAnswerLimitMs,
                  signOutLimitMs > 0 ? signOutLimitMs : KeyringCancel::threadAccessLimitMs)
    {
        const bool fromSignOut = signOutLimitMs > 0;
        const std::lock_guard<std::mutex> l (owner.state->keyringLock);

        if (owner.state->ending || (owner.state->keyringRefusals > 0 && ! fromSignOut))
            cancel.cancel();

        owner.state->keyringAccess = &cancel;
    }

    ~KeyringAccess()
    {
        const std::lock_guard<std::mutex> l (owner.state->keyringLock);
        owner.state->keyringAccess = nullptr;
    }

    AccountService& owner;
    KeyringCancel cancel;
};

TokenStore::Read AccountService::readStore (juce::String& text)
{
    // Store mutex held: one access at a time.
    text = {};

    // Until a sign-out that the store did not take is carried out, what it holds is the session
    // the user left: it is not read, and it is never signed in to again. What the credential files
    // record beside the store (what a run that fell back to them did last, or a sign-out the store
    // did not take) is newer still: a sign-in there wins over a sign-out listed before it.
    juce::String recorded;
    const bool hasRecord = TokenStore::readFilesRecord (recorded) == TokenStore::Read::text;

    if (hasRecord || pendingSignOuts (*settings).contains (TokenStore::sessionQualifier()))
    {
        // It is carried out in the store a later start reads first. A run that fell back to the
        // credential files keeps it listed for the run that finds the keyring again (the files
        // took the sign-out, or hold a session signed in to since).
        TokenStore::Vault vault;

        {
            KeyringAccess access (*this, 0);
            vault = TokenStore::chooseVault (&access.cancel);
        }

        // While the keyring does not answer, the read finds what the files record.
        if (vault == TokenStore::Vault::undecided && ! hasRecord)
            return TokenStore::Read::unreadable;

        if (vault == TokenStore::Vault::store)
        {
            const auto latest = hasRecord ? StoredSession::fromJson (recorded) : StoredSession{};
            const auto known = state->lastStoreText;

            if (! saveToStore (latest, false, 0, true))
                return TokenStore::Read::unreadable;

            // A session carried from the files is not one this process holds: the read adopts it.
            if (! latest.isEmpty())
                state->lastStoreText = known;
        }
    }

    KeyringAccess access (*this, 0);
    return TokenStore::readText (text, &access.cancel);
}

bool AccountService::saveToStore (const StoredSession& s, bool mayAskToUnlock, int signOutLimitMs, bool fromRecord)
{
    // Store mutex held: one access at a time.
    bool stored;

    {
        KeyringAccess access (*this, signOutLimitMs);
        stored = TokenStore::save (s, mayAskToUnlock, &access.cancel);
    }

    if (stored)
        state->lastStoreText = s.toJson();

    // A record carried over is not this process's session: one the store did not take stays in the
    // files, and is carried again at the next read.
    bool becameKept = false;

    if (! fromRecord)
    {
        state->savePending = ! stored;
        const juce::ScopedLock sl (lock);
        becameKept = ! state->sessionKept && (stored || s.isEmpty());
        state->sessionKept = stored || s.isEmpty();
    }

    // The window says when a sign-in lasts for this run only, until it is told otherwise.
    if (becameKept)
        sendChangeMessage();

    // Beside a store that is not the credential files, the files hold only what the store has not
    // taken (a save it takes empties them, so no token stays there unread): a sign-out it did not
    // take is recorded there, where the next start looks before it reads any session, whoever
    // holds the settings meanwhile. A record being carried over is left as it is until it is taken.
    if (! stored && s.isEmpty() && ! fromRecord)
        TokenStore::writeFilesRecord (s);

    // A sign-out is remembered until the store a later start reads holds the empty session or a
    // newer one: a save into the credential files this run fell back to is not in that store.
    const bool fellBack = stored && TokenStore::fellBackToFiles();
    std::optional<bool> listed;

    if (s.isEmpty())
        listed = ! stored || fellBack;
    else if (stored && ! fellBack)
        listed = false;

    // The settings may wait on another process: the window's sign-out leaves them to the account
    // thread.
    if (listed.has_value() && signOutLimitMs > 0)
    {
        state->signOutListDue = *listed ? 1 : 0;
        notify();
    }
    else if (listed.has_value())
    {
        setSignOutPending (*listed);
    }

    return stored;
}

void AccountService::setSignOutPending (bool pending)
{
    // Each host program and cloud environment keeps its own session: the settings list the
    // sessions whose sign-out is still to be carried out by their names in the store. The list
    // is changed as a set, so that another process's sign-out listed meanwhile stays listed.
    const auto qualifier = TokenStore::sessionQualifier();

    if (pendingSignOuts (*settings).contains (qualifier) != pending)
        settings->setNameListed (SettingsKeys::pendingSignOuts, qualifier, pending);
}

void AccountService::refuseKeyringAccess()
{
    const std::lock_guard<std::mutex> l (state->keyringLock);
    ++state->keyringRefusals;

    if (state->keyringAccess != nullptr)
        state->keyringAccess->cancel();
}

void AccountService::allowKeyringAccess()
{
    const std::lock_guard<std::mutex> l (state->keyringLock);
    --state->keyringRefusals;
}

void AccountService::endKeyringAccess()
{
    const std::lock_guard<std::mutex> l (state->keyringLock);
    state->ending = true;

    if (state->keyringAccess != nullptr)
        state->keyringAccess->cancel();
}

void AccountService::finishSignOut()
{
    if (const auto listed = state->signOutListDue.exchange (-1); listed >= 0)
    {
        const std::lock_guard<std::mutex> store (storeLock);
        setSignOutPending (listed == 1);
    }

    // The session held now (empty, or a sign-in's since) is saved with the account thread's limits.
    if (state->signOutDue.exchange (false))
    {
        {
            const std::lock_guard<std::mutex> store (storeLock);
            state->savePending = true;
        }

        retryPendingSave();
    }
}

void AccountService::retryPendingSave()
{
    const std::lock_guard<std::mutex> store (storeLock);

    if (! state->savePending)
        return;

    StoredSession current;

    {
        const juce::ScopedLock sl (lock);
        current = state->session;
    }

    saveToStore (current);
}

void AccountService::reloadStoredSession()
{
    state->lastReloadMs = now();
    bool replaced = false, becameKept = false;

    {
        const std::lock_guard<std::mutex> store (storeLock);

        // Until a failed save has been made good the store holds an older session than ours.
        if (state->savePending)
            return;

        juce::int32 generationBefore;

        {
            const juce::ScopedLock sl (lock);
            generationBefore = state->generation;
        }

        juce::String text;
        const auto read = readStore (text);

        // A store that cannot be read now (a locked keyring) tells nothing about the session.
        if (read == TokenStore::Read::unreadable)
            return;

        if (read == TokenStore::Read::nothingStored)
        {
            // The session was removed from the store (by the user, in a keyring manager or by
            // deleting the files): a sign-out to adopt, not a gap to write ours back into.
            if (state->lastStoreText.isEmpty())
                return;
        }
        // Otherwise only what another process wrote since our last read or write counts, and only
        // a whole session: a store caught half-way through another process's save is no reason to
        // give up ours.
        else if (text == state->lastStoreText || ! parseJson (text).isObject())
        {
            return;
        }

        auto loaded = StoredSession::fromJson (text);

        const juce::ScopedLock sl (lock);

        // A sign-in that began meanwhile wins; the store is read again at the next reload.
        if (state->generation != generationBefore)
            return;

        state->lastStoreText = text;
        becameKept = ! std::exchange (state->sessionKept, true);

        if (loaded != state->session)
        {
            state->session = loaded;
            ++state->generation;
            replaced = true;
        }
    }

    if (replaced)
        updateStatus();

    if (replaced || becameKept)
        sendChangeMessage();
}

bool AccountService::storeSessionIfCurrent (const StoredSession& s, juce::int32 expectedGeneration, bool mayAskToUnlock)
{
    {
        const std::lock_guard<std::mutex> store (storeLock);

        {
            const juce::ScopedLock sl (lock);

            if (state->generation != expectedGeneration)
                return false;

            state->session = s;
        }

        saveToStore (s, mayAskToUnlock);
    }

    updateStatus();
    return true;
}

bool AccountService::clearSession (const juce::String& message, const juce::int32* onlyIfGeneration)
{
    {
        const std::lock_guard<std::mutex> store (storeLock);

        {
            const juce::ScopedLock sl (lock);

            if (onlyIfGeneration != nullptr && state->generation != *onlyIfGeneration)
                return false;

            state->session = {};
            ++state->generation;
            state->offline = false;

            if (message.isNotEmpty()
                && (state->signInStatus.state == idle || state->signInStatus.state == failed))
                state->signInStatus = { failed, {}, message };
        }

        saveToStore (StoredSession{});
    }

    updateStatus();
    sendChangeMessage();
    return true;
}

void AccountService::updateStatus()
{
    AccountStatus newStatus, oldStatus;

    {
        const juce::ScopedLock sl (lock);
        newStatus = hasToken (state->session) ? signedIn : signedOut;
        oldStatus = state->status;
        state->status = newStatus;
    }

    analytics->setAccountStatus (newStatus == signedOut ? signedOutStatusText : signedInStatusText);

    if (newStatus != oldStatus)
        sendChangeMessage();
}

void AccountService::signOut()
{
    track ("sign_out");
    takeReceiverAndDelete();

    // The account thread's access to the keyring (a sign-in's save waiting for the user to answer
    // the unlock prompt, any call on a keyring that does not answer) would keep the sign-out, and
    // the window that asked for it, waiting: it ends, and none but the sign-out's own begins
    // meanwhile. The window waits a second in all: for the account thread to let go of the store
    // (its cancelled call may still wait on the keyring's answer) and for the sign-out's own save.
    // What does not fit, and every change of the settings (another process may hold them), the
    // account thread carries out; a sign-out the store did not take stays recorded beside it.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds (KeyringCancel::waitingAnswerLimitMs);
    refuseKeyringAccess();
    const juce::ScopeGuard allowAgain { [this] { allowKeyringAccess(); } };

    {
        const juce::ScopedLock sl (lock);
        state->signInStatus = {};
        state->pendingResult.reset();
        state->session = {};
        ++state->generation;
        state->offline = false;
    }

    updateStatus();
    sendChangeMessage();

    // The store mutex is tried again after short pauses until the deadline.
    std::unique_lock<std::mutex> store (storeLock, std::defer_lock);

    while (! store.try_lock() && Clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (2));

    const auto leftMs = std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count();
    bool saved = false;

    if (store.owns_lock() && leftMs > 0)
    {
        // A sign-in that began once the session was emptied here is not signed out of.
        StoredSession current;

        {
            const juce::ScopedLock sl (lock);
            current = state->session;
        }

        saved = current.isEmpty() && saveToStore (current, false, (int) leftMs);
    }

    if (! saved)
    {
        state->signOutDue = true;
        notify();
    }
}

//==============================================================================
HttpResponse AccountService::requestProfile (const juce::String& serviceToken)
{
    return CloudHttp::get (apiBase() + "/user/profile", { bearer (serviceToken) }, options.limits);
}

bool AccountService::parseProfile (StoredSession& s, const HttpResponse& r)
{
    if (! r.isSuccess())
        return false;

    auto name = userNameOf (r.json);

    if (name.isNotEmpty())
        s.userName = name;

    return true;
}

bool AccountService::refreshTokenIfExpiring (StoredSession& s)
{
    const auto remaining = tokenExpiryMs (s.serviceToken) - now();

    if (remaining > 0 && remaining < renewalWindowMs)
        return refreshAccountToken (s);

    return false;
}

bool AccountService::refreshAccountToken (StoredSession& s)
{
    auto body = FirebaseClient::makeObject ({ { "app_version", programVersion } });
    auto r = CloudHttp::postJson (apiBase() + "/user/refresh_token", body, { bearer (s.serviceToken) }, options.limits);
    auto token = memberToken (r.json, "token");

    if (! r.isSuccess() || token.isEmpty())
        return false;

    s.serviceToken = token;
    return true;
}

bool AccountService::signInWithFirebase (StoredSession& s, HttpResponse& out)
{
    auto t = FirebaseClient::refreshIdToken (s.firebaseRefreshToken, options.limits);

    if (t.idToken.isEmpty())
    {
        out = {};
        out.networkError = t.networkError;
        out.statusCode = t.rejected ? 401 : 0;
        return false;
    }

    auto body = FirebaseClient::makeObject ({ { "type", "FIREBASE" },
                                              { "token", t.idToken },
                                              { "app_version", programVersion } });
    auto r = CloudHttp::postJson (apiBase() + "/user/signin", body, {}, options.limits);
    auto token = memberToken (r.json, "token");

    if (! r.isSuccess() || token.isEmpty())
    {
        out = std::move (r);
        return false;
    }

    s.firebaseRefreshToken = t.refreshToken;
    s.serviceToken = token;
    s.userId = userIdOf (r.json);
    s.userName = userNameOf (r.json);
    return true;
}

bool AccountService::signInWithServiceToken (StoredSession& s, const juce::String& token, HttpResponse& out)
{
    auto r = requestProfile (token);
    auto userId = userIdOf (r.json);

    if (! r.isSuccess() || userId.isEmpty())
    {
        out = std::move (r);
        return false;
    }

    s.serviceToken = token;
    s.userId = userId;
    parseProfile (s, r);
    refreshTokenIfExpiring (s);
    return true;
}

void AccountService::refreshProfile()
{
    reloadStoredSession();

    StoredSession s;
    juce::int32 g;
    bool wasOffline;

    {
        const juce::ScopedLock sl (lock);
        s = state->session;
        g = state->generation;
        wasOffline = state->offline;
    }

    if (! hasToken (s))
        return;

    const auto before = s;
    refreshTokenIfExpiring (s);
    auto r = requestProfile (s.serviceToken);

    if (threadShouldExit())
        return;

    if (r.statusCode == 401)
    {
        const bool hadFirebase = s.firebaseRefreshToken.isNotEmpty();
        bool refused = ! hadFirebase;

        if (hadFirebase)
        {
            HttpResponse r2;

            if (signInWithFirebase (s, r2))
                r = requestProfile (s.serviceToken);
            else if (! r2.networkError && (r2.statusCode == 401 || r2.statusCode == 403))
                refused = true;
            else
                r = std::move (r2);

            if (threadShouldExit())
                return;
        }

        if (refused)
        {
            // The test of the generation and the clearing are one step, so a sign-in that lands
            // meanwhile is never emptied by this old refresh.
            clearSession (hadFirebase ? juce::String() : juce::String (expiredMessage), &g);
            return;
        }
    }

    juce::int64 delay;
    bool stored;
    bool isOffline;

    if (parseProfile (s, r))
    {
        {
            const juce::ScopedLock sl (lock);
            state->offline = false;
        }

        isOffline = false;
        stored = storeSessionIfCurrent (s, g);
        state->failureCount = 0;
        delay = refreshIntervalMs;
    }
    else
    {
        stored = storeSessionIfCurrent (s, g);
        isOffline = r.networkError;

        {
            const juce::ScopedLock sl (lock);
            state->offline = isOffline;
        }

        state->failureCount = juce::jmin (state->failureCount + 1, maxFailureCount);
        delay = retryDelayMs (state->failureCount);
    }

    state->nextRefreshMs = now() + delay;

    // Listeners fetch again on every change message (the browser its lists, which may ask for
    // another refresh): a refresh that left the account as it was says nothing.
    if (! stored || s != before || isOffline != wasOffline)
        sendChangeMessage();
}

void AccountService::track (const juce::String& name, const juce::String& property, const juce::String& value)
{
    juce::NamedValueSet properties;

    if (property.isNotEmpty())
        properties.set (property, value);

    analytics->track (name, properties);
}
} // namespace Kestrunel
