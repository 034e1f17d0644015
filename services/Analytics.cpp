/*
 * Collects usage events in a bounded queue and sends them in batches to the analytics service,
 * together with a people profile rebuilt when the account status changes. Callers on any thread
 * add events through track or trackCoalesced under lock, and trackCoalesced keeps only the latest
 * properties for each name until its due time passes. Each cycle, run by the thread every
 * options.cycleMs or by hand through runCycle, moves due coalesced events into the queue, takes up
 * to maxBatchEvents events and the pending profile under lock, then posts them outside it. On
 * stopping, run makes one last cycle under a short shared deadline.
 */
#include "services/Analytics.h"
#include "services/DeviceSettings.h"
#include "services/ServiceSupport.h"
#include "services/SharedInstance.h"
#include "services/WorkerThreads.h"

#include <cstdlib>
#include <cstring>

namespace Kestrunel
{
Analytics::Analytics() : Analytics (Options{}) {}

// Relies on the members' declaration order: deviceId reads through settings, and reachable uses
// environment, base and token, all declared before it.
Analytics::Analytics (Options o)
    : juce::Thread ("Kestrunel analytics"),
      options (std::move (o)),
      enabled (isEnabledInEnvironment()),
      settings (SharedInstance<DeviceSettings>::get()),
      base (baseUrl()),
      deviceId (loadDeviceId (*settings)),
      token (CloudConfig::get().mixpanelToken),
      environment (CloudConfig::get().environment),
      reachable (isReachable (environment, base, token))
{
    // When disabled, no thread runs and track, trackCoalesced and setAccountStatus queue nothing;
    // with startThread false, events wait in the queue until runCycle is called.
    if (enabled && options.startThread)
        startThread (juce::Thread::Priority::low);
}

Analytics::~Analytics()
{
    // The last cycle's requests have their own short deadline.
    stopAndWait (*this);
}

bool Analytics::isEnabledInEnvironment()
{
    const char* value = std::getenv ("KESTRUNEL_ANALYTICS");
    // Only the exact value "0" disables; unset, empty or any other value such as "false" leaves
    // analytics on.
    return ! (value != nullptr && std::strcmp (value, "0") == 0);
}

juce::String Analytics::baseUrl()
{
    const auto& config = CloudConfig::get();

    if (config.environment == CloudEnvironment::mock)
        return config.apiBase + "/mixpanel";

    return config.mixpanelBase;
}

juce::String Analytics::loadDeviceId (DeviceSettings& settings)
{
    // The generator runs only when the settings hold no id yet, so the same id is reused across
    // runs.
    return settings.getOrCreateString (SettingsKeys::analyticsDeviceId, [] { return juce::Uuid().toDashedString(); });
}

juce::String Analytics::osName()
{
   #if JUCE_MAC
    return "macOS";
   #elif JUCE_WINDOWS
    return "Windows";
   #else
    return juce::SystemStats::getOperatingSystemName();
   #endif
}

bool Analytics::isReachable (CloudEnvironment env, const juce::String& address, const juce::String& projectToken)
{
    // Outside the mock cloud, an unconfigured address or token means there is nowhere to send to.
    return env == CloudEnvironment::mock
        || (! CloudConfig::isPlaceholder (address) && ! CloudConfig::isPlaceholder (projectToken));
}

CloudHttp::Limits Analytics::defaultLimits()
{
    CloudHttp::Limits limits;
    limits.totalTimeoutMs = 30000;
    return limits;
}

juce::uint32 Analytics::now() const
{
    // The counter is 32 bits and wraps; due times are compared by signed difference, so a wrap
    // between queueing and checking does no harm.
    return options.clock ? options.clock() : juce::Time::getMillisecondCounter();
}

AnalyticsEvent Analytics::buildEvent (const juce::String& name, const juce::NamedValueSet& properties,
                                 const EventContext& context, juce::int64 timeMs, const juce::String& insertId)
{
    auto* props = new juce::DynamicObject();
    // Each DynamicObject is wrapped in a var at once, giving it a reference-counted owner, so the
    // raw pointers are never deleted by hand.
    juce::var propsVar (props);

    props->setProperty ("token", context.token);
    props->setProperty ("time", timeMs);
    props->setProperty ("distinct_id", context.deviceId);
    props->setProperty ("$insert_id", insertId);
    props->setProperty ("$os", osName());
    props->setProperty ("app_version", programVersion);

    // Only qa is marked; production and mock events carry no cloud_environment.
    if (context.environment == CloudEnvironment::qa)
        props->setProperty ("cloud_environment", "qa");

    // The host name goes out only alongside a wrapper type, so a host set with an empty wrapper
    // type is never sent.
    if (context.wrapperType.isNotEmpty())
    {
        props->setProperty ("wrapper_type", context.wrapperType);
        props->setProperty ("plugin_host", context.pluginHost);
    }

    // A caller's property of a built-in name replaces that value where it stands.
    for (auto& p : properties)
        props->setProperty (p.name, p.value);

    auto* event = new juce::DynamicObject();
    juce::var eventVar (event);
    event->setProperty ("event", name);
    event->setProperty ("properties", propsVar);
    return eventVar;
}

AnalyticsEvent Analytics::makeEvent (const juce::String& name, const juce::NamedValueSet& properties)
{
    EventContext context { token, deviceId, environment, wrapperType, pluginHost };
    // Each event gets a new UUID as its insert id and the wall-clock time of queueing, not of
    // sending.
    return buildEvent (name, properties, context, juce::Time::currentTimeMillis(), juce::Uuid().toDashedString());
}

void Analytics::track (const juce::String& name, const juce::NamedValueSet& properties)
{
    if (! enabled)
        return;

    const juce::ScopedLock sl (lock);

    // A full queue drops new events without notice: at 200 queued, further events are lost until a
    // cycle removes up to 50.
    if (queue.size() < maxQueuedEvents)
        queue.add (makeEvent (name, properties));
}

void Analytics::trackCoalesced (const juce::String& name, const juce::NamedValueSet& properties)
{
    if (! enabled)
        return;

    const juce::ScopedLock sl (lock);
    // A repeat call before the due time replaces the properties and pushes the due time back 1500
    // ms, so a burst of calls yields one event carrying the last properties.
    auto& entry = coalesced[name];
    entry.properties = properties;
    entry.dueMs = now() + coalesceDelayMs;
}

void Analytics::setHostInfo (const juce::String& newWrapperType, const juce::String& hostName)
{
    const juce::ScopedLock sl (lock);

    // Only the first call with a non-empty wrapper type takes effect; a call with an empty one
    // leaves the way open for a later call.
    if (wrapperType.isEmpty())
    {
        wrapperType = newWrapperType;
        pluginHost = hostName;
    }
}

void Analytics::setAccountStatus (const juce::String& status)
{
    if (! enabled)
        return;

    const juce::ScopedLock sl (lock);

    // The first call always queues a profile; later calls only when the status text differs from
    // the last one.
    if (! statusRecorded || status != accountStatus)
    {
        accountStatus = status;
        statusRecorded = true;
        queueProfileUpdate();
    }
}

void Analytics::queueProfileUpdate()
{
    auto* set = new juce::DynamicObject();
    juce::var setVar (set);
    set->setProperty ("app_version", programVersion);
    set->setProperty ("$os", osName());

    auto* profile = new juce::DynamicObject();
    juce::var profileVar (profile);
    profile->setProperty ("$token", token);
    profile->setProperty ("$distinct_id", deviceId);
    profile->setProperty ("$set", setVar);

    // Replaces any profile not yet sent, so at most one profile update goes out per cycle.
    pendingProfile = profileVar;
}

int Analytics::getQueuedCount() const
{
    const juce::ScopedLock sl (lock);
    return queue.size();
}

void Analytics::post (const juce::String& path, const juce::Array<juce::var>& items, const CloudHttp::Limits& limits)
{
    // A request whose abort condition already holds (the last cycle's deadline has passed) is
    // not started.
    if (! reachable || (limits.shouldAbort && limits.shouldAbort()))
        return;

    // Fire and forget: whatever the reply, these events are gone.
    CloudHttp::postJson (base + path + "?verbose=1", juce::var (items), {}, limits);
}

void Analytics::cycle (const CloudHttp::Limits& limits)
{
    const juce::ScopedLock cycling (cycleLock);
    juce::Array<juce::var> batch;
    juce::var profile;

    {
        const juce::ScopedLock sl (lock);
        const auto t = now();

        for (auto it = coalesced.begin(); it != coalesced.end();)
        {
            // Signed difference survives the counter's wrap: with dueMs 5 and t 0xFFFFFFFA, t -
            // dueMs is 0xFFFFFFF5, which as int32 is -11, so the entry is not yet due.
            if ((juce::int32) (t - it->second.dueMs) >= 0)
            {
                // The entry is erased even when the queue is full, so that coalesced event is then
                // lost.
                if (queue.size() < maxQueuedEvents)
                    queue.add (makeEvent (it->first, it->second.properties));

                it = coalesced.erase (it);
            }
            else
            {
                ++it;
            }
        }

        // At most 50 events per cycle: with 120 queued, three cycles send 50, 50 and 20.
        const int n = juce::jmin (queue.size(), maxBatchEvents);

        for (int i = 0; i < n; ++i)
            batch.add (queue.getReference (i));

        queue.removeRange (0, n);
        profile = pendingProfile;
        pendingProfile = juce::var();
    }

    // Posting outside lock keeps callers of track from waiting on the network; an empty batch or a
    // void profile sends nothing.
    if (! batch.isEmpty())
        post ("/track", batch, limits);

    if (! profile.isVoid())
        post ("/engage", juce::Array<juce::var> { profile }, limits);
}

void Analytics::runCycle()
{
    cycle (options.limits);
}

void Analytics::run()
{
    for (;;)
    {
        wait (options.cycleMs);

        // Checked after the wait so a stop asked for meanwhile skips the ordinary cycle and goes
        // straight to the final one below.
        if (threadShouldExit())
            break;

        cycle (options.limits);
    }

    // The last cycle, run once the exit is asked for, may not be aborted by it. Its posts share
    // one short deadline, so that a stalled service holds up a quit (or a host releasing the last
    // plug-in) for finalFlushTimeoutMs at most: a post still running then is abandoned and one
    // not yet started is dropped.
    auto lastCycleLimits = options.limits;
    lastCycleLimits.abortWhenThreadExits = false;
    lastCycleLimits.totalTimeoutMs = options.finalFlushTimeoutMs;
    lastCycleLimits.connectTimeoutMs = juce::jmin (lastCycleLimits.connectTimeoutMs, options.finalFlushTimeoutMs);
    // A negative finalFlushTimeoutMs is clamped to 0, putting the deadline at now; with 2000 it
    // lies 2000 ms ahead, and a sum that wraps is handled by the signed test below.
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) juce::jmax (0, options.finalFlushTimeoutMs);
    // The caller's own abort condition still applies alongside the deadline, so either one stops a
    // post from starting.
    lastCycleLimits.shouldAbort = [deadline, callerAbort = options.limits.shouldAbort]
    {
        return (juce::int32) (juce::Time::getMillisecondCounter() - deadline) >= 0 || (callerAbort && callerAbort());
    };
    cycle (lastCycleLimits);
}

void trackEvent (const juce::String& name, const juce::NamedValueSet& properties)
{
    SharedInstance<Analytics>::get()->track (name, properties);
}

void trackEventCoalesced (const juce::String& name, const juce::NamedValueSet& properties)
{
    SharedInstance<Analytics>::get()->trackCoalesced (name, properties);
}
} // namespace Kestrunel
