// The engine host: rate adaptation, chunking, output gain, meters and the lock-free preset
// hand-off with its retire slots.
#include "processor/BuiltInPresets.h"
#include "processor/EngineHost.h"
#include "alloc_counter.h"
#include "signal_lag.h"

#include "vocoder.h"
#include "vocoder_utils.h"
#include "zarmik_preset_loader.h"

#include <gtest/gtest.h>

#include <cJSON.h>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

using namespace Kestrunel;

namespace
{
std::unique_ptr<PendingPreset> presetWithStrength (float strength)
{
    auto p = std::make_unique<PendingPreset>();
    p->tree = cJSON_CreateObject();
    p->presetStrength = strength;
    return p;
}

void prepareWithEngine (EngineHost& host, double rate, int block, int channels = 2)
{
    host.prepare (rate, block, channels);
    if (host.getEngineRate() > 0)
        host.installEngine (EngineInstance::create (host.getEngineRate(), host.getEngineBlockSize()));
}

void fillSine (juce::AudioBuffer<float>& b, double rate, double hz, float amplitude, int offset = 0)
{
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (ch, i, amplitude * (float) std::sin (2.0 * M_PI * hz * (offset + i) / rate));
}

EngineControls allBypassed (float outputDb = 0.0f)
{
    EngineControls c;
    c.output = outputDb;
    c.enabled = { false, false, false, false, false };
    return c;
}
} // namespace

TEST (EngineHost, EngineRateBlockSizeAndLatencyPerHostRate)
{
    // A plug-in host may hand blocks of any size, which puts the engine's frames a hop later:
    // its block size is then never a whole number of hops, so that it counts that hop from the
    // start (half a hop plus a hop: 768 samples at 44.1 and 48 kHz, 384 at 22.05 and 24 kHz).
    // Only blocks that always have the prepared size, and run the engine in whole vectors, keep
    // the half-hop latency.
    using Blocks = EngineHost::HostBlocks;
    struct Case { double rate; int block; Blocks blocks; int factor; int engineRate; int engineBlock; int engineLatency; int fixed; };
    const Case cases[] = {
        { 96000.0, 512, Blocks::mayVary, 2, 48000, 258, 768, 13 },
        { 192000.0, 480, Blocks::mayVary, 4, 48000, 122, 768, 26 },
        { 88200.0, 1500, Blocks::mayVary, 2, 44100, 752, 768, 13 },
        { 176400.0, 64, Blocks::mayVary, 4, 44100, 18, 768, 26 },
        { 44100.0, 1, Blocks::mayVary, 1, 44100, 1, 768, 0 },
        { 22050.0, 256, Blocks::mayVary, 1, 22050, 257, 384, 0 },
        { 48000.0, 512, Blocks::mayVary, 1, 48000, 513, 768, 0 },
        { 48000.0, 16641, Blocks::mayVary, 1, 48000, 8193, 768, 0 },
        { 96000.0, 1020, Blocks::mayVary, 2, 48000, 513, 768, 13 },
        { 48000.0, 512, Blocks::fixedSize, 1, 48000, 512, 256, 0 },
        { 22050.0, 1024, Blocks::fixedSize, 1, 22050, 1024, 128, 0 },
        { 48000.0, 16384, Blocks::fixedSize, 1, 48000, 8192, 256, 0 },
        { 48000.0, 16641, Blocks::fixedSize, 1, 48000, 8193, 768, 0 },
        { 48000.0, 480, Blocks::fixedSize, 1, 48000, 480, 768, 0 },
        { 96000.0, 1020, Blocks::fixedSize, 2, 48000, 513, 768, 13 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.rate) + " Hz, block " + juce::String (c.block)
                      + (c.blocks == Blocks::fixedSize ? ", fixed size" : ", any size"));
        EngineHost host;
        host.prepare (c.rate, c.block, 2, c.blocks);
        host.installEngine (EngineInstance::create (host.getEngineRate(), host.getEngineBlockSize()));
        EXPECT_EQ (host.getFactor(), c.factor);
        EXPECT_EQ (host.getEngineRate(), c.engineRate);
        EXPECT_EQ (host.getEngineBlockSize(), c.engineBlock);
        ASSERT_TRUE (host.hasEngine());
        const int engineLatency = host.getEngine()->getLatency();
        EXPECT_EQ (engineLatency, (int) (vocoder_get_latency (host.getEngine()->getVoiceEngine()) * c.engineRate));
        EXPECT_EQ (engineLatency, c.engineLatency);
        EXPECT_EQ (host.getLatency(), c.fixed + c.factor * engineLatency);
    }

    for (double rate : { 12000.0, 50000.0, 8000.0 })
    {
        EngineHost host;
        prepareWithEngine (host, rate, 512);
        EXPECT_EQ (host.getEngineRate(), 0) << rate;
        EXPECT_FALSE (host.hasEngine());
        EXPECT_EQ (host.getLatency(), 0);
    }
}

TEST (EngineHost, OutputLevelRampsAndMetersWithoutEngine)
{
    // At a rate without engine the input passes through with the output gain applied.
    const double rate = 12000.0;
    const int ramp = (int) (0.02 * rate);
    for (const auto& [dB, gain] : { std::pair<float, float> { -60.5f, 0.0f }, { -60.0f, 0.001f }, { 0.0f, 1.0f }, { 6.0f, 1.9952623f } })
    {
        SCOPED_TRACE (dB);
        EngineHost host;
        host.prepare (rate, 512, 2);
        juce::AudioBuffer<float> buffer (2, 512);
        fillSine (buffer, rate, 300.0, 0.6f);
        juce::AudioBuffer<float> input (buffer);
        host.process (buffer, allBypassed (dB), {});

        // A new host fades in from silence over 20 ms.
        EXPECT_FLOAT_EQ (buffer.getSample (0, 0), 0.0f);
        for (int i = ramp + 1; i < 512; ++i)
            ASSERT_NEAR (buffer.getSample (1, i), gain * input.getSample (1, i), 1e-6f) << i;
        EXPECT_NEAR (host.takeLeftPeak(), 0.6f * gain, 1e-3f);
        EXPECT_EQ (host.takeLeftPeak(), 0.0f); // taking leaves 0 behind
        EXPECT_EQ (host.takeClip(), 0.6f * gain > 1.0f);
    }
}

TEST (EngineHost, MonoInputAndLongBlocks)
{
    // A one-channel input reaches both outputs; a block longer than the prepared size is
    // processed in prepared-size chunks, giving what the same chunks give one by one.
    const double rate = 44100.0;
    EngineHost whole, pieces;
    prepareWithEngine (whole, rate, 512, 1);
    prepareWithEngine (pieces, rate, 512, 1);

    juce::AudioBuffer<float> big (2, 1500);
    fillSine (big, rate, 440.0, 0.5f);
    big.clear (1, 0, 1500);
    juce::AudioBuffer<float> copy (big);
    whole.process (big, allBypassed(), {});

    for (auto [start, n] : { std::pair<int, int> { 0, 512 }, { 512, 512 }, { 1024, 476 } })
    {
        juce::AudioBuffer<float> part (copy.getArrayOfWritePointers(), 2, start, n);
        pieces.process (part, allBypassed(), {});
    }
    for (int i = 0; i < 1500; ++i)
    {
        ASSERT_EQ (big.getSample (0, i), copy.getSample (0, i)) << i;
        ASSERT_EQ (big.getSample (1, i), big.getSample (0, i)) << i;
    }
}

namespace
{
constexpr double allHostRates[] = { 22050.0, 24000.0, 32000.0, 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 };

float peakOf (const juce::AudioBuffer<float>& b)
{
    float peak = 0.0f;
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
            peak = std::max (peak, std::abs (b.getSample (ch, i)));
    return peak;
}

bool allFinite (const juce::AudioBuffer<float>& b)
{
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
            if (! std::isfinite (b.getSample (ch, i)))
                return false;
    return true;
}

double rmsOf (const juce::AudioBuffer<float>& b, int channel, int from)
{
    double sum = 0.0;
    for (int i = from; i < b.getNumSamples(); ++i)
        sum += (double) b.getSample (channel, i) * b.getSample (channel, i);
    return std::sqrt (sum / std::max (1, b.getNumSamples() - from));
}
} // namespace

// The voice comes out exactly the latency behind the input whatever blocks the host hands:
// one block cut short, or sizes that change every block, no longer put the engine's frames a
// hop later than the latency says. A host that always hands the prepared size (the standalone
// program's audio device) keeps the half-hop latency.
TEST (EngineHost, OutputLagIsTheLatencyWhateverTheBlocks)
{
    using Blocks = EngineHost::HostBlocks;
    std::vector<int> varying;
    std::mt19937 random (5);
    for (int i = 0; i < 4000; ++i)
        varying.push_back (1 + (int) (random() % 512));
    const struct
    {
        const char* name;
        Blocks blocks;
        std::vector<int> sizes; // in order, the last one repeated
    } cases[] = {
        { "fixed 512", Blocks::mayVary, { 512 } },
        { "one short block", Blocks::mayVary, { 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 100, 512 } },
        { "random sizes", Blocks::mayVary, varying },
        { "fixed 512 from a device", Blocks::fixedSize, { 512 } },
    };
    for (double rate : { 22050.0, 48000.0, 96000.0, 192000.0 })
        for (const auto& c : cases)
        {
            SCOPED_TRACE (juce::String (rate) + " Hz, " + c.name);
            EngineHost host;
            host.prepare (rate, 512, 1, c.blocks);
            auto engine = EngineInstance::create (host.getEngineRate(), host.getEngineBlockSize());
            ASSERT_NE (engine, nullptr);
            ASSERT_EQ (engine->loadPresetJson (factoryPresetJson ("no_effect")).status, 0);
            // The knobs where the preset puts them, as the processor sets them after a load;
            // the polish modules off, so that only the voice engine's own delay is measured.
            EngineControls controls;
            controls.strength = engine->getKnobSnapshot().strength;
            controls.speed = engine->getKnobSnapshot().speed;
            controls.enabled = { true, false, false, false, false };
            host.installEngine (std::move (engine));
            if (c.blocks == Blocks::fixedSize && rate < 50000.0)
                EXPECT_EQ (host.getLatency(), EngineInstance::hopAt ((int) rate) / 2);

            const auto in = KestrunelTest::glide (rate, 1.0);
            std::vector<float> out;
            juce::AudioBuffer<float> buffer (1, 512);
            size_t next = 0;
            // Whole blocks of the list only: a device that hands the prepared size never ends on a
            // shorter one (which would make the engine take blocks of any size from there on).
            for (size_t done = 0;;)
            {
                const int n = c.sizes[std::min (next++, c.sizes.size() - 1)];
                if (done + (size_t) n > in.size())
                    break;
                juce::AudioBuffer<float> block (buffer.getArrayOfWritePointers(), 1, n);
                std::copy (in.begin() + (long) done, in.begin() + (long) done + n, block.getWritePointer (0));
                host.process (block, controls, {});
                out.insert (out.end(), block.getReadPointer (0), block.getReadPointer (0) + n);
                done += (size_t) n;
            }
            const int factor = host.getFactor();
            for (const auto& w : { std::pair<double, double> { 0.3, 0.6 }, { 0.6, 0.9 } })
            {
                const int lag = KestrunelTest::bestLag (in, out, (size_t) (w.first * rate), (size_t) (w.second * rate),
                                       host.getLatency() + 1200 * factor);
                // A lost or extra hop is hundreds of samples; the match itself may lean a few
                // engine samples early.
                EXPECT_NEAR (lag, host.getLatency(), 4 * factor) << w.first << " s";
            }
        }
}

// While the host bypasses, the output is the input delayed by exactly the reported latency:
// also once a device's block of another size has made the latency a hop longer.
TEST (EngineHost, BypassedOutputIsTheInputDelayedByTheLatency)
{
    using Blocks = EngineHost::HostBlocks;
    const struct
    {
        double rate;
        Blocks blocks;
        std::vector<int> played; // blocks processed before the bypass
        int latency;
    } cases[] = {
        { 48000.0, Blocks::mayVary, { 512, 512 }, 768 },
        { 48000.0, Blocks::fixedSize, { 512, 512 }, 256 },
        { 48000.0, Blocks::fixedSize, { 512, 512, 256 }, 768 },
        { 22050.0, Blocks::fixedSize, { 512, 100 }, 384 },
        { 96000.0, Blocks::fixedSize, { 512, 256 }, 13 + 2 * 768 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.rate) + " Hz, " + juce::String (c.played.size()) + " blocks");
        EngineHost host;
        host.prepare (c.rate, 512, 2, c.blocks);
        host.installEngine (EngineInstance::create (host.getEngineRate(), host.getEngineBlockSize()));
        ASSERT_TRUE (host.hasEngine());

        // Every input sample is its own index, in both channels.
        const auto value = [] (int t) { return (float) (t % 10007) / 10007.0f; };
        juce::AudioBuffer<float> storage (2, 512);
        int t = 0;
        const auto fill = [&] (int n)
        {
            juce::AudioBuffer<float> block (storage.getArrayOfWritePointers(), 2, n);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < n; ++i)
                    block.setSample (ch, i, value (t + i));
            return block;
        };
        for (int n : c.played)
        {
            auto block = fill (n);
            host.process (block, allBypassed(), {});
            t += n;
        }
        EXPECT_EQ (host.getLatency(), c.latency);
        int wrong = 0, firstWrong = -1;
        for (int b = 0; b < 8; ++b)
        {
            auto block = fill (512);
            host.processBypassed (block);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < 512; ++i)
                    if (block.getSample (ch, i) != (t + i >= c.latency ? value (t + i - c.latency) : 0.0f) && wrong++ == 0)
                        firstWrong = t + i;
            t += 512;
        }
        EXPECT_EQ (wrong, 0) << "first at sample " << firstWrong;
    }
}

// Blocks far longer than any engine block run the engine in pieces at every rate: the engine
// is built for them, the upsampler keeps up, and the voice comes out.
TEST (EngineHost, HugeBlocksRunTheEngineInPiecesAtEveryRate)
{
    for (double rate : allHostRates)
        for (int block : { 16641, 32768 })
        {
            SCOPED_TRACE (juce::String (rate) + " Hz, block " + juce::String (block));
            EngineHost host;
            prepareWithEngine (host, rate, block);
            ASSERT_TRUE (host.hasEngine());
            EXPECT_GT (host.getLatency(), 0);
            EXPECT_LE (host.getChunkSize(), EngineHost::maxChunkSize);

            juce::AudioBuffer<float> buffer (2, block);
            for (int b = 0; b < 2; ++b)
            {
                fillSine (buffer, rate, 330.0, 0.5f, b * block);
                host.process (buffer, allBypassed(), {});
                ASSERT_TRUE (allFinite (buffer));
                EXPECT_LE (peakOf (buffer), 1.0f);
            }
            // With every module off the voice passes the engine: the second block carries it.
            EXPECT_GT (rmsOf (buffer, 0, block / 2), 0.5 * 0.5 / std::sqrt (2.0));
        }
}

namespace
{
/** One input sample the host hands: where in the burst block, and its left and right values. */
struct BurstSample
{
    int index;
    float left, right;
};

/** At every host rate a sine plays through two hosts, one given the burst in its fourth block and
    one given silent samples there instead: both play exactly the same, sample for sample, and
    keep sounding. */
void expectBurstPlaysAsSilence (const std::vector<BurstSample>& burst)
{
    for (double rate : allHostRates)
    {
        SCOPED_TRACE (rate);
        constexpr int block = 512;
        EngineHost hostile, reference;
        prepareWithEngine (hostile, rate, block);
        prepareWithEngine (reference, rate, block);
        ASSERT_TRUE (hostile.hasEngine());

        juce::AudioBuffer<float> a (2, block), b (2, block);
        const int blocks = (int) (0.4 * rate) / block;
        for (int n = 0; n < blocks; ++n)
        {
            fillSine (a, rate, 220.0, 0.4f, n * block);
            fillSine (b, rate, 220.0, 0.4f, n * block);
            if (n == 3)
                for (const auto& sample : burst)
                    for (int ch = 0; ch < 2; ++ch)
                    {
                        a.setSample (ch, sample.index, ch == 0 ? sample.left : sample.right);
                        b.setSample (ch, sample.index, 0.0f);
                    }
            hostile.process (a, EngineControls(), {});
            reference.process (b, EngineControls(), {});
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < block; ++i)
                    ASSERT_EQ (a.getSample (ch, i), b.getSample (ch, i)) << "block " << n << " channel " << ch << " sample " << i;
        }
        EXPECT_GT (rmsOf (a, 0, 0), 0.01); // still sounding
    }
}
} // namespace

// A NaN or infinite input sample leaves no trace: the host plays exactly what it plays for a
// silent sample there, at every rate, and keeps playing afterwards.
TEST (EngineHost, NonFiniteInputSamplesPlayAsSilence)
{
    std::vector<BurstSample> burst;
    for (int i : { 0, 17, 100, 101, 511 })
        burst.push_back (i % 2 == 0 ? BurstSample { i, std::nanf (""), std::nanf ("") } : BurstSample { i, INFINITY, -INFINITY });
    expectBurstPlaysAsSilence (burst);
}

// Samples far beyond full scale, up to the largest finite float, play as silence too: three of
// them in a row once overflowed the anti-alias filter at 88.2 to 192 kHz to infinity, and the
// output stayed silent for the rest of the session.
TEST (EngineHost, SamplesFarBeyondFullScalePlayAsSilence)
{
    const float max = std::numeric_limits<float>::max();
    const struct
    {
        const char* what;
        std::vector<BurstSample> samples;
    } bursts[] = {
        { "three float maxima", { { 200, max, max }, { 201, max, max }, { 202, max, max } } },
        { "float maxima of both signs", { { 10, -max, max }, { 11, max, -max }, { 12, -max, max }, { 13, max, -max } } },
        { "just past the limit", { { 50, 1.0e30f, -1.0e30f }, { 51, -1.0e30f, 1.0e30f }, { 52, 100.5f, -100.5f }, { 300, -100.5f, 100.5f } } },
    };
    for (const auto& burst : bursts)
    {
        SCOPED_TRACE (burst.what);
        expectBurstPlaysAsSilence (burst.samples);
    }

    // Up to the limit a sample is the host's signal: the dry path plays it.
    EngineHost host;
    host.prepare (12000.0, 256, 2);
    juce::AudioBuffer<float> buffer (2, 256);
    buffer.clear();
    for (int b = 0; b < 2; ++b)
    {
        buffer.setSample (0, 100, EngineHost::inputLimit);
        host.process (buffer, allBypassed (-40.0f), {});
    }
    EXPECT_NEAR (buffer.getSample (0, 100), 0.01f * EngineHost::inputLimit, 1e-3f);
}

// However loud the engine or the host's signal, no output sample passes the fixed ceiling, and
// reaching it lights the clip flag.
TEST (EngineHost, OutputNeverPassesTheCeiling)
{
    {
        // Without engine: +9 dB on a signal of 3.0 would give 8.5.
        EngineHost host;
        host.prepare (12000.0, 256, 2);
        juce::AudioBuffer<float> buffer (2, 256);
        for (int b = 0; b < 4; ++b)
        {
            fillSine (buffer, 12000.0, 300.0, 3.0f, b * 256);
            buffer.setSample (1, 7, 1.0e30f);
            host.process (buffer, allBypassed (outputMaxDb), {});
        }
        EXPECT_EQ (peakOf (buffer), EngineHost::outputCeiling);
        EXPECT_TRUE (host.takeClip());
        EXPECT_EQ (host.takeLeftPeak(), EngineHost::outputCeiling);
    }
    for (double rate : { 44100.0, 192000.0 })
    {
        SCOPED_TRACE (rate);
        EngineHost host;
        prepareWithEngine (host, rate, 512);
        juce::AudioBuffer<float> buffer (2, 512);
        float peak = 0.0f;
        for (int b = 0; b < 40; ++b)
        {
            fillSine (buffer, rate, 220.0, 1.0e30f, b * 512);
            host.process (buffer, EngineControls(), {});
            ASSERT_TRUE (allFinite (buffer));
            peak = std::max (peak, peakOf (buffer));
        }
        EXPECT_LE (peak, EngineHost::outputCeiling);
    }
}

// The host's tempo reaches the engine in whole beats per minute; one that rounds to 0 leaves
// the tempo as it was.
TEST (EngineInstance, TempoBelowHalfABeatPerMinuteKeepsTheTempo)
{
    auto engine = EngineInstance::create (48000, 512);
    ASSERT_NE (engine, nullptr);
    EngineControls controls;
    BeatInfo beat;
    beat.valid = true;
    beat.positionBeats = 1.0;
    beat.tempo = 97.4;
    engine->applyControls (controls, beat);
    EXPECT_EQ ((int) vocoder_get_tempo (engine->getVoiceEngine()), 97);
    for (double tempo : { 0.3, 0.0001, 0.0, -3.0 })
    {
        beat.positionBeats += 0.5;
        beat.tempo = tempo;
        engine->applyControls (controls, beat);
        EXPECT_EQ ((int) vocoder_get_tempo (engine->getVoiceEngine()), 97) << tempo;
    }
}

TEST (EngineHost, OnlyTheNewestPostedPresetIsApplied)
{
    EngineHost host;
    prepareWithEngine (host, 48000.0, 256);
    host.postPendingPreset (presetWithStrength (0.1f));
    host.postPendingPreset (presetWithStrength (0.2f));
    host.postPendingPreset (presetWithStrength (0.3f));
    EXPECT_EQ (host.countParkedPresets(), 0); // the first two were freed by the posting thread

    juce::AudioBuffer<float> buffer (2, 256);
    buffer.clear();
    host.process (buffer, {}, {});
    EXPECT_FLOAT_EQ (host.getEngine()->getKnobSnapshot().strength, 0.3f);
    EXPECT_EQ (host.countParkedPresets(), 1);
    host.freeRetiredPresets();
    EXPECT_EQ (host.countParkedPresets(), 0);
}

TEST (EngineHost, RetireSlotsOverflowAndTheAudioThreadFreesOnlyTheExtraPreset)
{
    EngineHost host;
    prepareWithEngine (host, 48000.0, 128);
    juce::AudioBuffer<float> buffer (2, 128);
    buffer.clear();

    std::uint64_t freesOnAudioThread[10] {};
    for (int i = 0; i < 10; ++i)
    {
        host.postPendingPreset (presetWithStrength (0.05f * (float) i));
        AllocationCounter::Scope scope;
        host.process (buffer, {}, {});
        freesOnAudioThread[i] = scope.frees();
    }
    EXPECT_EQ (host.countParkedPresets(), 9); // eight slots and the overflow slot
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ (freesOnAudioThread[i], 0u) << i;
    EXPECT_GT (freesOnAudioThread[9], 0u); // the tenth had nowhere to go

    host.freeRetiredPresets();
    EXPECT_EQ (host.countParkedPresets(), 1); // the overflow slot is the audio thread's
    host.process (buffer, {}, {});
    EXPECT_EQ (host.countParkedPresets(), 1); // moved into a free retire slot
    host.freeRetiredPresets();
    EXPECT_EQ (host.countParkedPresets(), 0);
}

TEST (EngineHost, ProcessingAllocatesNothingAcrossHandOffsControlsAndPositions)
{
    for (double rate : { 22050.0, 44100.0, 48000.0, 96000.0, 192000.0, 12000.0 })
    {
        SCOPED_TRACE (rate);
        EngineHost host;
        prepareWithEngine (host, rate, 512);
        juce::AudioBuffer<float> buffer (2, 512);
        std::uint64_t allocations = 0, frees = 0;
        for (int block = 0; block < 40; ++block)
        {
            fillSine (buffer, rate, 220.0, 0.4f, block * 512);
            if (block % 7 == 0)
                host.postPendingPreset (presetWithStrength (0.5f));
            EngineControls controls;
            controls.key = block % 12;
            controls.scale = block % 15;
            controls.output = block % 3 == 0 ? -70.0f : 3.0f;
            controls.enabled = { block % 2 == 0, block % 3 == 0, block % 4 == 0, block % 5 == 0, true };
            BeatInfo beat;
            beat.valid = block % 4 != 0;
            beat.positionBeats = block * 0.25 - 3.0;
            beat.tempo = block % 5 == 0 ? std::nan ("") : 90.0 + block;
            AllocationCounter::Scope scope;
            host.process (buffer, controls, beat);
            allocations += scope.allocations();
            frees += scope.frees();
            if (block % 9 == 0)
                host.freeRetiredPresets();
        }
        EXPECT_EQ (allocations, 0u);
        EXPECT_EQ (frees, 0u);
    }
}

TEST (EngineInstance, BeatPositionsAndTemposAsTheEngineTakesThem)
{
    const std::pair<double, float> positions[] = { { -1.5, 2.5f }, { -4.0, 0.0f }, { -1.0e12, 0.0f }, { 3.25, 3.25f },
                                                   { 33.5, 1.5f }, { 1.0e15 + 0.5, 0.5f } };
    for (const auto& [in, expected] : positions)
    {
        float p = -1.0f;
        EXPECT_TRUE (EngineInstance::wrapBeatPosition (in, p)) << in;
        EXPECT_FLOAT_EQ (p, expected) << in;
    }
    float p = 0.0f;
    EXPECT_FALSE (EngineInstance::wrapBeatPosition (std::nan (""), p));
    EXPECT_FALSE (EngineInstance::wrapBeatPosition (-INFINITY, p));

    EXPECT_EQ (EngineInstance::wholeTempo (127.6), 128);
    EXPECT_EQ (EngineInstance::wholeTempo (0.3), 0); // rounds to 0: the tempo stays as it is
    EXPECT_EQ (EngineInstance::wholeTempo (0.49), 0);
    EXPECT_EQ (EngineInstance::wholeTempo (0.5), 1);
    EXPECT_EQ (EngineInstance::wholeTempo (0.0), 0);
    EXPECT_EQ (EngineInstance::wholeTempo (-5.0), 0);
    EXPECT_EQ (EngineInstance::wholeTempo (1.0e300), 999);
    EXPECT_EQ (EngineInstance::wholeTempo (std::nan ("")), 0);
    EXPECT_EQ (EngineInstance::wholeTempo (INFINITY), 0);
}

TEST (EngineInstance, FxSwitchCrossfadesToTheDryVoiceOver20ms)
{
    // Two identical engines take the same input; one switches FX off. Its output then moves
    // from the engine's voice (the other engine's output) to the dry input, delayed by the
    // latency and at the preset's level, in a straight line over 20 ms.
    constexpr int rate = 48000;
    constexpr int block = 480;
    auto switched = EngineInstance::create (rate, block);
    auto reference = EngineInstance::create (rate, block);
    ASSERT_NE (switched, nullptr);
    ASSERT_NE (reference, nullptr);
    EngineControls controls;
    controls.enabled = { true, false, false, false, false };
    switched->applyControls (controls, {});
    reference->applyControls (controls, {});

    const float dry = 0.5f * vocoder_utils_db_to_gain (vocoder_get_level_adjustment (switched->getVoiceEngine()));
    auto run = [&] (EngineInstance& e, std::vector<float>& collected)
    {
        std::vector<float> input (block, 0.5f), left (block), right (block);
        e.process (input.data(), left.data(), right.data(), block);
        collected.insert (collected.end(), left.begin(), left.end());
    };
    std::vector<float> a, b;
    for (int i = 0; i < 10; ++i)
    {
        run (*switched, a);
        run (*reference, b);
    }
    ASSERT_EQ (a, b);

    controls.enabled[slotFx] = false;
    switched->applyControls (controls, {});
    a.clear();
    b.clear();
    for (int i = 0; i < 4; ++i)
    {
        run (*switched, a);
        run (*reference, b);
    }
    const int fade = (int) (0.02 * rate); // 960 samples
    for (int k : { 0, 100, fade / 2, fade - 10, fade + 1, (int) a.size() - 1 })
    {
        const float dryShare = juce::jmin (1.0f, (float) (k + 1) / (float) fade);
        EXPECT_NEAR (a[(size_t) k], (1.0f - dryShare) * b[(size_t) k] + dryShare * dry, 2e-3f) << k;
    }
}

namespace
{
/** An instance whose first two voices carry the given working strengths and speeds, taken as
    the preset's own by an (empty) preset hand-off. */
std::unique_ptr<EngineInstance> instanceWithVoices (float clampA, float clampB, float attackA, float attackB)
{
    auto engine = EngineInstance::create (48000, 256);
    VoicePreset* preset = vocoder_get_voice_preset (engine->getVoiceEngine());
    preset->numVoices = 2;
    preset->voices[0]->activeClampFactor = clampA;
    preset->voices[1]->activeClampFactor = clampB;
    preset->voices[0]->activeAttackTime = attackA;
    preset->voices[1]->activeAttackTime = attackB;
    engine->applyPendingPreset (PendingPreset());
    return engine;
}
} // namespace

TEST (EngineInstance, StrengthAndSpeedMoveEveryVoiceFromThePresetsOwnValues)
{
    auto engine = instanceWithVoices (0.6f, 1.0f, 0.05f, 0.05f);
    VoicePreset* preset = vocoder_get_voice_preset (engine->getVoiceEngine());
    EXPECT_NEAR (engine->getKnobSnapshot().strength, 0.8f, 1e-6f);
    EXPECT_NEAR (engine->getKnobSnapshot().speed, 0.67f, 1e-5f);

    engine->setStrengthAndSpeed (0.7f, 0.67f);
    EXPECT_NEAR (preset->voices[0]->activeClampFactor, 0.5f, 1e-5f);
    EXPECT_NEAR (preset->voices[1]->activeClampFactor, 0.9f, 1e-5f);
    EXPECT_NEAR (preset->voices[0]->activeAttackTime, 0.05f, 1e-6f); // speed at its base: unchanged

    engine->setStrengthAndSpeed (0.7f, 1.0f);
    EXPECT_NEAR (preset->voices[0]->activeAttackTime, 0.0f, 1e-6f);
    EXPECT_NEAR (preset->voices[1]->activeAttackTime, 0.0f, 1e-6f);

    engine->setStrengthAndSpeed (0.0f, 0.0f); // clamped to 0..1
    EXPECT_EQ (preset->voices[0]->activeClampFactor, 0.0f);
    EXPECT_NEAR (preset->voices[0]->activeAttackTime, 0.05f + 1.0f - 0.05f, 1e-5f);
}

TEST (EngineInstance, SpeedAndAttackCurves)
{
    const std::pair<float, float> points[] = { { 1.0f, 0.0f }, { 0.67f, 0.05f }, { 0.34f, 0.2f }, { 0.0f, 1.0f } };
    for (const auto& [speed, attack] : points)
    {
        EXPECT_NEAR (EngineInstance::speedToAttack (speed), attack, 1e-5f) << speed;
        EXPECT_NEAR (EngineInstance::attackToSpeed (attack), speed, 1e-5f) << attack;
    }
    for (float s = 0.0f; s <= 1.0f; s += 0.05f)
        EXPECT_NEAR (EngineInstance::attackToSpeed (EngineInstance::speedToAttack (s)), s, 1e-5f);
    EXPECT_EQ (EngineInstance::attackToSpeed (-0.1f), 1.0f);
    EXPECT_NEAR (EngineInstance::attackToSpeed (5.0f), 0.0f, 1e-6f);
}

TEST (EngineInstance, StateJsonWritesSwitchedSlotsAsCustomSections)
{
    auto engine = EngineInstance::create (48000, 256);
    ASSERT_NE (engine, nullptr);
    engine->applyPendingPreset (PendingPreset()); // the snapshot takes the chain's switches
    const auto snapshot = engine->getKnobSnapshot();

    auto parse = [] (const juce::String& text) { return juce::JSON::parse (text); };
    const auto plain = parse (engine->stateJson());
    ASSERT_TRUE (plain.isObject());
    EXPECT_FALSE (plain.hasProperty ("kestrunel"));
    const auto reverbIndex = plain["polish"]["reverb_preset"];

    engine->setEffectEnabled (slotReverb, ! snapshot.enabled[slotReverb]);
    const auto switched = parse (engine->stateJson());
    EXPECT_EQ ((int) switched["polish"]["reverb_preset"], 42000);
    EXPECT_EQ ((bool) switched["polish"]["custom_reverb_preset"]["enabled"], ! snapshot.enabled[slotReverb]);
    EXPECT_EQ (switched["polish"]["eq_preset"], plain["polish"]["eq_preset"]);
    EXPECT_EQ (switched["polish"]["compressor_preset"], plain["polish"]["compressor_preset"]);
    EXPECT_NE (plain["polish"]["reverb_preset"], juce::var (42000)) << reverbIndex.toString();

    engine->setEffectEnabled (slotFx, false);
    const auto bypassed = parse (engine->stateJson());
    EXPECT_TRUE ((bool) bypassed["kestrunel"]["fx_bypassed"]);
}

TEST (EngineInstance, ParsedPresetsCarryTheirFxSwitchAndStrength)
{
    const auto starter = makeStarterPresets()[0].data;
    auto withMembers = [&] (const juce::String& extra)
    {
        return starter.trimEnd().dropLastCharacters (1) + "," + extra + "}";
    };
    struct Case { juce::String extra; bool fxBypassed; float strength; };
    const Case cases[] = {
        { "\"pitch_correction_strength\": 0.3", false, 0.3f },
        { "\"pitch_correction_strength\": \"0.3\"", false, -1.0f },
        { "\"pitch_correction_strength\": 7", false, 1.0f },
        { "\"kestrunel\": {\"fx_bypassed\": 1}", false, -1.0f },
        { "\"kestrunel\": {\"fx_bypassed\": true}", true, -1.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.extra);
        PresetCheck check;
        auto pending = parsePendingPreset (withMembers (c.extra), check);
        ASSERT_NE (pending, nullptr) << check.message;
        EXPECT_EQ (check.status, 0);
        EXPECT_EQ (pending->fxBypassed, c.fxBypassed);
        EXPECT_FLOAT_EQ (pending->presetStrength, c.strength);
    }

    PresetCheck check;
    EXPECT_EQ (parsePendingPreset ("{\"numVoices\": ", check), nullptr);
    EXPECT_NE (check.status, 0);
    EXPECT_FALSE (check.message.isEmpty());

    // A preset with its own strength: the snapshot takes it for strength and speed; with FX
    // bypassed the FX switch starts off.
    auto engine = EngineInstance::create (48000, 256);
    EXPECT_EQ (engine->loadPresetJson (withMembers ("\"pitch_correction_strength\": 0.3, \"kestrunel\": {\"fx_bypassed\": true}")).status, 0);
    EXPECT_FLOAT_EQ (engine->getKnobSnapshot().strength, 0.3f);
    EXPECT_FLOAT_EQ (engine->getKnobSnapshot().speed, 0.3f);
    EXPECT_FALSE (engine->getKnobSnapshot().enabled[slotFx]);
}
