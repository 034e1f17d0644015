#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace Kestrunel
{
/** Which cloud the program talks to. */
enum class CloudEnvironment : juce::int32
{
    production = 0,
    qa = 1,
    mock = 2
};

/** The process-wide cloud configuration: environment, the maker's API base, the Firebase
    identifiers and service bases, the analytics and update-document addresses and the product's
    web page.

    The production values are deployment data kept as settings (settings.xml keys listed by
    deploymentKeys()) whose defaults are placeholders; a production service whose address or key is
    still a placeholder counts as unreachable and is sent nothing. KESTRUNEL_CLOUD_URL points the
    whole program at a replacement cloud (the mock environment). */
struct CloudConfig
{
    CloudEnvironment environment = CloudEnvironment::production;
    juce::String apiBase;
    juce::String apiKey;
    juce::String projectId;
    juce::String appId;
    juce::String secureTokenBase;
    juce::String installationsBase;
    juce::String remoteConfigBase;

    // Deployment values of the analytics service and the update document.
    juce::String mixpanelBase;
    juce::String mixpanelToken;
    juce::String updateBase;

    /** The product's web page, opened to update when no newer build is known. */
    juce::String productPageUrl;

    /** The process-wide configuration, built by load() on the first call and never changed. */
    static const CloudConfig& get();

    /** Builds a configuration from the settings and KESTRUNEL_CLOUD_URL as they are now. */
    static CloudConfig load();

    static juce::String environmentName (CloudEnvironment environment);
    static juce::String environmentKey (CloudEnvironment environment);

    /** True for a deployment value that has not been configured: empty, the placeholder text, or an
        address on the reserved ".invalid" domain. */
    static bool isPlaceholder (const juce::String& value);

    /** A settings key of a deployment value, with its placeholder default. */
    struct DeploymentKey
    {
        const char* key;
        const char* placeholder;
        juce::String CloudConfig::* field;
    };

    static const std::vector<DeploymentKey>& deploymentKeys();
};
} // namespace Kestrunel
