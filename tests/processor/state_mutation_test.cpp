// Seeded random mutations of valid state chunks and preset documents through the processor's
// state restore, the validator and the engine's reader: nothing crashes, and whatever is
// accepted leaves the processor in a state it can write again. Deterministic and bounded, so it
// runs with the sanitizers in every test run.
#include "processor_test_support.h"
#include "processor/EngineInstance.h"

#include <gtest/gtest.h>

#include <random>

using namespace Kestrunel;

namespace
{
// Fragments that mutation can splice in: JSON punctuation, numbers beyond double range such as
// 1e999, an escaped NUL, a lone surrogate escape, keys from the state and preset layouts, and
// single bytes that are not valid UTF-8 on their own.
const char* const tokens[] = { "{", "}", "[", "]", "\"", ":", ",", "-", "0", "1e999", "-1e309", "null", "true",
                               "false", "\"kestrunel_state\": 1", "\"params\": {", "\"data\": ", "\\u0000",
                               "\\ud800", "\"voices\": [", "\"polish\": {", "NaN", "\xff", "\xc3" };

// Applies one to four random edits at random positions: overwrite a byte, insert a byte, erase up
// to 15 bytes, insert a token, cut the text off, or copy up to 31 bytes from elsewhere to the
// position. All choices come from the caller's generator, so a fixed seed gives the same texts
// every run.
juce::String mutate (const std::string& original, std::mt19937& random)
{
    std::string text = original;
    const int steps = 1 + (int) (random() % 4);
    for (int step = 0; step < steps; ++step)
    {
        // On empty text every edit works at position 0.
        const size_t at = text.empty() ? 0 : random() % text.size();
        switch (random() % 6)
        {
            // An empty text has no byte to overwrite, so this edit does nothing then.
            case 0: if (! text.empty()) text[at] = (char) (random() % 256); break;
            case 1: text.insert (at, 1, (char) (random() % 256)); break;
            case 2: text.erase (at, random() % 16); break;
            case 3: text.insert (at, tokens[random() % std::size (tokens)]); break;
            case 4: text.resize (at); break;
            default:
            {
                const size_t from = text.empty() ? 0 : random() % text.size();
                // substr stops at the end of the text, so a copy near the end comes out shorter
                // than asked.
                text.insert (at, text.substr (from, random() % 32));
                break;
            }
        }
    }
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

std::string chunkOf (KestrunelProcessor& p)
{
    juce::MemoryBlock block;
    p.getStateInformation (block);
    return block.toString().toStdString();
}

// The chunk written after a restore must parse as a JSON object, and every member of its params
// must convert to a finite number.
void expectWritableState (KestrunelProcessor& p)
{
    const auto root = juce::JSON::parse (juce::String (chunkOf (p)));
    ASSERT_TRUE (root.isObject());
    for (const auto& member : root["params"].getDynamicObject()->getProperties())
        ASSERT_TRUE (std::isfinite ((double) member.value)) << member.name.toString();
}

void restore (KestrunelProcessor& p, const juce::String& text)
{
    // The host hands over bytes: the mutated text goes over as raw UTF-8, invalid sequences included.
    p.setStateInformation (text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
}
} // namespace

TEST (StateMutation, MutatedChunksNeverBreakTheProcessor)
{
    // Fixed seed: the 3000 mutated chunks are the same every run.
    std::mt19937 random (14);
    std::vector<std::string> seeds;
    {
        KestrunelProcessor source;
        seeds.push_back (chunkOf (source));
        for (const auto& preset : factoryPresets())
        {
            // The seeds are the default chunk plus at most three copies with a factory preset
            // attached, four in all.
            if (seeds.size() == 4)
                break;
            auto root = juce::JSON::parse (juce::String (seeds[0]));
            root.getDynamicObject()->setProperty ("preset", presetInfoToVar (preset));
            seeds.push_back (juce::JSON::toString (root, true).toStdString());
        }
    }

    KestrunelProcessor unprepared;
    for (int i = 0; i < 3000; ++i)
    {
        restore (unprepared, mutate (seeds[(size_t) i % seeds.size()], random));
        // Checks at i = 0, 100, … 2900, so 30 times, then once more after the loop.
        if (i % 100 == 0)
            expectWritableState (unprepared);
    }
    expectWritableState (unprepared);

    // A prepared processor also parses the restored preset and hands it to the engine.
    KestrunelProcessor prepared;
    // Each of the 150 restores is followed by one 512-sample block on a cleared buffer with no
    // MIDI, and every output sample must be finite.
    prepared.prepareToPlay (48000.0, 512);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    for (int i = 0; i < 150; ++i)
    {
        restore (prepared, mutate (seeds[(size_t) i % seeds.size()], random));
        buffer.clear();
        prepared.processBlock (buffer, midi);
        for (int c = 0; c < 2; ++c)
            for (int s = 0; s < 512; ++s)
                ASSERT_TRUE (std::isfinite (buffer.getSample (c, s)));
    }
    expectWritableState (prepared);
    KestrunelTest::runPostedMessages();
}

TEST (StateMutation, MutatedPresetsGetAVerdictAndAcceptedOnesLoad)
{
    std::mt19937 random (1014);
    std::vector<std::string> seeds;
    for (const auto& preset : makeStarterPresets())
        seeds.push_back (preset.data.toStdString());
    // Every ninth factory preset (indices 0, 9, 18, …), with its effect reference expanded.
    for (int i = 0; i < factoryPresets().size(); i += 9)
        seeds.push_back (expandEffectReference (factoryPresets()[i].data).toStdString());

    auto engine = EngineInstance::create (48000, 512);
    ASSERT_NE (engine, nullptr);
    int accepted = 0;
    for (int i = 0; i < 3000; ++i)
    {
        const auto text = mutate (seeds[(size_t) i % seeds.size()], random);
        const auto check = validatePreset (text);
        // The verdict must be 0, 1 or 2, and a verdict of 1 must carry a message.
        ASSERT_GE (check.status, 0);
        ASSERT_LE (check.status, 2);
        if (check.status == 1)
            ASSERT_TRUE (check.message.isNotEmpty()) << text;
        // Only every tenth accepted text is loaded, so accepted counts loads, not acceptances.
        if (check.status == 0 && i % 10 == 0)
        {
            ++accepted;
            engine->loadPresetJson (text);
        }
    }
    // At least one accepted text reached the engine, so the load path was exercised.
    EXPECT_GT (accepted, 0);
}
