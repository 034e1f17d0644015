// Remote configuration: the links and footer messages the service publishes, fetched again once the
// copy kept in the settings is twelve hours old.
#include "services/AccountService.h"
#include "services/AccountServiceState.h"

#include "services/DeviceSettings.h"
#include "services/FirebaseClient.h"
#include "services/ServiceSupport.h"

namespace Kestrunel
{
using AccountServiceDetail::apiBase;

void AccountService::enableRemoteConfig()
{
    if (remoteConfigEnabled.exchange (true))
        return;

    wake.store (true);
    notify();
}

bool AccountService::isAcceptableLink (const juce::String& url)
{
    return url.startsWithIgnoreCase ("https://") && CloudHttp::isAllowedUrl (url)
        && CloudHttp::hostOf (url).isNotEmpty();
}

juce::String AccountService::defaultLoomstedUrl()
{
    return "https://loomsted.unconfigured.invalid";
}

juce::String AccountService::defaultAppUrl()
{
    return "https://home.unconfigured.invalid";
}

void AccountService::refreshRemoteConfig()
{
    const auto started = now();
    auto fetchedAt = settings->getTimeMs (settingsKey (SettingsKeys::remoteConfigFetchedAt));

    // A fetch time further ahead than the gate itself cannot be a real one (a clock set back, or a
    // damaged file): it must not hold fetches off for ever.
    if (fetchedAt - started > remoteConfigMinAgeMs)
        fetchedAt = 0;

    if (started - fetchedAt < remoteConfigMinAgeMs)
    {
        state->remoteConfigDone = true;
        return;
    }

    auto installation = FirebaseInstallation::fromJson (
        settings->getString (settingsKey (SettingsKeys::firebaseInstallation), {}));
    bool networkError = false;
    auto entries = FirebaseClient::fetchRemoteConfig (installation, networkError, options.limits);

    settings->setString (settingsKey (SettingsKeys::firebaseInstallation), installation.toJson());

    if (threadShouldExit())
        return;

    if (entries.isVoid())
    {
        state->remoteConfigDone = ! networkError;
        state->nextRemoteConfigMs = now() + remoteConfigRetryMs;
        return;
    }

    state->remoteConfigDone = true;
    settings->setString (settingsKey (SettingsKeys::remoteConfig), toJsonText (entries));
    settings->setString (settingsKey (SettingsKeys::remoteConfigFetchedAt), juce::String (now()));
    applyRemoteConfig (entries);
    sendChangeMessage();
}

void AccountService::applyRemoteConfig (const juce::var& entries)
{
    juce::Array<FooterMessage> messages;
    auto list = parseJson (memberText (entries, "kestrunel_footer_messages"));

    if (auto* array = list.getArray())
    {
        for (auto& element : *array)
        {
            FooterMessage m;
            m.id = memberText (element, "id");
            m.text = memberText (element, "text");
            m.linkText = memberText (element, "link_text");
            m.url = memberText (element, "url");

            // The editor opens these links as they stand: a message keeps only a safe one.
            if (m.url.isNotEmpty() && ! isAcceptableLink (m.url))
                m.url = {};

            messages.add (m);
        }
    }

    auto link = [&entries] (const char* name, const juce::String& fallback)
    {
        auto value = memberText (entries, name);
        return value.isNotEmpty() && isAcceptableLink (value) ? value : fallback;
    };

    auto loomsted = link ("kestrunel_loomsted_url", defaultLoomstedUrl());
    auto account = link ("kestrunel_account_url", apiBase() + "/dashboard/profile");
    auto app = link ("kestrunel_app_url", defaultAppUrl());

    const juce::ScopedLock sl (lock);
    state->footerMessages = messages;
    state->loomstedUrl = loomsted;
    state->accountUrl = account;
    state->appUrl = app;
}
} // namespace Kestrunel
