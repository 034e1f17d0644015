// Remote configuration: when the account thread fetches it, what it keeps in the settings (under
// the environment's prefixed keys) and how the entries become footer messages and links.

#include "AccountTestSupport.h"

#include "services/DeviceSettings.h"
#include "services/FirebaseClient.h"
#include "services/ServiceSupport.h"
#include "services/SharedInstance.h"

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
constexpr long long hour = 3600LL * 1000;

class RemoteConfigTest : public AccountTest
{
protected:
    void SetUp() override
    {
        AccountTest::SetUp();
        settings = SharedInstance<DeviceSettings>::get();

        for (auto* key : { "firebase_installation", "remote_config", "remote_config_fetched_at" })
        {
            settings->setString (juce::String ("mock_") + key, {});
            // The production keys must never be read or written in the mock environment.
            settings->setString (key, "production value");
        }
    }

    void TearDown() override
    {
        for (auto* key : { "firebase_installation", "remote_config", "remote_config_fetched_at" })
            EXPECT_EQ (settings->getString (key, {}), "production value") << key;

        AccountTest::TearDown();
        settings.reset();
    }

    std::string fetchPath() { return firebase->remoteConfigPath(); }

    void replyEntries (const std::string& entries) { firebase->setEntries (entries); }

    size_t fetches() { return cloud().requestsTo ("POST", fetchPath()).size(); }

    juce::String stored (const char* key) { return settings->getString (juce::String ("mock_") + key, {}); }

    std::shared_ptr<DeviceSettings> settings;
};

const char* sampleEntries = R"({"kestrunel_footer_messages":"[{\"id\":\"m1\",\"text\":\"Hello\",\"link_text\":\"More\",\"url\":\"https://example.com/m1\"},{\"id\":\"m2\",\"text\":\"Plain\"}]","kestrunel_loomsted_url":"https://example.com/loomsted","kestrunel_account_url":"https://example.com/account","kestrunel_app_url":"https://example.com/app","other":"ignored"})";
} // namespace

TEST_F (RemoteConfigTest, TheFirstEnableFetchesOnceAndTheEntriesApply)
{
    replyEntries (sampleEntries);
    auto& s = start();
    ChangeCounter changes;
    s.addChangeListener (&changes);

    for (int i = 0; i < 3; ++i)
        s.runPass();

    EXPECT_EQ (fetches(), 0u); // not before an editor opens

    s.enableRemoteConfig();
    s.runPass();
    ASSERT_EQ (fetches(), 1u);

    auto messages = s.getFooterMessages();
    ASSERT_EQ (messages.size(), 2);
    EXPECT_EQ (messages[0].id, "m1");
    EXPECT_EQ (messages[0].text, "Hello");
    EXPECT_EQ (messages[0].linkText, "More");
    EXPECT_EQ (messages[0].url, "https://example.com/m1");
    EXPECT_EQ (messages[1].id, "m2");
    EXPECT_EQ (messages[1].linkText, "");
    EXPECT_EQ (s.getLoomstedUrl(), "https://example.com/loomsted");
    EXPECT_EQ (s.getAccountUrl(), "https://example.com/account");
    EXPECT_EQ (s.getAppUrl(), "https://example.com/app");
    EXPECT_TRUE (pumpUntil ([&] { return changes.count > 0; }));

    EXPECT_EQ (juce::JSON::parse (stored ("remote_config"))["kestrunel_app_url"].toString(), "https://example.com/app");
    EXPECT_EQ (stored ("remote_config_fetched_at"), juce::String (clockMs.load()));
    // The installation made for the fetch is kept for the next one.
    auto installation = FirebaseInstallation::fromJson (stored ("firebase_installation"));
    EXPECT_TRUE (firebase->knowsInstallation (installation.fid.toStdString()));
    EXPECT_EQ (installation.authToken.toStdString(), firebase->currentAuthToken (installation.fid.toStdString()));
    EXPECT_EQ (firebase->installationCount(), 1u);

    // At most one fetch in a run, however long it lasts and however often editors open.
    s.enableRemoteConfig();
    clockMs += 13 * hour;
    for (int i = 0; i < 3; ++i)
        s.runPass();

    EXPECT_EQ (fetches(), 1u);
    s.removeChangeListener (&changes);
}

TEST_F (RemoteConfigTest, NoFetchWithinTwelveHoursOfAnyProcessesFetch)
{
    struct Case { const char* name; juce::String fetchedAt; bool fetches; };
    const auto now = clockMs.load();
    const Case cases[] = {
        { "never fetched", "", true },
        { "11 hours ago", juce::String (now - 11 * hour), false },
        { "12 hours less 1 ms ago", juce::String (now - 12 * hour + 1), false },
        { "exactly 12 hours ago", juce::String (now - 12 * hour), true },
        { "a day ago", juce::String (now - 24 * hour), true },
        { "1 hour ahead", juce::String (now + hour), false },
        { "12 hours ahead", juce::String (now + 12 * hour), false },
        { "12 hours and 1 ms ahead", juce::String (now + 12 * hour + 1), true },
        { "years ahead", juce::String (now + 100000 * hour), true },
        { "not a number", "soon", true },
        { "a number with text after it", juce::String (now - hour) + "ms", false },
        // Stored times a damaged or hostile file may hold: each is brought into range before the
        // clock is taken from it, so none overflows, and none holds the fetch off.
        { "the lowest int64", "-9223372036854775808", true },
        { "one above the lowest int64", "-9223372036854775807", true },
        { "a day before 1970", "-86400000", true },
        { "the largest int64", "9223372036854775807", true },
        { "the latest time a file may name", juce::String (latestStoredTimeMs), true },
        { "one past the latest time a file may name", juce::String (latestStoredTimeMs + 1), true },
        { "a number beyond int64", "-98765432109876543210987654321", true },
        { "garbage", "\x01-+9 soon", true },
    };

    replyEntries ("{}");

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        service.reset();
        cloud().clearLog();
        settings->setString ("mock_remote_config_fetched_at", c.fetchedAt);
        auto& s = start();
        s.enableRemoteConfig();
        s.runPass();
        EXPECT_EQ (fetches(), c.fetches ? 1u : 0u);
    }
}

// The installation the fetch uses is kept in the settings with the time its token expires: a
// time there out of range (a damaged or hostile file, as a number or as text) is read as the
// nearest time in range. One before 1970 or no time at all has the token renewed; one far ahead
// has it used as it is, and the installation is kept with the time read.
TEST_F (RemoteConfigTest, AStoredTokenExpiryOutOfRangeIsReadInRange)
{
    replyEntries (sampleEntries);
    auto& first = start();
    first.enableRemoteConfig();
    first.runPass();
    ASSERT_EQ (fetches(), 1u);
    const auto made = FirebaseInstallation::fromJson (stored ("firebase_installation"));
    ASSERT_TRUE (firebase->knowsInstallation (made.fid.toStdString()));

    const struct
    {
        const char* expiry; // as written in the stored installation
        bool renewed;
    } cases[] = {
        { "-9223372036854775808", true },     { "\"-9223372036854775808\"", true },
        { "-9223372036854775807", true },     { "\"-9223372036854775807\"", true },
        { "-1e300", true },                   { "\"soon\"", true },
        { "9223372036854775807", false },     { "\"9223372036854775807\"", false },
        { "1e300", false },                   { "\"98765432109876543210987654321\"", false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.expiry);
        service.reset();
        const auto current = FirebaseInstallation::fromJson (stored ("firebase_installation"));
        const auto token = current.authToken;
        settings->setString ("mock_firebase_installation",
                             "{\"fid\": \"" + current.fid + "\", \"refresh_token\": \"" + current.refreshToken
                                 + "\", \"auth_token\": \"" + token + "\", \"auth_token_expires_at\": " + c.expiry + "}");
        settings->setString ("mock_remote_config_fetched_at", {});
        cloud().clearLog();

        auto& s = start();
        s.enableRemoteConfig();
        s.runPass();
        EXPECT_EQ (fetches(), 1u);
        EXPECT_EQ (cloud().requestsTo ("POST", firebase->authTokenPath (current.fid.toStdString())).size(), c.renewed ? 1u : 0u);

        const auto kept = FirebaseInstallation::fromJson (stored ("firebase_installation"));
        EXPECT_EQ (kept.fid, made.fid);
        EXPECT_EQ (kept.authToken != token, c.renewed);
        if (! c.renewed)
            EXPECT_EQ (stored ("firebase_installation").fromFirstOccurrenceOf ("\"auth_token_expires_at\": ", false, false),
                       juce::String (latestStoredTimeMs) + "}");
    }
}

TEST_F (RemoteConfigTest, AFetchByAnotherProcessHoldsThisOneOff)
{
    replyEntries (sampleEntries);
    auto& s = start();

    // Another process of the product fetched an hour ago (by this test's clock) and says so in
    // the shared settings file.
    juce::ChildProcess child;
    ASSERT_TRUE (child.start (juce::StringArray { KESTRUNEL_SETTINGS_CHILD, DeviceSettings::settingsFile().getParentDirectory().getFullPathName(),
                                                  "set-string", "mock_remote_config_fetched_at", juce::String (clockMs.load() - hour) }));
    ASSERT_TRUE (child.waitForProcessToFinish (20000));
    ASSERT_EQ (child.getExitCode(), 0u);

    s.enableRemoteConfig();
    s.runPass();
    EXPECT_EQ (fetches(), 0u);

    // The next run, eleven hours later, fetches.
    service.reset();
    clockMs += 11 * hour;
    auto& later = start();
    later.enableRemoteConfig();
    later.runPass();
    EXPECT_EQ (fetches(), 1u);
    EXPECT_EQ (later.getFooterMessages().size(), 2);
}

TEST_F (RemoteConfigTest, ANetworkFailureIsRetriedAfterAMinuteAndOtherFailuresAreNot)
{
    cloud().queueReply ("POST", fetchPath(), FakeReply::stall());
    replyEntries (sampleEntries);
    unansweredRequestsEndSoon();
    auto& s = start();
    s.enableRemoteConfig();
    s.runPass();
    ASSERT_EQ (fetches(), 1u);
    cloud().releaseStalled();
    EXPECT_TRUE (s.getFooterMessages().isEmpty());
    // The installation made on the way is kept although the fetch failed.
    EXPECT_TRUE (firebase->knowsInstallation (FirebaseInstallation::fromJson (stored ("firebase_installation")).fid.toStdString()));
    EXPECT_EQ (stored ("remote_config_fetched_at"), "");

    const auto failedAt = clockMs.load();
    clockMs = failedAt + 59999;
    s.runPass();
    EXPECT_EQ (fetches(), 1u);
    clockMs = failedAt + 60000;
    s.runPass();
    EXPECT_EQ (fetches(), 2u);
    EXPECT_EQ (s.getFooterMessages().size(), 2);

    // A refusal ends fetching for the run.
    service.reset();
    settings->setString ("mock_remote_config_fetched_at", {});
    cloud().clearLog();
    cloud().queueReply ("POST", fetchPath(), FakeReply::json (500, "{}"));
    auto& again = start();
    again.enableRemoteConfig();
    again.runPass();
    clockMs += 2 * hour;
    again.runPass();
    EXPECT_EQ (fetches(), 1u);
    // The stored configuration stays in force.
    EXPECT_EQ (again.getFooterMessages().size(), 2);
}

TEST_F (RemoteConfigTest, TheStoredConfigurationAppliesAtStart)
{
    settings->setString ("mock_remote_config", sampleEntries);
    auto& s = start();
    EXPECT_EQ (s.getFooterMessages().size(), 2);
    EXPECT_EQ (s.getAppUrl(), "https://example.com/app");
    EXPECT_EQ (fetches(), 0u);
}

TEST_F (RemoteConfigTest, EntriesThatCannotBeUsedGiveTheDefaults)
{
    const auto accountDefault = juce::String (cloud().baseUrl()) + "/dashboard/profile";

    struct Case { const char* name; const char* stored; int messages; };
    const Case cases[] = {
        { "nothing stored", "", 0 },
        { "stored text not JSON", "{oops", 0 },
        { "empty entries", "{}", 0 },
        { "empty list", R"({"kestrunel_footer_messages":"[]"})", 0 },
        { "list not JSON", R"({"kestrunel_footer_messages":"not json"})", 0 },
        { "list not an array", R"({"kestrunel_footer_messages":"{\"id\":\"x\"}"})", 0 },
        { "odd elements still count", R"({"kestrunel_footer_messages":"[1,{},\"x\"]"})", 3 },
        { "empty links", R"({"kestrunel_loomsted_url":"","kestrunel_account_url":"","kestrunel_app_url":""})", 0 },
        { "unsafe links", R"j({"kestrunel_loomsted_url":"javascript:alert(1)","kestrunel_account_url":"http://example.com/a","kestrunel_app_url":"file:///etc/passwd"})j", 0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        service.reset();
        settings->setString ("mock_remote_config", c.stored);
        auto& s = start();
        EXPECT_EQ (s.getFooterMessages().size(), c.messages);
        EXPECT_EQ (s.getLoomstedUrl(), AccountService::defaultLoomstedUrl());
        EXPECT_EQ (s.getAccountUrl(), accountDefault);
        EXPECT_EQ (s.getAppUrl(), AccountService::defaultAppUrl());
    }

    // A footer message keeps its text but not a link that is not a safe https address.
    service.reset();
    settings->setString ("mock_remote_config",
        R"({"kestrunel_footer_messages":"[{\"id\":\"a\",\"text\":\"T\",\"link_text\":\"L\",\"url\":\"javascript:alert(1)\"}]"})");
    auto& s = start();
    ASSERT_EQ (s.getFooterMessages().size(), 1);
    EXPECT_EQ (s.getFooterMessages()[0].text, "T");
    EXPECT_EQ (s.getFooterMessages()[0].url, "");
}

// Fetched entries whose members are of the wrong type read as absent: a footer message shows no
// "[Array]" or "Object 0x..." text, and a link that is no text is the default. A number is text.
TEST_F (RemoteConfigTest, WrongTypedEntriesReadAsAbsent)
{
    replyEntries (R"({"kestrunel_footer_messages":"[{\"id\":7,\"text\":[1,2],\"link_text\":{\"a\":1},\"url\":true},{\"id\":{},\"text\":false,\"link_text\":null,\"url\":[\"https://example.com/x\"]}]","kestrunel_loomsted_url":{"url":"https://example.com/l"},"kestrunel_app_url":["https://example.com/app"],"kestrunel_account_url":true})");
    auto& s = start();
    s.enableRemoteConfig();
    s.runPass();
    ASSERT_EQ (fetches(), 1u);

    const auto messages = s.getFooterMessages();
    ASSERT_EQ (messages.size(), 2);
    EXPECT_EQ (messages[0].id, "7");
    for (const auto& m : messages)
    {
        EXPECT_EQ (m.text, "");
        EXPECT_EQ (m.linkText, "");
        EXPECT_EQ (m.url, "");
    }
    EXPECT_EQ (messages[1].id, "");
    EXPECT_EQ (s.getLoomstedUrl(), AccountService::defaultLoomstedUrl());
    EXPECT_EQ (s.getAppUrl(), AccountService::defaultAppUrl());
    EXPECT_EQ (s.getAccountUrl(), juce::String (cloud().baseUrl()) + "/dashboard/profile");
}

TEST_F (RemoteConfigTest, AnEmptyEntriesReplyIsASuccess)
{
    settings->setString ("mock_remote_config", sampleEntries);
    replyEntries ("{}");
    auto& s = start();
    ASSERT_EQ (s.getFooterMessages().size(), 2);
    s.enableRemoteConfig();
    s.runPass();
    EXPECT_EQ (fetches(), 1u);
    EXPECT_TRUE (s.getFooterMessages().isEmpty());
    EXPECT_EQ (s.getAppUrl(), AccountService::defaultAppUrl());
    EXPECT_EQ (stored ("remote_config"), "{}");
    EXPECT_EQ (stored ("remote_config_fetched_at"), juce::String (clockMs.load()));
}

// A shared template holds other products' parameters beside this one's (each product's keys carry
// its own prefix): a configuration of 300 entries is fetched, applied, stored and read back.
TEST_F (RemoteConfigTest, AWideConfigurationIsStoredAndReadBack)
{
    std::string entries (sampleEntries); // five entries
    entries.pop_back();
    for (int i = 0; i < 295; ++i)
        entries += ",\"other_product_key_" + std::to_string (i) + "\":\"value " + std::to_string (i) + "\"";
    replyEntries (entries + "}");

    auto& s = start();
    s.enableRemoteConfig();
    s.runPass();
    ASSERT_EQ (fetches(), 1u);
    EXPECT_EQ (s.getFooterMessages().size(), 2);
    EXPECT_EQ (s.getAppUrl(), "https://example.com/app");

    const auto kept = juce::JSON::parse (stored ("remote_config"));
    ASSERT_TRUE (kept.isObject());
    EXPECT_EQ (kept.getDynamicObject()->getProperties().size(), 300);
    EXPECT_EQ (kept["other_product_key_294"].toString(), "value 294");
    EXPECT_EQ (stored ("remote_config_fetched_at"), juce::String (clockMs.load()));

    // The next start applies it from the store, without a fetch.
    service.reset();
    auto& next = start();
    EXPECT_EQ (next.getFooterMessages().size(), 2);
    EXPECT_EQ (next.getLoomstedUrl(), "https://example.com/loomsted");
    EXPECT_EQ (fetches(), 1u);
}

// A reply that cannot be read as a configuration is a failed fetch: the configuration in force and
// the time of the last good fetch stay (another process fetches as soon as it may), and this run
// does not ask again, as after any failure but the network's.
TEST_F (RemoteConfigTest, AReplyThatCannotBeReadKeepsTheLastGoodConfiguration)
{
    std::string tooManyNames ("{\"entries\":{");
    for (int i = 0; i <= maxJsonMemberNames; ++i)
        tooManyNames += (i > 0 ? ",\"k" : "\"k") + std::to_string (i) + "\":\"v\"";
    tooManyNames += "}}";

    const struct
    {
        const char* name;
        FakeReply reply;
    } cases[] = {
        { "a page of the network", FakeReply::text (200, "<html>Sign in to this network</html>", "text/html") },
        { "no body", FakeReply::json (200, "") },
        { "cut short", FakeReply::json (200, R"({"entries":{"kestrunel_app_url":"https://exa)") },
        { "an array", FakeReply::json (200, "[{\"entries\":{}}]") },
        { "entries that are no object", FakeReply::json (200, R"({"entries":["kestrunel_app_url"],"state":"UPDATE"})") },
        { "more names than a document may have", FakeReply::json (200, tooManyNames) },
    };

    size_t fetchesBefore = 0;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        service.reset();
        settings->setString ("mock_remote_config", sampleEntries);
        settings->setString ("mock_remote_config_fetched_at", {});
        cloud().queueReply ("POST", fetchPath(), c.reply);

        auto& s = start();
        s.enableRemoteConfig();
        s.runPass();
        clockMs += 2 * hour;
        s.runPass();
        EXPECT_EQ (fetches(), fetchesBefore + 1);
        fetchesBefore = fetches();

        EXPECT_EQ (stored ("remote_config"), sampleEntries);
        EXPECT_EQ (stored ("remote_config_fetched_at"), "");
        EXPECT_EQ (s.getFooterMessages().size(), 2);
        EXPECT_EQ (s.getAppUrl(), "https://example.com/app");
    }
}
