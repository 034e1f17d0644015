#pragma once

#include "services/CloudHttp.h"

#include <juce_core/juce_core.h>

#include <initializer_list>
#include <utility>

namespace Kestrunel
{
/** This program copy's registration with the installations service. The caller owns it and
    stores it (toJson) after every call, whatever the outcome. */
struct FirebaseInstallation
{
    juce::String fid;                     // empty when there is no installation
    juce::String refreshToken;            // obtains new auth tokens
    juce::String authToken;               // the current installation auth token
    juce::int64 authTokenExpiresAtMs = 0; // ms since 1970-01-01 UTC; 0 when not set

    /** {"fid":..,"refresh_token":..,"auth_token":..,"auth_token_expires_at":..} on one line. */
    juce::String toJson() const;

    /** Takes each member by name; a missing one reads as empty or 0; text that is not an object
        gives the empty installation. */
    static FirebaseInstallation fromJson (const juce::String& text);

    bool operator== (const FirebaseInstallation& other) const;
    bool operator!= (const FirebaseInstallation& other) const { return ! operator== (other); }
};

/** The outcome of exchanging a refresh token for an ID token. */
struct SecureTokenResult
{
    juce::String idToken;      // empty unless the reply was 2xx and held one
    juce::String refreshToken; // the reply's, or the one sent when the reply has none; empty unless 2xx
    bool networkError = false;
    bool rejected = false;     // the service refused the refresh token for good
};

/** Stateless, blocking calls to the installations, remote-configuration and secure-token services
    through CloudHttp, against the bases and identifiers of CloudConfig::get(). Any thread but the
    message and audio threads; calls on different installation records may run at once.

    The optional limits exist for callers that need a shorter time-out or an abort condition. */
namespace FirebaseClient
{
    /** Registers a new installation with a new FID. On a 2xx reply overwrites every field from the
        reply. True when the resulting fid and authToken are both non-empty. */
    bool createInstallation (FirebaseInstallation& installation, bool& networkError,
                             const CloudHttp::Limits& limits = {});

    /** A new auth token for the installation; on a 2xx reply overwrites authToken and its expiry.
        True when the resulting authToken is non-empty. */
    bool generateAuthToken (FirebaseInstallation& installation, bool& networkError,
                            const CloudHttp::Limits& limits = {});

    /** Makes the installation usable: reuses a token that expires more than an hour from now,
        else generates one, else (unless the network failed) replaces the installation by a new one. */
    bool ensureAuthToken (FirebaseInstallation& installation, bool& networkError,
                          const CloudHttp::Limits& limits = {});

    /** Ensures the installation, then fetches the configuration: the reply's "entries" object, a
        new empty object when the reply is an object without them, or void on failure, which
        includes a reply that cannot be read and entries that are not an object. */
    juce::var fetchRemoteConfig (FirebaseInstallation& installation, bool& networkError,
                                 const CloudHttp::Limits& limits = {});

    /** The refresh-token grant of the secure-token service. */
    SecureTokenResult refreshIdToken (const juce::String& refreshToken, const CloudHttp::Limits& limits = {});

    /** A new installation id: 22 URL-safe base64 characters of 17 random bytes whose first byte
        begins with the bits 0111. */
    juce::String generateFid();

    /** "/v1/projects/" followed by the configured project id. */
    juce::String projectPath();

    /** A new object holding the pairs as properties in list order. */
    juce::var makeObject (std::initializer_list<std::pair<juce::Identifier, juce::var>> properties);

    /** The messages of a 400 reply to the refresh-token grant that refuse the token for good. */
    bool isRejectionMessage (const juce::String& errorMessage);
} // namespace FirebaseClient

/** nowMs() + 1000 x the leading whole number of seconds of a duration text such as "3600s". */
juce::int64 expiryFromSeconds (const juce::var& duration);

/** Wall-clock milliseconds since 1970-01-01 00:00 UTC. */
juce::int64 nowMs();

/** 32 lower-case hexadecimal digits from the system's non-deterministic random source. */
juce::String randomState();
} // namespace Kestrunel
