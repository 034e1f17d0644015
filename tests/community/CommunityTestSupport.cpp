/*
 * Gives the community tests a mutex-guarded account whose changes are announced synchronously, a
 * message pump that polls a condition, helpers that find a factory preset and the process's thread
 * names, and a fixture that resets the fake cloud and builds client options on the test's own
 * clock.
 */
#include "CommunityTestSupport.h"

#include "processor/BuiltInPresets.h"

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace KestrunelTest
{
juce::String TestAccount::getServiceToken() const
{
    const std::lock_guard<std::mutex> l (mutex);
    return token;
}

juce::String TestAccount::getUserId() const
{
    const std::lock_guard<std::mutex> l (mutex);
    return user;
}

int32_t TestAccount::getStatus() const
{
    const std::lock_guard<std::mutex> l (mutex);
    return status;
}

void TestAccount::signIn (const juce::String& userId, const juce::String& t)
{
    {
        const std::lock_guard<std::mutex> l (mutex);
        user = userId;
        token = t;
        status = 1;
    }
    // The lock is dropped before broadcasting, so listeners called synchronously can read the
    // account through its getters without deadlocking on the mutex.
    broadcaster.sendSynchronousChangeMessage();
}

void TestAccount::signOut()
{
    {
        const std::lock_guard<std::mutex> l (mutex);
        user = {};
        token = {};
        status = 0;
    }
    broadcaster.sendSynchronousChangeMessage();
}

void TestAccount::setStatus (int32_t s)
{
    {
        const std::lock_guard<std::mutex> l (mutex);
        status = s;
    }
    broadcaster.sendSynchronousChangeMessage();
}

bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        // Every pending message is run before each check, so the condition sees what they did.
        while (juce::dispatchNextMessageOnSystemQueue (true)) {}
        if (condition())
            return true;
        // The deadline is checked only after the condition, so a condition already true returns
        // true even with timeoutMs 0.
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::Thread::sleep (2);
    }
}

void pumpFor (int ms)
{
    pumpUntil ([] { return false; }, ms);
}

juce::StringArray threadNames()
{
    juce::StringArray names;
    for (const auto& task : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        names.add (task.getChildFile ("comm").loadFileAsString().trim());
    return names;
}

juce::String firstFactoryUid()
{
    for (const auto& entry : Kestrunel::embeddedJsonResources())
    {
        // A resource "x.json" gives the uid "x"; the first uid with non-empty factory text wins,
        // and none gives an empty string.
        const auto uid = entry.first.upToLastOccurrenceOf (".json", false, false);
        if (Kestrunel::factoryPresetJson (uid).isNotEmpty())
            return uid;
    }
    return {};
}

juce::String validPresetJson()
{
    return Kestrunel::factoryPresetJson (firstFactoryUid());
}

CommunityTest::CommunityTest()
{
    cloud().clearReplies();
    cloud().clearLog();
    community = std::make_unique<FakeCommunity> (cloud());
}

CommunityTest::~CommunityTest()
{
    community->release();
    runPostedMessages();
}

PresetCloud::Options CommunityTest::options()
{
    PresetCloud::Options o;
    o.account = account;
    // The client reads clockMs on each call, so a test moves time by storing a new value.
    o.clock = [this] { return clockMs.load(); };
    o.limits.connectTimeoutMs = 2000;
    o.limits.totalTimeoutMs = totalTimeoutMs;
    return o;
}

PresetCloud::ListSnapshot CommunityTest::fetch (PresetCloud& c, Kind kind, const juce::String& query)
{
    c.requestList (kind, query);
    PresetCloud::ListSnapshot s;
    pumpUntil ([&] {
        s = c.getList (kind);
        // Idle also ends the wait, so a request that leaves the list idle returns at once instead
        // of pumping for the full 60 s.
        return s.state == Load::loaded || s.state == Load::failed || s.state == Load::idle;
    });
    return s;
}

juce::StringArray idsOf (const juce::Array<PresetCloud::Item>& items)
{
    juce::StringArray ids;
    for (const auto& i : items)
        ids.add (i.id);
    return ids;
}
} // namespace KestrunelTest
