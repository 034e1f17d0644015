/*
 * Tests FirebaseClient against a fake Firebase service mounted on the fake cloud, checking the
 * exact requests it sends (paths, query, bodies, headers) and how it treats replies, refusals and
 * timeouts. The deployment values are written once per process into the shared DeviceSettings
 * before the client reads its configuration. Each FirebaseTest then gets a fresh FakeFirebase and
 * a fixed English locale. The fixture tests cover installation creation, auth-token generation and
 * the one-hour reuse margin, replacement after a 404, timeouts, remote config and refresh-token
 * grants. Standalone tests cover the installation's JSON form, the settings file's permissions,
 * expiry parsing, and the random fid and state generators.
 */
#include "ServiceTestSupport.h"
#include "FakeFirebase.h"

#include "services/CloudConfig.h"
#include "services/DeviceSettings.h"
#include "services/FirebaseClient.h"
#include "services/SharedInstance.h"

#include <set>
#include <sys/stat.h>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
constexpr const char* projectId = "kestrunel-test";
constexpr const char* apiKey = "AIzaTestKey-0123456789";
constexpr const char* appId = "1:555:web:abcdef";

// The deployment values are read once per process: they go into the settings before anything
// reads the configuration.
void configureDeployment()
{
    // The lambda in the static initializer runs only on the first call. Both SetUpTestSuite and
    // the settings-file test can call this without writing the values twice.
    static const bool done = [] {
        auto settings = SharedInstance<DeviceSettings>::get();
        settings->setString ("firebase_project_id", projectId);
        settings->setString ("firebase_api_key", apiKey);
        settings->setString ("firebase_app_id", appId);
        return true;
    }();
    juce::ignoreUnused (done);
}

// Recorded requests hold std::string, so client-side juce::String values are converted before
// comparison.
std::string str (const juce::String& s) { return s.toStdString(); }

// The header lines every JSON request carries after its own.
void expectCommonJsonHeaders (const RecordedRequest& r)
{
    EXPECT_EQ (r.header ("Content-Type"), "application/json");
    EXPECT_EQ (r.header ("Accept"), "application/json");
    EXPECT_EQ (r.header ("Accept-Language"), "en");
    EXPECT_EQ (r.header ("User-Agent"), str (CloudHttp::userAgent()));
}

class FirebaseTest : public CloudTest
{
protected:
    static void SetUpTestSuite() { configureDeployment(); }

    void SetUp() override
    {
        CloudTest::SetUp();
        // The fake takes the same project id and key that configureDeployment wrote, so the paths
        // and key it expects match what the client reads from the settings.
        firebase = std::make_unique<FakeFirebase> (cloud(), projectId, apiKey);
    }

    void TearDown() override { firebase.reset(); }

    // A registered installation whose token expires at the given time.
    FirebaseInstallation registered (juce::int64 expiresAtMs)
    {
        FirebaseInstallation installation;
        bool networkError = true;
        EXPECT_TRUE (FirebaseClient::createInstallation (installation, networkError));
        EXPECT_FALSE (networkError);
        installation.authTokenExpiresAtMs = expiresAtMs;
        cloud().clearLog();
        return installation;
    }

    // Lists each logged request as "METHOD path", without the query, so the order of calls can be
    // compared in one assertion.
    std::vector<std::string> requestPaths()
    {
        std::vector<std::string> paths;

        for (auto& r : cloud().requests())
            paths.push_back (r.method + " " + r.path);

        return paths;
    }

    // The locale is pinned for every test of the fixture; a test may override it with its own
    // ScopedEnv.
    ScopedEnv language { "LC_ALL", std::string ("en_GB.UTF-8") };
    std::unique_ptr<FakeFirebase> firebase;
};

TEST_F (FirebaseTest, ProjectPathNamesTheConfiguredProject)
{
    EXPECT_EQ (FirebaseClient::projectPath(), juce::String ("/v1/projects/") + projectId);
}

TEST_F (FirebaseTest, CreateInstallationSendsTheRegistrationAndTakesTheReply)
{
    // An expiry 5 ms after the epoch is long past, so ensureAuthToken must ask for a new token.
    FirebaseInstallation installation { "old-fid", "old-refresh", "old-auth", 5 };
    bool networkError = true;
    const auto before = nowMs();

    ASSERT_TRUE (FirebaseClient::ensureAuthToken (installation, networkError));
    EXPECT_FALSE (networkError);

    // The old installation's token expired long ago and the service does not know it: the
    // auth-token call fails with 404, and a new installation takes its place.
    ASSERT_EQ (requestPaths(), (std::vector<std::string> { "POST " + firebase->authTokenPath ("old-fid"),
                                                           "POST " + firebase->installationsPath() }));
    // Index 1 is the registration, which follows the failed auth-token call at index 0.
    auto create = cloud().requests()[1];
    auto fid = str (installation.fid);

    EXPECT_EQ (create.query, "");
    // The fid in the body is the one the client generated and kept, read back from the
    // installation.
    EXPECT_EQ (create.body, "{\"fid\": \"" + fid + "\", \"authVersion\": \"FIS_v2\", \"appId\": \"" + appId
                                + "\", \"sdkVersion\": \"w:0.6.13\"}");
    EXPECT_EQ (create.header ("x-goog-api-key"), apiKey);
    EXPECT_FALSE (create.hasHeader ("Authorization"));
    expectCommonJsonHeaders (create);

    EXPECT_TRUE (firebase->knowsInstallation (fid));
    EXPECT_EQ (installation.refreshToken, "fis-refresh-1");
    EXPECT_EQ (installation.authToken, "fis-auth-1");
    // "604800s" from now.
    EXPECT_GE (installation.authTokenExpiresAtMs, before + 604800000);
    EXPECT_LE (installation.authTokenExpiresAtMs, nowMs() + 604800000);
}

TEST_F (FirebaseTest, GenerateAuthTokenSendsTheInstallationsRefreshToken)
{
    auto installation = registered (0);
    bool networkError = true;

    // generateAuthToken always asks the service, whatever the stored expiry; registered (0) only
    // makes the state plainly stale.
    ASSERT_TRUE (FirebaseClient::generateAuthToken (installation, networkError));
    EXPECT_FALSE (networkError);

    auto requests = cloud().requests();
    ASSERT_EQ (requests.size(), 1u);
    auto& r = requests[0];
    EXPECT_EQ (r.path, firebase->authTokenPath (str (installation.fid)));
    EXPECT_EQ (r.body, std::string ("{\"installation\": {\"sdkVersion\": \"w:0.6.13\", \"appId\": \"") + appId + "\"}}");
    EXPECT_EQ (r.header ("x-goog-api-key"), apiKey);
    // The refresh token goes in the Authorization header after the "FIS_v2 " prefix.
    EXPECT_EQ (r.header ("Authorization"), "FIS_v2 fis-refresh-1");
    expectCommonJsonHeaders (r);
    EXPECT_EQ (str (installation.authToken), firebase->currentAuthToken (str (installation.fid)));
}

TEST_F (FirebaseTest, ATokenIsReusedOnlyWhileItExpiresMoreThanAnHourFromNow)
{
    // One second beyond the margin: reused without a request.
    auto fresh = registered (nowMs() + 3600000 + 1000);
    auto copy = fresh;
    bool networkError = true;
    EXPECT_TRUE (FirebaseClient::ensureAuthToken (fresh, networkError));
    EXPECT_FALSE (networkError);
    EXPECT_EQ (cloud().requestCount(), 0u);
    EXPECT_EQ (fresh, copy);

    // Exactly at the margin as the call begins (the clock can only have moved on): a new token.
    auto boundary = registered (nowMs() + 3600000);
    const auto oldToken = boundary.authToken;
    EXPECT_TRUE (FirebaseClient::ensureAuthToken (boundary, networkError));
    EXPECT_EQ (requestPaths(), (std::vector<std::string> { "POST " + firebase->authTokenPath (str (boundary.fid)) }));
    EXPECT_NE (boundary.authToken, oldToken);
    EXPECT_GT (boundary.authTokenExpiresAtMs, nowMs() + 3600000);
}

TEST_F (FirebaseTest, AnInstallationWithoutFidIsCreatedAtOnce)
{
    // An empty fid goes straight to registration even though the stored token would be fresh for a
    // day.
    FirebaseInstallation installation { "", "stale-refresh", "stale-auth", nowMs() + 86400000 };
    bool networkError = true;

    ASSERT_TRUE (FirebaseClient::ensureAuthToken (installation, networkError));
    EXPECT_EQ (requestPaths(), (std::vector<std::string> { "POST " + firebase->installationsPath() }));
    // A generated fid is 22 characters, as the FirebaseIds test checks in detail.
    EXPECT_EQ (installation.fid.length(), 22);
}

TEST_F (FirebaseTest, A404ToTheAuthTokenCallReplacesTheInstallationInTheSameCall)
{
    auto installation = registered (0);
    const auto oldFid = installation.fid;
    // The fake now answers 404 for this fid, as the service does for an installation it no longer
    // knows.
    firebase->forgetInstallation (str (oldFid));
    bool networkError = true;

    ASSERT_TRUE (FirebaseClient::ensureAuthToken (installation, networkError));
    EXPECT_FALSE (networkError);
    EXPECT_NE (installation.fid, oldFid);
    EXPECT_TRUE (firebase->knowsInstallation (str (installation.fid)));
    EXPECT_EQ (requestPaths(), (std::vector<std::string> { "POST " + firebase->authTokenPath (str (oldFid)),
                                                           "POST " + firebase->installationsPath() }));
}

TEST_F (FirebaseTest, ATimeOutKeepsTheInstallationForALaterAttempt)
{
    // One minute of validity is inside the one-hour margin, so ensureAuthToken must call the
    // service.
    auto installation = registered (nowMs() + 60000);
    const auto before = installation;
    // A queued reply is used once, so only the first auth-token call stalls.
    cloud().queueReply ("POST", firebase->authTokenPath (str (installation.fid)), FakeReply::stall());

    CloudHttp::Limits limits;
    // With a 300 ms total limit the call gives up quickly on the stalled reply.
    limits.totalTimeoutMs = 300;
    bool networkError = false;
    EXPECT_FALSE (FirebaseClient::ensureAuthToken (installation, networkError, limits));
    // Frees the fake's held connection so it does not remain open into the next step.
    cloud().releaseStalled();

    EXPECT_TRUE (networkError);
    EXPECT_EQ (installation, before);
    EXPECT_EQ (firebase->installationCount(), 1u);
    // A timeout is not treated like a 404: no new registration is attempted and the fake still
    // knows exactly one installation.
    EXPECT_TRUE (cloud().requestsTo ("POST", firebase->installationsPath()).empty());

    // fetchRemoteConfig stops there too.
    cloud().queueReply ("POST", firebase->authTokenPath (str (installation.fid)), FakeReply::stall());
    // A failed fetch returns a void var. It stops before the config call because the token could
    // not be renewed.
    EXPECT_TRUE (FirebaseClient::fetchRemoteConfig (installation, networkError, limits).isVoid());
    cloud().releaseStalled();
    EXPECT_TRUE (networkError);
    EXPECT_EQ (installation, before);
    EXPECT_TRUE (cloud().requestsTo ("POST", firebase->remoteConfigPath()).empty());
}

TEST_F (FirebaseTest, ReplyFailuresOfTheInstallationCalls)
{
    // A 2xx reply without a token is a broken installation: replaced by a new one.
    auto installation = registered (0);
    const auto oldFid = installation.fid;
    // A 200 reply with an expiry but no token counts as broken, and leads to replacement like a
    // 404.
    cloud().queueReply ("POST", firebase->authTokenPath (str (oldFid)), FakeReply::json (200, R"({"expiresIn":"3600s"})"));
    bool networkError = true;
    EXPECT_TRUE (FirebaseClient::ensureAuthToken (installation, networkError));
    EXPECT_NE (installation.fid, oldFid);

    // A refused registration leaves nothing usable and reports no network failure.
    cloud().queueReply ("POST", firebase->installationsPath(), FakeReply::json (403, R"({"error":{"message":"denied"}})"));
    FirebaseInstallation fresh;
    EXPECT_FALSE (FirebaseClient::ensureAuthToken (fresh, networkError));
    EXPECT_FALSE (networkError);
    EXPECT_EQ (fresh, FirebaseInstallation());

    // A 2xx registration reply without a fid takes the empty fid and fails.
    cloud().queueReply ("POST", firebase->installationsPath(),
                        FakeReply::json (200, R"({"refreshToken":"r","authToken":{"token":"t","expiresIn":"60s"}})"));
    // The fid "kept" is overwritten by the empty one from the reply, while the token "t" is also
    // taken. So the reply's fields are copied before the missing fid makes the call fail.
    FirebaseInstallation noFid { "kept", "", "", 0 };
    EXPECT_FALSE (FirebaseClient::createInstallation (noFid, networkError));
    EXPECT_EQ (noFid.fid, "");
    EXPECT_EQ (noFid.authToken, "t");

    // A failed auth-token call never reports the old token as a success.
    auto stale = registered (nowMs() + 1000);
    cloud().queueReply ("POST", firebase->authTokenPath (str (stale.fid)), FakeReply::json (500, "{}"));
    EXPECT_FALSE (FirebaseClient::generateAuthToken (stale, networkError));
    EXPECT_FALSE (networkError);
}

TEST_F (FirebaseTest, FetchRemoteConfigSendsTheInstallationAndReturnsTheEntries)
{
    // Overrides the fixture's English locale, giving the "de" language code in the body below.
    ScopedEnv german ("LC_ALL", std::string ("de_DE.UTF-8"));
    firebase->setEntries (R"({"footer_message":"hello","footer_link":"https://example.com/"})");
    FirebaseInstallation installation;
    bool networkError = true;

    // The installation is empty, so the fetch first registers one; the body check then reads its
    // fid and token.
    auto entries = FirebaseClient::fetchRemoteConfig (installation, networkError);
    EXPECT_FALSE (networkError);
    ASSERT_NE (entries.getDynamicObject(), nullptr);
    EXPECT_EQ (entries["footer_message"].toString(), "hello");
    EXPECT_EQ (entries["footer_link"].toString(), "https://example.com/");

    auto fetches = cloud().requestsTo ("POST", firebase->remoteConfigPath());
    ASSERT_EQ (fetches.size(), 1u);
    auto& r = fetches[0];
    // The config call sends the key in the query, not in the x-goog-api-key header as the
    // installation calls do.
    EXPECT_EQ (r.query, std::string ("key=") + apiKey);
    EXPECT_EQ (r.body, "{\"sdk_version\": \"0.6.0\", \"app_instance_id\": \"" + str (installation.fid)
                           + "\", \"app_instance_id_token\": \"" + str (installation.authToken)
                           + "\", \"app_id\": \"" + appId + "\", \"language_code\": \"de\"}");
    EXPECT_FALSE (r.hasHeader ("x-goog-api-key"));
    EXPECT_EQ (r.header ("Content-Type"), "application/json");

    // A reply without entries is a successful fetch with no values; a refusal, and a reply that
    // cannot be read as a configuration, are failures.
    firebase->setEntries ("");
    entries = FirebaseClient::fetchRemoteConfig (installation, networkError);
    ASSERT_NE (entries.getDynamicObject(), nullptr);
    EXPECT_EQ (entries.getDynamicObject()->getProperties().size(), 0);

    // In turn: entries as an array, as a string, a top-level array, truncated JSON, and an HTML
    // page. Each is a reply that cannot be read as a configuration and gives void, with
    // networkError false since a reply arrived.
    for (const auto& reply : { FakeReply::json (200, R"({"entries":[1,2]})"), FakeReply::json (200, R"({"entries":"x"})"),
                               FakeReply::json (200, "[]"), FakeReply::json (200, R"({"entries":{"a":"b")"),
                               FakeReply::text (200, "<html>Sign in to this network</html>", "text/html") })
    {
        SCOPED_TRACE (reply.body);
        cloud().queueReply ("POST", firebase->remoteConfigPath(), reply);
        EXPECT_TRUE (FirebaseClient::fetchRemoteConfig (installation, networkError).isVoid());
        EXPECT_FALSE (networkError);
    }

    cloud().queueReply ("POST", firebase->remoteConfigPath(), FakeReply::json (403, R"({"error":{"message":"denied"}})"));
    EXPECT_TRUE (FirebaseClient::fetchRemoteConfig (installation, networkError).isVoid());
    EXPECT_FALSE (networkError);
}

TEST_F (FirebaseTest, RefreshIdTokenSendsTheGrantAndKeepsTheRightRefreshToken)
{
    // The characters + / = & must be form-encoded, as %2B %2F %3D %26 in the body checked below.
    firebase->acceptRefreshToken ("user-refresh+/=&1", "id-token-1", "user-refresh-2");

    auto result = FirebaseClient::refreshIdToken ("user-refresh+/=&1");
    EXPECT_EQ (result.idToken, "id-token-1");
    EXPECT_EQ (result.refreshToken, "user-refresh-2");
    EXPECT_FALSE (result.networkError);
    EXPECT_FALSE (result.rejected);

    auto grants = cloud().requestsTo ("POST", FakeFirebase::secureTokenPath());
    ASSERT_EQ (grants.size(), 1u);
    EXPECT_EQ (grants[0].query, std::string ("key=") + apiKey);
    EXPECT_EQ (grants[0].body, "grant_type=refresh_token&refresh_token=user-refresh%2B%2F%3D%261");
    EXPECT_EQ (grants[0].header ("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE (grants[0].hasHeader ("x-goog-api-key"));

    // A reply without "refresh_token" keeps the one that was sent.
    result = FirebaseClient::refreshIdToken ("user-refresh-2");
    EXPECT_EQ (result.idToken, "id-token-1");
    EXPECT_EQ (result.refreshToken, "user-refresh-2");
}

TEST_F (FirebaseTest, RefreshIdTokenRejectsOnlyTheSixCodesOn400)
{
    struct Case
    {
        int status;
        const char* body;
        bool rejected;
    };

    // Only a 400 rejects, and only when the message is one of six codes exactly, in upper case and
    // with no leading space. Text after " : " is allowed, as the TOKEN_EXPIRED case shows. When an
    // "errors" array is present its message decides, so the USER_DISABLED under "error" in the
    // QUOTA_EXCEEDED case does not count. A body that is not JSON never rejects.
    const Case cases[] = {
        { 400, R"({"error":{"message":"USER_DISABLED"}})", true },
        { 400, R"({"error":{"message":"TOKEN_EXPIRED : the user's credential is no longer valid"}})", true },
        { 400, R"({"error":{"message":"USER_NOT_FOUND"}})", true },
        { 400, R"({"error":{"message":"INVALID_REFRESH_TOKEN"}})", true },
        { 400, R"({"error":{"message":"INVALID_GRANT_TYPE"}})", true },
        { 400, R"({"error":{"message":"MISSING_REFRESH_TOKEN"}})", true },
        { 400, R"({"errors":[{"message":"USER_DISABLED"}]})", true },
        { 400, R"({"errors":[{"message":"QUOTA_EXCEEDED"}],"error":{"message":"USER_DISABLED"}})", false },
        { 400, R"({"error":{"message":"user_disabled"}})", false },
        { 400, R"({"error":{"message":" USER_DISABLED"}})", false },
        { 400, R"({"error":{"message":"INVALID_ID_TOKEN"}})", false },
        { 400, R"({"error":{}})", false },
        { 400, "USER_DISABLED", false },
        { 401, R"({"error":{"message":"USER_DISABLED"}})", false },
        { 403, R"({"error":{"message":"TOKEN_EXPIRED"}})", false },
        { 500, R"({"error":{"message":"INVALID_REFRESH_TOKEN"}})", false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (std::to_string (c.status) + " " + c.body);
        cloud().queueReply ("POST", FakeFirebase::secureTokenPath(), FakeReply::json (c.status, c.body));
        auto result = FirebaseClient::refreshIdToken ("some-refresh-token");
        EXPECT_EQ (result.rejected, c.rejected);
        EXPECT_FALSE (result.networkError);
        // No failure case yields tokens, whether or not it counts as a rejection.
        EXPECT_EQ (result.idToken, "");
        EXPECT_EQ (result.refreshToken, "");
    }

    // No reply at all is never a rejection.
    cloud().queueReply ("POST", FakeFirebase::secureTokenPath(), FakeReply::stall());
    CloudHttp::Limits limits;
    limits.totalTimeoutMs = 300;
    auto result = FirebaseClient::refreshIdToken ("some-refresh-token", limits);
    cloud().releaseStalled();
    EXPECT_TRUE (result.networkError);
    EXPECT_FALSE (result.rejected);
    EXPECT_EQ (result.refreshToken, "");
}

TEST_F (FirebaseTest, NoTokenOrKeyIsPrintedOrLogged)
{
    firebase->acceptRefreshToken ("user-refresh-secret-1", "id-token-secret-1", "user-refresh-secret-2");
    // Collects everything printed during the calls below, to search it for secrets.
    OutputCapture capture;

    FirebaseInstallation installation;
    bool networkError = false;
    FirebaseClient::fetchRemoteConfig (installation, networkError);
    // Expiring the token makes the second fetch renew it first. That makes six requests:
    // registration and config, then auth token and config, then two grants. It also brings out
    // "fis-auth-2".
    installation.authTokenExpiresAtMs = 0;
    FirebaseClient::fetchRemoteConfig (installation, networkError);
    FirebaseClient::refreshIdToken ("user-refresh-secret-1");
    FirebaseClient::refreshIdToken ("unknown-refresh-secret");

    auto printed = capture.text();
    ASSERT_EQ (cloud().requestCount(), 6u);

    // "user-refresh-secret" and "id-token-secret" are prefixes, so each also covers the numbered
    // tokens given to the fake.
    for (auto* secret : { apiKey, "fis-refresh-1", "fis-auth-1", "fis-auth-2", "user-refresh-secret",
                          "id-token-secret", "unknown-refresh-secret" })
        EXPECT_EQ (printed.find (secret), std::string::npos) << secret;
}

//==============================================================================
TEST (FirebaseInstallationJson, WritesTheMembersInOrderAndReadsThemByName)
{
    // The quotes in the refresh token must come out escaped, and the expiry as a plain integer.
    FirebaseInstallation installation { "cFid", "refresh\"1\"", "auth", 1734567890123 };
    EXPECT_EQ (installation.toJson(),
               R"({"fid": "cFid", "refresh_token": "refresh\"1\"", "auth_token": "auth", "auth_token_expires_at": 1734567890123})");
    EXPECT_EQ (FirebaseInstallation::fromJson (installation.toJson()), installation);

    // Members are read by name in any order, unknown ones are ignored, and missing strings stay
    // empty.
    auto partial = FirebaseInstallation::fromJson (R"({"auth_token_expires_at":42,"fid":"x","other":1})");
    EXPECT_EQ (partial, (FirebaseInstallation { "x", "", "", 42 }));

    // Empty text, non-objects, a string, truncated JSON, null and a number all give the default
    // installation.
    for (auto* text : { "", "[]", "\"fid\"", "{", "null", "12" })
        EXPECT_EQ (FirebaseInstallation::fromJson (text), FirebaseInstallation()) << text;
}

// The installation's tokens are kept in the settings file, which therefore is the user's alone.
TEST (FirebaseInstallationJson, TheSettingsFileThatHoldsItIsPrivate)
{
    configureDeployment();
    auto settings = SharedInstance<DeviceSettings>::get();
    auto file = settings->getFile();
    const auto path = file.getFullPathName().toStdString();

    // Left readable by others by an earlier version.
    ::chmod (path.c_str(), 0644);
    // The permissions were widened just above, so the 0600 checked below proves the write itself
    // narrows them.
    FirebaseInstallation installation { "cFid", "fis-refresh-x", "fis-auth-x", 42 };
    settings->setString ("mock_firebase_installation", installation.toJson());

    struct stat info {};
    ASSERT_EQ (::stat (path.c_str(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0600u);

    // The framework reads the file back as it wrote its own, and no temporary file is left.
    juce::PropertiesFile::Options options;
    juce::PropertiesFile reader (file, options);
    EXPECT_EQ (FirebaseInstallation::fromJson (reader.getValue ("mock_firebase_installation")), installation);
    EXPECT_EQ (reader.getValue ("firebase_app_id"), appId);
    // A write leaves no file matching ".settings.xml.*" beside the settings file.
    EXPECT_EQ (file.getParentDirectory().findChildFiles (juce::File::findFiles, false, ".settings.xml.*").size(), 0);

    // An unchanged value writes nothing.
    ::chmod (path.c_str(), 0640);
    // The mode was set to 0640 just above; finding it unchanged shows no write took place.
    settings->setString ("mock_firebase_installation", installation.toJson());
    ASSERT_EQ (::stat (path.c_str(), &info), 0);
    EXPECT_EQ (info.st_mode & 0777, 0640u);
    ::chmod (path.c_str(), 0600);
}

TEST (FirebaseDurations, ExpiryFromSecondsReadsTheLeadingWholeSeconds)
{
    struct Case
    {
        juce::var duration;
        juce::int64 offsetMs;
    };

    // The leading whole number is read, with an optional sign, and the rest is ignored: "12.9s"
    // gives 12000 ms and "7sss" 7000 ms. Text with no leading digits and a void var give 0, and
    // the plain number 90 is read as seconds.
    const Case cases[] = {
        { "3600s", 3600000 },
        { "604800s", 604800000 },
        { "12.9s", 12000 },
        { "7sss", 7000 },
        { "-5s", -5000 },
        { "+5s", 5000 },
        { "s", 0 },
        { "abc", 0 },
        { "", 0 },
        { juce::var(), 0 },
        { 90, 90000 },
    };

    for (auto& c : cases)
    {
        // The expiry is now + offset, so it must lie between the time before plus the offset and
        // the time after plus the offset.
        const auto before = nowMs();
        const auto expiry = expiryFromSeconds (c.duration);
        const auto after = nowMs();
        EXPECT_GE (expiry, before + c.offsetMs) << c.duration.toString();
        EXPECT_LE (expiry, after + c.offsetMs) << c.duration.toString();
    }

    // A duration too long for the clock is read as a very long one, not as an overflow.
    EXPECT_GT (expiryFromSeconds ("999999999999999999999999999s"), nowMs() + 1000LL * 86400 * 365 * 1000);
    EXPECT_LT (expiryFromSeconds ("-999999999999999999999999999s"), 0);
}

//==============================================================================
// Standard base64 read back by a decoder of the test's own: the value of each character of the
// URL-safe alphabet, -1 for any other.
int urlSafeValue (char c)
{
    // A-Z give 0 to 25, a-z 26 to 51, 0-9 52 to 61, and "-" and "_" give 62 and 63.
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

TEST (FirebaseIds, TenThousandFidsAreUrlSafeBase64WithTheInstallationPrefix)
{
    std::set<std::string> seen;
    int firstCharacters[4] = {};

    for (int n = 0; n < 10000; ++n)
    {
        auto fid = FirebaseClient::generateFid().toStdString();
        ASSERT_EQ (fid.size(), 22u) << fid;

        // 22 characters carry 132 bits: the first 16 bytes and the top 4 bits of the 17th.
        std::vector<int> bytes;
        unsigned bits = 0;
        int count = 0;

        for (auto c : fid)
        {
            const int v = urlSafeValue (c);
            ASSERT_GE (v, 0) << fid;
            // Older bits shift out of the top of the unsigned value. Only the low count + 8 bits
            // are read, so that loss is harmless.
            bits = (bits << 6) | (unsigned) v;
            count += 6;

            // A byte is taken once 8 or more bits are pending. After 22 characters, 132 bits give
            // 16 bytes and leave 4 bits unread.
            if (count >= 8)
            {
                count -= 8;
                bytes.push_back ((int) ((bits >> count) & 0xff));
            }
        }

        ASSERT_EQ (bytes.size(), 16u);
        // A top nibble of 0x7 makes the first byte 0x70 to 0x7F. Its top six bits, 28 to 31, are
        // the characters c to f, which the next line checks.
        ASSERT_EQ (bytes[0] >> 4, 0x7) << fid;
        ASSERT_NE (std::string ("cdef").find (fid[0]), std::string::npos) << fid;
        // fid[0] - 'c' is 0 to 3 for the characters c to f.
        ++firstCharacters[fid[0] - 'c'];
        seen.insert (fid);
    }

    // All 10000 fids must differ.
    EXPECT_EQ (seen.size(), 10000u);

    // The low bits of the first byte are random too: every allowed first character turns up.
    for (int c : firstCharacters)
        EXPECT_GT (c, 1500);
}

TEST (FirebaseIds, TenThousandStatesAreThirtyTwoLowerCaseHexDigits)
{
    std::set<std::string> seen;
    int lowBytes = 0;

    for (int n = 0; n < 10000; ++n)
    {
        auto state = randomState().toStdString();
        // 32 hex digits are 16 bytes, checked two digits at a time.
        ASSERT_EQ (state.size(), 32u) << state;

        for (size_t i = 0; i < state.size(); i += 2)
        {
            auto hex = state.substr (i, 2);
            ASSERT_EQ (hex.find_first_not_of ("0123456789abcdef"), std::string::npos) << state;
            // Counts pairs starting with "0". About one byte in 16 should be below 16, and finding
            // any shows such bytes are written as two digits.
            lowBytes += std::stoi (hex, nullptr, 16) < 16;
        }

        seen.insert (state);
    }

    EXPECT_EQ (seen.size(), 10000u);
    EXPECT_GT (lowBytes, 0); // bytes below 16 kept their leading zero
}
} // namespace
