// The preparation analytics of the processor, as the analytics service receives them.
#include "processor/KestrunelProcessor.h"
#include "ServiceTestSupport.h"

#include <gtest/gtest.h>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
struct Event
{
    juce::String name;
    juce::var properties;
};

// Gathers the events of every POST to /mixpanel/track that the test cloud recorded, in request
// order. Each body is parsed as a JSON array of events; a body that is not an array adds nothing.
std::vector<Event> receivedEvents()
{
    std::vector<Event> events;
    for (auto& r : testCloud().requestsTo ("POST", "/mixpanel/track"))
    {
        const auto batch = juce::JSON::parse (juce::String::fromUTF8 (r.body.data(), (int) r.body.size()));
        if (auto* array = batch.getArray())
            for (auto& e : *array)
                events.push_back ({ e["event"].toString(), e["properties"] });
    }
    return events;
}

std::vector<juce::String> names (const std::vector<Event>& events)
{
    std::vector<juce::String> n;
    for (auto& e : events)
        n.push_back (e.name);
    return n;
}
} // namespace

TEST_F (CloudTest, PreparationSendsSessionStartOncePerProcessorAndEngineInitOnChanges)
{
    // Both endpoints get a successful reply before any processor exists.
    cloud().setReply ("POST", "/mixpanel/track", FakeReply::json (200, R"({"status":1})"));
    cloud().setReply ("POST", "/mixpanel/engage", FakeReply::json (200, R"({"status":1})"));

    {
        KestrunelProcessor first;
        first.prepareToPlay (44100.0, 512);
        // Waits up to 60000 ms for the two events of the first preparation: session_start and
        // engine_init.
        ASSERT_TRUE (eventually ([] { return receivedEvents().size() >= 2; }, 60000));
        first.prepareToPlay (44100.0, 512); // same rate and block size: nothing
        first.prepareToPlay (44100.0, 256); // new block size: engine_init only

        KestrunelProcessor second;
        second.prepareToPlay (48000.0, 256);
        // The second processor adds its own session_start and engine_init, five events in all. The
        // block then closes, destroying both processors before the events are read.
        ASSERT_TRUE (eventually ([] { return receivedEvents().size() >= 5; }, 60000));
    }

    const auto events = receivedEvents();
    // session_start comes once per processor. engine_init comes on each preparation whose rate or
    // block size differs from the last; the repeat with equal values sent nothing.
    ASSERT_EQ (names (events), (std::vector<juce::String> { "session_start", "engine_init", "engine_init",
                                                            "session_start", "engine_init" }));
    // events[0] is the first processor's session_start, which carries the system and build fields.
    const auto& start = events[0].properties;
    EXPECT_EQ (start["os_type"].toString(), juce::SystemStats::getOperatingSystemName());
    EXPECT_EQ (start["device_description"].toString(), "Linux (Desktop)");
    EXPECT_EQ ((int) start["build_num"], 6);
    EXPECT_TRUE (start["locale"].toString().isNotEmpty());
    EXPECT_TRUE (start["region"].toString().isNotEmpty());

    // events[1] is the first preparation (44100 Hz, 512), events[2] the block-size change to 256,
    // and events[4] the second processor at 48000 Hz.
    EXPECT_DOUBLE_EQ ((double) events[1].properties["sample_rate"], 44100.0);
    EXPECT_EQ ((int) events[1].properties["buffer_size"], 512);
    EXPECT_EQ ((int) events[2].properties["buffer_size"], 256);
    EXPECT_DOUBLE_EQ ((double) events[4].properties["sample_rate"], 48000.0);

    // The wrapper and host of the first processor travel with every event of the process.
    for (auto& e : events)
    {
        EXPECT_EQ (e.properties["wrapper_type"].toString(), start["wrapper_type"].toString());
        EXPECT_EQ (e.properties["plugin_host"].toString(), start["plugin_host"].toString());
    }
}
