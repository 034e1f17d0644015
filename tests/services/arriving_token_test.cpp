// Tokens and ids go into request headers and addresses: one that arrives from a reply, the
// browser's hand-back or the store and that no request could carry as it stands is refused where
// it arrives, as a reply without it would be. Kept, it made every later request fail as if the
// network were down ("You're offline" against a healthy cloud) until the user signed out. Every
// case runs through the real token store, the fake cloud serving the reply and the real receiver.
// Reply members of the wrong type read as absent.

#include "AccountTestSupport.h"

#include "services/DeviceSettings.h"
#include "services/FirebaseClient.h"
#include "services/SharedInstance.h"

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
constexpr long long day = 86400LL * 1000;

struct Hostile
{
    const char* name;
    std::string value;
};

// Values that no header or address can carry as they stand.
const Hostile hostileTokens[] = {
    { "CR LF and a header of its own", "a.b.c\r\nX-Injected: 1" },
    { "line feed", "a.b.c\nX-Injected: 1" },
    { "tab", "a.b\tc" },
    { "space", "a.b c" },
    { "control character", std::string ("a.b\x01") + "c" },
    { "DEL", "a.b\x7f" },
    { "not ASCII", "a.b.t\xc3\xb6k" },
    { "longer than any header takes", std::string (8193, 'a') },
};

juce::String textOfUtf8 (const std::string& s) { return juce::String::fromUTF8 (s.data(), (int) s.size()); }

// The value as a JSON string member.
std::string member (const char* name, const std::string& value)
{
    return "\"" + std::string (name) + "\":" + juce::JSON::toString (juce::var (textOfUtf8 (value))).toStdString();
}

// No request the fake cloud received carries a header the value slipped in.
bool anyInjectedHeader (FakeCloud& cloud)
{
    for (const auto& r : cloud.requests())
        if (r.hasHeader ("X-Injected"))
            return true;

    return false;
}

class ArrivingTokenTest : public AccountTest
{
protected:
    void SetUp() override
    {
        AccountTest::SetUp();
        account->addUser ({ "u1", "Ada", "fb-refresh-1", false });
    }

    AccountService::SignInStatus status() { return service->getSignInStatus(); }

    bool settled()
    {
        const auto st = status().state;
        return st == AccountService::idle || st == AccountService::failed;
    }

    // A browser sign-in handing back the parameters, run until the attempt has ended.
    void signInThroughTheBrowser (const juce::String& parameters)
    {
        auto& s = *service;
        const auto address = s.beginBrowserSignIn();
        ASSERT_TRUE (address.isNotEmpty());
        EXPECT_EQ (handBack (address, parameters), 200);
        ASSERT_TRUE (passUntil ([&] { return settled(); }));
    }
};
} // namespace

// The token renewal answers with a token no request could carry: the renewal failed, the old
// token stays in force and in the store, and the account is not offline, then or later.
TEST_F (ArrivingTokenTest, ARenewalReplyCannotStoreAnUnusableToken)
{
    const juce::int64 expMs = 1900000000000LL;

    for (const auto& h : hostileTokens)
    {
        SCOPED_TRACE (h.name);
        service.reset();
        scriptOnly();
        cloud().clearLog();
        clockMs = expMs - day; // inside the renewal window
        const auto token = juce::String (makeJwt ("u1", expMs / 1000));
        cloud().setReply ("GET", "/user/profile", FakeReply::json (200, R"({"user_id":"u1","username":"Ada"})"));
        cloud().setReply ("POST", "/user/refresh_token", FakeReply::json (200, "{" + member ("token", h.value) + "}"));
        TokenStore::save (makeSession ("", token, "u1", "Ada"));

        auto& s = start();
        s.requestRefresh();
        s.runPass();
        ASSERT_EQ (cloud().requestsTo ("POST", "/user/refresh_token").size(), 1u);
        EXPECT_EQ (s.getServiceToken(), token);
        EXPECT_EQ (storedToken(), token);
        EXPECT_FALSE (s.isOffline());

        // The next start reads a session whose profile requests go out.
        service.reset();
        auto& again = start();
        again.requestRefresh();
        again.runPass();
        EXPECT_TRUE (again.isSignedIn());
        EXPECT_FALSE (again.isOffline());
        const auto profiles = cloud().requestsTo ("GET", "/user/profile");
        ASSERT_EQ (profiles.size(), 2u);
        EXPECT_EQ (juce::String (profiles.back().header ("Authorization")), "Bearer " + token);
        EXPECT_FALSE (anyInjectedHeader (cloud()));
    }
}

// The sign-in exchange answers with such a token: the sign-in was not accepted, as with a reply
// without a token, and nothing is stored. A user id no request could carry reads as none.
TEST_F (ArrivingTokenTest, ASignInReplyCannotStoreAnUnusableTokenOrId)
{
    start();

    for (const auto& h : hostileTokens)
    {
        SCOPED_TRACE (h.name);
        TokenStore::save (StoredSession{});
        cloud().queueReply ("POST", "/user/signin", FakeReply::json (200, "{" + member ("token", h.value) + R"(,"user_id":"u1"})"));
        signInThroughTheBrowser ("refresh_token=fb-refresh-1");
        EXPECT_EQ (status().state, AccountService::failed);
        EXPECT_EQ (status().message, "Zarmik didn't accept that sign-in. Try again.");
        EXPECT_FALSE (service->isSignedIn());
        EXPECT_TRUE (TokenStore::load().isEmpty());

        cloud().queueReply ("POST", "/user/signin", FakeReply::json (200, R"({"token":"svc-1","username":"Ada",)" + member ("user_id", h.value) + "}"));
        cloud().queueReply ("GET", "/user/profile", FakeReply::json (200, R"({"username":"Ada"})"));
        signInThroughTheBrowser ("refresh_token=fb-refresh-1");
        EXPECT_TRUE (service->isSignedIn());
        EXPECT_EQ (TokenStore::load().serviceToken, "svc-1");
        EXPECT_EQ (TokenStore::load().userId, "");
        service->signOut();
    }
    EXPECT_FALSE (anyInjectedHeader (cloud()));
}

// The secure-token service answers with an ID token no request could carry: no ID token, so the
// sign-in is not accepted. A refresh token no request could carry reads as none: the one sent
// stays in force.
TEST_F (ArrivingTokenTest, ASecureTokenReplyCannotHandOnAnUnusableToken)
{
    start();
    const auto grant = FakeFirebase::secureTokenPath();

    for (const auto& h : hostileTokens)
    {
        SCOPED_TRACE (h.name);
        TokenStore::save (StoredSession{});
        const auto exchanges = cloud().requestsTo ("POST", "/user/signin").size();
        cloud().queueReply ("POST", grant, FakeReply::json (200, "{" + member ("id_token", h.value) + R"(,"refresh_token":"fb-refresh-1"})"));
        signInThroughTheBrowser ("refresh_token=fb-refresh-1");
        EXPECT_EQ (status().message, "Zarmik didn't accept that sign-in. Try again.");
        EXPECT_TRUE (TokenStore::load().isEmpty());
        EXPECT_EQ (cloud().requestsTo ("POST", "/user/signin").size(), exchanges); // nothing sent on

        cloud().queueReply ("POST", grant, FakeReply::json (200, R"({"id_token":"id-1",)" + member ("refresh_token", h.value) + "}"));
        cloud().queueReply ("POST", "/user/signin", FakeReply::json (200, R"({"token":"svc-1","user_id":"u1"})"));
        cloud().queueReply ("GET", "/user/profile", FakeReply::json (200, R"({"username":"Ada"})"));
        signInThroughTheBrowser ("refresh_token=fb-refresh-1");
        EXPECT_TRUE (service->isSignedIn());
        EXPECT_EQ (TokenStore::load().firebaseRefreshToken, "fb-refresh-1");
        service->signOut();
    }
}

// The browser hands back a token no request could carry: the hand-back did not finish, nothing is
// sent with it and nothing is stored.
TEST_F (ArrivingTokenTest, AHandBackWithAnUnusableTokenDidNotFinish)
{
    start();

    for (const auto& h : hostileTokens)
        for (const char* name : { "zarmik_token", "refresh_token" })
        {
            SCOPED_TRACE (std::string (h.name) + " in " + name);
            cloud().clearLog();
            signInThroughTheBrowser (juce::String (name) + "=" + juce::URL::addEscapeChars (textOfUtf8 (h.value), true));
            EXPECT_EQ (status().message, "Sign-in didn't finish in the browser. Try again.");
            EXPECT_FALSE (service->isSignedIn());
            EXPECT_TRUE (TokenStore::load().isEmpty());
            EXPECT_TRUE (cloud().requestsTo ("GET", "/user/profile").empty());
            EXPECT_TRUE (cloud().requestsTo ("POST", FakeFirebase::secureTokenPath()).empty());
        }

    EXPECT_EQ (sentEvents(), std::vector<std::string> (std::size (hostileTokens) * 2, "sign_in_failed:browser_error"));
}

// A session in the store whose token or id no request could carry (written by an older version,
// or by hand) is no session: the program starts signed out, not offline, and sends nothing with it.
TEST_F (ArrivingTokenTest, AStoredUnusableTokenOrIdIsNoSession)
{
    for (const auto& h : hostileTokens)
        for (int field = 0; field < 3; ++field)
        {
            SCOPED_TRACE (std::string (h.name) + " in field " + std::to_string (field));
            service.reset();
            cloud().clearLog();
            auto session = makeSession ("fb-refresh-1", juce::String (account->issueServiceToken ("u1", 4102444800)), "u1", "Ada");
            (field == 0 ? session.firebaseRefreshToken : field == 1 ? session.serviceToken : session.userId) = textOfUtf8 (h.value);
            ASSERT_TRUE (TokenStore::save (session));

            auto& s = start();
            EXPECT_FALSE (s.isSignedIn());
            s.requestRefresh();
            s.runPass();
            EXPECT_FALSE (s.isSignedIn());
            EXPECT_FALSE (s.isOffline());
            EXPECT_EQ (cloud().requestCount(), 0u);
        }

    // A number stored as the user id is its decimal text, as before.
    service.reset();
    ASSERT_TRUE (TokenStore::save (makeSession ("", juce::String (account->issueServiceToken ("u1", 4102444800)))));
    auto text = TokenStore::load().toJson().replace ("\"user_id\": \"u1\"", "\"user_id\": 42");
    ASSERT_TRUE (text.contains ("\"user_id\": 42"));
    EXPECT_EQ (StoredSession::fromJson (text).userId, "42");
}

// The installations service answers with an id or token no request could carry: it reads as
// missing, so the installation is not usable and a new one is made. An installation stored with
// one is no installation: a new one is registered and the configuration fetched.
TEST_F (ArrivingTokenTest, AnInstallationReplyOrRecordCannotKeepAnUnusableIdOrToken)
{
    const auto create = firebase->installationsPath();

    for (const auto& h : hostileTokens)
    {
        SCOPED_TRACE (h.name);
        const auto hostile = textOfUtf8 (h.value);
        const std::string replies[] = {
            "{" + member ("fid", h.value) + R"(,"refreshToken":"r1","authToken":{"token":"t1","expiresIn":"3600s"}})",
            R"({"fid":"cFid","refreshToken":"r1","authToken":{)" + member ("token", h.value) + R"(,"expiresIn":"3600s"}})",
            R"({"fid":"cFid",)" + member ("refreshToken", h.value) + R"(,"authToken":{"token":"t1","expiresIn":"3600s"}})",
        };

        for (const auto& reply : replies)
        {
            cloud().queueReply ("POST", create, FakeReply::json (200, reply));
            FirebaseInstallation installation;
            bool networkError = true;
            const bool usable = FirebaseClient::createInstallation (installation, networkError);
            EXPECT_FALSE (networkError);
            EXPECT_EQ (usable, installation.fid.isNotEmpty() && installation.authToken.isNotEmpty());
            for (const auto& value : { installation.fid, installation.refreshToken, installation.authToken })
                EXPECT_NE (value, hostile);
        }

        FirebaseInstallation installation { "cFid", "r1", "t1", 0 };
        cloud().queueReply ("POST", firebase->authTokenPath ("cFid"), FakeReply::json (200, "{" + member ("token", h.value) + R"(,"expiresIn":"3600s"})"));
        bool networkError = true;
        EXPECT_FALSE (FirebaseClient::generateAuthToken (installation, networkError));
        EXPECT_FALSE (networkError);
        EXPECT_EQ (installation.authToken, "");

        // The record in the settings.
        auto settings = SharedInstance<DeviceSettings>::get();
        const auto key = AccountService::settingsKey ("firebase_installation");
        settings->setString (key, FirebaseInstallation { "cFid", hostile, "t1", 0 }.toJson());
        settings->setString (AccountService::settingsKey ("remote_config_fetched_at"), {});
        EXPECT_EQ (FirebaseInstallation::fromJson (settings->getString (key, {})), FirebaseInstallation{});
        firebase->setEntries (R"({"kestrunel_app_url":"https://example.com/app"})");
        service.reset();
        auto& s = start();
        s.enableRemoteConfig();
        s.runPass();
        EXPECT_EQ (s.getAppUrl(), "https://example.com/app");
        const auto kept = FirebaseInstallation::fromJson (settings->getString (key, {}));
        EXPECT_TRUE (firebase->knowsInstallation (kept.fid.toStdString()));
        service.reset();
        settings->setString (key, {});
        settings->setString (AccountService::settingsKey ("remote_config"), {});
        settings->setString (AccountService::settingsKey ("remote_config_fetched_at"), {});
    }
    EXPECT_FALSE (anyInjectedHeader (cloud()));
}

// Profile members of the wrong type read as absent: no "Object 0x..." or "[Array]" as the user
// name, and an id that is no text or number is no id. A number is its decimal text.
TEST_F (ArrivingTokenTest, WrongTypedProfileMembersReadAsAbsent)
{
    scriptOnly();
    const std::pair<const char*, const char*> names[] = {
        { R"({"a":1})", "Kept" }, { "[1,2]", "Kept" }, { "true", "Kept" }, { "null", "Kept" }, { "42", "42" }, { "\"Bea\"", "Bea" },
    };

    for (const auto& [value, expected] : names)
    {
        SCOPED_TRACE (value);
        service.reset();
        cloud().setReply ("GET", "/user/profile", FakeReply::json (200, std::string (R"({"user_id":"u1","username":)") + value + "}"));
        TokenStore::save (makeSession ("", "opaque-token", "u1", "Kept"));
        auto& s = start();
        s.requestRefresh();
        s.runPass();
        EXPECT_EQ (s.getUserName(), expected);
    }

    // The service token hand-back: a profile whose user id is of the wrong type is not accepted.
    for (const char* id : { R"({"a":1})", "[1]", "true", "null" })
    {
        SCOPED_TRACE (id);
        service.reset();
        TokenStore::save (StoredSession{});
        cloud().setReply ("GET", "/user/profile", FakeReply::json (200, std::string (R"({"username":"Ada","user_id":)") + id + "}"));
        start();
        signInThroughTheBrowser ("zarmik_token=svc-1");
        EXPECT_EQ (status().message, "Zarmik didn't accept that sign-in. Try again.");
        EXPECT_TRUE (TokenStore::load().isEmpty());
    }

    service.reset();
    cloud().setReply ("GET", "/user/profile", FakeReply::json (200, R"({"username":"Ada","user_id":42})"));
    start();
    signInThroughTheBrowser ("zarmik_token=svc-1");
    EXPECT_EQ (TokenStore::load().userId, "42");
}
