// Preset loads on the preset loader's thread: what reaches the parameters, the engine and the
// editor, and which results are dropped.
#include "processor_test_support.h"
#include "alloc_counter.h"

#include <gtest/gtest.h>

#include <atomic>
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
