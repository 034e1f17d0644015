#pragma once

// The maker's account service as the fake cloud plays it: users whose Firebase refresh tokens the
// fake Firebase accepts, service tokens in the form of JSON Web Tokens with an expiry, and the
// browser sign-in page, which sends the browser back to the program's loopback address with the
// state and a token (or an error).

#include "FakeCloud.h"
#include "FakeFirebase.h"

#include <map>
#include <mutex>
#include <string>

namespace Kestrunel::Testing
{
/** A JSON Web Token-shaped text whose payload holds "sub" and "exp" (seconds since 1970); the
    signature is a fixed text. */
std::string makeJwt (const std::string& subject, long long expSeconds);

class FakeAccount
{
public:
    struct User
    {
        std::string userId;
        std::string userName;
        std::string firebaseRefreshToken; // accepted by the fake Firebase's secure-token service
        bool needsSignup = false;         // "/user/signin" answers 403
    };

    /** Installs the handlers on the cloud: POST /user/signin, GET /user/profile,
        POST /user/refresh_token and GET /dashboard/plugin/signin. Queued replies of the cloud
        still come first. A user's Firebase refresh token is handed to firebase to accept. */
    FakeAccount (FakeCloud& cloud, FakeFirebase& firebase);

    /** Clear the cloud's replies before: its handlers use this object. */
    ~FakeAccount();

    void addUser (const User& user);

    /** A service token the service accepts for the user, expiring at expSeconds. */
    std::string issueServiceToken (const std::string& userId, long long expSeconds);

    /** Makes the service refuse a token it issued (401 on every request that carries it). */
    void revoke (const std::string& serviceToken);

    /** The expiry of tokens that "/user/signin" and "/user/refresh_token" issue. */
    void setIssuedExpiry (long long expSeconds);

    /** What the sign-in page sends back besides the state: one parameter, for example
        "refresh_token" with a Firebase refresh token, "zarmik_token" or "error". */
    void setPageResult (const std::string& name, const std::string& value);

    /** How many times the sign-in page was served. */
    int pageVisits() const;

private:
    FakeReply profile (const RecordedRequest& r);
    FakeReply refreshToken (const RecordedRequest& r);
    FakeReply signIn (const RecordedRequest& r);
    FakeReply page (const RecordedRequest& r);
    std::string userOfBearer (const RecordedRequest& r); // lock held

    FakeFirebase& firebase;
    mutable std::mutex mutex;
    std::map<std::string, User> users;             // by user id
    std::map<std::string, std::string> tokens;     // service token → user id
    long long issuedExpiry = 4102444800;           // 2100-01-01
    int serial = 0;
    std::string pageParameter = "error";
    std::string pageValue = "access_denied";
    int visits = 0;
};
} // namespace Kestrunel::Testing
