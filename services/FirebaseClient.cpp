/*
 * Talks to the installations, remote-configuration and secure-token services with blocking calls
 * through CloudHttp, taking bases, keys and ids from CloudConfig. A FirebaseInstallation record
 * round-trips through toJson and fromJson. ensureAuthToken decides whether to reuse its token,
 * generate a new one or register a new installation, and fetchRemoteConfig calls it before posting
 * the fetch with the record's fid and authToken. Each call writes networkError from the last
 * request it made. refreshIdToken stands apart, exchanging a user refresh token for an ID token.
 */
#include "services/FirebaseClient.h"
#include "services/CloudConfig.h"
#include "services/ServiceSupport.h"

#include <chrono>
#include <random>

namespace Kestrunel
{
namespace
{
    constexpr const char* authVersion = "FIS_v2";
    constexpr const char* installationsSdkVersion = "w:0.6.13";
    constexpr const char* remoteConfigSdkVersion = "0.6.0";
    // A token is reused only while its expiry lies more than this margin ahead.
    constexpr juce::int64 reuseMarginMs = 3600000;

    // Whole seconds beyond this are read as this: about 31,700 years, far from int64 overflow.
    constexpr juce::int64 maxDurationSeconds = 1000000000000LL;

    const CloudConfig& config() { return CloudConfig::get(); }

    juce::String apiKeyHeader() { return "x-goog-api-key: " + config().apiKey; }

    juce::String installationsUrl() { return config().installationsBase + FirebaseClient::projectPath() + "/installations"; }

    // Matched as prefixes of the error message by isRejectionMessage.
    const char* const rejectionCodes[] = {
        "TOKEN_EXPIRED", "USER_DISABLED", "USER_NOT_FOUND",
        "INVALID_REFRESH_TOKEN", "INVALID_GRANT_TYPE", "MISSING_REFRESH_TOKEN"
    };
} // namespace

//==============================================================================
juce::String FirebaseInstallation::toJson() const
{
    return toJsonText (FirebaseClient::makeObject ({ { "fid", fid },
                                                     { "refresh_token", refreshToken },
                                                     { "auth_token", authToken },
                                                     { "auth_token_expires_at", authTokenExpiresAtMs } }));
}

FirebaseInstallation FirebaseInstallation::fromJson (const juce::String& text)
{
    auto json = parseJson (text);
    // Text that is not an object gets an expiry of 0 rather than a read of its property.
    const bool isObject = json.getDynamicObject() != nullptr;

    FirebaseInstallation installation { memberText (json, "fid"), memberText (json, "refresh_token"),
                                        memberText (json, "auth_token"),
                                        isObject ? storedTimeMs (json.getProperty ("auth_token_expires_at", 0)) : 0 };

    // A stored value that no request could carry is no installation: a new one is made.
    if (! areEmptyOrWellFormedTokens ({ installation.fid, installation.refreshToken, installation.authToken }))
        return {};

    return installation;
}

bool FirebaseInstallation::operator== (const FirebaseInstallation& other) const
{
    return fid == other.fid && refreshToken == other.refreshToken && authToken == other.authToken
        && authTokenExpiresAtMs == other.authTokenExpiresAtMs;
}

//==============================================================================
juce::int64 nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (system_clock::now().time_since_epoch()).count();
}

juce::int64 expiryFromSeconds (const juce::var& duration)
{
    // Strips every trailing 's', one optional sign, then takes the leading digits: "3600s" gives
    // now + 3,600,000 ms and "3600.5s" stops at the dot. Void or non-numeric text gives now, a
    // token already inside the reuse margin.
    auto text = duration.isVoid() ? juce::String() : duration.toString();

    while (text.endsWithChar ('s'))
        text = text.dropLastCharacters (1);

    auto p = text.getCharPointer();
    bool negative = false;

    if (*p == '-' || *p == '+')
        negative = (p.getAndAdvance() == '-');

    juce::int64 seconds = 0;

    // The clamp runs at each digit, so seconds * 10 stays at most about 1e13 before clamping; 1000
    // times the cap is 1e15 ms, well inside int64.
    for (; *p >= '0' && *p <= '9'; ++p)
        seconds = juce::jmin (maxDurationSeconds, seconds * 10 + (juce::int64) (*p - '0'));

    return nowMs() + 1000 * (negative ? -seconds : seconds);
}

juce::String randomState()
{
    std::random_device source;
    juce::String state;

    // 16 random bytes, each padded to two hex digits, give 32 characters.
    for (int i = 0; i < 16; ++i)
        state << juce::String::toHexString ((int) (source() & 0xff)).paddedLeft ('0', 2);

    return state;
}

//==============================================================================
namespace FirebaseClient
{
juce::String projectPath()
{
    return "/v1/projects/" + config().projectId;
}

juce::var makeObject (std::initializer_list<std::pair<juce::Identifier, juce::var>> properties)
{
    // The var takes reference-counted ownership of the new object.
    auto* object = new juce::DynamicObject();

    for (auto& p : properties)
        object->setProperty (p.first, p.second);

    return juce::var (object);
}

juce::String generateFid()
{
    std::random_device source;
    juce::uint8 bytes[17];

    for (auto& b : bytes)
        b = (juce::uint8) (source() & 0xff);

    // Forces the top four bits to 0111, so the first base64 character, built from the top six
    // bits, is one of 'c' to 'f'.
    bytes[0] = (juce::uint8) ((bytes[0] & 0x0f) | 0x70);

    juce::MemoryOutputStream encoded;
    juce::Base64::convertToBase64 (encoded, bytes, sizeof (bytes));

    // 17 bytes encode to 24 characters, the last with '=' padding; keeping 22 drops the partial
    // tail. '+' and '/' become '-' and '_' for the URL-safe alphabet.
    return encoded.toString().replaceCharacter ('+', '-').replaceCharacter ('/', '_').substring (0, 22);
}

bool createInstallation (FirebaseInstallation& installation, bool& networkError, const CloudHttp::Limits& limits)
{
    auto body = makeObject ({ { "fid", generateFid() },
                              { "authVersion", authVersion },
                              { "appId", config().appId },
                              { "sdkVersion", installationsSdkVersion } });

    // The installations endpoints carry the API key as a header, unlike the fetch and token URLs
    // below, which carry it in the query string.
    auto response = CloudHttp::postJson (installationsUrl(), body, { apiKeyHeader() }, limits);
    networkError = response.networkError;

    if (! response.isSuccess())
        return false;

    auto token = response.json.getProperty ("authToken", {});
    installation.fid = memberToken (response.json, "fid");
    installation.refreshToken = memberToken (response.json, "refreshToken");
    installation.authToken = memberToken (token, "token");
    installation.authTokenExpiresAtMs = expiryFromSeconds (token.getProperty ("expiresIn", {}));

    // A 2xx reply that lacks fid or token still overwrites the record but counts as failure.
    return installation.fid.isNotEmpty() && installation.authToken.isNotEmpty();
}

bool generateAuthToken (FirebaseInstallation& installation, bool& networkError, const CloudHttp::Limits& limits)
{
    auto body = makeObject ({ { "installation", makeObject ({ { "sdkVersion", installationsSdkVersion },
                                                              { "appId", config().appId } }) } });

    auto url = installationsUrl() + "/" + installation.fid + "/authTokens:generate";
    // The installation's refresh token authorises the request, prefixed with the auth version; the
    // fid picks the URL.
    auto response = CloudHttp::postJson (url, body,
                                         { apiKeyHeader(), juce::String ("Authorization: ") + authVersion + " " + installation.refreshToken },
                                         limits);
    networkError = response.networkError;

    if (! response.isSuccess())
        return false;

    installation.authToken = memberToken (response.json, "token");
    installation.authTokenExpiresAtMs = expiryFromSeconds (response.json.getProperty ("expiresIn", {}));
    return installation.authToken.isNotEmpty();
}

bool ensureAuthToken (FirebaseInstallation& installation, bool& networkError, const CloudHttp::Limits& limits)
{
    networkError = false;

    // Example: a token expiring in 30 minutes falls inside the one-hour margin and is regenerated.
    // If the service refuses without a network error the record is dropped and a new installation
    // registered; on a network error the record is kept.
    if (installation.fid.isNotEmpty())
    {
        if (installation.authTokenExpiresAtMs > nowMs() + reuseMarginMs)
            return true;

        if (generateAuthToken (installation, networkError, limits))
            return true;

        if (networkError)
            return false;
    }

    // Cleared before registering so that a failed registration leaves no stale refresh token or
    // expiry behind.
    installation = {};
    return createInstallation (installation, networkError, limits);
}

juce::var fetchRemoteConfig (FirebaseInstallation& installation, bool& networkError, const CloudHttp::Limits& limits)
{
    networkError = false;

    // On failure here networkError is the one ensureAuthToken reported.
    if (! ensureAuthToken (installation, networkError, limits))
        return {};

    auto body = makeObject ({ { "sdk_version", remoteConfigSdkVersion },
                              { "app_instance_id", installation.fid },
                              { "app_instance_id_token", installation.authToken },
                              { "app_id", config().appId },
                              { "language_code", requestLanguage() } });

    auto url = config().remoteConfigBase + projectPath() + "/namespaces/firebase:fetch?key=" + config().apiKey;
    auto response = CloudHttp::postJson (url, body, {}, limits);
    networkError = response.networkError;

    // A reply that cannot be read (not JSON, past the reader's bounds, not an object, or entries
    // that are no object) is a failed fetch: taken for an empty configuration, it would replace
    // the last good one.
    if (! response.isSuccess() || response.json.getDynamicObject() == nullptr)
        return {};

    auto entries = response.json.getProperty ("entries", {});

    if (entries.getDynamicObject() != nullptr)
        return entries;

    // Entries that exist but are not an object count as a failed fetch.
    if (! entries.isVoid())
        return {};

    // A readable reply without entries: the project holds no parameters for this app.
    return juce::var (new juce::DynamicObject());
}

bool isRejectionMessage (const juce::String& errorMessage)
{
    // Prefix matching lets a code followed by detail text still match.
    for (auto* code : rejectionCodes)
        if (errorMessage.startsWith (code))
            return true;

    return false;
}

SecureTokenResult refreshIdToken (const juce::String& refreshToken, const CloudHttp::Limits& limits)
{
    juce::StringPairArray fields;
    fields.set ("grant_type", "refresh_token");
    fields.set ("refresh_token", refreshToken);

    auto response = CloudHttp::postForm (config().secureTokenBase + "/v1/token?key=" + config().apiKey, fields, limits);

    SecureTokenResult result;
    result.networkError = response.networkError;

    if (response.isSuccess())
    {
        result.idToken = memberToken (response.json, "id_token");
        result.refreshToken = memberToken (response.json, "refresh_token");

        // A reply without a new refresh token leaves the one that was sent in force.
        if (result.refreshToken.isEmpty())
            result.refreshToken = refreshToken;

        return result;
    }

    // Only a 400 carrying a listed code marks the token refused; network errors and other statuses
    // leave rejected false.
    result.rejected = response.statusCode == 400 && isRejectionMessage (response.errorMessage());
    return result;
}
} // namespace FirebaseClient
} // namespace Kestrunel
