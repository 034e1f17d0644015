/*
 * Non-virtual helpers built on the host's pure virtual services: each records an analytics event
 * or checks the account before calling the virtual operation that does the visible work.
 */
#include "kit/UIHost.h"

#include "services/AccountService.h"
#include "services/Analytics.h"
#include "services/BrowserLauncher.h"
#include "services/DeviceSettings.h"

namespace Kestrunel
{
void UIHost::showSignInPanel (const juce::String& from)
{
    juce::NamedValueSet properties;
    properties.set ("from", from);
    trackEvent ("sign_in_panel_open", properties);
    showPanel (PanelKind::signIn, {});
}

void UIHost::openLoomstedLink (const juce::String& from)
{
    juce::NamedValueSet properties;
    properties.set ("from", from);
    trackEvent ("loomsted_link_open", properties);
    openUrl (getAccount().getLoomstedUrl());
}

void UIHost::showMyPresetsFolder()
{
    // The folder is created on demand so a first-time user can still open My Presets.
    const auto folder = myPresetsFolder();
    if (! folder.isDirectory())
        folder.createDirectory();
    openFolder (folder);
}

bool UIHost::setLiked (const juce::String& communityId, bool liked)
{
    // Checked before touching the cloud, so a signed-out like never reaches the library and the
    // caller can tell from false that nothing was applied.
    if (getAccount().getStatus() == AccountService::signedOut)
    {
        showSignInPanel ("favorite");
        return false;
    }
    getLibrary().getCloud().setLiked (communityId, liked);
    return true;
}
} // namespace Kestrunel
