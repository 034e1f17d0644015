#pragma once
// Helpers for tests that drive a KestrunelProcessor on the message thread: running posted
// messages, waiting for the preset loader, and recording what the host hears.

#include "processor/BuiltInPresets.h"
#include "processor/KestrunelProcessor.h"

#include <juce_events/juce_events.h>

#include <vector>

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace KestrunelTest
{
/** Runs the messages already posted to the message thread. */
inline void runPostedMessages()
{
    for (int idle = 0; idle < 3; ++idle)
    {
        while (juce::dispatchNextMessageOnSystemQueue (true))
            idle = 0;
        juce::Thread::sleep (1);
    }
}

/** Waits (without running messages) until the preset loader has no job; false after 10 s. */
inline bool waitForLoader (const Kestrunel::KestrunelProcessor& p)
{
    const auto deadline = juce::Time::getMillisecondCounter() + 10000;
    while (p.getNumQueuedLoads() > 0)
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        juce::Thread::sleep (1);
    }
    return true;
}

/** Waits for the preset loader, then runs what it posted. */
inline bool settle (const Kestrunel::KestrunelProcessor& p)
{
    const bool idle = waitForLoader (p);
    runPostedMessages();
    return idle;
}

/** What the host learns: parameter changes and gestures, and the processor's change messages. */
struct HostRecorder : juce::AudioProcessorListener, juce::ChangeListener
{
    explicit HostRecorder (Kestrunel::KestrunelProcessor& p) : processor (p)
    {
        processor.addListener (this);
        processor.addChangeListener (this);
    }
    ~HostRecorder() override
    {
        processor.removeListener (this);
        processor.removeChangeListener (this);
    }

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        changes.push_back ({ index, value });
    }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int) override { ++gestures; }
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++changeMessages; }

    void clear()
    {
        changes.clear();
        gestures = 0;
        changeMessages = 0;
    }

    Kestrunel::KestrunelProcessor& processor;
    std::vector<std::pair<int, float>> changes;
    int gestures = 0;
    int changeMessages = 0;
};

/** The knob values a preset brings, read as the preset loader reads them. */
inline Kestrunel::KnobSnapshot knobsOf (const Kestrunel::PresetInfo& info)
{
    Kestrunel::KnobSnapshot snapshot;
    auto expanded = info;
    expanded.data = Kestrunel::expandEffectReference (info.data);
    Kestrunel::KestrunelProcessor::parsePresetForEngine (expanded, 48000, 512, snapshot);
    return snapshot;
}

inline bool sameKnobs (const Kestrunel::KnobSnapshot& a, const Kestrunel::KnobSnapshot& b)
{
    return std::abs (a.strength - b.strength) < 1.0e-4f && std::abs (a.speed - b.speed) < 1.0e-4f && a.enabled == b.enabled;
}

/** The live knob values of the processor as a snapshot. */
inline Kestrunel::KnobSnapshot liveKnobs (const Kestrunel::KestrunelProcessor& p)
{
    const auto& refs = p.getParameterRefs();
    Kestrunel::KnobSnapshot s;
    s.strength = refs.getStrength();
    s.speed = refs.getSpeed();
    for (int slot = 0; slot < Kestrunel::numEffectSlots; ++slot)
        s.enabled[(size_t) slot] = ! refs.isBypassed (slot);
    return s;
}

/** Factory presets whose knob values differ from the first starter's and from each other. */
inline std::vector<Kestrunel::PresetInfo> distinctFactoryPresets (int count)
{
    std::vector<Kestrunel::PresetInfo> found;
    std::vector<Kestrunel::KnobSnapshot> seen { knobsOf (Kestrunel::makeStarterPresets().getFirst()) };
    for (const auto& info : Kestrunel::factoryPresets())
    {
        if ((int) found.size() == count)
            break;
        const auto knobs = knobsOf (info);
        bool distinct = true;
        for (const auto& s : seen)
            distinct = distinct && std::abs (s.strength - knobs.strength) > 0.01f;
        if (distinct)
        {
            found.push_back (info);
            seen.push_back (knobs);
        }
    }
    return found;
}
} // namespace KestrunelTest
