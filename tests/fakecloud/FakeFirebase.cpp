/*
 * Answers the fake cloud's installation, remote-configuration and token-refresh requests with
 * hand-built JSON replies shaped like the services' own. The constructor registers one handler per
 * endpoint, each a lambda capturing this, and the destructor clears the cloud's replies before the
 * object goes. Server threads and the test share the installations, refresh tokens, entries,
 * lifetime and counter, which are all read and written under one mutex. create() stores the
 * refresh token that generate() demands and the auth token that fetch() checks, so a client must
 * create an installation before it can generate a token or fetch.
 */
#include "FakeFirebase.h"

#include <cJSON.h>

namespace Kestrunel::Testing
{
namespace
{
    // Owns one parsed cJSON tree for the object's lifetime. Text that fails to parse leaves root
    // null, so every lookup finds nothing and text() returns an empty string. A malformed body
    // therefore reads like one with missing fields.
    struct Json
    {
        explicit Json (const std::string& text) : root (cJSON_ParseWithLength (text.data(), text.size())) {}
        ~Json() { cJSON_Delete (root); }

        // Looks name up in object, or in the root when object is null; a missing member or one
        // that is not a string gives an empty string.
        std::string text (const char* name, const cJSON* object = nullptr) const
        {
            auto* item = cJSON_GetObjectItemCaseSensitive (object != nullptr ? object : root, name);
            return cJSON_IsString (item) ? std::string (item->valuestring) : std::string();
        }

        const cJSON* object (const char* name) const { return cJSON_GetObjectItemCaseSensitive (root, name); }

        cJSON* root;
    };

    // Prints text as a JSON string literal, with its quotes and escapes, so tokens and messages
    // chosen by the test can be spliced into hand-built bodies. For example, a"b becomes "a\"b".
    std::string quoted (const std::string& text)
    {
        auto* s = cJSON_CreateString (text.c_str());
        auto* printed = cJSON_PrintUnformatted (s);
        std::string result (printed);
        cJSON_free (printed);
        cJSON_Delete (s);
        return result;
    }

    FakeReply error (int status, const std::string& message)
    {
        // Every failure has the shape {"error":{"code":403,"message":"..."}}, and the code repeats
        // the HTTP status.
        return FakeReply::json (status, R"({"error":{"code":)" + std::to_string (status) + R"(,"message":)" + quoted (message) + "}}");
    }

    // The value of one field of an application/x-www-form-urlencoded body.
    std::string formField (const std::string& body, const std::string& name)
    {
        // Walks the &-separated pieces in order and returns the first whose name matches. A
        // missing field and an empty value both give an empty string.
        size_t start = 0;

        // The <= lets an empty body, or one ending in &, still yield its last empty piece before
        // the npos check stops the loop.
        while (start <= body.size())
        {
            auto end = body.find ('&', start);
            auto piece = body.substr (start, end == std::string::npos ? std::string::npos : end - start);

            // Comparing against name plus '=' keeps grant_type from matching grant_typex or a bare
            // grant.
            if (piece.compare (0, name.size() + 1, name + "=") == 0)
            {
                std::string value;
                auto raw = piece.substr (name.size() + 1);

                // Undoes form encoding: %XX becomes that byte and + becomes a space, so a%2Bb+c
                // gives "a+b c".
                for (size_t i = 0; i < raw.size(); ++i)
                {
                    if (raw[i] == '%' && i + 2 < raw.size())
                    {
                        value += (char) std::stoi (raw.substr (i + 1, 2), nullptr, 16);
                        i += 2;
                    }
                    else
                    {
                        value += raw[i] == '+' ? ' ' : raw[i];
                    }
                }

                return value;
            }

            if (end == std::string::npos)
                break;

            start = end + 1;
        }

        return {};
    }
} // namespace

FakeFirebase::FakeFirebase (FakeCloud& c, std::string project, std::string key)
    : cloud (c), projectId (std::move (project)), apiKey (std::move (key))
{
    cloud.setHandler ("POST", installationsPath(), [this] (const RecordedRequest& r) { return create (r); });
    // The prefix handler catches every POST under the installations path plus a slash, so
    // generate() must check for the suffix itself and cut the fid out of the path.
    cloud.setPrefixHandler ("POST", installationsPath() + "/", [this] (const RecordedRequest& r) { return generate (r); });
    cloud.setHandler ("POST", remoteConfigPath(), [this] (const RecordedRequest& r) { return fetch (r); });
    cloud.setHandler ("POST", secureTokenPath(), [this] (const RecordedRequest& r) { return grant (r); });
}

FakeFirebase::~FakeFirebase()
{
    // Clearing first stops the cloud from routing requests to the lambdas that capture this.
    cloud.clearReplies();
    // What the server threads wrote under the mutex is theirs until it is taken here.
    const std::lock_guard<std::mutex> l (mutex);
}

std::string FakeFirebase::installationsPath() const
{
    return "/installations/v1/projects/" + projectId + "/installations";
}

std::string FakeFirebase::authTokenPath (const std::string& fid) const
{
    return installationsPath() + "/" + fid + "/authTokens:generate";
}

std::string FakeFirebase::remoteConfigPath() const
{
    return "/remoteconfig/v1/projects/" + projectId + "/namespaces/firebase:fetch";
}

void FakeFirebase::setEntries (std::string entriesJson)
{
    const std::lock_guard<std::mutex> l (mutex);
    entries = std::move (entriesJson);
}

void FakeFirebase::setTokenLifetime (std::string expiresIn)
{
    const std::lock_guard<std::mutex> l (mutex);
    lifetime = std::move (expiresIn);
}

void FakeFirebase::acceptRefreshToken (const std::string& refreshToken, const std::string& idToken,
                                       const std::string& rotatedRefreshToken)
{
    const std::lock_guard<std::mutex> l (mutex);
    refreshTokens[refreshToken] = { idToken, rotatedRefreshToken };
}

void FakeFirebase::forgetInstallation (const std::string& fid)
{
    const std::lock_guard<std::mutex> l (mutex);
    installations.erase (fid);
}

bool FakeFirebase::knowsInstallation (const std::string& fid) const
{
    const std::lock_guard<std::mutex> l (mutex);
    return installations.count (fid) > 0;
}

std::size_t FakeFirebase::installationCount() const
{
    const std::lock_guard<std::mutex> l (mutex);
    return installations.size();
}

std::string FakeFirebase::currentAuthToken (const std::string& fid) const
{
    const std::lock_guard<std::mutex> l (mutex);
    auto it = installations.find (fid);
    return it == installations.end() ? std::string() : it->second.authToken;
}

FakeReply FakeFirebase::create (const RecordedRequest& request)
{
    // The key is checked before the body, so a bad key gives 403 even with a bad body. The fid
    // must then be exactly 22 characters and authVersion must be FIS_v2.
    if (request.header ("x-goog-api-key") != apiKey)
        return error (403, "API key not valid");

    Json body (request.body);
    auto fid = body.text ("fid");

    if (fid.size() != 22 || body.text ("authVersion") != "FIS_v2")
        return error (400, "Invalid installation request");

    const std::lock_guard<std::mutex> l (mutex);
    // counter is shared with generate(), so no token repeats. The first create gives fis-refresh-1
    // and fis-auth-1, a generate then gives fis-auth-2, and a second create gives fis-refresh-3.
    // Creating with a known fid replaces its tokens.
    auto n = std::to_string (++counter);
    Installation installation { "fis-refresh-" + n, "fis-auth-" + n };
    installations[fid] = installation;

    return FakeReply::json (200, "{\"name\":" + quoted ("projects/" + projectId + "/installations/" + fid)
                                     + ",\"fid\":" + quoted (fid)
                                     + ",\"refreshToken\":" + quoted (installation.refreshToken)
                                     + ",\"authToken\":{\"token\":" + quoted (installation.authToken)
                                     + ",\"expiresIn\":" + quoted (lifetime) + "}}");
}

FakeReply FakeFirebase::generate (const RecordedRequest& request)
{
    const std::string suffix = "/authTokens:generate";
    // The prefix handler guarantees the path starts with the installations path and a slash, so
    // rest is what follows, e.g. <fid>/authTokens:generate.
    auto rest = request.path.substr (installationsPath().size() + 1);

    // A path that is only the suffix, or that lacks it, gets 404 before the key is even checked.
    if (rest.size() <= suffix.size() || rest.compare (rest.size() - suffix.size(), suffix.size(), suffix) != 0)
        return error (404, "Not found");

    auto fid = rest.substr (0, rest.size() - suffix.size());

    if (request.header ("x-goog-api-key") != apiKey)
        return error (403, "API key not valid");

    const std::lock_guard<std::mutex> l (mutex);
    auto it = installations.find (fid);

    if (it == installations.end())
        return error (404, "Requested entity was not found.");

    // The caller must present the installation's refresh token in FIS_v2 form; its auth token is
    // not accepted here.
    if (request.header ("Authorization") != "FIS_v2 " + it->second.refreshToken)
        return error (401, "Request is missing required authentication credential.");

    // Replacing the stored auth token makes fetch() reject the one handed out before.
    it->second.authToken = "fis-auth-" + std::to_string (++counter);
    return FakeReply::json (200, "{\"token\":" + quoted (it->second.authToken) + ",\"expiresIn\":" + quoted (lifetime) + "}");
}

FakeReply FakeFirebase::fetch (const RecordedRequest& request)
{
    // The key must be the whole query, so any extra parameter gives 403.
    if (request.query != "key=" + apiKey)
        return error (403, "API key not valid");

    Json body (request.body);
    const std::lock_guard<std::mutex> l (mutex);
    auto it = installations.find (body.text ("app_instance_id"));

    // Both app_instance_id and its token must match what create or generate last handed out. A
    // forgotten installation is denied the same way.
    if (it == installations.end() || it->second.authToken != body.text ("app_instance_id_token"))
        return error (403, "Permission denied");

    // With the default "{}" the reply still carries entries with state UPDATE; only setEntries("")
    // gives NO_TEMPLATE. The entries text is inserted unparsed.
    if (entries.empty())
        return FakeReply::json (200, R"({"state":"NO_TEMPLATE"})");

    return FakeReply::json (200, "{\"entries\":" + entries + ",\"state\":\"UPDATE\"}");
}

FakeReply FakeFirebase::grant (const RecordedRequest& request)
{
    // Unlike the other services, a bad key here gives 400, not 403.
    if (request.query != "key=" + apiKey)
        return error (400, "API key not valid. Please pass a valid API key.");

    // A missing grant_type and any other value both give INVALID_GRANT_TYPE.
    if (formField (request.body, "grant_type") != "refresh_token")
        return error (400, "INVALID_GRANT_TYPE");

    auto refreshToken = formField (request.body, "refresh_token");

    if (refreshToken.empty())
        return error (400, "MISSING_REFRESH_TOKEN");

    const std::lock_guard<std::mutex> l (mutex);
    auto it = refreshTokens.find (refreshToken);

    if (it == refreshTokens.end())
        return error (400, "INVALID_REFRESH_TOKEN");

    // The pair is copied out because the insertion below may change the map.
    auto [idToken, rotated] = it->second;
    std::string reply = "{\"id_token\":" + quoted (idToken) + ",\"expires_in\":\"3600\"";

    if (! rotated.empty())
    {
        // The rotated token is accepted from now on with the same id token and no further
        // rotation. The token just used is not removed and stays accepted.
        refreshTokens[rotated] = { idToken, {} };
        reply += ",\"refresh_token\":" + quoted (rotated);
    }

    return FakeReply::json (200, reply + "}");
}
} // namespace Kestrunel::Testing
