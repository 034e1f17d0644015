/*
 * Fakes an account server for tests. The constructor registers handlers on a FakeCloud for
 * profile, token refresh, sign-in and a browser sign-in page, and tests seed it with users,
 * service tokens and a page result. Each user is added with a Firebase refresh token whose id
 * token, "id-" plus the user id, is what signIn later matches. Every minted token maps back to its
 * user in one table, which profile and refresh consult through the Bearer header. All tables and
 * counters sit under one mutex because the handlers run on server threads while the test thread
 * configures and reads them.
 */
#include "FakeAccount.h"

#include <httplib.h>
#include <cJSON.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace Kestrunel::Testing
{
namespace
{
    // Uses the base64url alphabet without padding: each input byte adds 8 pending bits and every
    // full 6 is emitted, so 1 byte gives 2 characters and 3 bytes give 4.
    std::string base64Url (const std::string& bytes)
    {
        static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        std::string out;
        unsigned value = 0;
        int bits = 0;

        for (unsigned char c : bytes)
        {
            // Unsigned shifts discard high bits; at most 13 bits are ever pending, and reads mask
            // to 6, so the discarded bits are never read.
            value = (value << 8) | c;
            bits += 8;

            while (bits >= 6)
            {
                bits -= 6;
                out += alphabet[(value >> bits) & 63];
            }
        }

        // Leftover bits (2 or 4) are padded with zeros on the right to form one last character.
        if (bits > 0)
            out += alphabet[(value << (6 - bits)) & 63];

        return out; // unpadded, as tokens carry it
    }

    std::string urlEncode (const std::string& text)
    {
        std::string out;

        for (unsigned char c : text)
        {
            // Unreserved characters pass through; every other byte becomes %XX in upper-case hex,
            // e.g. a space becomes %20.
            if (std::isalnum (c) || c == '-' || c == '_' || c == '.' || c == '~')
            {
                out += (char) c;
            }
            else
            {
                char buffer[4];
                std::snprintf (buffer, sizeof (buffer), "%%%02X", c);
                out += buffer;
            }
        }

        return out;
    }

    // A JavaScript string literal that cannot end the script element it stands in.
    std::string scriptString (const std::string& text)
    {
        std::string out = "\"";

        for (unsigned char c : text)
        {
            // Escaping '<' keeps any closing script tag out of the output; bytes 0x80 and above
            // pass through unchanged.
            if (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c < 0x20)
            {
                char buffer[8];
                std::snprintf (buffer, sizeof (buffer), "\\u%04x", c);
                out += buffer;
            }
            else
            {
                out += (char) c;
            }
        }

        return out + "\"";
    }

    std::string jsonString (const std::string& text)
    {
        return scriptString (text);
    }

    // The text of a string member of a JSON object; empty when it is missing or not a string.
    std::string jsonMember (const std::string& json, const char* name)
    {
        // If parsing fails, root is null, the lookup and string test fail, and the result is
        // empty.
        auto* root = cJSON_ParseWithLength (json.data(), json.size());
        auto* item = cJSON_GetObjectItemCaseSensitive (root, name);
        std::string text = cJSON_IsString (item) ? item->valuestring : "";
        cJSON_Delete (root);
        return text;
    }

    // One parameter of a query text, decoded; empty when it is missing.
    std::string parameterOf (const std::string& query, const std::string& name)
    {
        httplib::Params params;
        httplib::detail::parse_query_text (query, params);
        auto it = params.find (name);
        return it == params.end() ? std::string() : it->second;
    }

    std::string idTokenOf (const std::string& userId)
    {
        return "id-" + userId;
    }

    FakeReply unauthorised()
    {
        return FakeReply::json (401, R"({"error":{"message":"unauthorised"}})");
    }
} // namespace

// Builds header.payload.signature, but the third part is the fixed text "signature" and is not
// computed from the other two.
std::string makeJwt (const std::string& subject, long long expSeconds)
{
    return base64Url (R"({"alg":"HS256","typ":"JWT"})") + "."
         + base64Url ("{\"sub\":" + jsonString (subject) + ",\"exp\":" + std::to_string (expSeconds) + "}")
         + ".signature";
}

// The handlers capture this, so the account must outlive any request the cloud can still dispatch
// to it.
FakeAccount::FakeAccount (FakeCloud& cloud, FakeFirebase& fb) : firebase (fb)
{
    cloud.setHandler ("GET", "/user/profile", [this] (const RecordedRequest& r) { return profile (r); });
    cloud.setHandler ("POST", "/user/refresh_token", [this] (const RecordedRequest& r) { return refreshToken (r); });
    cloud.setHandler ("POST", "/user/signin", [this] (const RecordedRequest& r) { return signIn (r); });
    cloud.setHandler ("GET", "/dashboard/plugin/signin", [this] (const RecordedRequest& r) { return page (r); });
}

FakeAccount::~FakeAccount()
{
    // What the server threads wrote under the mutex is theirs until it is taken here.
    const std::lock_guard<std::mutex> l (mutex);
}

void FakeAccount::addUser (const User& user)
{
    // Called before taking this object's lock; it registers the refresh token so Firebase hands
    // out the id token that signIn searches for.
    firebase.acceptRefreshToken (user.firebaseRefreshToken, idTokenOf (user.userId));
    const std::lock_guard<std::mutex> l (mutex);
    // A second user with the same id replaces the first.
    users[user.userId] = user;
}

std::string FakeAccount::issueServiceToken (const std::string& userId, long long expSeconds)
{
    const std::lock_guard<std::mutex> l (mutex);
    // The serial in the subject makes every token distinct, even for one user at one expiry.
    auto token = makeJwt (userId + "#" + std::to_string (++serial), expSeconds);
    tokens[token] = userId;
    return token;
}

void FakeAccount::revoke (const std::string& serviceToken)
{
    const std::lock_guard<std::mutex> l (mutex);
    // Erasing an unknown token does nothing.
    tokens.erase (serviceToken);
}

void FakeAccount::setIssuedExpiry (long long expSeconds)
{
    const std::lock_guard<std::mutex> l (mutex);
    // Applies to tokens minted by refreshToken and signIn; issueServiceToken takes its own expiry.
    issuedExpiry = expSeconds;
}

void FakeAccount::setPageResult (const std::string& name, const std::string& value)
{
    const std::lock_guard<std::mutex> l (mutex);
    pageParameter = name;
    pageValue = value;
}

int FakeAccount::pageVisits() const
{
    // Locking in a const method requires the mutex to be mutable.
    const std::lock_guard<std::mutex> l (mutex);
    return visits;
}

// Takes no lock itself; both callers hold the mutex while the token table is read.
std::string FakeAccount::userOfBearer (const RecordedRequest& r)
{
    auto header = r.header ("Authorization");
    const std::string prefix = "Bearer ";

    // This is a case-sensitive prefix test: a missing header or any other scheme yields an empty
    // id.
    if (header.rfind (prefix, 0) != 0)
        return {};

    auto it = tokens.find (header.substr (prefix.size()));
    return it == tokens.end() ? std::string() : it->second;
}

FakeReply FakeAccount::profile (const RecordedRequest& r)
{
    const std::lock_guard<std::mutex> l (mutex);
    auto userId = userOfBearer (r);

    if (userId.empty())
        return unauthorised();

    // operator[] inserts a default user when a token names an id never added, so the reply then
    // carries an empty username.
    auto& user = users[userId];
    return FakeReply::json (200, "{\"user_id\":" + jsonString (userId) + ",\"username\":" + jsonString (user.userName) + "}");
}

FakeReply FakeAccount::refreshToken (const RecordedRequest& r)
{
    const std::lock_guard<std::mutex> l (mutex);
    auto userId = userOfBearer (r);

    if (userId.empty())
        return unauthorised();

    // The presented token stays valid; the new one is added alongside it.
    auto token = makeJwt (userId + "#" + std::to_string (++serial), issuedExpiry);
    tokens[token] = userId;
    return FakeReply::json (200, "{\"token\":" + jsonString (token) + "}");
}

FakeReply FakeAccount::signIn (const RecordedRequest& r)
{
    const std::lock_guard<std::mutex> l (mutex);

    if (jsonMember (r.body, "type") != "FIREBASE")
        return FakeReply::json (400, R"({"error":{"message":"unknown type"}})");

    auto idToken = jsonMember (r.body, "token");
    // Searches linearly, matching the id token that addUser registered with Firebase for each
    // user.
    auto it = std::find_if (users.begin(), users.end(), [&] (auto& u) { return idTokenOf (u.first) == idToken; });

    if (it == users.end())
        return unauthorised();

    auto& user = it->second;

    // Users still flagged for signup get 403 and no token.
    if (user.needsSignup)
        return FakeReply::json (403, R"({"error":{"message":"finish signing up"}})");

    auto token = makeJwt (user.userId + "#" + std::to_string (++serial), issuedExpiry);
    tokens[token] = user.userId;
    return FakeReply::json (200, "{\"token\":" + jsonString (token) + ",\"user_id\":" + jsonString (user.userId)
                                     + ",\"username\":" + jsonString (user.userName) + "}");
}

// Copies the configured name and value under the lock, then parses and builds the page without
// holding it.
FakeReply FakeAccount::page (const RecordedRequest& r)
{
    std::string name, value;

    {
        const std::lock_guard<std::mutex> l (mutex);
        ++visits;
        name = pageParameter;
        value = pageValue;
    }

    auto redirect = parameterOf (r.query, "redirect_uri");
    auto state = parameterOf (r.query, "state");

    // The page only ever sends the browser back to a loopback address.
    if (redirect.rfind ("http://127.0.0.1:", 0) != 0)
        return FakeReply::text (400, "bad redirect_uri", "text/html");

    // The state and the result pair are URL-encoded, while the redirect prefix is used as given;
    // scriptString then escapes the whole target for the script.
    auto target = redirect + "?state=" + urlEncode (state) + "&" + urlEncode (name) + "=" + urlEncode (value);
    auto html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Sign in</title></head>"
                "<body><p>Signing you in</p><script>location.replace(" + scriptString (target) + ");</script>"
                "</body></html>";
    return FakeReply::text (200, html, "text/html; charset=utf-8");
}
} // namespace Kestrunel::Testing
