// The host state chunk written and read in-process: its text, what a restore sets, and chunks
// that must change nothing.
#include "processor_test_support.h"

#include <gtest/gtest.h>

using namespace Kestrunel;
using namespace KestrunelTest;

namespace
{
juce::String stateText (KestrunelProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block.toString();
}

void restore (KestrunelProcessor& p, const juce::String& text)
{
    p.setStateInformation (text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
}

std::vector<float> plainValues (KestrunelProcessor& p)
{
    std::vector<float> values;
    for (auto* parameter : p.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            values.push_back (ranged->convertFrom0to1 (ranged->getValue()));
    return values;
}

/** The processor's user edits: a preset, then knobs away from that preset's own values. */
void editAfterFactoryPreset (KestrunelProcessor& p, const PresetInfo& preset)
{
    ASSERT_EQ (p.loadPreset (preset).status, 0);
    const auto& refs = p.getParameterRefs();
    refs.setValue ("key", 3, false);
    refs.setValue ("scale", 5, false);
    refs.setValue ("strength", 0.25f, false);
    refs.setValue ("speed", 0.75f, false);
    refs.setValue ("output", -6.5f, false);
    refs.setValue ("bypass_echo", 1, false);
    refs.setValue ("bypass_fx", 1, false);
}
} // namespace

TEST (StateChunk, IsOneLineWithVersionPresetAndParamsInOrder)
{
    KestrunelProcessor p;
    const auto text = stateText (p);
    EXPECT_FALSE (text.containsChar ('\n'));
    const int version = text.indexOf ("\"kestrunel_state\": 1");
    const int preset = text.indexOf ("\"preset\": {");
    const int params = text.indexOf ("\"params\": {");
    EXPECT_EQ (version, 1);
    EXPECT_GT (preset, version);
    EXPECT_GT (params, preset);
    const auto root = juce::JSON::parse (text);
    EXPECT_EQ (root["preset"]["id"].toString(), makeStarterPresets().getFirst().id);
    EXPECT_EQ ((double) root["params"]["output"], 0.0);
    EXPECT_EQ (root["params"].getDynamicObject()->getProperties().getName (9).toString(), "bypass_reverb");
}

TEST (StateChunk, RestoresParametersAndPresetInAFreshPreparedProcessor)
{
    const auto presets = distinctFactoryPresets (1);
    ASSERT_EQ (presets.size(), 1u);
    KestrunelProcessor saved;
    editAfterFactoryPreset (saved, presets[0]);
    const auto text = stateText (saved);

    KestrunelProcessor restored;
    restored.prepareToPlay (48000.0, 512);
    runPostedMessages();
    HostRecorder recorder (restored);
    restore (restored, text);

    EXPECT_EQ (plainValues (restored), plainValues (saved));
    EXPECT_EQ (juce::JSON::toString (presetInfoToVar (restored.getCurrentPreset())),
               juce::JSON::toString (presetInfoToVar (saved.getCurrentPreset())));
    EXPECT_TRUE (restored.isSnapshotValid());
    EXPECT_TRUE (sameKnobs (restored.getKnobSnapshot(), knobsOf (presets[0])));
    EXPECT_TRUE (restored.isModifiedFromSnapshot());
    EXPECT_EQ (recorder.gestures, 0);
    runPostedMessages();
    EXPECT_EQ (recorder.changeMessages, 1);
    EXPECT_EQ (stateText (restored), text);
}

TEST (StateChunk, WithoutParamsTheKnobsTakeThePresetsOwnValues)
{
    const auto presets = distinctFactoryPresets (1);
    KestrunelProcessor saved;
    editAfterFactoryPreset (saved, presets[0]);
    auto root = juce::JSON::parse (stateText (saved));
    root.getDynamicObject()->removeProperty ("params");
    const auto text = juce::JSON::toString (root, true);

    for (const bool preparedFirst : { true, false })
    {
        KestrunelProcessor restored;
        if (preparedFirst)
            restored.prepareToPlay (48000.0, 512);
        runPostedMessages();
        HostRecorder recorder (restored);
        restore (restored, text);
        if (! preparedFirst)
            restored.prepareToPlay (48000.0, 512);
        runPostedMessages();

        EXPECT_TRUE (sameKnobs (liveKnobs (restored), knobsOf (presets[0]))) << preparedFirst;
        EXPECT_FALSE (restored.isModifiedFromSnapshot()) << preparedFirst;
        EXPECT_EQ (recorder.gestures, 0) << preparedFirst;
        EXPECT_EQ (restored.getCurrentPreset().id, presets[0].id) << preparedFirst;
        juce::AudioBuffer<float> buffer (2, 512);
        buffer.clear();
        juce::MidiBuffer midi;
        restored.processBlock (buffer, midi);
        EXPECT_TRUE (sameKnobs (restored.getEngineHost().getEngine()->getKnobSnapshot(), knobsOf (presets[0])))
            << preparedFirst;
    }
}

TEST (StateChunk, ValuesAreSnappedAndAnEmptyPresetIsTheFirstStarter)
{
    KestrunelProcessor p;
    restore (p, R"({"kestrunel_state": 1, "preset": {"id": "x", "data": ""},
                    "params": {"output": -100, "key": 3.4, "scale": 99, "nothing": 1, "speed": "0.5"}})");
    EXPECT_FLOAT_EQ (p.getParameterRefs().getOutput(), -60.5f);
    EXPECT_EQ (p.getParameterRefs().getKey(), 3);
    EXPECT_EQ (p.getParameterRefs().getScale(), 14);
    EXPECT_FLOAT_EQ (p.getParameterRefs().getSpeed(), 0.5f);
    EXPECT_EQ (p.getCurrentPreset().id, makeStarterPresets().getFirst().id);
}

TEST (StateChunk, InvalidOrForeignChunksChangeNothing)
{
    const auto presets = distinctFactoryPresets (1);
    KestrunelProcessor p;
    editAfterFactoryPreset (p, presets[0]);
    p.prepareToPlay (48000.0, 512);
    runPostedMessages();
    p.getParameterRefs().setValue ("strength", 0.125f, false);
    const auto before = stateText (p);
    const int generation = p.getLoadGeneration();
    HostRecorder recorder (p);

    const juce::String chunks[] = {
        "",
        "not json",
        R"({"kestrunel_state": 0, "preset": {}, "params": {"key": 7}})",
        R"({"kestrunel_state": -3, "params": {"key": 7}})",
        R"({"kestrunel_state": "none", "params": {"key": 7}})",
        R"({"preset": {}, "params": {"key": 7}})",
        R"([{"kestrunel_state": 1}])",
        R"({"kestrunel_state": 1, "params": {"key": 7})", // cut short
        "<?xml version=\"1.0\"?><PARAMS key=\"7\"/>",
        R"({"other_plugin_state": 2, "gain": 0.5})",
        juce::String::repeatedString ("[", 5000) + juce::String::repeatedString ("]", 5000),
        "{\"kestrunel_state\": 1, \"params\": " + juce::String::repeatedString ("{\"a\": ", 3000) + "1"
            + juce::String::repeatedString ("}", 3000) + "}",
    };
    for (const auto& chunk : chunks)
    {
        restore (p, chunk);
        EXPECT_EQ (stateText (p), before) << chunk.substring (0, 60);
        EXPECT_EQ (p.getLoadGeneration(), generation) << chunk.substring (0, 60);
    }
    p.setStateInformation (nullptr, 0);
    runPostedMessages();
    EXPECT_EQ (stateText (p), before);
    EXPECT_EQ (recorder.changeMessages, 0);
    EXPECT_TRUE (recorder.changes.empty());
}

// A chunk is UTF-8 JSON text. Bytes that are not well-formed UTF-8 are not JSON: they change
// nothing, even around an otherwise valid chunk, and a sequence cut short at the very end of the
// block is never read past. Well-formed multi-byte text restores as usual.
TEST (StateChunk, BytesThatAreNotUtf8ChangeNothing)
{
    KestrunelProcessor p;
    p.prepareToPlay (48000.0, 512);
    runPostedMessages();
    const auto before = stateText (p);
    const int generation = p.getLoadGeneration();

    const std::string valid = R"({"kestrunel_state": 1, "params": {"key": 7}, "preset": {"data": "x", "name": "N)";
    const std::string end = R"("}})";
    const std::string chunks[] = {
        "{\xf1",                            // a four-byte sequence cut short at the end of the block
        "{\xe2\x88",                        // a three-byte sequence cut short
        valid + "\xc3" + end,               // a lead byte followed by a quote
        valid + "\x80" + end,               // a stray continuation byte
        valid + "\xc0\xa2" + end,           // an overlong quote
        valid + "\xed\xa0\x80" + end,       // a surrogate
        valid + "\xf4\x90\x80\x80" + end,   // above U+10FFFF
        valid + "\xff" + end,
        valid + end + "\xf0\x9f\x8e",       // valid JSON, then a cut-short sequence
    };
    for (const auto& chunk : chunks)
    {
        p.setStateInformation (chunk.data(), (int) chunk.size());
        EXPECT_EQ (stateText (p), before) << juce::String (juce::CharPointer_UTF8 (chunk.substr (0, 4).c_str()));
        EXPECT_EQ (p.getLoadGeneration(), generation);
    }

    const std::string wellFormed = valid + "\xc3\xa9 \xe2\x99\xaf \xf0\x9f\x8e\xa4" + end; // "é ♯ 🎤"
    p.setStateInformation (wellFormed.data(), (int) wellFormed.size());
    EXPECT_EQ (p.getParameterRefs().getKey(), 7);
    EXPECT_EQ (p.getCurrentPreset().name, juce::String (juce::CharPointer_UTF8 ("N\xc3\xa9 \xe2\x99\xaf \xf0\x9f\x8e\xa4")));
    runPostedMessages();
}

TEST (KnobSnapshot, ModifiedOnlyBeyondTheToleranceAndAtHalfBypass)
{
    KestrunelProcessor p;
    EXPECT_FALSE (p.isModifiedFromSnapshot()); // no snapshot yet

    KnobSnapshot snapshot;
    snapshot.strength = 0.5f;
    snapshot.speed = 0.5f;
    snapshot.enabled = { true, true, true, true, false };
    p.applyKnobSnapshot (snapshot, false);
    ASSERT_FALSE (p.isModifiedFromSnapshot());

    struct Case
    {
        const char* parameter;
        float raw;
        bool modified;
    };
    const Case cases[] = {
        { "strength", 0.5015f, false }, { "strength", 0.4985f, false }, { "strength", 0.503f, true },
        { "speed", 0.5015f, false },    { "speed", 0.497f, true },      { "bypass_eq", 0.4999f, false },
        { "bypass_eq", 0.5f, true },    { "bypass_reverb", 0.5f, false }, { "bypass_reverb", 0.4999f, true },
    };
    for (const auto& c : cases)
    {
        // The bypass switches take only 0 and 1 through their parameters: the raw value tests the threshold.
        auto* raw = p.getParameterTree().getRawParameterValue (c.parameter);
        const float before = raw->load();
        raw->store (c.raw);
        EXPECT_EQ (p.isModifiedFromSnapshot(), c.modified) << c.parameter << " " << c.raw;
        raw->store (before);
    }
}

TEST (KnobSnapshot, AppliedWithGesturesOnlyWhenAsked)
{
    KestrunelProcessor p;
    HostRecorder recorder (p);
    KnobSnapshot snapshot;
    snapshot.strength = 0.4f;
    snapshot.enabled[slotComp] = false;
    p.applyKnobSnapshot (snapshot, false);
    EXPECT_EQ (recorder.gestures, 0);
    EXPECT_EQ (recorder.changes.size(), 2u);
    snapshot.strength = 0.6f;
    p.applyKnobSnapshot (snapshot, true);
    EXPECT_EQ (recorder.gestures, 1);
    EXPECT_FLOAT_EQ (p.getParameterRefs().getStrength(), 0.6f);
    EXPECT_TRUE (p.getParameterRefs().isBypassed (slotComp));
}

TEST (PresetRendering, BeforePreparationRendersAt48kHzWith512SampleBlocks)
{
    KestrunelProcessor p;
    p.getParameterRefs().setValue ("strength", 0.3f, false);
    p.getParameterRefs().setValue ("bypass_reverb", 1, false);
    const auto rendered = p.renderCurrentPresetData();
    ASSERT_TRUE (rendered.isNotEmpty());
    EXPECT_EQ (validatePreset (rendered).status, 0);

    auto engine = EngineInstance::create (48000, 512);
    ASSERT_EQ (engine->loadPresetJson (p.getCurrentPreset().data).status, 0);
    engine->setStrengthAndSpeed (0.3f, p.getParameterRefs().getSpeed());
    for (int slot = 0; slot < numEffectSlots; ++slot)
        engine->setEffectEnabled (slot, slot != slotReverb);
    EXPECT_EQ (rendered, engine->stateJson());
}

TEST (PresetRendering, IdentityChangeKeepsTheData)
{
    KestrunelProcessor p;
    const auto before = p.getCurrentPreset();
    PresetInfo identity;
    identity.id = "mine/Copy";
    identity.name = "Copy";
    identity.file_path = "/tmp/Copy.json";
    identity.data = "{}";
    p.setCurrentPresetIdentity (identity);
    const auto after = p.getCurrentPreset();
    EXPECT_EQ (after.id, "mine/Copy");
    EXPECT_EQ (after.name, "Copy");
    EXPECT_EQ (after.file_path, "/tmp/Copy.json");
    EXPECT_EQ (after.data, before.data);
    EXPECT_EQ (after.description, before.description);
    EXPECT_EQ (after.source, before.source);
}
