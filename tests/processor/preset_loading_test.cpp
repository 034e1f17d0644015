// Preset loads on the preset loader's thread: what reaches the parameters, the engine and the
// editor, and which results are dropped.
#include "processor_test_support.h"
#include "alloc_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

using namespace Kestrunel;
using namespace KestrunelTest;

namespace
{
bool strengthWasSetTo (const HostRecorder& recorder, float strength)
{
    for (const auto& [index, value] : recorder.changes)
        if (index == 2 && std::abs (value - strength) < 1.0e-4f)
            return true;
    return false;
}

PresetInfo unreadablePreset()
{
    PresetInfo info;
    info.id = "mine/Broken";
    info.name = "Broken";
    info.source = PresetSource::mine;
    info.data = R"({"name": "Broken", "voices": "none"})";
    return info;
}
} // namespace

TEST (PresetLoading, WithoutAnEngineTheKnobsTakeThePresetAtOnceAndTheEngineAtTheFirstPreparation)
{
    const auto presets = distinctFactoryPresets (1);
    ASSERT_EQ (presets.size(), 1u);
    const auto& preset = presets[0];
    const auto knobs = knobsOf (preset);

    // No audio device yet: nothing has prepared the processor.
    KestrunelProcessor p;
    HostRecorder recorder (p);
    EXPECT_EQ (p.loadPreset (preset).status, 0);
    EXPECT_EQ (p.getCurrentPreset().id, preset.id);
    EXPECT_FALSE (p.isSnapshotValid());
    ASSERT_TRUE (settle (p));
    EXPECT_TRUE (sameKnobs (liveKnobs (p), knobs));
    EXPECT_TRUE (sameKnobs (p.getKnobSnapshot(), knobs));
    EXPECT_TRUE (p.isSnapshotValid());
    EXPECT_FALSE (p.isModifiedFromSnapshot());
    EXPECT_GT (recorder.gestures, 0) << "a preset chosen by the user is a user edit for the host";
    EXPECT_GT (recorder.changeMessages, 0);
    EXPECT_EQ (p.getEngineHost().getEngine(), nullptr) << "no engine runs before a preparation";

    // The user turns Strength: the sound is edited, and stays so when the audio starts.
    auto* strength = p.getParameterTree().getParameter ("strength");
    const float turned = juce::jlimit (0.0f, 1.0f, strength->convertTo0to1 (knobs.strength) > 0.5f ? 0.1f : 0.9f);
    strength->setValueNotifyingHost (turned);
    EXPECT_TRUE (p.isModifiedFromSnapshot());
    recorder.clear();
    p.prepareToPlay (48000.0, 512);
    runPostedMessages();
    ASSERT_NE (p.getEngineHost().getEngine(), nullptr);
    EXPECT_TRUE (sameKnobs (p.getEngineHost().getEngine()->getKnobSnapshot(), knobs)) << "the engine plays the preset";
    EXPECT_TRUE (sameKnobs (p.getKnobSnapshot(), knobs));
    EXPECT_NEAR (strength->getValue(), turned, 1.0e-4f) << "the preparation keeps the user's Strength";
    EXPECT_TRUE (p.isModifiedFromSnapshot());
    EXPECT_EQ (recorder.gestures, 0);
}

TEST (PresetLoading, ALoadWithoutAnEngineThatAPreparationOvertakesGetsItsKnobsThereWithoutGestures)
{
    const auto presets = distinctFactoryPresets (1);
    ASSERT_EQ (presets.size(), 1u);
    const auto knobs = knobsOf (presets[0]);

    KestrunelProcessor p;
    HostRecorder recorder (p);
    EXPECT_EQ (p.loadPreset (presets[0]).status, 0);
    ASSERT_TRUE (waitForLoader (p)); // its result waits in the message queue
    p.prepareToPlay (48000.0, 512);
    runPostedMessages();
    EXPECT_TRUE (sameKnobs (liveKnobs (p), knobs));
    EXPECT_TRUE (sameKnobs (p.getKnobSnapshot(), knobs));
    EXPECT_FALSE (p.isModifiedFromSnapshot());
    EXPECT_EQ (recorder.gestures, 0) << "the late result with gestures was dropped";
    ASSERT_NE (p.getEngineHost().getEngine(), nullptr);
    EXPECT_TRUE (sameKnobs (p.getEngineHost().getEngine()->getKnobSnapshot(), knobs));
}

TEST (PresetLoading, AStateRestoreWithoutAnEngineOvertakesALoadOnItsWay)
{
    const auto presets = distinctFactoryPresets (2);
    ASSERT_EQ (presets.size(), 2u);
    const auto first = knobsOf (presets[0]);

    KestrunelProcessor p;
    EXPECT_EQ (p.loadPreset (presets[0]).status, 0);
    ASSERT_TRUE (waitForLoader (p));

    // A project's state with the second preset and parameters of its own.
    auto params = std::make_unique<juce::DynamicObject>();
    params->setProperty ("strength", 0.3);
    auto root = std::make_unique<juce::DynamicObject>();
    root->setProperty ("kestrunel_state", 1);
    root->setProperty ("preset", presetInfoToVar (presets[1]));
    root->setProperty ("params", juce::var (params.release()));
    const auto text = juce::JSON::toString (juce::var (root.release()), true);
    p.setStateInformation (text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
    runPostedMessages();

    EXPECT_EQ (p.getCurrentPreset().id, presets[1].id);
    EXPECT_NEAR (p.getParameterRefs().getStrength(), 0.3f, 1.0e-4f) << "the first preset's late knobs are dropped";
    EXPECT_FALSE (std::abs (first.strength - 0.3f) < 1.0e-4f);
}

// A preset reaches the knobs a moment after the user picked it. A knob the user (or the host's
// automation) moves in that moment keeps where it was put: the late preset takes the others and
// the sound shows as edited. Before, the late result put every knob back, and whatever read the
// state in between (a host saving its project) kept the edit while the processor lost it.
TEST (PresetLoading, AKnobMovedWhileThePresetLoadsKeepsWhereItWasPut)
{
    const auto presets = distinctFactoryPresets (1);
    ASSERT_EQ (presets.size(), 1u);
    const auto knobs = knobsOf (presets[0]);

    enum class Audio { none, running, startsBeforeTheResult };
    for (const auto audio : { Audio::none, Audio::running, Audio::startsBeforeTheResult })
    {
        SCOPED_TRACE ((int) audio);
        KestrunelProcessor p;
        if (audio == Audio::running)
        {
            p.prepareToPlay (48000.0, 512);
            runPostedMessages();
        }
        ASSERT_EQ (p.loadPreset (presets[0]).status, 0);
        // Moved before the loader's result is handled: the result waits in the message queue.
        auto* strength = p.getParameterTree().getParameter ("strength");
        const float turned = strength->convertTo0to1 (knobs.strength) > 0.5f ? 0.1f : 0.9f;
        strength->setValueNotifyingHost (turned);
        // A bypass switch the user turns away from both its present and the preset's position.
        int slot = 0;
        while (slot < numEffectSlots && liveKnobs (p).enabled[(size_t) slot] != knobs.enabled[(size_t) slot])
            ++slot;
        ASSERT_LT (slot, numEffectSlots);
        p.getParameterRefs().setValue (bypassParameterIds()[(size_t) slot], knobs.enabled[(size_t) slot] ? 1.0f : 0.0f,
                                       true);
        ASSERT_TRUE (waitForLoader (p));
        if (audio == Audio::startsBeforeTheResult)
            p.prepareToPlay (48000.0, 512);
        runPostedMessages();

        EXPECT_NEAR (strength->getValue(), turned, 1.0e-4f);
        EXPECT_EQ (p.getParameterRefs().isBypassed (slot), knobs.enabled[(size_t) slot]) << slot;
        const auto live = liveKnobs (p);
        EXPECT_FLOAT_EQ (live.speed, knobs.speed) << "an untouched knob takes the preset's value";
        for (int other = 0; other < numEffectSlots; ++other)
            if (other != slot)
                EXPECT_EQ (live.enabled[(size_t) other], knobs.enabled[(size_t) other]) << other;
        EXPECT_TRUE (p.isSnapshotValid());
        EXPECT_TRUE (sameKnobs (p.getKnobSnapshot(), knobs));
        EXPECT_TRUE (p.isModifiedFromSnapshot());
        EXPECT_EQ (p.getCurrentPreset().id, presets[0].id);
    }
}

namespace
{
/** A 220 Hz tone through blocks of 512 samples at 48 kHz; returns the left output. Adds the
    allocations and frees of the blocks to heapUse when given. */
std::vector<float> renderTone (KestrunelProcessor& p, int blocks, int firstBlock = 0, std::uint64_t* heapUse = nullptr)
{
    std::vector<float> out;
    out.reserve ((size_t) blocks * 512);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    for (int block = firstBlock; block < firstBlock + blocks; ++block)
    {
        for (int i = 0; i < 512; ++i)
        {
            const double t = (block * 512 + i) / 48000.0;
            const float v = 0.3f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * t);
            buffer.setSample (0, i, v);
            buffer.setSample (1, i, v);
        }
        {
            AllocationCounter::Scope scope;
            p.processBlock (buffer, midi);
            if (heapUse != nullptr)
                *heapUse += scope.allocations() + scope.frees();
        }
        out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + 512);
    }
    return out;
}

/** Restores a state holding preset and no parameters. */
void restorePreset (KestrunelProcessor& p, const PresetInfo& preset)
{
    auto root = std::make_unique<juce::DynamicObject>();
    root->setProperty ("kestrunel_state", 1);
    root->setProperty ("preset", presetInfoToVar (preset));
    const auto chunk = juce::JSON::toString (juce::var (root.release()), true);
    p.setStateInformation (chunk.toRawUTF8(), (int) chunk.getNumBytesAsUTF8());
}
} // namespace

// A fresh instance plays its sound with that sound's knob values from the first block, however
// late the message thread runs: a host that renders at once (an export, a track just loaded) hears
// the same thing every time. The preparation itself sets no parameter (a VST3 host would hear
// such an edit late, after a state it restored meanwhile); the message thread does, later.
TEST (PresetLoading, TheFirstBlockAfterAPreparationPlaysTheSoundsOwnKnobs)
{
    const auto presets = distinctFactoryPresets (1);
    ASSERT_EQ (presets.size(), 1u);

    enum class Before { nothing, aLoadWithoutAnEngine, anotherPreparation };
    for (const auto before : { Before::nothing, Before::aLoadWithoutAnEngine, Before::anotherPreparation })
    {
        SCOPED_TRACE ((int) before);
        const auto expected = before == Before::aLoadWithoutAnEngine ? knobsOf (presets[0])
                                                                      : knobsOf (makeStarterPresets().getFirst());
        std::vector<float> outputs[2];
        for (const bool messagesFirst : { false, true })
        {
            SCOPED_TRACE (messagesFirst);
            KestrunelProcessor p;
            if (before == Before::aLoadWithoutAnEngine)
            {
                ASSERT_EQ (p.loadPreset (presets[0]).status, 0);
                ASSERT_TRUE (waitForLoader (p)); // its result waits in the message queue
            }
            HostRecorder recorder (p);
            const auto knobsBefore = liveKnobs (p);
            if (before == Before::anotherPreparation)
                p.prepareToPlay (44100.0, 256); // a host that prepares twice before its message thread runs
            p.prepareToPlay (48000.0, 512);
            EXPECT_TRUE (recorder.changes.empty()) << "the preparation set a parameter on the host's thread";
            EXPECT_TRUE (sameKnobs (liveKnobs (p), knobsBefore));
            if (messagesFirst)
            {
                runPostedMessages();
                EXPECT_TRUE (sameKnobs (liveKnobs (p), expected));
            }
            std::uint64_t heapUse = 0;
            outputs[messagesFirst ? 1 : 0] = renderTone (p, 40, 0, &heapUse);
            EXPECT_EQ (heapUse, 0u) << "the blocks allocated or freed";
            runPostedMessages();
            EXPECT_TRUE (sameKnobs (liveKnobs (p), expected));
            EXPECT_TRUE (sameKnobs (p.getKnobSnapshot(), expected));
            EXPECT_FALSE (p.isModifiedFromSnapshot());
        }
        EXPECT_TRUE (outputs[0] == outputs[1]) << "the message thread's timing changed the sound";
    }
}

// Whatever reaches the knobs between a preparation and the message that sets the parameters to
// the sound's own values takes precedence, exactly as when the message has run first: a knob the
// host or the user moves, a restored state, a preset load. The sound and the knobs end the same
// whichever comes first.
TEST (PresetLoading, WhatReachesTheKnobsBeforeThePreparationsMessageTakesPrecedence)
{
    const auto presets = distinctFactoryPresets (1);
    ASSERT_EQ (presets.size(), 1u);
    const auto starterKnobs = knobsOf (makeStarterPresets().getFirst());

    // A host's saved state: the preset with Strength turned from its value.
    juce::MemoryBlock saved;
    {
        KestrunelProcessor p;
        ASSERT_EQ (p.loadPreset (presets[0]).status, 0);
        ASSERT_TRUE (settle (p));
        p.getParameterTree().getParameter ("strength")->setValueNotifyingHost (0.3f);
        p.getStateInformation (saved);
    }

    struct Case
    {
        const char* what;
        std::function<void (KestrunelProcessor&)> act;
    };
    const Case cases[] = {
        { "the host moves Strength",
          [] (KestrunelProcessor& p) { p.getParameterTree().getParameter ("strength")->setValueNotifyingHost (0.3f); } },
        { "the user turns a switch off",
          [&] (KestrunelProcessor& p)
          {
              int slot = 0;
              while (slot < numEffectSlots && ! starterKnobs.enabled[(size_t) slot])
                  ++slot;
              p.getParameterRefs().setValue (bypassParameterIds()[(size_t) slot], 1.0f, true);
          } },
        { "a state restore with parameters",
          [&] (KestrunelProcessor& p) { p.setStateInformation (saved.getData(), (int) saved.getSize()); } },
        { "a state restore without parameters", [&] (KestrunelProcessor& p) { restorePreset (p, presets[0]); } },
        { "a preset load", [&] (KestrunelProcessor& p) { ASSERT_EQ (p.loadPreset (presets[0]).status, 0); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::vector<float> outputs[2];
        KnobSnapshot knobs[2], snapshots[2];
        for (const bool messagesFirst : { false, true })
        {
            KestrunelProcessor p;
            p.prepareToPlay (48000.0, 512);
            if (messagesFirst)
                runPostedMessages();
            c.act (p);
            // A few blocks before the message thread runs (a load's result waits too), then the rest.
            auto out = renderTone (p, 8);
            EXPECT_TRUE (settle (p));
            const auto rest = renderTone (p, 32, 8);
            out.insert (out.end(), rest.begin(), rest.end());
            outputs[messagesFirst ? 1 : 0] = out;
            knobs[messagesFirst ? 1 : 0] = liveKnobs (p);
            snapshots[messagesFirst ? 1 : 0] = p.getKnobSnapshot();
        }
        EXPECT_TRUE (outputs[0] == outputs[1]) << "the message thread's timing changed the sound";
        EXPECT_TRUE (sameKnobs (knobs[0], knobs[1]));
        EXPECT_TRUE (sameKnobs (snapshots[0], snapshots[1]));
        EXPECT_FALSE (sameKnobs (knobs[0], starterKnobs)) << "what came first left no trace";
    }
}

// A host that saves its project between the preparation and the message keeps the sound it
// heard: restored in another instance, the same knob values play.
TEST (PresetLoading, AStateSavedBeforeThePreparationsMessageKeepsTheKnobsThatPlay)
{
    const auto starterKnobs = knobsOf (makeStarterPresets().getFirst());
    ASSERT_FALSE (sameKnobs (starterKnobs, KnobSnapshot())) << "the starter's knobs are the parameters' defaults";

    juce::MemoryBlock state;
    {
        KestrunelProcessor p;
        p.prepareToPlay (48000.0, 512);
        p.getStateInformation (state);
        runPostedMessages();
    }
    KestrunelProcessor restored;
    restored.setStateInformation (state.getData(), (int) state.getSize());
    EXPECT_TRUE (sameKnobs (liveKnobs (restored), starterKnobs));
    restored.prepareToPlay (48000.0, 512);
    runPostedMessages();
    EXPECT_TRUE (sameKnobs (liveKnobs (restored), starterKnobs));
}

TEST (PresetLoading, OfTwoQuickLoadsOnlyTheNewestReachesKnobsAndEngine)
{
    const auto presets = distinctFactoryPresets (2);
    ASSERT_EQ (presets.size(), 2u);
    const auto first = knobsOf (presets[0]), second = knobsOf (presets[1]);

    KestrunelProcessor p;
    p.prepareToPlay (48000.0, 512);
    runPostedMessages();
    HostRecorder recorder (p);

    ASSERT_EQ (p.loadPreset (presets[0]).status, 0);
    ASSERT_EQ (p.loadPreset (presets[1]).status, 0);
    ASSERT_TRUE (settle (p));

    EXPECT_FALSE (strengthWasSetTo (recorder, first.strength));
    EXPECT_TRUE (sameKnobs (liveKnobs (p), second));
    EXPECT_TRUE (sameKnobs (p.getKnobSnapshot(), second));
    EXPECT_GT (recorder.gestures, 0); // a preset chosen by the user is a user edit for the host
    EXPECT_EQ (p.getCurrentPreset().id, presets[1].id);
    EXPECT_TRUE (p.getLoadFailure().isEmpty());

    // The audio thread takes the loaded preset without allocating or freeing.
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    juce::MidiBuffer midi;
    std::uint64_t allocations = 0, frees = 0;
    {
        AllocationCounter::Scope scope;
        p.processBlock (buffer, midi);
        allocations = scope.allocations();
        frees = scope.frees();
    }
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (frees, 0u);
    EXPECT_TRUE (sameKnobs (p.getEngineHost().getEngine()->getKnobSnapshot(), second));
}

TEST (PresetLoading, AResultArrivingAfterAPreparationIsDropped)
{
    const auto presets = distinctFactoryPresets (1);
    ASSERT_EQ (presets.size(), 1u);
    const auto knobs = knobsOf (presets[0]);
    const auto starterKnobs = knobsOf (makeStarterPresets().getFirst());

    KestrunelProcessor p;
    p.prepareToPlay (48000.0, 512);
    runPostedMessages();
    HostRecorder recorder (p);

    ASSERT_EQ (p.loadPreset (presets[0]).status, 0);
    ASSERT_TRUE (waitForLoader (p)); // its result waits in the message queue
    p.prepareToPlay (48000.0, 512);
    runPostedMessages();

    // The preparation built the engine for the new preset; the late result set no knob.
    EXPECT_EQ (recorder.gestures, 0);
    EXPECT_TRUE (sameKnobs (liveKnobs (p), starterKnobs));
    EXPECT_TRUE (sameKnobs (p.getKnobSnapshot(), knobs));
    EXPECT_TRUE (p.isModifiedFromSnapshot());
    EXPECT_TRUE (sameKnobs (p.getEngineHost().getEngine()->getKnobSnapshot(), knobs));
}

TEST (PresetLoading, AnUnreadableCurrentPresetFallsBackToTheFirstStarterAndSaysSo)
{
    const auto broken = unreadablePreset();
    ASSERT_NE (validatePreset (broken.data).status, 0);
    const auto starterKnobs = knobsOf (makeStarterPresets().getFirst());

    KestrunelProcessor p;
    auto root = std::make_unique<juce::DynamicObject>();
    root->setProperty ("kestrunel_state", 1);
    root->setProperty ("preset", presetInfoToVar (broken));
    const auto text = juce::JSON::toString (juce::var (root.release()), true);
    p.setStateInformation (text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
    ASSERT_EQ (p.getCurrentPreset().name, "Broken");

    p.prepareToPlay (44100.0, 512);
    runPostedMessages();
    ASSERT_NE (p.getEngineHost().getEngine(), nullptr);
    EXPECT_TRUE (sameKnobs (p.getEngineHost().getEngine()->getKnobSnapshot(), starterKnobs));
    EXPECT_TRUE (sameKnobs (liveKnobs (p), starterKnobs));
    EXPECT_EQ (p.getCurrentPreset().name, "Broken");
    EXPECT_GT (p.getEngineHost().getLatency(), 0);
    EXPECT_FALSE (p.getLoadFailure().isEmpty());
}

TEST (PresetLoading, ALoadTheEngineCannotReadIsReportedAndTheHeaderKeepsThePlayingPreset)
{
    const auto starter = makeStarterPresets().getFirst();
    KestrunelProcessor p;
    p.prepareToPlay (48000.0, 512);
    runPostedMessages();
    HostRecorder recorder (p);

    p.loadPresetAsync (unreadablePreset());
    ASSERT_TRUE (settle (p));

    EXPECT_EQ (p.getCurrentPreset().id, starter.id);
    EXPECT_FALSE (p.getLoadFailure().isEmpty());
    EXPECT_GT (recorder.changeMessages, 0);
    EXPECT_TRUE (recorder.changes.empty());
    EXPECT_TRUE (p.isSnapshotValid());
    EXPECT_FALSE (p.isModifiedFromSnapshot());

    // The next good load clears the report.
    const auto presets = distinctFactoryPresets (1);
    ASSERT_EQ (p.loadPreset (presets[0]).status, 0);
    ASSERT_TRUE (settle (p));
    EXPECT_TRUE (p.getLoadFailure().isEmpty());
    EXPECT_EQ (p.getCurrentPreset().id, presets[0].id);
}

TEST (PresetLoading, RefusedPresetsLeaveTheCurrentPresetAlone)
{
    KestrunelProcessor p;
    const auto before = p.getCurrentPreset();

    PresetInfo missingEffect;
    missingEffect.name = "Gone";
    missingEffect.data = R"({"effect_uid": "no-such-effect", "polish": {}})";
    const auto missing = p.loadPreset (missingEffect);
    EXPECT_EQ (missing.status, 1);
    EXPECT_EQ (missing.message, "names a factory effect this version of Kestrunel doesn't have");

    const auto invalid = p.loadPreset (unreadablePreset());
    EXPECT_NE (invalid.status, 0);
    EXPECT_FALSE (invalid.message.isEmpty());
    EXPECT_EQ (p.getCurrentPreset().id, before.id);
    EXPECT_EQ (p.getCurrentPreset().data, before.data);
}

TEST (PresetLoading, DestroyingTheProcessorWithALoadUnderWayIsSafe)
{
    const auto presets = distinctFactoryPresets (1);
    {
        KestrunelProcessor p;
        p.prepareToPlay (48000.0, 512);
        ASSERT_EQ (p.loadPreset (presets[0]).status, 0);
    }
    runPostedMessages(); // the posted result finds no processor and frees its preset
}

TEST (PresetLoading, StateRestoresOnTheHostsThreadWhileTheEditorReadsTheSnapshot)
{
    const auto presets = distinctFactoryPresets (2);
    ASSERT_EQ (presets.size(), 2u);
    KestrunelProcessor p;
    p.prepareToPlay (48000.0, 512);
    runPostedMessages();

    juce::String chunks[2];
    for (int i = 0; i < 2; ++i)
    {
        auto root = std::make_unique<juce::DynamicObject>();
        root->setProperty ("kestrunel_state", 1);
        root->setProperty ("preset", presetInfoToVar (presets[(size_t) i]));
        chunks[i] = juce::JSON::toString (juce::var (root.release()), true);
    }

    std::atomic<bool> done { false };
    std::thread host ([&]
    {
        for (int i = 0; i < 12; ++i)
            p.setStateInformation (chunks[i % 2].toRawUTF8(), (int) chunks[i % 2].getNumBytesAsUTF8());
        done = true;
    });
    // The editor's timer and the knobs read the snapshot meanwhile.
    const auto knobs0 = knobsOf (presets[0]), knobs1 = knobsOf (presets[1]);
    const auto starterKnobs = knobsOf (makeStarterPresets().getFirst());
    while (! done)
    {
        // Always one preset's whole set of values, never a mix.
        const auto snapshot = p.getKnobSnapshot();
        ASSERT_TRUE (sameKnobs (snapshot, knobs0) || sameKnobs (snapshot, knobs1) || sameKnobs (snapshot, starterKnobs));
        juce::ignoreUnused (p.isModifiedFromSnapshot(), p.getCurrentPreset());
    }
    host.join();
    runPostedMessages();
    EXPECT_TRUE (sameKnobs (p.getKnobSnapshot(), knobs1));
    EXPECT_TRUE (sameKnobs (liveKnobs (p), knobs1));
    EXPECT_EQ (p.getCurrentPreset().id, presets[1].id);
}
