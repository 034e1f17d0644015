#pragma once

// The Firebase services of the fake cloud: installations, remote configuration and the
// secure-token refresh, served under the bases the program uses in the mock environment
// (<cloud>/installations, <cloud>/remoteconfig, <cloud>/securetoken). Every request is still logged
// by the fake cloud; this adds the services' state: the installations it created, the auth tokens
// it handed out and the refresh tokens it accepts.

#include "FakeCloud.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace Kestrunel::Testing
{
class FakeFirebase
{
public:
    /** Serves the requests of the given project on the cloud until destroyed or the cloud's replies
        are cleared. */
    FakeFirebase (FakeCloud& cloud, std::string projectId, std::string apiKey);
    ~FakeFirebase();

    // Paths (without the query) as the fake cloud records them.
    std::string installationsPath() const;                      // create
    std::string authTokenPath (const std::string& fid) const;   // generate
    std::string remoteConfigPath() const;                       // fetch
    static std::string secureTokenPath() { return "/securetoken/v1/token"; }

    /** The "entries" of every remote-configuration reply, as JSON text; "" leaves the member out. */
    void setEntries (std::string entriesJson);

    /** Seconds of the auth tokens it hands out, as sent in "expiresIn". */
    void setTokenLifetime (std::string expiresIn);

    /** Accepts a refresh token: the grant answers with idToken and, when not empty, the rotated
        refresh token (which is accepted from then on). Unknown refresh tokens get 400
        INVALID_REFRESH_TOKEN. */
    void acceptRefreshToken (const std::string& refreshToken, const std::string& idToken,
                             const std::string& rotatedRefreshToken = {});

    /** Forgets an installation, as the service does with one it deleted: its auth-token call gets 404. */
    void forgetInstallation (const std::string& fid);

    bool knowsInstallation (const std::string& fid) const;
    std::size_t installationCount() const;

    /** The auth token last handed out for the installation. */
    std::string currentAuthToken (const std::string& fid) const;

    FakeFirebase (const FakeFirebase&) = delete;
    FakeFirebase& operator= (const FakeFirebase&) = delete;

private:
    struct Installation
    {
        std::string refreshToken;
        std::string authToken;
    };

    FakeReply create (const RecordedRequest& request);
    FakeReply generate (const RecordedRequest& request);
    FakeReply fetch (const RecordedRequest& request);
    FakeReply grant (const RecordedRequest& request);

    FakeCloud& cloud;
    std::string projectId, apiKey;
    mutable std::mutex mutex;
    std::map<std::string, Installation> installations;
    std::map<std::string, std::pair<std::string, std::string>> refreshTokens;
    std::string entries = "{}";
    std::string lifetime = "604800s";
    int counter = 0;
};
} // namespace Kestrunel::Testing
