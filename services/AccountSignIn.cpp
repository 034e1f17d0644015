// Sign-in through the browser: the sign-in page is opened with the address of a loopback receiver,
// whose answer is turned into a session.
#include "services/AccountService.h"
#include "services/AccountServiceState.h"
#include "services/BrowserLauncher.h"

#include "services/CloudConfig.h"
#include "services/FirebaseClient.h"
#include "services/ServiceSupport.h"
#include "services/TokenStore.h"

namespace Kestrunel
{
using AccountServiceDetail::apiBase;

namespace
{
    constexpr const char* listenFailedMessage = "Kestrunel couldn't get ready for the browser. Try again.";
    constexpr const char* cancelledMessage = "Sign-in was cancelled in the browser.";
    constexpr const char* browserErrorMessage = "Sign-in didn't finish in the browser. Try again.";
    constexpr const char* networkMessage = "Couldn't reach Zarmik. Check your connection and try again.";
    constexpr const char* needsSignupMessage = "Finish creating your Zarmik account in the browser, then sign in again.";
    constexpr const char* rejectedMessage = "Zarmik didn't accept that sign-in. Try again.";
    constexpr const char* notConfiguredMessage = "Sign-in isn't set up in this copy of Kestrunel.";
} // namespace

juce::String AccountService::signInPageAddress (const juce::String& redirectUri, const juce::String& stateValue)
{
    return apiBase() + "/dashboard/plugin/signin?redirect_uri=" + juce::URL::addEscapeChars (redirectUri, true)
         + "&state=" + stateValue;
}

juce::String AccountService::beginBrowserSignIn()
{
    takeReceiverAndDelete();

    // Without a cloud address there is no sign-in page to send the browser to, and no answer to
    // wait for: the attempt ends here and nothing is opened.
    if (CloudConfig::isPlaceholder (apiBase()))
    {
        {
            const juce::ScopedLock sl (lock);
            state->pendingResult.reset();
            state->signInStatus = { failed, {}, notConfiguredMessage };
        }

        sendChangeMessage();
        return {};
    }

    const auto stateValue = randomState();
    auto fresh = std::make_unique<LoopbackReceiver> (stateValue, [this] (const LoopbackReceiver::Result& result)
    {
        onReceiverResult (result);
    });

    if (! fresh->startListening())
    {
        {
            const juce::ScopedLock sl (lock);
            state->signInStatus = { failed, {}, listenFailedMessage };
        }

        track ("sign_in_failed", "reason", "listen_failed");
        sendChangeMessage();
        fresh.reset();
        return {};
    }

    const auto address = signInPageAddress (fresh->getRedirectUri(), stateValue);
    std::unique_ptr<LoopbackReceiver> displaced;

    {
        const juce::ScopedLock sl (lock);
        displaced = std::move (state->receiver);
        state->receiver = std::move (fresh);
        state->pendingResult.reset();
        state->signInStatus = { waitingForBrowser, address, {} };
        state->signInDeadlineMs = now() + signInTimeoutMs;
    }

    displaced.reset();
    sendChangeMessage();
    return address;
}

void AccountService::cancelSignIn()
{
    takeReceiverAndDelete();

    {
        const juce::ScopedLock sl (lock);
        state->signInStatus = {};
        state->pendingResult.reset();
    }

    sendChangeMessage();
}

void AccountService::takeReceiverAndDelete()
{
    std::unique_ptr<LoopbackReceiver> old;

    {
        const juce::ScopedLock sl (lock);
        old = std::move (state->receiver);
    }

    // Deleting waits for the receiver's thread, whose callback takes the account lock.
    old.reset();

    // The page that forwarded the browser to the attempt has served it, or never will; it
    // holds the attempt's state and is not left lying about.
    deletePrivatePage();
}

void AccountService::reportSignInFailure (const juce::String& message, const juce::String& reason)
{
    track ("sign_in_failed", "reason", reason);
    takeReceiverAndDelete();

    {
        const juce::ScopedLock sl (lock);
        state->signInStatus = { failed, {}, message };
    }

    sendChangeMessage();
}

void AccountService::onReceiverResult (const LoopbackReceiver::Result& result)
{
    {
        const juce::ScopedLock sl (lock);
        state->pendingResult = result;
    }

    // The account thread takes it at once.
    notify();
}

void AccountService::completeBrowserSignIn (const LoopbackReceiver::Result& result)
{
    // The token the page handed over goes into requests and the store: one that no request could
    // carry as it stands is a hand-back that didn't finish, not a session that can never reach
    // the cloud.
    const auto& handedToken = result.refreshToken.isNotEmpty() ? result.refreshToken : result.zarmikToken;

    if (result.error.isNotEmpty() || ! isWellFormedToken (handedToken))
    {
        if (result.error == "access_denied")
            reportSignInFailure (cancelledMessage, "cancelled");
        else
            reportSignInFailure (browserErrorMessage, "browser_error");

        return;
    }

    {
        const juce::ScopedLock sl (lock);
        state->signInStatus.state = signingIn;
    }

    sendChangeMessage();

    StoredSession s;
    HttpResponse out;
    bool ok;

    if (result.refreshToken.isNotEmpty())
    {
        s.firebaseRefreshToken = result.refreshToken;
        ok = signInWithFirebase (s, out);

        if (ok)
            parseProfile (s, requestProfile (s.serviceToken));
    }
    else
    {
        ok = signInWithServiceToken (s, result.zarmikToken, out);
    }

    if (threadShouldExit())
        return;

    if (! ok)
    {
        if (out.networkError)
            reportSignInFailure (networkMessage, "network");
        else if (out.statusCode == 403)
            reportSignInFailure (needsSignupMessage, "needs_signup");
        else
            reportSignInFailure (rejectedMessage, "rejected");

        return;
    }

    takeReceiverAndDelete();
    juce::int32 g;

    {
        const juce::ScopedLock sl (lock);
        state->signInStatus = {};
        g = ++state->generation;
        state->offline = false;
    }

    s.signedInAtMs = now();

    // The one save that may ask the desktop to unlock the keyring: the user has just signed in.
    // The session is the user's for this run whatever the store does; one the store did not take
    // is tried again later, and the window says meanwhile that it won't outlast the run
    // (isSessionKept).
    storeSessionIfCurrent (s, g, true);

    track ("sign_in_complete", "method", s.firebaseRefreshToken.isNotEmpty() ? "firebase" : "vantoria");
    state->failureCount = 0;
    state->nextRefreshMs = now() + refreshIntervalMs;
    sendChangeMessage();
}
} // namespace Kestrunel
