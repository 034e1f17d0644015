// The host state chunk written and read in-process: its text, what a restore sets, and chunks
// that must change nothing.
#include "processor_test_support.h"

#include "processor/PresetCloud.h"
#include "processor/PresetValidator.h"
#include "services/ServiceSupport.h"

#include <gtest/gtest.h>

#include <cJSON.h>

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

/** A sound chunk whose preset has the name and carries data as its document text, with the
    parameters of paramsJson. */
juce::String chunkWithDocument (const juce::String& name, const juce::String& data, const char* paramsJson)
{
    auto* preset = new juce::DynamicObject();
    juce::var presetVar (preset);
    preset->setProperty ("name", name);
    preset->setProperty ("data", data);
    auto* root = new juce::DynamicObject();
    juce::var rootVar (root);
    root->setProperty ("kestrunel_state", 1);
    root->setProperty ("params", juce::JSON::parse (paramsJson));
    root->setProperty ("preset", presetVar);
    return juce::JSON::toString (rootVar, true);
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

// The parameters come before the preset, so that a chunk cut short or damaged in its preset
// still carries them.
TEST (StateChunk, IsOneLineWithVersionParamsAndPresetInOrder)
{
    KestrunelProcessor p;
    const auto text = stateText (p);
    EXPECT_FALSE (text.containsChar ('\n'));
    const int version = text.indexOf ("\"kestrunel_state\": 1");
    const int preset = text.indexOf ("\"preset\": {");
    const int params = text.indexOf ("\"params\": {");
    EXPECT_EQ (version, 1);
    EXPECT_GT (params, version);
    EXPECT_GT (preset, params);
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
        R"({"kestrunel_state": 1, "params": {"key": 7, "scale": 3)", // cut short inside the parameters
        R"({"kestrunel_state": 1, "x": -"]", "params": {"key": 7}})", // damaged before the parameters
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

// A chunk is UTF-8 JSON text, but a project must not be lost to one flawed string: bytes that
// are not well-formed UTF-8 cost only themselves (each reads as U+FFFD) and the parameters are
// restored. A sequence cut short at the very end of the block is never read past, and bytes that
// hold no JSON document change nothing. Well-formed multi-byte text restores unchanged.
TEST (StateChunk, BytesThatAreNotUtf8CostOnlyThemselves)
{
    KestrunelProcessor p;
    p.prepareToPlay (48000.0, 512);
    runPostedMessages();
    const auto before = stateText (p);
    const int generation = p.getLoadGeneration();

    for (const std::string chunk : { std::string ("{\xf1"), std::string ("{\xe2\x88") })
    {
        p.setStateInformation (chunk.data(), (int) chunk.size());
        EXPECT_EQ (stateText (p), before);
        EXPECT_EQ (p.getLoadGeneration(), generation);
    }

    const std::string valid = R"({"kestrunel_state": 1, "params": {"key": 7, "speed": 0.5}, "preset": {"data": "x", "name": "N)";
    const std::string end = R"("}})";
    struct Case
    {
        std::string chunk;
        int replaced; // bad bytes in the name
    };
    const Case cases[] = {
        { valid + "\xc3" + end, 1 },             // a lead byte followed by a quote
        { valid + "\x80" + end, 1 },             // a stray continuation byte
        { valid + "\xc0\xa2" + end, 2 },         // an overlong quote
        { valid + "\xed\xa0\x80" + end, 3 },     // a surrogate
        { valid + "\xf4\x90\x80\x80" + end, 4 }, // above U+10FFFF
        { valid + "\xff" + end, 1 },
        { valid + end + "\xf0\x9f\x8e", 0 },     // valid JSON, then a cut-short sequence
    };
    const auto replacement = juce::String::charToString ((juce::juce_wchar) 0xfffd);
    for (const auto& c : cases)
    {
        restore (p, before);
        p.setStateInformation (c.chunk.data(), (int) c.chunk.size());
        EXPECT_EQ (p.getParameterRefs().getKey(), 7) << c.replaced;
        EXPECT_FLOAT_EQ (p.getParameterRefs().getSpeed(), 0.5f);
        EXPECT_EQ (p.getCurrentPreset().name, "N" + juce::String::repeatedString (replacement, c.replaced));
        // What is written back is well-formed text that carries the repaired name.
        const auto written = stateText (p);
        EXPECT_EQ (juce::JSON::parse (written)["preset"]["name"].toString(), p.getCurrentPreset().name);
    }

    const std::string wellFormed = valid + "\xc3\xa9 \xe2\x99\xaf \xf0\x9f\x8e\xa4" + end; // "é ♯ 🎤"
    p.setStateInformation (wellFormed.data(), (int) wellFormed.size());
    EXPECT_EQ (p.getParameterRefs().getKey(), 7);
    EXPECT_EQ (p.getCurrentPreset().name, juce::String (juce::CharPointer_UTF8 ("N\xc3\xa9 \xe2\x99\xaf \xf0\x9f\x8e\xa4")));
    runPostedMessages();
}

// A member without a name cannot be held by the framework's values: it alone is left out.
TEST (StateChunk, MembersWithoutANameAreLeftOutAndTheRestRestores)
{
    const auto presets = distinctFactoryPresets (1);
    KestrunelProcessor p;
    auto document = juce::JSON::parse (presets[0].data);
    ASSERT_TRUE (document.isObject());
    const auto chunk = juce::String (R"({"": 1, "kestrunel_state": 1, "params": {"": 2, "key": 9, "scale": 4, "output": -3.5}, )"
                       R"("preset": {"": "x", "id": "factory/one", "name": "One", "source": "factory", "data": )")
                       + "{\"\": [1, {\"\": 2}], " + juce::JSON::toString (document, true).substring (1) + "}}";
    restore (p, chunk);
    EXPECT_EQ (p.getParameterRefs().getKey(), 9);
    EXPECT_EQ (p.getParameterRefs().getScale(), 4);
    EXPECT_FLOAT_EQ (p.getParameterRefs().getOutput(), -3.5f);
    EXPECT_EQ (p.getCurrentPreset().id, "factory/one");
    EXPECT_EQ (p.getCurrentPreset().source, PresetSource::factory);
    // The document keeps every named member and is the factory document again.
    EXPECT_EQ (validatePreset (p.getCurrentPreset().data).status, 0);
    cJSON* restored = cJSON_Parse (p.getCurrentPreset().data.toRawUTF8());
    cJSON* original = cJSON_Parse (presets[0].data.toRawUTF8());
    EXPECT_TRUE (cJSON_Compare (restored, original, true));
    cJSON_Delete (restored);
    cJSON_Delete (original);
}

// The reader sees strings in either quote style: chunks nested 100,000 deep behind a quote of the
// other style crash nothing and keep the parameters before the nesting, and a preset document
// carried as a string with the same trick is refused when saved, not followed.
TEST (StateChunk, HostileNestingBehindEitherQuoteStyle)
{
    const auto brackets = juce::String::repeatedString ("[", 100000) + juce::String::repeatedString ("]", 100000);
    KestrunelProcessor p;
    p.prepareToPlay (48000.0, 512);
    runPostedMessages();
    p.getParameterRefs().setValue ("key", 2, false);
    const auto before = stateText (p);
    for (const auto& trick : { juce::String ("['\"', "), juce::String ("[\"'\", "), juce::String ("['\\'\"', ") })
    {
        SCOPED_TRACE (trick);
        restore (p, R"({"kestrunel_state": 1, "params": {"key": 7}, "x": )" + trick + brackets + "]}");
        runPostedMessages();
        EXPECT_EQ (p.getParameterRefs().getKey(), 7);
        restore (p, before);
        EXPECT_TRUE (parsePresetJson (trick + brackets + "]").isVoid());

        // The same as a preset document inside a sound chunk: restored, and saved without it.
        restore (p, chunkWithDocument ("Deep", trick + brackets + "]", R"({"key": 7})"));
        runPostedMessages();
        EXPECT_EQ (p.getParameterRefs().getKey(), 7);
        EXPECT_EQ (p.getCurrentPreset().name, "Deep");
        const auto saved = juce::JSON::parse (stateText (p));
        EXPECT_TRUE (saved["preset"]["data"].isVoid());
        restore (p, before);
    }
}

// Numbers in the chunk, the descriptor and an expanded effect reference carry at most 15
// decimal places (the framework's own writer gives up to 20).
TEST (StateChunk, NumbersCarryAtMostFifteenDecimals)
{
    const auto mostDecimals = [] (const juce::String& text)
    {
        int most = 0;
        for (const auto& token : juce::StringArray::fromTokens (text, " ,:[]{}\"", ""))
            if (token.containsOnly ("-+.0123456789eE") && token.contains ("."))
                most = std::max (most, token.fromFirstOccurrenceOf (".", false, false).upToFirstOccurrenceOf ("e", false, true).length());
        return most;
    };

    KestrunelProcessor p;
    p.getParameterRefs().setValue ("strength", 0.123456789f, false);
    PresetInfo info = makeStarterPresets().getFirst();
    auto document = juce::JSON::parse (info.data);
    ASSERT_TRUE (document.isObject());
    document.getDynamicObject()->setProperty ("pitch_correction_strength", 0.012345678901234567);
    info.data = juce::JSON::toString (document, true);
    ASSERT_GT (mostDecimals (info.data), 15);
    restore (p, "{\"kestrunel_state\": 1, \"preset\": " + juce::JSON::toString (presetInfoToVar (info), true) + "}");

    const auto reference = juce::String (R"({"effect_uid": ")") + factoryPresets()[0].id.fromFirstOccurrenceOf ("/", false, false)
                           + R"(", "pitch_correction_strength": 0.012345678901234567})";
    const auto descriptor = presetInfoFromVar (juce::JSON::parse ("{\"data\": " + info.data + "}")).data;
    for (const auto& text : { stateText (p), expandEffectReference (reference), descriptor })
    {
        ASSERT_TRUE (text.contains ("0.012345678901235"));
        EXPECT_LE (mostDecimals (text), 15);
    }
}

// A chunk written with its preset before its parameters, as older versions wrote it.
static juce::String presetFirstChunk (KestrunelProcessor& p)
{
    const auto root = juce::JSON::parse (stateText (p));
    auto* older = new juce::DynamicObject();
    juce::var result (older);
    older->setProperty ("kestrunel_state", 1);
    older->setProperty ("preset", root["preset"]);
    older->setProperty ("params", root["params"]);
    return juce::JSON::toString (result, true);
}

// A minus sign followed by anything but a digit is damage, never a number that swallows a quote
// or a bracket: a chunk, a stored document, a download and an opened file that use it to hide
// 100,000 levels of nesting neither crash nor nest. A chunk keeps what came before the damage.
TEST (StateChunk, ALoneMinusSignHidesNoNesting)
{
    const auto deep = juce::String::repeatedString ("[", 100000);
    const auto brackets = deep + juce::String::repeatedString ("]", 100000);
    KestrunelProcessor p;
    p.prepareToPlay (48000.0, 512);
    runPostedMessages();
    p.getParameterRefs().setValue ("key", 2, false);
    const auto before = stateText (p);
    for (const juce::String trick : { "-\"", "-'", "-]" })
    {
        SCOPED_TRACE (trick);
        // A project load: the parameters before the damage are restored, nothing after it is read.
        restore (p, R"({"kestrunel_state":1,"params":{"key":7},"x":)" + trick + ",\"y\":" + deep);
        runPostedMessages();
        EXPECT_EQ (p.getParameterRefs().getKey(), 7);
        restore (p, before);
        restore (p, R"({"kestrunel_state":1,"x":)" + trick + ",\"params\":{\"key\":9},\"y\":" + brackets + "}");
        EXPECT_EQ (stateText (p), before);

        // A project save after a preset document carrying the trick was restored: the document is
        // refused (written as null), and the saved chunk restores its parameters in a new processor.
        const auto document = "[" + trick + ", " + brackets + "]";
        EXPECT_TRUE (parsePresetJson (document).isVoid());
        restore (p, chunkWithDocument ("Trick", document, R"({"key": 5, "strength": 0.25})"));
        runPostedMessages();
        const auto saved = stateText (p);
        EXPECT_TRUE (juce::JSON::parse (saved)["preset"]["data"].isVoid());
        KestrunelProcessor q;
        restore (q, saved);
        EXPECT_EQ (q.getParameterRefs().getKey(), 5);
        EXPECT_FLOAT_EQ (q.getParameterRefs().getStrength(), 0.25f);
        EXPECT_EQ (q.getCurrentPreset().id, makeStarterPresets().getFirst().id); // no document: the first starter
        restore (p, before);

        // A community download and a preset file the user opens.
        for (const auto& text : { document, "{\"effect_uid\": \"chain_doubler\", \"x\": " + trick + ", \"y\": " + deep })
        {
            const auto utf8 = text.toStdString();
            PresetCheck check;
            EXPECT_TRUE (PresetCloud::presetFromDownload (juce::MemoryBlock (utf8.data(), utf8.size()), check).isEmpty());
            EXPECT_EQ (1, check.status);
            EXPECT_EQ (expandEffectReference (text), text); // not a reference: left as it is
            PresetInfo opened;
            opened.id = "opened/trick";
            opened.name = "Trick";
            opened.source = PresetSource::file;
            opened.data = text;
            EXPECT_NE (p.loadPreset (opened).status, 0);
        }
    }
    runPostedMessages();
}

// The nesting limit of 1,000 holds at 2,000 levels: such nesting after the parameters is damage
// that keeps them, and a preset document nested 2,000 deep is refused when saved (written as null,
// not as the nesting the reader would refuse), so the chunk saved afterwards reloads its parameters.
TEST (StateChunk, TwoThousandLevelsAreRefusedAndTheNextSaveReloads)
{
    const auto nested = juce::String::repeatedString ("[", 2000) + juce::String::repeatedString ("]", 2000);
    KestrunelProcessor p;
    p.prepareToPlay (48000.0, 512);
    runPostedMessages();
    p.getParameterRefs().setValue ("key", 2, false);
    const auto before = stateText (p);
    restore (p, R"({"kestrunel_state": 1, "params": {"key": 7}, "x": )" + nested + "}");
    runPostedMessages();
    EXPECT_EQ (p.getParameterRefs().getKey(), 7);
    restore (p, before);
    runPostedMessages();
    ASSERT_EQ (stateText (p), before);

    restore (p, chunkWithDocument ("Deep", nested, R"({"key": 4, "scale": 6, "output": -2.5})"));
    runPostedMessages();
    const auto saved = stateText (p);
    KestrunelProcessor q;
    restore (q, saved);
    EXPECT_EQ (q.getParameterRefs().getKey(), 4);
    EXPECT_EQ (q.getParameterRefs().getScale(), 6);
    EXPECT_FLOAT_EQ (q.getParameterRefs().getOutput(), -2.5f);
    EXPECT_TRUE (juce::JSON::parse (saved)["preset"]["data"].isVoid());
    EXPECT_EQ (q.getCurrentPreset().id, makeStarterPresets().getFirst().id); // no document: the first starter
}

// A saved chunk with more nesting than the limit after its parameters (before the preset, in
// place of it, or inside it) is damage there like any other: it restores exactly what the same
// chunk cut short where the nesting begins restores, every parameter among it.
TEST (StateChunk, DeepNestingAfterTheParametersKeepsThemAsOtherDamageDoes)
{
    KestrunelProcessor p;
    p.prepareToPlay (48000.0, 512);
    runPostedMessages();
    editAfterFactoryPreset (p, factoryPresets()[1]);
    runPostedMessages();
    const auto saved = stateText (p);
    const auto expected = plainValues (p);
    const auto presetAt = saved.indexOf ("\"preset\"");
    const auto dataAt = saved.indexOf (presetAt, "\"data\"");
    ASSERT_GT (presetAt, saved.indexOf ("\"params\""));
    ASSERT_GT (dataAt, presetAt);

    struct Case { const char* name; int at; juce::String before; };
    const Case places[] = {
        { "a member between the parameters and the preset", presetAt, "\"x\": " },
        { "the preset's value", presetAt, "\"preset\": " },
        { "inside the preset", dataAt, "\"x\": " },
    };
    for (const auto& place : places)
        for (const int levels : { 1001, 2000, 100000 })
            for (const juce::String open : { "[", "{\"a\": " })
            {
                SCOPED_TRACE (juce::String (place.name) + ", " + juce::String (levels) + " levels of " + open);
                const auto head = saved.substring (0, place.at) + place.before;
                const auto deep = head + juce::String::repeatedString (open, levels) + "1"
                                  + juce::String::repeatedString (open == "[" ? "]" : "}", levels) + ", "
                                  + saved.substring (place.at);

                KestrunelProcessor reference;
                restore (reference, head);
                KestrunelProcessor q;
                restore (q, deep);
                runPostedMessages();
                EXPECT_EQ (plainValues (q), expected);
                EXPECT_EQ (stateText (q), stateText (reference));
            }
}

// A chunk cut short or with one bit flipped anywhere after its parameters restores every
// parameter; one written in the older order (preset first) still restores whole.
TEST (StateChunk, DamageAfterTheParametersKeepsThem)
{
    const auto presets = distinctFactoryPresets (1);
    KestrunelProcessor p;
    editAfterFactoryPreset (p, presets[0]);
    const auto chunk = stateText (p).toStdString();
    const auto expected = plainValues (p);
    const auto paramsEnd = chunk.find ('}', chunk.find ("\"params\"")) + 1;
    ASSERT_LT (paramsEnd, chunk.find ("\"preset\""));

    KestrunelProcessor older;
    restore (older, presetFirstChunk (p));
    EXPECT_EQ (plainValues (older), expected);
    EXPECT_EQ (older.getCurrentPreset().id, presets[0].id);

    int restoredWhole = 0, tried = 0;
    const auto check = [&] (const std::string& damaged, const std::string& what)
    {
        KestrunelProcessor q;
        q.setStateInformation (damaged.data(), (int) damaged.size());
        EXPECT_EQ (plainValues (q), expected) << what;
        // What the damaged project saves reads back whole.
        const auto resaved = stateText (q);
        EXPECT_TRUE (parsePresetJson (resaved)["params"].isObject()) << what;
        restoredWhole += q.getCurrentPreset().id == presets[0].id ? 1 : 0;
        ++tried;
    };

    const size_t step = std::max<size_t> (1, (chunk.size() - paramsEnd) / 40);
    for (size_t length = paramsEnd; length < chunk.size(); length += step)
        check (chunk.substr (0, length), "cut at " + std::to_string (length));

    juce::Random random (30);
    for (int i = 0; i < 60; ++i)
    {
        auto flipped = chunk;
        const auto at = paramsEnd + (size_t) random.nextInt ((int) (chunk.size() - paramsEnd));
        flipped[at] = (char) (flipped[at] ^ (1 << random.nextInt (8)));
        check (flipped, "bit flipped at " + std::to_string (at));
    }
    // Most flips fall inside texts and numbers of the preset, which then restores too.
    EXPECT_GT (restoredWhole, 0);
    EXPECT_GT (tried, 60);
}

// A stored document that the validator refuses is kept, even when its numbers lie at the edge of
// the double range (the writer gives them 16 digits, which rounded the largest beyond the range,
// so the next save wrote null): saved and restored again and again, whether it came as an object
// or as text, it is never lost.
TEST (StateChunk, AStoredDocumentIsKeptAsItCame)
{
    auto document = juce::JSON::parse (makeStarterPresets().getFirst().data);
    ASSERT_TRUE (document.isObject());
    const auto text = "{\"huge\": -1.7976931348623157e308, " + juce::JSON::toString (document, true).substring (1);
    EXPECT_NE (validatePreset (text).status, 0);
    const auto asObject = R"({"kestrunel_state": 1, "params": {"key": 3}, "preset": {"name": "Edge", "data": )" + text + "}}";
    const auto asText = chunkWithDocument ("Edge", text, R"({"key": 3})");

    for (const auto& chunk : { asObject, asText })
    {
        KestrunelProcessor p;
        p.prepareToPlay (48000.0, 512);
        runPostedMessages();
        restore (p, chunk);
        runPostedMessages();
        ASSERT_EQ (p.getCurrentPreset().name, "Edge");
        for (int round = 0; round < 3; ++round)
        {
            const auto saved = stateText (p);
            EXPECT_TRUE (juce::JSON::parse (saved)["preset"]["data"].isObject()) << round;
            KestrunelProcessor q;
            restore (q, saved);
            EXPECT_EQ (q.getParameterRefs().getKey(), 3);
            const auto kept = parsePresetJson (q.getCurrentPreset().data);
            EXPECT_LT ((double) kept["huge"], -1.79769313486231e308) << round;
            EXPECT_EQ (kept.getDynamicObject()->getProperties().size(), document.getDynamicObject()->getProperties().size() + 1);
            restore (p, saved);
        }
        runPostedMessages();
    }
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
