// The account session driven pass by pass on the test's clock against the fake account service:
// token expiry, the retry series, the four ways a 401 ends, renewal at its boundaries and the
// schedule of profile refreshes.

#include "AccountTestSupport.h"

#include "services/DeviceSettings.h"

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
constexpr long long day = 86400LL * 1000;

// A JSON Web Token with an "exp" of the given milliseconds (whole seconds).
juce::String tokenExpiringAt (juce::int64 ms)
{
    return juce::String (makeJwt ("u1", ms / 1000));
}

class AccountSessionTest : public AccountTest
{
protected:
    void SetUp() override
    {
        AccountTest::SetUp();
        account->addUser ({ "u1", "Ada", "fb-refresh-1", false });
    }

    // Signs the store in with a token the service accepts, before the service starts.
    juce::String storeAcceptedSession (bool withFirebase = false, juce::int64 expSeconds = 4102444800)
    {
        auto token = juce::String (account->issueServiceToken ("u1", expSeconds));
        EXPECT_TRUE (TokenStore::save (makeSession (withFirebase ? "fb-refresh-1" : "", token, "u1", "Old name")));
        return token;
    }

    size_t profileRequests() { return cloud().requestsTo ("GET", "/user/profile").size(); }
};
} // namespace

TEST (AccountStatics, TokenExpiryReadsTheExpOfAJsonWebToken)
{
    EXPECT_EQ (AccountService::tokenExpiryMs (juce::String (makeJwt ("someone", 1900000000))), 1900000000000LL);
    // Payloads whose base64 needs the URL-safe letters and padding.
    for (auto subject : { std::string ("?" "?>>"), std::string ("a"), std::string ("ab"), std::string ("abc") })
        EXPECT_EQ (AccountService::tokenExpiryMs (juce::String (makeJwt (subject, 1234))), 1234000LL) << subject;

    const char* unreadable[] = { "", "no-dots-at-all", "a.!!!!.c", "a..c",
                                 "a.eyJzdWIiOiJ4In0.c" /* {"sub":"x"}: no exp */,
                                 "a.eyJleHAiOiJzb29uIn0.c" /* {"exp":"soon"} */,
                                 "a.eyJleHAiOjFlMzB9.c" /* {"exp":1e30} */ };

    for (auto* token : unreadable)
        EXPECT_EQ (AccountService::tokenExpiryMs (token), 0) << token;
}

TEST (AccountStatics, RetryDelaysDoubleFromThirtySecondsToAnHour)
{
    const juce::int64 expected[] = { 30, 60, 120, 240, 480, 960, 1920, 3600, 3600 };

    for (int n = 1; n <= 9; ++n)
        EXPECT_EQ (AccountService::retryDelayMs (n), expected[n - 1] * 1000) << n;
}

TEST (AccountStatics, SettingsKeysCarryTheMockPrefix)
{
    // The test program runs against the mock cloud.
    EXPECT_EQ (AccountService::settingsKey ("remote_config"), "mock_remote_config");
    EXPECT_EQ (AccountService::settingsKey ("firebase_installation"), "mock_firebase_installation");
}

TEST (AccountStatics, SignInAddressEscapesTheRedirectAndAppendsTheState)
{
    auto address = AccountService::signInPageAddress ("http://127.0.0.1:4711/callback", "0123abcd");
    EXPECT_EQ (address.toStdString(), testCloud().baseUrl() + "/dashboard/plugin/signin?redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Fcallback&state=0123abcd");
}

TEST (AccountStatics, OnlyHttpsLinksWithAHostAreAccepted)
{
    struct Case { const char* url; bool accepted; };
    const Case cases[] = {
        { "https://example.com/page", true },
        { "HTTPS://example.com", true },
        { "https://example.com:8443/x?y=1", true },
        { "http://example.com", false },
        { "http://127.0.0.1:80/x", false },
        { "https://", false },
        { "https:///path", false },
        { "javascript:alert(1)", false },
        { "file:///etc/passwd", false },
        { "https://user@example.com", false },
        { "https://exa mple.com", false },
        { "--help", false },
        { "", false },
    };

    for (auto& c : cases)
        EXPECT_EQ (AccountService::isAcceptableLink (c.url), c.accepted) << c.url;
}

TEST_F (AccountSessionTest, AStoredSessionIsSignedInAtOnceAndWaitsADayForItsFirstRefresh)
{
    storeAcceptedSession();
    auto& s = start();
    EXPECT_EQ (s.getStatus(), AccountService::signedIn);
    EXPECT_EQ (s.getUserName(), "Old name");

    for (int i = 0; i < 5; ++i)
        s.runPass();

    clockMs += day - 1;
    s.runPass();
    EXPECT_EQ (profileRequests(), 0u);

    clockMs += 1;
    s.runPass();
    EXPECT_EQ (profileRequests(), 1u);
    EXPECT_EQ (s.getUserName(), "Ada");
    EXPECT_EQ (TokenStore::load().userName, "Ada");
}

TEST_F (AccountSessionTest, ARequestedRefreshWaitsForAToken)
{
    auto& s = start();
    s.requestRefresh();
    s.runPass();
    EXPECT_EQ (profileRequests(), 0u);
    EXPECT_FALSE (s.isOffline());

    // Another process signs in; the reload adopts it and the waiting request runs.
    storeAcceptedSession();
    clockMs += 3001;
    s.runPass();
    EXPECT_EQ (s.getStatus(), AccountService::signedIn);
    EXPECT_EQ (profileRequests(), 1u);
}

TEST_F (AccountSessionTest, FailedRefreshesBackOffAndASuccessResetsTheSeries)
{
    storeAcceptedSession();
    auto& s = start();
    scriptOnly();
    cloud().setReply ("GET", "/user/profile", FakeReply::json (500, "{}"));
    s.requestRefresh();
    s.runPass();
    ASSERT_EQ (profileRequests(), 1u);
    EXPECT_FALSE (s.isOffline()); // a reply came, so the service is reachable

    const juce::int64 delays[] = { 30, 60, 120, 240, 480, 960, 1920, 3600, 3600 };

    for (size_t i = 0; i < std::size (delays); ++i)
    {
        clockMs += delays[i] * 1000 - 1;
        s.runPass();
        EXPECT_EQ (profileRequests(), i + 1) << "too early after failure " << (i + 1);
        clockMs += 1;
        s.runPass();
        EXPECT_EQ (profileRequests(), i + 2) << "not retried " << delays[i] << " s after failure " << (i + 1);
    }

    // Ten failures so far; a success waits a day, and the next failure starts again at 30 s.
    restartFakes();
    account->addUser ({ "u1", "Ada", "fb-refresh-1", false });
    TokenStore::save (makeSession ("", juce::String (account->issueServiceToken ("u1", 4102444800)), "u1", "Ada"));
    clockMs += 3600 * 1000;
    s.runPass(); // adopts the store's session (new generation) and refreshes with it
    auto afterSuccess = profileRequests();
    EXPECT_EQ (s.getUserName(), "Ada");

    scriptOnly();
    cloud().setReply ("GET", "/user/profile", FakeReply::json (503, "{}"));
    clockMs += day;
    s.runPass();
    EXPECT_EQ (profileRequests(), afterSuccess + 1);
    clockMs += 30 * 1000;
    s.runPass();
    EXPECT_EQ (profileRequests(), afterSuccess + 2);
}

TEST_F (AccountSessionTest, A401WithoutFirebaseEndsTheSessionWithAMessage)
{
    auto token = storeAcceptedSession();
    account->revoke (token.toStdString());
    auto& s = start();
    s.requestRefresh();
    s.runPass();

    EXPECT_EQ (s.getStatus(), AccountService::signedOut);
    EXPECT_EQ (s.getServiceToken(), "");
    auto status = s.getSignInStatus();
    EXPECT_EQ (status.state, AccountService::failed);
    EXPECT_EQ (status.message, "Your sign-in ran out after a week unused. Sign in again.");
    EXPECT_EQ (TokenStore::load(), StoredSession{});

    // Nothing more is asked of the service while signed out.
    clockMs += 2 * day;
    s.runPass();
    EXPECT_EQ (profileRequests(), 1u);
}

TEST_F (AccountSessionTest, A401WithFirebaseSignsInAgainAndReadsTheProfile)
{
    auto token = storeAcceptedSession (true);
    account->revoke (token.toStdString());
    auto& s = start();
    s.requestRefresh();
    s.runPass();

    EXPECT_EQ (s.getStatus(), AccountService::signedIn);
    EXPECT_NE (s.getServiceToken(), token);
    EXPECT_EQ (profileRequests(), 2u);
    EXPECT_EQ (cloud().requestsTo ("POST", "/user/signin").size(), 1u);
    auto stored = TokenStore::load();
    EXPECT_EQ (stored.serviceToken, s.getServiceToken());
    EXPECT_EQ (stored.firebaseRefreshToken, "fb-refresh-1");
    EXPECT_EQ (stored.userName, "Ada");

    // The sign-in body as the service expects it.
    auto signin = juce::JSON::parse (juce::String (cloud().requestsTo ("POST", "/user/signin")[0].body));
    EXPECT_EQ (signin["type"].toString(), "FIREBASE");
    EXPECT_TRUE (signin["token"].toString().startsWith ("id-"));
    EXPECT_EQ (signin["app_version"].toString(), "1.0.0");
}

TEST_F (AccountSessionTest, AProfileTextOfAMegabyteNeverReachesTheSession)
{
    storeAcceptedSession();
    const auto chunksBefore = vault.chunkSizes().size();
    // A name of a million characters, two bytes each in UTF-8.
    std::string huge;
    for (int i = 0; i < 1 << 20; ++i)
        huge += "\xc3\xa9";
    cloud().queueReply ("GET", "/user/profile", FakeReply::json (200, R"({"user_id":"u1","username":")" + huge + "\"}"));

    auto& s = start();
    s.requestRefresh();
    s.runPass();
    EXPECT_EQ (profileRequests(), 1u);

    const auto expected = juce::String::fromUTF8 (huge.data(), AccountService::maxProfileTextLength * 2);
    EXPECT_EQ (s.getUserName(), expected);
    EXPECT_EQ (TokenStore::load().userName, expected);
    EXPECT_EQ (vault.chunkSizes().size(), chunksBefore); // not hundreds of keyring entries
}

TEST_F (AccountSessionTest, A401WhoseFirebaseTokenIsRefusedEndsTheSessionSilently)
{
    struct Case { const char* name; std::function<void()> refuse; };
    const Case cases[] = {
        { "secure-token service", [this] { cloud().queueReply ("POST", "/securetoken/v1/token",
                                              FakeReply::json (400, R"({"error":{"message":"TOKEN_EXPIRED: gone"}})")); } },
        { "sign-in 401", [this] { cloud().queueReply ("POST", "/user/signin", FakeReply::json (401, "{}")); } },
        { "sign-in 403", [this] { cloud().queueReply ("POST", "/user/signin", FakeReply::json (403, "{}")); } },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        service.reset();
        restartFakes();
        account->addUser ({ "u1", "Ada", "fb-refresh-1", false });
        c.refuse();
        account->revoke (storeAcceptedSession (true).toStdString()); // the profile answers 401
        auto& s = start();
        s.requestRefresh();
        s.runPass();

        EXPECT_EQ (s.getStatus(), AccountService::signedOut);
        EXPECT_EQ (s.getSignInStatus().state, AccountService::idle);
        EXPECT_EQ (s.getSignInStatus().message, "");
        EXPECT_EQ (TokenStore::load(), StoredSession{});
    }
}

TEST_F (AccountSessionTest, A401WhileFirebaseIsUnreachableKeepsTheSessionAndRetries)
{
    auto token = storeAcceptedSession (true);
    account->revoke (token.toStdString());
    cloud().queueReply ("POST", "/securetoken/v1/token", FakeReply::stall());
    cloud().queueReply ("POST", "/securetoken/v1/token", FakeReply::json (500, "{}"));
    unansweredRequestsEndSoon();
    auto& s = start();
    s.requestRefresh();
    s.runPass();

    EXPECT_EQ (s.getStatus(), AccountService::signedIn);
    EXPECT_TRUE (s.isOffline());
    EXPECT_EQ (s.getServiceToken(), token);
    EXPECT_EQ (TokenStore::load().serviceToken, token);

    cloud().releaseStalled();
    clockMs += 29999;
    s.runPass();
    EXPECT_EQ (profileRequests(), 1u);
    clockMs += 1;
    s.runPass();
    EXPECT_EQ (profileRequests(), 2u);
    // A 500 from the secure-token service is a failure, not a refusal: the session stays.
    EXPECT_EQ (s.getStatus(), AccountService::signedIn);
    EXPECT_FALSE (s.isOffline());
}

TEST_F (AccountSessionTest, OfflineIsNeverReportedWhileSignedOut)
{
    unansweredRequestsEndSoon();
    auto& s = start();
    EXPECT_FALSE (s.isOffline());
    storeAcceptedSession();
    clockMs += 3001;
    cloud().queueReply ("GET", "/user/profile", FakeReply::stall());
    s.requestRefresh();
    s.runPass();
    EXPECT_TRUE (s.isOffline());
    cloud().releaseStalled();

    TokenStore::save (StoredSession{}); // signed out elsewhere
    clockMs += 3001;
    s.runPass();
    EXPECT_EQ (s.getStatus(), AccountService::signedOut);
    EXPECT_FALSE (s.isOffline());
}

TEST_F (AccountSessionTest, TheServiceTokenIsRenewedOnlyInsideItsLastSixDays)
{
    struct Case { const char* name; juce::int64 aheadMs; bool readable; bool renewed; };
    const Case cases[] = {
        { "expires in 1 ms", 1, true, true },
        { "expires in 6 days less 1 ms", 518399999, true, true },
        { "expires in exactly 6 days", 518400000, true, false },
        { "expires in 7 days", 7 * day, true, false },
        { "expired now", 0, true, false },
        { "expired an hour ago", -3600000, true, false },
        { "unreadable", 1000, false, false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        service.reset();
        scriptOnly();
        cloud().clearLog();
        const juce::int64 expMs = 1900000000000LL; // whole seconds
        clockMs = expMs - c.aheadMs;
        juce::String token = c.readable ? tokenExpiringAt (expMs) : juce::String ("opaque-token");
        cloud().setReply ("GET", "/user/profile", FakeReply::json (200, R"({"user_id":"u1","username":"Ada"})"));
        cloud().setReply ("POST", "/user/refresh_token", FakeReply::json (200, R"({"token":"renewed-token"})"));
        TokenStore::save (makeSession ("", token));
        auto& s = start();
        s.requestRefresh();
        s.runPass();

        auto renewals = cloud().requestsTo ("POST", "/user/refresh_token");
        EXPECT_EQ (renewals.size(), c.renewed ? 1u : 0u);
        EXPECT_EQ (s.getServiceToken(), c.renewed ? juce::String ("renewed-token") : token);
        EXPECT_EQ (storedToken(), s.getServiceToken());

        auto profile = cloud().requestsTo ("GET", "/user/profile");
        ASSERT_EQ (profile.size(), 1u);
        EXPECT_EQ (juce::String (profile[0].header ("Authorization")), "Bearer " + s.getServiceToken());

        if (c.renewed)
        {
            EXPECT_EQ (juce::String (renewals[0].header ("Authorization")), "Bearer " + token);
            EXPECT_EQ (juce::JSON::parse (juce::String (renewals[0].body))["app_version"].toString(), "1.0.0");
        }

    }
}

TEST_F (AccountSessionTest, AFailedRenewalGoesOnWithTheOldToken)
{
    const juce::int64 expMs = 1900000000000LL;
    clockMs = expMs - day;
    auto token = tokenExpiringAt (expMs);
    scriptOnly();
    cloud().setReply ("GET", "/user/profile", FakeReply::json (200, R"({"user_id":"u1"})"));
    cloud().setReply ("POST", "/user/refresh_token", FakeReply::json (200, R"({"token":""})"));
    TokenStore::save (makeSession ("", token, "u1", "Kept"));
    auto& s = start();
    s.requestRefresh();
    s.runPass();
    EXPECT_EQ (s.getServiceToken(), token);
    // A profile without a user name keeps the old one.
    EXPECT_EQ (s.getUserName(), "Kept");
}

TEST_F (AccountSessionTest, AFailedSaveIsRetriedAndTheStaleStoreIsNotAdopted)
{
    const juce::int64 expMs = 1900000000000LL;
    clockMs = expMs - day;
    auto oldToken = tokenExpiringAt (expMs);
    scriptOnly();
    cloud().setReply ("GET", "/user/profile", FakeReply::json (200, R"({"user_id":"u1","username":"Ada"})"));
    cloud().setReply ("POST", "/user/refresh_token", FakeReply::json (200, R"({"token":"renewed-token"})"));
    TokenStore::save (makeSession ("", oldToken));
    auto& s = start();

    vault.failWrites = true;
    s.requestRefresh();
    s.runPass();
    EXPECT_EQ (s.getServiceToken(), "renewed-token");
    EXPECT_EQ (storedToken(), oldToken);

    // Reloads find the old session in the store: it must not replace the renewed one.
    for (int i = 0; i < 5; ++i)
    {
        clockMs += 3001;
        s.runPass();
        EXPECT_EQ (s.getServiceToken(), "renewed-token");
    }

    vault.failWrites = false;
    clockMs += 3001;
    s.runPass();
    EXPECT_EQ (storedToken(), "renewed-token");
    EXPECT_EQ (s.getServiceToken(), "renewed-token");
}

TEST_F (AccountSessionTest, ADamagedStoreIsNotAdoptedButAnEmptiedOneIs)
{
    storeAcceptedSession();
    auto& s = start();
    auto token = s.getServiceToken();

    // Chunk 0 of a longer session alone: text that breaks off.
    auto longSession = makeSession ("", token, "u1", juce::String::repeatedString ("n", 4000));
    auto text = longSession.toJson();
    auto chunk0 = text.toRawUTF8();
    vault.write (TokenStore::credentialTargetName (0), juce::MemoryBlock (chunk0, TokenStore::chunkBytes));
    clockMs += 3001;
    s.runPass();
    EXPECT_EQ (s.getStatus(), AccountService::signedIn);
    EXPECT_EQ (s.getUserName(), "Old name");

    // A chunk that cannot be read now (a locked keyring) says nothing about the session either.
    vault.write (TokenStore::credentialTargetName (0), juce::MemoryBlock (chunk0, 10));
    vault.lockedTargets.insert (TokenStore::credentialTargetName (0));
    clockMs += 3001;
    s.runPass();
    EXPECT_EQ (s.getStatus(), AccountService::signedIn);
    vault.lockedTargets.clear();

    // A sign-out stored elsewhere is a whole session: adopted.
    TokenStore::save (StoredSession{});
    clockMs += 3001;
    s.runPass();
    EXPECT_EQ (s.getStatus(), AccountService::signedOut);
}

TEST_F (AccountSessionTest, ASessionRemovedFromTheStoreIsASignOutAndIsNotWrittenBack)
{
    storeAcceptedSession();
    auto& s = start();
    ASSERT_EQ (s.getStatus(), AccountService::signedIn);

    // The user deletes the items (in a keyring manager, say): nothing is stored at all.
    for (int i = 0; i < 4; ++i)
        vault.remove (TokenStore::credentialTargetName (i));
    const int writesBefore = vault.writes;
    clockMs += 3001;
    s.runPass();
    EXPECT_EQ (s.getStatus(), AccountService::signedOut);
    EXPECT_TRUE (s.getServiceToken().isEmpty());

    // Nothing writes the session back: not the reloads, not a refresh asked for.
    s.requestRefresh();
    for (int i = 0; i < 3; ++i)
    {
        clockMs += 3001;
        s.runPass();
    }
    EXPECT_EQ ((int) vault.writes, writesBefore);
    EXPECT_TRUE (vault.chunkSizes().empty());
}

// A damaged or hostile list of pending sign-outs (100,000 names) is never a reason to wait: the
// account starts, reads its session, signs out and ends, and the list it leaves holds a few names,
// the sign-out the store did not take among them. The work grows with the list's text no faster
// than the text does (the settings file is read whole): a list sixteen times as long takes far less
// than sixteen squared times as long, measured in the same run, the shorter one's best of two
// against the longer one's best of two.
TEST_F (AccountSessionTest, AHugeListOfPendingSignOutsIsCutAndNeverWaitedOn)
{
    const auto startSignOutAndEnd = [this] (int names) {
        vault.failWrites = false;
        const auto token = storeAcceptedSession();
        juce::StringArray many;
        for (int i = 0; i < names; ++i)
            many.add ("\"session/program-" + juce::String (i) + "\"");
        DeviceSettings().setString (SettingsKeys::pendingSignOuts, "[" + many.joinIntoString (",") + "]");

        const auto begin = std::chrono::steady_clock::now();
        auto& s = start();
        s.runPass();
        EXPECT_EQ (s.getServiceToken(), token) << names << " names";

        vault.failWrites = true;
        s.signOut();
        service.reset();
        const auto took = elapsedMs (begin);

        const auto listed = DeviceSettings().getNameList (SettingsKeys::pendingSignOuts);
        EXPECT_LE (listed.size(), DeviceSettings::maxListedNames) << names << " names";
        EXPECT_TRUE (listed.contains (TokenStore::sessionQualifier())) << "the sign-out the store did not take is listed";
        return took;
    };

    constexpr int shortList = 6250, longList = 16 * shortList;
    const auto shorter = std::min (startSignOutAndEnd (shortList), startSignOutAndEnd (shortList));
    const auto longer = std::min (startSignOutAndEnd (longList), startSignOutAndEnd (longList));
    EXPECT_LT (longer, 64 * std::max (shorter, 1LL)) << shorter << " ms for " << shortList << " names, " << longer << " ms for " << longList;
}
