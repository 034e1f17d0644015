#pragma once

#include "services/CloudConfig.h"
#include "services/CloudHttp.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>

namespace Kestrunel
{
class DeviceSettings;

/** One event as sent: {"event": name, "properties": {...}}. */
using AnalyticsEvent = juce::var;

/** Usage events and a small people profile, sent to the analytics service in batches by the
    "Kestrunel analytics" thread once a second. Callers only queue; nothing is retried, stored or
    reported back. One process-wide instance, obtained through SharedInstance<Analytics>::get(). */
class Analytics : public juce::Thread
{
public:
    /** How the instance runs; the defaults are the program's. Tests pass their own clock and
        drive cycles by hand. */
    struct Options
    {
        bool startThread = true;                 // start the sending thread (when enabled)
        int cycleMs = 1000;                      // wait between sending cycles
        std::function<juce::uint32()> clock;     // millisecond counter; juce::Time::getMillisecondCounter when empty
        CloudHttp::Limits limits = defaultLimits();
        int finalFlushTimeoutMs = 2000;          // the whole last cycle while stopping, both posts together
    };

    struct PendingEvent
    {
        juce::NamedValueSet properties;
        juce::uint32 dueMs = 0;
    };

    /** What every event carries besides its own properties. */
    struct EventContext
    {
        juce::String token;
        juce::String deviceId;
        CloudEnvironment environment = CloudEnvironment::production;
        juce::String wrapperType;
        juce::String pluginHost;
    };

    static constexpr int maxQueuedEvents = 200;
    static constexpr int maxBatchEvents = 50;
    static constexpr juce::uint32 coalesceDelayMs = 1500;

    Analytics();
    explicit Analytics (Options options);
    ~Analytics() override;

    void track (const juce::String& name, const juce::NamedValueSet& properties);
    void trackCoalesced (const juce::String& name, const juce::NamedValueSet& properties);
    void setHostInfo (const juce::String& wrapperType, const juce::String& hostName);
    void setAccountStatus (const juce::String& status);

    /** One sending cycle: queues due coalesced events, then posts up to 50 queued events and any
        pending profile. The thread runs one a second; tests call it directly. */
    void runCycle();

    bool isEnabledHere() const noexcept { return enabled; }
    juce::String getDeviceId() const { return deviceId; }
    int getQueuedCount() const;

    /** Reads KESTRUNEL_ANALYTICS anew: false when it is "0". isEnabledHere() keeps what the
        constructor read. */
    static bool isEnabledInEnvironment();
    static juce::String baseUrl();
    /** The device id kept in the settings, made and stored when there is none. */
    static juce::String loadDeviceId (DeviceSettings& settings);
    static juce::String osName();
    static CloudHttp::Limits defaultLimits();

    /** Whether events can be sent at all: always to the mock cloud; in production only when the
        analytics address and project token are configured (not placeholders). */
    static bool isReachable (CloudEnvironment environment, const juce::String& base, const juce::String& token);

    /** One event record: {"event": name, "properties": {...}} with the built-in properties first and
        the caller's after them (a caller's property of the same name replaces the built-in one in
        its place). */
    static AnalyticsEvent buildEvent (const juce::String& name, const juce::NamedValueSet& properties,
                                 const EventContext& context, juce::int64 timeMs, const juce::String& insertId);

private:
    void run() override;
    AnalyticsEvent makeEvent (const juce::String& name, const juce::NamedValueSet& properties); // lock held
    void queueProfileUpdate();                                                             // lock held
    void post (const juce::String& path, const juce::Array<juce::var>& items, const CloudHttp::Limits& limits);
    void cycle (const CloudHttp::Limits& limits);
    juce::uint32 now() const;

    Options options;
    const bool enabled;
    /** The process's settings store, held for the instance's lifetime: a device id made while
        another process keeps the settings lock is saved once the lock comes free, by the store
        every other holder shares, without a wait of its own. */
    const std::shared_ptr<DeviceSettings> settings;
    const juce::String base;
    const juce::String deviceId;
    const juce::String token;
    const CloudEnvironment environment;
    const bool reachable;

    mutable juce::CriticalSection lock;
    /** Held through a whole cycle, posts included, so cycles never overlap: a cycle run by hand
        returns only after the thread's own cycle under way has posted its batch. */
    juce::CriticalSection cycleLock;
    juce::Array<juce::var> queue;
    juce::var pendingProfile;
    bool statusRecorded = false;
    std::map<juce::String, PendingEvent> coalesced;
    juce::String wrapperType;
    juce::String pluginHost;
    juce::String accountStatus;
};

/** Queue an event on the process-wide Analytics (created when none is alive). */
void trackEvent (const juce::String& name, const juce::NamedValueSet& properties);
void trackEventCoalesced (const juce::String& name, const juce::NamedValueSet& properties);
} // namespace Kestrunel
