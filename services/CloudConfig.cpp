/*
 * Builds the process-wide cloud configuration. Each deployment value is read from the shared
 * device settings, falling back to its placeholder, and trimmed; base addresses also lose their
 * trailing slashes. A non-empty KESTRUNEL_CLOUD_URL then switches to the mock environment and
 * moves the API and Firebase service bases under that address. get() keeps the first load for the
 * rest of the process, and isPlaceholder lets callers skip values that were never configured.
 */
#include "services/CloudConfig.h"
#include "services/CloudHttp.h"
#include "services/DeviceSettings.h"
#include "services/ServiceSupport.h"
#include "services/SharedInstance.h"

namespace Kestrunel
{
namespace
{
    constexpr const char* placeholderText = "unconfigured";
    constexpr const char* placeholderDomain = ".invalid";

    juce::String withoutTrailingSlashes (juce::String s)
    {
        while (s.endsWithChar ('/'))
            s = s.dropLastCharacters (1);

        return s;
    }
} // namespace

const std::vector<CloudConfig::DeploymentKey>& CloudConfig::deploymentKeys()
{
    // Each entry pairs a settings key and its default with the member it fills, and load() walks
    // this table, so a new deployment value needs one entry here plus its member.
    static const std::vector<DeploymentKey> keys {
        { "cloud_api_base",              "https://api.unconfigured.invalid",          &CloudConfig::apiBase },
        { "firebase_api_key",            placeholderText,                             &CloudConfig::apiKey },
        { "firebase_project_id",         placeholderText,                             &CloudConfig::projectId },
        { "firebase_app_id",             placeholderText,                             &CloudConfig::appId },
        { "firebase_secure_token_base",  "https://securetoken.unconfigured.invalid",  &CloudConfig::secureTokenBase },
        { "firebase_installations_base", "https://installations.unconfigured.invalid", &CloudConfig::installationsBase },
        { "firebase_remote_config_base", "https://remoteconfig.unconfigured.invalid", &CloudConfig::remoteConfigBase },
        { "mixpanel_api_base",           "https://mixpanel.unconfigured.invalid",     &CloudConfig::mixpanelBase },
        { "mixpanel_project_token",      placeholderText,                             &CloudConfig::mixpanelToken },
        { "update_document_base",        "https://updates.unconfigured.invalid",      &CloudConfig::updateBase },
        { "product_page_url",            "https://kestrunel.unconfigured.invalid",    &CloudConfig::productPageUrl },
    };
    return keys;
}

bool CloudConfig::isPlaceholder (const juce::String& value)
{
    if (value.isEmpty() || value == placeholderText)
        return true;

    return CloudHttp::hostOf (value).endsWithIgnoreCase (placeholderDomain);
}

CloudConfig CloudConfig::load()
{
    CloudConfig config;

    {
        // The settings handle lives only inside this block, so it is released before the
        // environment is read.
        auto settings = SharedInstance<DeviceSettings>::get();

        for (auto& k : deploymentKeys())
        {
            auto value = settings->getString (k.key, k.placeholder).trim();
            // Only keys ending in "_base" lose trailing slashes; the product page address and the
            // tokens are kept as read, apart from trimming.
            config.*(k.field) = juce::String (k.key).endsWith ("_base") ? withoutTrailingSlashes (value) : value;
        }
    }

    auto replacement = withoutTrailingSlashes (environmentValue ("KESTRUNEL_CLOUD_URL"));

    if (replacement.isNotEmpty())
    {
        // Only the API and the three Firebase service bases move. The keys, the analytics and
        // update addresses and the product page keep their settings values.
        config.environment = CloudEnvironment::mock;
        config.apiBase = replacement;
        config.secureTokenBase = replacement + "/securetoken";
        config.installationsBase = replacement + "/installations";
        config.remoteConfigBase = replacement + "/remoteconfig";
    }

    return config;
}

const CloudConfig& CloudConfig::get()
{
    // A function-local static is initialised once, even with concurrent first calls, so later
    // changes to settings or the environment never reach get().
    static const CloudConfig config = load();
    return config;
}

juce::String CloudConfig::environmentName (CloudEnvironment environment)
{
    switch (environment)
    {
        case CloudEnvironment::qa:   return "QA";
        case CloudEnvironment::mock: return "Mock cloud";
        case CloudEnvironment::production:
        default:                     return "Production";
    }
}

juce::String CloudConfig::environmentKey (CloudEnvironment environment)
{
    switch (environment)
    {
        case CloudEnvironment::qa:   return "qa";
        case CloudEnvironment::mock: return "mock";
        case CloudEnvironment::production:
        // Production has no key and gives an empty string; any unlisted value falls back to this
        // as well.
        default:                     return {};
    }
}
} // namespace Kestrunel
