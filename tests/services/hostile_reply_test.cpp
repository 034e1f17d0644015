// Cloud replies and stored texts that hide deep nesting behind a lone minus sign ("-\"", "-'",
// "-]"): every reply body is read as JSON whatever its status, and two such texts are kept (the
// remote configuration in the settings, the service token in the session). None may crash a
// request, a service thread or a start.

#include "AccountTestSupport.h"

#include "services/CloudHttp.h"
#include "services/DeviceSettings.h"
#include "services/SharedInstance.h"

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
constexpr long long day = 86400LL * 1000;

const char* const tricks[] = { "-\"", "-'", "-]" };

// An array reply that opens levels arrays after the trick (75,000 is about 75 KB).
std::string arrayReply (const char* trick, int levels) { return "[" + std::string (trick) + "," + std::string ((size_t) levels, '['); }

// An object reply with the trick in a member, then levels (100,000 unless told).
std::string objectReply (const char* trick, int levels = 100000) { return "{\"x\":" + std::string (trick) + ",\"y\":" + std::string ((size_t) levels, '['); }

std::string base64Url (const std::string& text)
{
    return juce::Base64::toBase64 (text.data(), text.size()).replaceCharacter ('+', '-').replaceCharacter ('/', '_')
        .removeCharacters ("=").toStdString();
}

class HostileReplyTest : public AccountTest
{
};
} // namespace

// Every reply the program reads (a list, a download, a profile, a token renewal, an analytics
// batch), with a success or an error status, parses to nothing.
TEST_F (HostileReplyTest, EveryReplyBodyIsReadWithoutFollowingHiddenNesting)
{
    scriptOnly();
    const std::pair<const char*, const char*> requests[] = {
        { "GET", "/preset/public" },
        { "GET", "/preset/p1/download" },
        { "GET", "/user/profile" },
        { "POST", "/user/refresh_token" },
        { "POST", "/mixpanel/track" },
    };
    for (const char* trick : tricks)
        for (int status : { 200, 500 })
            for (const auto& body : { arrayReply (trick, 75000), objectReply (trick) })
                for (const auto& [method, path] : requests)
                {
                    SCOPED_TRACE (std::string (method) + " " + path + " " + trick + " " + std::to_string (status));
                    cloud().setReply (method, path, FakeReply::json (status, body));
                    const auto r = juce::String (method) == "GET" ? CloudHttp::get (url (path), {})
                                                                   : CloudHttp::postJson (url (path), juce::var (juce::Array<juce::var>()), {});
                    EXPECT_EQ (r.statusCode, status);
                    EXPECT_EQ (r.body.getSize(), body.size());
                    EXPECT_TRUE (r.json.isVoid());
                }
}

// The services that read these replies on their own threads: the analytics batch, and the
// account's profile and token renewal. They carry on as with any unreadable reply.
TEST_F (HostileReplyTest, AnalyticsProfileAndRenewalRepliesCrashNothing)
{
    scriptOnly();
    for (const char* trick : tricks)
    {
        SCOPED_TRACE (trick);
        cloud().clearLog();
        cloud().setReply ("POST", "/mixpanel/track", FakeReply::json (200, arrayReply (trick, 75000)));
        juce::uint32 nowMs = 1000000;
        Analytics::Options options;
        options.startThread = false;
        options.clock = [&nowMs] { return nowMs; };
        Analytics batches (options);
        batches.track ("app_launched", {});
        nowMs += 60000;
        batches.runCycle();
        EXPECT_GE (cloud().requestsTo ("POST", "/mixpanel/track").size(), 1u);

        service.reset();
        const juce::int64 expMs = 1900000000000LL;
        clockMs = expMs - day; // inside the renewal window
        const auto token = juce::String (makeJwt ("u1", expMs / 1000));
        cloud().setReply ("GET", "/user/profile", FakeReply::json (200, objectReply (trick)));
        cloud().setReply ("POST", "/user/refresh_token", FakeReply::json (200, objectReply (trick)));
        TokenStore::save (makeSession ("", token, "u1", "Kept"));
        auto& s = start();
        s.requestRefresh();
        s.runPass();
        EXPECT_EQ (cloud().requestsTo ("POST", "/user/refresh_token").size(), 1u);
        EXPECT_GE (cloud().requestsTo ("GET", "/user/profile").size(), 1u);
        EXPECT_EQ (s.getServiceToken(), token);
        EXPECT_EQ (s.getUserName(), "Kept");
    }
}

// The two stored forms, read at every start: footer messages in the stored remote configuration
// (read in the account's constructor) and a service token whose payload carries the trick (read
// when the next refresh is planned). Both read as unreadable; the service starts and runs. A token
// longer than any request carries (100,000 levels) is no session at all.
TEST_F (HostileReplyTest, StoredFormsStartCleanly)
{
    scriptOnly();
    auto settings = SharedInstance<DeviceSettings>::get();
    cloud().setReply ("GET", "/user/profile", FakeReply::json (200, R"({"user_id":"u1","username":"Ada"})"));
    cloud().setReply ("POST", "/user/refresh_token", FakeReply::json (200, R"({"token":"renewed-token"})"));
    for (const char* trick : tricks)
        for (const auto& [levels, kept] : { std::pair { 4000, true }, std::pair { 100000, false } })
        {
            SCOPED_TRACE (std::string (trick) + " " + std::to_string (levels));
            auto* entries = new juce::DynamicObject();
            const juce::var entriesVar (entries);
            entries->setProperty ("kestrunel_footer_messages", juce::String (arrayReply (trick, 100000)));
            entries->setProperty ("kestrunel_app_url", "https://example.com/app");
            settings->setString (AccountService::settingsKey ("remote_config"), juce::JSON::toString (entriesVar, true));

            const auto token = juce::String ("eyJhbGciOiJIUzI1NiJ9.") + base64Url (objectReply (trick, levels)) + ".c2ln";
            EXPECT_EQ (AccountService::tokenExpiryMs (token), 0);
            TokenStore::save (makeSession ("", token, "u1", "Ada"));

            service.reset();
            auto& s = start();
            EXPECT_TRUE (s.getFooterMessages().isEmpty());
            EXPECT_EQ (s.getAppUrl(), "https://example.com/app");
            EXPECT_EQ (s.isSignedIn(), kept);
            s.requestRefresh();
            s.runPass();
            EXPECT_EQ (s.isSignedIn(), kept);
            service.reset();
        }
    settings->setString (AccountService::settingsKey ("remote_config"), {});
}
