// The editor's notices: the update toast, the offline banner under the header and the remote
// message of the day in the footer.
#include "KestrunelEditor.h"
#include "kit/FontFallback.h"

#include "services/AccountService.h"
#include "services/DeviceSettings.h"
#include "services/ServiceSupport.h"
#include "services/UpdateCheck.h"

#include <utility>

namespace Kestrunel
{
void KestrunelEditor::showUpdateNotice()
{
    const auto state = updateCheck->getState();
    if (state == UpdateCheck::State::idle || state == UpdateCheck::State::checking)
        return; // a check the user asked for is still answered when it ends

    const bool asked = std::exchange (updateAsked, false);
    const auto info = updateCheck->getInfo();

    if (info.has_value())
    {
        // An update found by the automatic check is announced once, in the first window that sees it.
        if (asked || updateCheck->takeUpdateNotice())
            showUpdateAvailable (*info);
        return;
    }

    if (! asked)
        return;

    ToastRequest toast;
    if (state == UpdateCheck::State::upToDate)
    {
        toast.kind = 1;
        toast.title = "Zarmik Kestrunel is up to date";
        toast.message = juce::String ("Version ") + programVersion + " is the latest.";
    }
    else
    {
        toast.kind = 0;
        toast.title = "Couldn't check for updates";
        toast.message = UpdateCheck::isConfigured() ? "Check your connection and try again."
                                                    : "Update checks aren't set up in this copy of Kestrunel.";
    }
    showToast (toast);
}

void KestrunelEditor::showUpdateAvailable (const UpdateInfo& info)
{
    ToastRequest toast;
    toast.kind = 0;
    toast.title = "Zarmik Kestrunel " + info.version + " is available";
    // The notes are set apart from the toast's own sentence: each keeps its own direction, so
    // that notes written from the right do not turn the sentence round where it wraps.
    toast.message = (info.updateNotes.isNotEmpty() ? FontFallback::isolated (info.updateNotes) + " " : juce::String())
                    + "You have version " + programVersion + ".";
    toast.primaryLabel = "Download Update";
    toast.secondaryLabel = "Not Now";
    toast.onPrimary = [weak = juce::WeakReference<KestrunelEditor> (this), url = info.updateUrl] {
        if (auto* editor = weak.get())
            editor->openUrl (url);
    };
    showToast (toast);
}

void KestrunelEditor::refreshBanner()
{
    header.refresh();
    banner.setMode (getAccount().isOffline() ? Banner::Mode::offline : Banner::Mode::hidden);
    layoutContent();
    repaint();
}

void KestrunelEditor::rotateFooterMessage()
{
    // Remote messages start with the sixth window opening; each window places at most one.
    if (footerMessageShown || windowOpens <= 5)
        return;

    const auto messages = getAccount().getFooterMessages();
    if (messages.isEmpty())
        return;

    // One message a local day, shared by every window of both programs through the settings file.
    const auto today = juce::Time::getCurrentTime().formatted ("%Y-%m-%d");
    auto id = settings->getString (SettingsKeys::footerMessageId, {});
    if (settings->getString (SettingsKeys::footerMessageDay, {}) != today)
    {
        id = messages.getReference (juce::Random::getSystemRandom().nextInt (messages.size())).id;
        settings->setString (SettingsKeys::footerMessageDay, today);
        settings->setString (SettingsKeys::footerMessageId, id);
    }

    for (const auto& message : messages)
        if (message.id == id)
        {
            footer.setMessage (message);
            footerMessageShown = true;
        }
}
} // namespace Kestrunel
