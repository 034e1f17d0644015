// Load: many list requests and downloads in flight against a slow fake cloud, then the library
// (the last holder of the community client) destroyed. No request outlives it, no callback runs
// after it, its threads end without being killed, and nothing leaks (LeakSanitizer at exit).
#include "CommunityTestSupport.h"

#include "services/SharedInstance.h"

#include <mutex>

using namespace KestrunelTest;

namespace
{
/** Collects what goes through the framework's logger (where a thread killed by force is reported). */
class CapturingLogger : public juce::Logger
{
public:
    CapturingLogger() { juce::Logger::setCurrentLogger (this); }
    ~CapturingLogger() override { juce::Logger::setCurrentLogger (nullptr); }

    void logMessage (const juce::String& message) override
    {
        const std::lock_guard<std::mutex> l (mutex);
        lines.add (message);
    }

    juce::StringArray get() const
    {
        const std::lock_guard<std::mutex> l (mutex);
        return lines;
    }

private:
    mutable std::mutex mutex;
    juce::StringArray lines;
};

int poolThreadCount()
{
    int n = 0;
    for (const auto& name : threadNames())
        n += name == "Kestrunel prese" ? 1 : 0;
    return n;
}

class CommunityLoad : public CommunityTest
{
protected:
    ~CommunityLoad() override { PresetCloud::setDefaultOptions ({}); }
};

TEST_F (CommunityLoad, SeventyRequestsInFlightEndWithTheLibrary)
{
    CapturingLogger logger;
    account->signIn ("42");
    community->setSearch ({ FakeCommunity::item ("s1") });
    community->setDownloadReply (Kestrunel::Testing::FakeReply::json (200, validPresetJson().toStdString()));
    community->setDelayMs (250);
    PresetCloud::setDefaultOptions (options());

    auto library = std::make_unique<PresetLibrary>();
    std::atomic<int> delivered { 0 };
    {
        auto client = Kestrunel::SharedInstance<PresetCloud>::get();
        for (int i = 0; i < 20; ++i)
            library->refresh (PresetLibrary::Tab::featured, "query " + juce::String (i));
        for (int i = 0; i < 50; ++i)
        {
            PresetCloud::Item item;
            item.id = "preset-" + juce::String (i);
            item.updatedAt = "v1";
            client->downloadPreset (item, [&delivered] (const PresetCloud::DataResult&) { ++delivered; });
        }
    }

    // Let a few finish, then hold the replies of the next three: every pool thread is inside a
    // request that would not end on its own for as long as the test lasts.
    ASSERT_TRUE (pumpUntil ([&] { return cloud().requestCount() >= 6; }, 20000));
    community->hold();
    ASSERT_TRUE (pumpUntil ([&] { return community->heldCount() == 3; }, 20000));
    EXPECT_EQ (3, poolThreadCount());

    const auto start = juce::Time::getMillisecondCounter();
    library.reset();
    const auto stopMs = juce::Time::getMillisecondCounter() - start;
    EXPECT_EQ (nullptr, Kestrunel::SharedInstance<PresetCloud>::getIfAlive());
    // Running requests were aborted, not waited for: the held ones would run into their 15 s limit.
    EXPECT_LT (stopMs, 8000u);

    const auto served = cloud().requestCount();
    const int deliveredBefore = delivered.load();
    pumpFor (1500);
    EXPECT_EQ (served, cloud().requestCount()); // nothing queued ran afterwards
    EXPECT_LT (served, 71u);
    EXPECT_EQ (deliveredBefore, delivered.load()); // no callback after the client went
    EXPECT_EQ (0, poolThreadCount());
    for (const auto& line : logger.get())
        EXPECT_FALSE (line.containsIgnoreCase ("killing thread")) << line;
}
} // namespace
