#pragma once

// What the files of AccountService share and nothing else sees: the account's state and the
// origin its requests go to.

#include "services/AccountService.h"
#include "services/CloudConfig.h"
#include "services/LoopbackReceiver.h"
#include "services/TokenStore.h"

#include <atomic>
#include <memory>
#include <optional>

namespace Kestrunel
{
struct AccountService::State
{
    // Guarded by the account lock.
    StoredSession session;
    juce::int32 generation = 0;
    AccountStatus status = signedOut;
    bool offline = false;
    bool sessionKept = true; // the store took the last save of the session (see isSessionKept)
    SignInStatus signInStatus;
    std::unique_ptr<LoopbackReceiver> receiver;
    std::optional<LoopbackReceiver::Result> pendingResult;
    juce::int64 signInDeadlineMs = 0;
    juce::String loomstedUrl, accountUrl, appUrl;
    juce::Array<FooterMessage> footerMessages;

    // Guarded by the store mutex.
    juce::String lastStoreText; // what this process last read from or wrote to the token store
    bool savePending = false;   // the last save failed: the store does not hold our session

    // Guarded by the keyring mutex (taken inside the store mutex, never around it): the access to
    // the credential store under way now, if any; how many callers want no access but their own
    // to reach the keyring (each sign-out under way); and whether the account is ending, after
    // which none does.
    std::mutex keyringLock;
    KeyringCancel* keyringAccess = nullptr;
    int keyringRefusals = 0;
    bool ending = false;

    // Left by a sign-out for the account thread: the settings' list of sign-outs to change (1 list,
    // 0 unlist, -1 nothing), and a save of the session that did not fit in the sign-out's time.
    std::atomic<int> signOutListDue { -1 };
    std::atomic<bool> signOutDue { false };

    // The constructor and the account thread only.
    juce::int64 nextRefreshMs = 0;
    juce::int64 lastReloadMs = 0;
    juce::int64 nextRemoteConfigMs = 0;
    int failureCount = 0;
    bool remoteConfigDone = false;
};

namespace AccountServiceDetail
{
    inline juce::String apiBase()
    {
        return CloudConfig::get().apiBase;
    }
} // namespace AccountServiceDetail
} // namespace Kestrunel
