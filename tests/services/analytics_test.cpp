/*
 * Tests the analytics queue, batching, coalescing, event properties, profile sends, the on/off
 * switch and the reachability check, with no background thread and a clock the test moves by hand.
 * The fixture's make builds an Analytics whose clock reads nowMs, so a test sets nowMs, calls
 * runCycle, then reads what the fake cloud received. trackBatches turns each recorded track
 * request back into its array of events and also checks every request's query and content type.
 * The free-standing AnalyticsEvent tests call static helpers directly and need no fixture.
 */
#include "ServiceTestSupport.h"

#include "services/Analytics.h"
#include "services/DeviceSettings.h"
#include "services/SharedInstance.h"

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
// Properties are set in the order given; a name given twice keeps one entry, holding the later
// value.
juce::NamedValueSet props (std::initializer_list<std::pair<const char*, juce::var>> values)
{
    juce::NamedValueSet set;

    for (auto& [name, value] : values)
        set.set (name, value);

    return set;
}

// Returns property names in the object's own order, so tests can assert ordering; a var that is
// not an object yields an empty list.
std::vector<juce::String> namesOf (const juce::var& object)
{
    std::vector<juce::String> names;

    if (auto* o = object.getDynamicObject())
        for (auto& p : o->getProperties())
            names.push_back (p.name.toString());

    return names;
}

// Analytics driven cycle by cycle on a clock of the test's own.
class AnalyticsTest : public CloudTest
{
protected:
    // Unsigned 32-bit, like a millisecond counter, so a test can push it past the wrap point.
    juce::uint32 nowMs = 1000000;

    void SetUp() override
    {
        CloudTest::SetUp();
        // Both endpoints answer 200 in every test, so any request recorded was sent, not refused.
        cloud().setReply ("POST", "/mixpanel/track", FakeReply::json (200, R"({"status":1})"));
        cloud().setReply ("POST", "/mixpanel/engage", FakeReply::json (200, R"({"status":1})"));
    }

    std::unique_ptr<Analytics> make()
    {
        Analytics::Options options;
        // No thread of its own: nothing is sent except inside a runCycle the test calls, which
        // keeps counts exact.
        options.startThread = false;
        // The clock captures this, so the Analytics must be destroyed before the fixture.
        options.clock = [this] { return nowMs; };
        return std::make_unique<Analytics> (options);
    }

    // The events of each track request so far, as the fake cloud received them.
    std::vector<juce::Array<juce::var>> trackBatches()
    {
        std::vector<juce::Array<juce::var>> batches;

        for (auto& r : cloud().requestsTo ("POST", "/mixpanel/track"))
        {
            EXPECT_EQ (r.query, "verbose=1");
            EXPECT_EQ (r.header ("Content-Type"), "application/json");
            // A body that does not parse as an array becomes an empty batch, so the size checks
            // fail instead of dereferencing null.
            auto parsed = juce::JSON::parse (juce::String::fromUTF8 (r.body.data(), (int) r.body.size()));
            batches.push_back (parsed.isArray() ? *parsed.getArray() : juce::Array<juce::var>());
        }

        return batches;
    }

    std::vector<juce::String> sentEventNames()
    {
        std::vector<juce::String> names;

        for (auto& batch : trackBatches())
            for (auto& e : batch)
                names.push_back (e["event"].toString());

        return names;
    }
};
} // namespace

TEST_F (AnalyticsTest, EventsGoInBatchesOfFiftyInQueueOrder)
{
    auto analytics = make();

    for (int i = 0; i < 120; ++i)
        analytics->track ("e" + juce::String (i), {});

    // 120 events in four cycles give batches of 50, 50 and 20; the fourth cycle finds the queue
    // empty and sends no empty batch.
    for (int cycle = 0; cycle < 4; ++cycle)
        analytics->runCycle();

    auto batches = trackBatches();
    ASSERT_EQ (batches.size(), 3u);
    EXPECT_EQ (batches[0].size(), 50);
    EXPECT_EQ (batches[1].size(), 50);
    EXPECT_EQ (batches[2].size(), 20);

    auto names = sentEventNames();
    ASSERT_EQ (names.size(), 120u);

    for (int i = 0; i < 120; ++i)
        EXPECT_EQ (names[(size_t) i], "e" + juce::String (i));
}

TEST_F (AnalyticsTest, AtMostTwoHundredEventsWait)
{
    auto analytics = make();

    // The 201st event is dropped, not the oldest: the queue holds 200 and the last one sent is
    // e199.
    for (int i = 0; i < 201; ++i)
        analytics->track ("e" + juce::String (i), {});

    EXPECT_EQ (analytics->getQueuedCount(), 200);

    // A coalesced event that falls due while the queue is full disappears.
    analytics->trackCoalesced ("key_change", props ({ { "key", 1 } }));
    // 1500 ms is the delay the next test shows a coalesced event waits, so it falls due here, into
    // a full queue.
    nowMs += 1500;

    // Five cycles: four to drain 200 events at 50 each, one more to show nothing else arrives.
    for (int cycle = 0; cycle < 5; ++cycle)
        analytics->runCycle();

    auto names = sentEventNames();
    ASSERT_EQ (names.size(), 200u);
    EXPECT_EQ (names.back(), "e199");
    EXPECT_EQ (std::count (names.begin(), names.end(), "key_change"), 0);
}

TEST_F (AnalyticsTest, ARepeatReplacesTheWaitingPropertiesAndMovesTheDueTime)
{
    auto analytics = make();
    const auto start = nowMs;

    analytics->trackCoalesced ("key_change", props ({ { "key", 1 } }));
    nowMs = start + 1000;
    analytics->trackCoalesced ("key_change", props ({ { "key", 2 } }));
    nowMs = start + 2000;
    analytics->trackCoalesced ("key_change", props ({ { "key", 3 }, { "scale", 4 } }));

    // The last repeat at start + 2000 moved the due time to start + 3500, so one millisecond
    // before it nothing is sent.
    nowMs = start + 3499;
    analytics->runCycle();
    EXPECT_EQ (cloud().requestCount(), 0u);

    nowMs = start + 3500;
    // Only the properties of the last repeat are sent, key 3 and scale 4, as a single event.
    analytics->runCycle();
    auto batches = trackBatches();
    ASSERT_EQ (batches.size(), 1u);
    ASSERT_EQ (batches[0].size(), 1);
    EXPECT_EQ (batches[0][0]["event"].toString(), "key_change");
    EXPECT_EQ ((int) batches[0][0]["properties"]["key"], 3);
    EXPECT_EQ ((int) batches[0][0]["properties"]["scale"], 4);

    // After sending, the coalesced event is gone and does not fire again.
    nowMs += 5000;
    analytics->runCycle();
    EXPECT_EQ (trackBatches().size(), 1u);
}

TEST_F (AnalyticsTest, CoalescedEventsDueTogetherAreQueuedInNameOrderAcrossTheCounterWrap)
{
    // Starting 500 ms before the wrap, adding 1500 lands at 999, so due times must be compared
    // across the wrap, not by plain magnitude.
    nowMs = 0xffffffffu - 500; // the millisecond counter wraps before they fall due
    auto analytics = make();
    analytics->track ("first", {});
    analytics->trackCoalesced ("scale_change", props ({ { "scale", 2 } }));
    analytics->trackCoalesced ("key_change", props ({ { "key", 5 } }));
    analytics->trackCoalesced ("Zoom", {});

    nowMs += 1500;
    analytics->runCycle();
    // The plain event keeps its place first; the coalesced ones follow in name order, with the
    // capitalised name ahead of lowercase ones.
    EXPECT_EQ (sentEventNames(), (std::vector<juce::String> { "first", "Zoom", "key_change", "scale_change" }));
}

TEST_F (AnalyticsTest, BuiltInPropertiesComeFirstAndACallersPropertyReplacesOneInPlace)
{
    auto analytics = make();
    // Tracked before any host info, so this event carries no host properties.
    analytics->track ("before_host", {});
    analytics->setHostInfo ("VST3", "Ardour");
    // A second call does not replace the first: the event still shows VST3 and Ardour.
    analytics->setHostInfo ("Standalone", "Other");
    // The caller's time replaces the built-in time at its built-in position; preset and count come
    // after the host properties.
    analytics->track ("preset_load", props ({ { "preset", "Warm" }, { "time", 5 }, { "count", 2 } }));
    analytics->runCycle();

    auto batches = trackBatches();
    ASSERT_EQ (batches.size(), 1u);
    ASSERT_EQ (batches[0].size(), 2);

    auto first = batches[0][0]["properties"];
    EXPECT_EQ (namesOf (first), (std::vector<juce::String> { "token", "time", "distinct_id", "$insert_id", "$os", "app_version" }));

    auto second = batches[0][1]["properties"];
    EXPECT_EQ (namesOf (second), (std::vector<juce::String> { "token", "time", "distinct_id", "$insert_id", "$os", "app_version",
                                                               "wrapper_type", "plugin_host", "preset", "count" }));
    EXPECT_EQ ((int) second["time"], 5);
    EXPECT_EQ (second["wrapper_type"].toString(), "VST3");
    EXPECT_EQ (second["plugin_host"].toString(), "Ardour");
    EXPECT_EQ (second["$os"].toString(), "Linux");
    EXPECT_EQ (second["app_version"].toString(), "1.0.0");
    EXPECT_EQ (second["token"].toString(), CloudConfig::get().mixpanelToken);

    // The device id is the shared setting; each event has its own insert id.
    auto settings = SharedInstance<DeviceSettings>::get();
    const auto deviceId = settings->getString ("analytics_device_id", {});
    // 36 characters is the length of a hyphenated UUID string, used for both the device id and
    // each insert id.
    EXPECT_EQ (deviceId.length(), 36);
    EXPECT_EQ (first["distinct_id"].toString(), deviceId);
    EXPECT_EQ (first["$insert_id"].toString().length(), 36);
    EXPECT_NE (first["$insert_id"].toString(), second["$insert_id"].toString());
    EXPECT_GT ((juce::int64) first["time"], (juce::int64) 1700000000000);
}

TEST (AnalyticsEvent, TheQaEnvironmentIsNamedBeforeTheHostProperties)
{
    // Fields are token, device id, environment, wrapper type and host; the event gets time 42 and
    // insert id id.
    Analytics::EventContext context { "tok", "dev", CloudEnvironment::qa, "VST3", "Host" };
    auto e = Analytics::buildEvent ("x", {}, context, 42, "id");
    // The exact JSON fixes key order: cloud_environment sits between app_version and the host
    // properties.
    EXPECT_EQ (juce::JSON::toString (e, true),
               R"({"event": "x", "properties": {"token": "tok", "time": 42, "distinct_id": "dev", "$insert_id": "id", )"
               R"("$os": "Linux", "app_version": "1.0.0", "cloud_environment": "qa", "wrapper_type": "VST3", "plugin_host": "Host"}})");

    context.environment = CloudEnvironment::mock;
    // In the mock environment the environment property is left out altogether.
    EXPECT_FALSE (Analytics::buildEvent ("x", {}, context, 42, "id")["properties"].hasProperty ("cloud_environment"));
}

TEST_F (AnalyticsTest, TheProfileIsSentOnTheFirstStatusAndOnEachChange)
{
    auto analytics = make();
    // Repeating the same status sends nothing new: four signed_out calls and one signed_in give
    // exactly two profile sends, the first status and the change.
    analytics->setAccountStatus ("signed_out");
    analytics->setAccountStatus ("signed_out");
    analytics->runCycle();
    analytics->setAccountStatus ("signed_out");
    analytics->runCycle();
    analytics->setAccountStatus ("signed_in");
    analytics->runCycle();

    auto engage = cloud().requestsTo ("POST", "/mixpanel/engage");
    ASSERT_EQ (engage.size(), 2u);
    EXPECT_EQ (engage[0].query, "verbose=1");
    // A status change sends a profile, never a tracked event.
    EXPECT_EQ (cloud().requestsTo ("POST", "/mixpanel/track").size(), 0u);

    auto body = juce::JSON::parse (juce::String (engage[0].body));
    ASSERT_TRUE (body.isArray());
    ASSERT_EQ (body.size(), 1);
    auto profile = body[0];
    EXPECT_EQ (namesOf (profile), (std::vector<juce::String> { "$token", "$distinct_id", "$set" }));
    EXPECT_EQ (profile["$distinct_id"].toString(), analytics->getDeviceId());
    EXPECT_EQ (namesOf (profile["$set"]), (std::vector<juce::String> { "app_version", "$os" }));
    EXPECT_EQ (profile["$set"]["app_version"].toString(), "1.0.0");
}

TEST_F (AnalyticsTest, NothingIsSentWhenAnalyticsIsOff)
{
    {
        // With the variable set to 0, nothing is queued or sent, yet the device id is still
        // created.
        ScopedEnv off ("KESTRUNEL_ANALYTICS", "0");
        EXPECT_FALSE (Analytics::isEnabledInEnvironment());
        auto analytics = make();
        EXPECT_FALSE (analytics->isEnabledHere());
        EXPECT_EQ (analytics->getDeviceId().length(), 36); // the device id is still made
        analytics->track ("a", {});
        analytics->trackCoalesced ("b", {});
        analytics->setAccountStatus ("signed_in");
        nowMs += 5000;
        analytics->runCycle();
        EXPECT_EQ (analytics->getQueuedCount(), 0);
        trackEvent ("c", {});
        // The free trackEvent call does not create the shared Analytics while the switch is off.
        EXPECT_EQ (SharedInstance<Analytics>::getIfAlive(), nullptr);
    }

    EXPECT_EQ (cloud().requestCount(), 0u);

    // Among the values tried here, 00, false, empty and unset all leave analytics enabled.
    for (std::optional<std::string> value : { std::optional<std::string> ("00"), std::optional<std::string> ("false"),
                                              std::optional<std::string> (""), std::optional<std::string>() })
    {
        ScopedEnv on ("KESTRUNEL_ANALYTICS", value);
        EXPECT_TRUE (Analytics::isEnabledInEnvironment());
    }
}

TEST (AnalyticsEvent, AnUnconfiguredProductionServiceIsNeverSentTo)
{
    using E = CloudEnvironment;
    const juce::String token = "0123456789abcdef0123456789abcdef";
    // Production is reachable only with a real address and a token other than the unconfigured
    // marker or empty; the mock environment accepts the marker token.
    EXPECT_TRUE (Analytics::isReachable (E::production, "https://api.example.com", token));
    EXPECT_FALSE (Analytics::isReachable (E::production, "https://mixpanel.unconfigured.invalid", token));
    EXPECT_FALSE (Analytics::isReachable (E::production, "https://api.example.com", "unconfigured"));
    EXPECT_FALSE (Analytics::isReachable (E::production, "https://api.example.com", ""));
    EXPECT_FALSE (Analytics::isReachable (E::production, "", token));
    EXPECT_TRUE (Analytics::isReachable (E::mock, "http://127.0.0.1:1/mixpanel", "unconfigured"));
}
