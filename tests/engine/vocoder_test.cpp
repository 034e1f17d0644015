/*
 * Tests the vocoder engine against a known test synthesis. TestEngine builds an engine from
 * buildConfig and swaps the renderers of groups 0 and 1 for a HannRenderer. runBlocks feeds seeded
 * noise through vocoder_process in a chosen sequence of block sizes, and pureDelayMismatch checks
 * that the output is the input delayed by the engine's latency. Further tests pin the key and
 * scale tables, the latency at several rates and vector sizes, group mixing by bus gain, input
 * zeroing, and the beat clock of beats and hundredths. The last tests check that processing with
 * parameter changes allocates no memory.
 */
#include "alloc_counter.h"
#include "engine_test_support.h"
#include "preset_structs.h"
#include "vocoder.h"

#include <gtest/gtest.h>
#include <cmath>
#include <random>
#include <vector>

using engine_test::buildConfig;
using engine_test::HannRenderer;
using engine_test::LogCapture;

namespace
{
/** An engine with the test synthesis installed on group 0 (and optionally group 1) in place of
    the engine's own synthesis. */
struct TestEngine
{
    // Stays null when the config or the engine cannot be built; every test asserts on it before
    // use.
    Vocoder* v = nullptr;
    HannRenderer renderer;
    int32_t rate;

    TestEngine (int32_t sampleRate, int32_t vector, bool group0 = true, bool group1 = false)
        : renderer (1024), rate (sampleRate)
    {
        VocoderConfig* config = buildConfig (sampleRate, vector);
        if (config == nullptr)
            return;
        // The renderer is remade for the config's frame size, which is known only once the config
        // exists; the 1024 above only lets the member be constructed first.
        renderer = HannRenderer (config->frameSize);
        v = vocoder_create (config);
        if (v == nullptr)
            return;
        // The engine's own synthesis fills both slots; these tests replace or remove it.
        audio_flow_set_group_renderer (vocoder_get_audio_flow (v), 0, group0 ? &HannRenderer::render : nullptr,
                                       group0 ? &renderer : nullptr);
        // A null renderer and context leave a group silent. By default group 1 is cleared, so only
        // group 0 sounds.
        audio_flow_set_group_renderer (vocoder_get_audio_flow (v), 1, group1 ? &HannRenderer::render : nullptr,
                                       group1 ? &renderer : nullptr);
    }
    ~TestEngine()
    {
        if (v != nullptr)
            vocoder_free (v);
    }
    // Converts the latency in seconds to whole samples; for example, 0.005805 s at 44100 Hz rounds
    // to 256.
    int32_t latencySamples() const { return (int32_t) std::llround (vocoder_get_latency (v) * rate); }
};

// Input noise and both output channels of one run, all of the same length.
struct EngineRun
{
    std::vector<float> in, outL, outR;
};

/** Feeds noise through the engine in the given block sizes. */
EngineRun runBlocks (Vocoder* v, const std::vector<int32_t>& blocks, uint32_t seed)
{
    // Sums the block lengths so one noise buffer covers the whole run and both outputs start
    // zeroed.
    size_t total = 0;
    for (int32_t b : blocks)
        total += (size_t) b;
    EngineRun run;
    run.in = engine_test::noise (total, seed);
    run.outL.assign (total, 0.0f);
    run.outR.assign (total, 0.0f);
    std::vector<float> block;
    size_t p = 0;
    engine_test::ScopedFlushToZero ftz;
    for (int32_t b : blocks)
    {
        // Each block is copied out of run.in because vocoder_process may zero invalid samples in
        // place, and run.in must stay the untouched reference for the delay check.
        block.assign (run.in.begin() + (long) p, run.in.begin() + (long) p + b);
        // Outputs are written straight into the run buffers at the running offset p.
        vocoder_process (v, block.data(), run.outL.data() + p, run.outR.data() + p, b);
        p += (size_t) b;
    }
    return run;
}

/** Checks out[t] == in[t - delay] on both channels from sample `from` on; returns a description
    of the first mismatch, empty when clean. */
std::string pureDelayMismatch (const EngineRun& run, int32_t delay, size_t from)
{
    size_t bad = 0, first = 0;
    for (size_t t = from; t < run.in.size(); ++t)
    {
        // Before the delay has elapsed, the output must be silence. Both channels are held to a
        // tolerance of 1e-4.
        const float expected = t >= (size_t) delay ? run.in[t - (size_t) delay] : 0.0f;
        if (std::fabs (run.outL[t] - expected) > 1e-4f || std::fabs (run.outR[t] - expected) > 1e-4f)
        {
            // Keeps only the first mismatching index, together with the count of all mismatches.
            if (bad++ == 0)
                first = t;
        }
    }
    if (bad == 0)
        return {};
    return std::to_string (bad) + " of " + std::to_string (run.in.size() - from) + " samples differ, first at "
           + std::to_string (first);
}

std::vector<int32_t> repeated (int32_t block, size_t total)
{
    // Rounds up so the blocks cover at least total samples: block 512 and total 44100 give 87
    // blocks, or 44544 samples.
    return std::vector<int32_t> ((total + (size_t) block - 1) / (size_t) block, block);
}
} // namespace

TEST (VocoderTables, KeysAreThePitchClasses)
{
    const char* names[] = { "key_c", "key_c#", "key_d", "key_d#", "key_e", "key_f",
                            "key_f#", "key_g", "key_g#", "key_a", "key_a#", "key_b" };
    for (int i = 0; i < KEY_COUNT; ++i)
    {
        // Each key entry's id equals its index, so the table can be indexed by the key enum.
        EXPECT_EQ (vocoder_key_table[i].id, i);
        EXPECT_STREQ (vocoder_key_table[i].name, names[i]);
    }
    EXPECT_STREQ (vocoder_key_table[KEY_C].display, "C");
    EXPECT_STREQ (vocoder_key_table[KEY_A_SHARP].display, "A\u266F/B\u266D");
}

TEST (VocoderTables, ScalesAreAscendingFromTheTonic)
{
    for (int i = 0; i < SCALE_COUNT; ++i)
    {
        const ScaleEntry& s = vocoder_scale_table[i];
        SCOPED_TRACE (s.name);
        EXPECT_EQ (s.id, i);
        ASSERT_GE (s.length, 1);
        ASSERT_LE (s.length, 12);
        // Every scale starts on the tonic at 0, rises strictly, stays below the octave and pads
        // unused slots with 0.
        EXPECT_EQ (s.semitones[0], 0.0f);
        for (int k = 1; k < s.length; ++k)
            EXPECT_GT (s.semitones[k], s.semitones[k - 1]);
        EXPECT_LT (s.semitones[s.length - 1], 12.0f);
        for (int k = s.length; k < 12; ++k)
            EXPECT_EQ (s.semitones[k], 0.0f);
    }
    struct Row
    {
        ScaleType type;
        const char* name;
        int32_t length;
        const char* display;
    };
    const Row rows[] = { { SCALE_MAJOR, "scale_major", 7, "Major" },
                         { SCALE_MAJOR_PENTATONIC, "scale_major_pentatonic", 5, "Major Pentatonic" },
                         { SCALE_BLUES, "scale_blues", 6, "Blues" },
                         { SCALE_CHROMATIC, "scale_chromatic", 12, "Chromatic" },
                         { SCALE_JUST_INTONATION_MAJOR, "scale_just_intonation_major", 7, "Just Intonation" },
                         { SCALE_JUST_INTONATION_MINOR, "scale_just_intonation_minor", 7, "Just Intonation Minor" } };
    for (const Row& r : rows)
    {
        EXPECT_STREQ (vocoder_scale_table[r.type].name, r.name);
        EXPECT_EQ (vocoder_scale_table[r.type].length, r.length);
        EXPECT_STREQ (vocoder_scale_table[r.type].display, r.display);
    }
    EXPECT_EQ (vocoder_scale_table[SCALE_BLUES].semitones[3], 6.0f);
    EXPECT_EQ (vocoder_scale_table[SCALE_HARMONIC_MINOR].semitones[6], 11.0f);
}

TEST (VocoderTables, JustIntonationFollowsItsRatios)
{
    // Turns a frequency ratio into semitones; for example, 3/2 gives 12 * log2(1.5), about 7.02.
    auto cents = [] (double ratio) { return 12.0 * std::log2 (ratio); };
    const double major[] = { 1.0, 9.0 / 8, 5.0 / 4, 4.0 / 3, 3.0 / 2, 5.0 / 3, 15.0 / 8 };
    const double minor[] = { 1.0, 9.0 / 8, 6.0 / 5, 4.0 / 3, 3.0 / 2, 8.0 / 5, 9.0 / 5 };
    for (int k = 0; k < 7; ++k)
    {
        // Major entries may differ from the exact ratio by up to 0.01 semitone, minor ones by
        // 0.001. For example, 9/8 gives 2.039, stored as 2.04.
        EXPECT_NEAR (vocoder_scale_table[SCALE_JUST_INTONATION_MAJOR].semitones[k], cents (major[k]), 0.01) << k;
        EXPECT_NEAR (vocoder_scale_table[SCALE_JUST_INTONATION_MINOR].semitones[k], cents (minor[k]), 0.001) << k;
    }
    // The values are kept as written, not rounded to whole semitones.
    EXPECT_EQ (vocoder_scale_table[SCALE_JUST_INTONATION_MAJOR].semitones[1], 2.04f);
    EXPECT_EQ (vocoder_scale_table[SCALE_JUST_INTONATION_MINOR].semitones[6], 10.176f);
}

TEST (Vocoder, LatencyFormula)
{
    struct Case
    {
        int32_t rate, vector;
        double ms;
    };
    // 5.805 ms is 256 samples at 44100 Hz and 17.415 ms is 768. At 48000 Hz, 5.333 ms is 256; at
    // 22050 Hz, 5.805 ms is 128 and 17.415 ms is 384. The vectors of 480 and 200 get the extra 512
    // or 256 samples, while 512, 1536 and 256 do not.
    for (const Case& c : { Case { 44100, 512, 5.805 }, Case { 44100, 480, 17.415 }, Case { 48000, 512, 5.333 },
                           Case { 48000, 1536, 5.333 }, Case { 22050, 256, 5.805 }, Case { 22050, 200, 17.415 } })
    {
        TestEngine e (c.rate, c.vector);
        ASSERT_NE (e.v, nullptr);
        EXPECT_NEAR (vocoder_get_latency (e.v) * 1000.0, c.ms, 0.001) << c.rate << " " << c.vector;
    }
}

TEST (Vocoder, NewEngineDefaults)
{
    TestEngine e (44100, 512);
    ASSERT_NE (e.v, nullptr);
    EXPECT_EQ (vocoder_get_tonic (e.v), 0);
    // currentScale must point at the table entry itself, so the test compares addresses.
    EXPECT_EQ (e.v->currentScale, &vocoder_scale_table[SCALE_MAJOR]);
    EXPECT_NEAR (vocoder_get_tempo (e.v), 120.0f, 1e-3);
    EXPECT_EQ (vocoder_is_free_running (e.v), 0);
    EXPECT_EQ (e.v->audioFlow->beat, 0);
    EXPECT_EQ (e.v->audioFlow->hundredths, 0);
    EXPECT_FLOAT_EQ (vocoder_get_level_adjustment (e.v), 2.0f);
    EXPECT_EQ (vocoder_get_input_pitch_midi (e.v), 0.0f);
    EXPECT_EQ (vocoder_engine_version(), 16);
    vocoder_set_key (e.v, &vocoder_key_table[KEY_A]);
    // Setting key A moves the tonic to 9, its index among the twelve pitch classes.
    EXPECT_EQ (vocoder_get_tonic (e.v), 9);
    vocoder_set_scale (e.v, &vocoder_scale_table[SCALE_DORIAN]);
    EXPECT_EQ (e.v->currentScale, &vocoder_scale_table[SCALE_DORIAN]);
}

TEST (Vocoder, IsAPureDelayOfItsLatency)
{
    for (int32_t rate : { 44100, 48000 })
        for (int32_t block : { 512, 480, 256, 1536, 64 })
        {
            SCOPED_TRACE (std::to_string (rate) + " Hz, blocks of " + std::to_string (block));
            TestEngine e (rate, block);
            ASSERT_NE (e.v, nullptr);
            // One second of audio in equal blocks, noise seeded with 7.
            const EngineRun run = runBlocks (e.v, repeated (block, (size_t) rate), 7u);
            // Skip the start, where aligned blocks still run one hop late until the fourth block.
            const size_t settled = (size_t) 5 * (size_t) block + 2048;
            // For blocks of 512, the check starts at sample 4608 (5 * 512 + 2048).
            EXPECT_EQ (pureDelayMismatch (run, e.latencySamples(), settled), "");
            // The first output is silence until the first frame arrives.
            EXPECT_EQ (run.outL[0], 0.0f);
        }
}

TEST (Vocoder, RandomBlockSequencesAreAPureDelay)
{
    // Host blocks of any length up to the vector size; the vector is not a whole number of hops.
    for (int32_t vector : { 480, 1000, 700, 64 })
        for (uint32_t seed : { 1u, 2u, 3u })
        {
            SCOPED_TRACE (std::to_string (vector) + " seed " + std::to_string (seed));
            std::mt19937 random (seed);
            // Sizes run from 0 to the vector size, so empty blocks occur too. Blocks are drawn
            // until at least 60000 samples are covered.
            std::uniform_int_distribution<int32_t> size (0, vector);
            std::vector<int32_t> blocks;
            for (size_t total = 0; total < 60000;)
            {
                blocks.push_back (size (random));
                total += (size_t) blocks.back();
            }
            TestEngine e (48000, vector);
            ASSERT_NE (e.v, nullptr);
            const EngineRun run = runBlocks (e.v, blocks, seed);
            EXPECT_EQ (pureDelayMismatch (run, e.latencySamples(), 2048), "");
        }
}

TEST (Vocoder, HopAlignedBlocksAfterAnOffGridBlockStayClean)
{
    // Blocks of the vector size that follow an odd block are whole hops, but the input is off the
    // hop grid: frames must keep landing one hop late, or part of every block goes stale.
    for (uint32_t seed : { 11u, 12u, 13u, 14u, 15u, 16u })
    {
        std::mt19937 random (seed);
        std::uniform_int_distribution<int32_t> size (1, 512);
        std::vector<int32_t> blocks (4, 512);
        // Four vector-sized blocks come first, then five random ones of 1 .. 512. prefix tracks
        // where the final run of 512-sample blocks begins.
        size_t prefix = 4 * 512;
        for (int i = 0; i < 5; ++i)
        {
            blocks.push_back (size (random));
            prefix += (size_t) blocks.back();
        }
        if (seed == 16u) // one sequence that comes back onto the grid
        {
            // Pads the prefix to the next multiple of 512; for example, a prefix of 3300
            // (remainder 228) gets a block of 284.
            blocks.push_back ((int32_t) (512 - prefix % 512));
            prefix += (size_t) blocks.back();
        }
        for (int i = 0; i < 60; ++i)
            blocks.push_back (512);
        SCOPED_TRACE ("seed " + std::to_string (seed) + ", off grid by " + std::to_string (prefix % 512));

        TestEngine e (44100, 512);
        ASSERT_NE (e.v, nullptr);
        const EngineRun run = runBlocks (e.v, blocks, seed);
        // On the grid the frames move up by a hop after four blocks; off it they stay late.
        const int32_t delay = prefix % 512 == 0 ? e.latencySamples() : e.latencySamples() + 512;
        // Five blocks and 1024 samples after the prefix are left unchecked before the delay is
        // compared.
        EXPECT_EQ (pureDelayMismatch (run, delay, prefix + 5 * 512 + 1024), "");
    }
}

TEST (Vocoder, BlocksLongerThanTheVectorRunInPieces)
{
    LogCapture log;
    TestEngine e (44100, 512);
    ASSERT_NE (e.v, nullptr);
    // Blocks of 1536 are three vectors long, and 29 of them cover 44100 samples.
    const EngineRun run = runBlocks (e.v, repeated (1536, 44100), 21u);
    EXPECT_EQ (pureDelayMismatch (run, e.latencySamples(), 5 * 1536 + 2048), "");
    vocoder_log_drain();
    size_t reports = 0;
    for (const auto& line : log.lines())
        reports += line.find ("exceeds the vector size") != std::string::npos ? 1 : 0;
    // Across all 29 oversized blocks, the size report must appear exactly once.
    EXPECT_EQ (reports, 1u);
}

TEST (Vocoder, OverlapsTheOverlapAddCannotRenderAreRefused)
{
    LogCapture log;
    VocoderConfig* three = buildConfig (44100, 512, 3);
    // Overlap 3 passes setup, but vocoder_create refuses it and logs the overlap and frame size.
    ASSERT_NE (three, nullptr); // the setup accepts it
    EXPECT_EQ (vocoder_create (three), nullptr);
    EXPECT_TRUE (log.contains ("unsupported overlap 3 for frame size 1024"));

    VocoderConfig* smallFour = buildConfig (22050, 256, 4);
    ASSERT_NE (smallFour, nullptr);
    EXPECT_EQ (vocoder_create (smallFour), nullptr);
    // Overlap 4 is refused with frames of 512 yet accepted with frames of 1024, so the refusal
    // depends on both values.
    EXPECT_TRUE (log.contains ("unsupported overlap 4 for frame size 512"));

    // Overlap 4 with frames of 1024 renders.
    VocoderConfig* four = buildConfig (44100, 512, 4);
    Vocoder* v = vocoder_create (four);
    ASSERT_NE (v, nullptr);
    HannRenderer renderer (1024);
    audio_flow_set_group_renderer (vocoder_get_audio_flow (v), 0, &HannRenderer::render, &renderer);
    const EngineRun run = runBlocks (v, repeated (512, 44100), 5u);
    double inEnergy = 0, outEnergy = 0;
    // Energy is compared from sample 8192 on; the ratio of output to input must be within 5% of 1.
    for (size_t t = 8192; t < run.in.size(); ++t)
    {
        inEnergy += run.in[t] * run.in[t];
        outEnergy += run.outL[t] * run.outL[t];
    }
    EXPECT_NEAR (outEnergy / inEnergy, 1.0, 0.05);
    vocoder_free (v);
}

TEST (Vocoder, WithoutARenderedGroupTheOutputIsSilent)
{
    TestEngine e (44100, 512, false, false);
    ASSERT_NE (e.v, nullptr);
    // The constructor removed both groups' renderers, so every sample from 0 on must be exactly 0.
    const EngineRun run = runBlocks (e.v, repeated (512, 8192), 3u);
    for (size_t t = 0; t < run.in.size(); ++t)
        ASSERT_EQ (run.outL[t], 0.0f) << t;
}

TEST (Vocoder, GroupsAreMixedWithTheirBusGain)
{
    TestEngine e (44100, 512, true, true);
    ASSERT_NE (e.v, nullptr);
    // A group takes part while a voice renders into it; its gain comes from the preset.
    VoicePreset* preset = vocoder_get_voice_preset (e.v);
    // Routing voice 1 into group 1 makes that group take part; the group2 entry carries group 1's
    // bus gain.
    preset->numVoices = 2;
    preset->voices[1]->resynthesisGroup = 1;
    preset->group2->busGain = -6.0f;
    const EngineRun run = runBlocks (e.v, repeated (512, 16384), 4u);
    // Group 0 at unity plus group 1 at -6 dB gives 1 + 10^(-6/20), about 1.501. It applies to the
    // input 256 samples back, the latency at 44100 Hz with vectors of 512.
    const float gain = 1.0f + std::pow (10.0f, -6.0f / 20.0f);
    for (size_t t = 8192; t < run.in.size(); ++t)
        ASSERT_NEAR (run.outL[t], gain * run.in[t - 256], 2e-4) << t;
}

TEST (Vocoder, OnlyTheSecondGroupInUse)
{
    TestEngine e (44100, 512, false, true);
    ASSERT_NE (e.v, nullptr);
    VoicePreset* preset = vocoder_get_voice_preset (e.v);
    preset->voices[0]->resynthesisGroup = 1;
    preset->group2->busGain = -6.0f;
    const EngineRun run = runBlocks (e.v, repeated (512, 16384), 6u);
    // Only group 1 contributes, at 10^(-6/20), about 0.501. With voice 0 moved to group 1,
    // groupUsed[0] must stay 0.
    const float gain = std::pow (10.0f, -6.0f / 20.0f);
    for (size_t t = 8192; t < run.in.size(); ++t)
        ASSERT_NEAR (run.outR[t], gain * run.in[t - 256], 1e-4) << t;
    EXPECT_EQ (e.v->audioFlow->groupUsed[0], 0);
}

TEST (Vocoder, ProcessZeroesInvalidInputInPlace)
{
    TestEngine e (44100, 512);
    ASSERT_NE (e.v, nullptr);
    float in[4] = { NAN, 150.0f, -0.5f, 100.0f };
    float l[4], r[4];
    // NaN and 150 are zeroed in the caller's buffer while -0.5 and 100 are kept. The return value
    // is 0 here, as it is for the empty and negative counts below.
    EXPECT_EQ (vocoder_process (e.v, in, l, r, 4), 0);
    EXPECT_EQ (in[0], 0.0f);
    EXPECT_EQ (in[1], 0.0f);
    EXPECT_EQ (in[2], -0.5f);
    EXPECT_EQ (in[3], 100.0f);
    EXPECT_EQ (vocoder_process (e.v, in, l, r, 0), 0); // an empty block processes nothing
    EXPECT_EQ (vocoder_process (e.v, in, l, r, -5), 0);
}

TEST (VocoderBeatClock, FreeRunsAtTheTempo)
{
    TestEngine e (44100, 512);
    ASSERT_NE (e.v, nullptr);
    vocoder_set_free_running (e.v, 1);
    std::vector<float> in (512, 0.0f), l (512), r (512);
    vocoder_process (e.v, in.data(), l.data(), r.data(), 512);
    // 220.5 samples per hundredth: two hundredths, 71 whole samples left over.
    EXPECT_EQ (e.v->audioFlow->hundredths, 2);
    EXPECT_EQ (e.v->audioFlow->beat, 0);
    EXPECT_EQ (e.v->audioFlow->sampleAccumulator, 71);

    // About ten seconds at 120 beats per minute (22050 samples a beat) is about 20 beats.
    for (int i = 1; i < 44100 * 10 / 512; ++i)
        vocoder_process (e.v, in.data(), l.data(), r.data(), 512);
    // 861 blocks of 512 make 440832 samples, or about 19.99 beats at 22050 samples a beat, with
    // 0.2 beat of slack.
    const double beats = e.v->audioFlow->beat + e.v->audioFlow->hundredths / 100.0;
    EXPECT_NEAR (beats, (441000 / 512) * 512 / 22050.0, 0.2);
}

TEST (VocoderBeatClock, WrapsHundredthsAndBeats)
{
    TestEngine e (48000, 480);
    ASSERT_NE (e.v, nullptr);
    std::vector<float> in (480, 0.0f), l (480), r (480);
    vocoder_set_tempo (e.v, 60.0f); // 480 samples per hundredth
    vocoder_set_beat_position (e.v, 31.99f);
    EXPECT_EQ (e.v->audioFlow->beat, 31);
    EXPECT_EQ (e.v->audioFlow->hundredths, 98); // 31.99 in single precision lies just below
    vocoder_set_free_running (e.v, 1);
    // Three blocks of 480 samples, one hundredth each at this tempo, carry the clock over the end
    // of beat 31, after which the beat wraps to 0.
    vocoder_process (e.v, in.data(), l.data(), r.data(), 480);
    vocoder_process (e.v, in.data(), l.data(), r.data(), 480);
    vocoder_process (e.v, in.data(), l.data(), r.data(), 480);
    EXPECT_EQ (e.v->audioFlow->beat, 0);
    EXPECT_EQ (e.v->audioFlow->hundredths, 0);
}

TEST (VocoderBeatClock, FollowsTheHostWhileNotFreeRunning)
{
    TestEngine e (44100, 512);
    ASSERT_NE (e.v, nullptr);
    std::vector<float> in (512, 0.0f), l (512), r (512);
    for (float position : { 0.0f, 3.5f, 3.51f, 17.25f })
    {
        // With free running off, processing leaves beat and hundredths exactly where the host
        // position set them.
        vocoder_set_free_running (e.v, 0);
        vocoder_set_beat_position (e.v, position);
        const int32_t beat = e.v->audioFlow->beat, hundredths = e.v->audioFlow->hundredths;
        vocoder_process (e.v, in.data(), l.data(), r.data(), 512);
        EXPECT_EQ (e.v->audioFlow->beat, beat);
        EXPECT_EQ (e.v->audioFlow->hundredths, hundredths);
    }
    // The last position, 17.25, is still held after its block.
    EXPECT_EQ (e.v->audioFlow->beat, 17);
    EXPECT_EQ (e.v->audioFlow->hundredths, 25);
}

TEST (VocoderBeatClock, BeatPositions)
{
    TestEngine e (44100, 512);
    ASSERT_NE (e.v, nullptr);
    struct Case
    {
        float position;
        int32_t beat, hundredths;
    };
    // Beats are taken modulo 32 and hundredths are truncated: 33.75 gives beat 1, 31.999 gives 99
    // hundredths, and 64.5 gives 0 and 50. Positions beyond 2^31 must not overflow: 2^31, 3e9,
    // 2^33 and 1e30 are multiples of 32 and give 0. 4194337.5 is 2^22 + 33.5, so it gives beat 1
    // and 50 hundredths.
    const Case cases[] = { { 33.75f, 1, 75 },       { 31.999f, 31, 99 },     { 0.0f, 0, 0 },
                           { 64.5f, 0, 50 },        { 2147483648.0f, 0, 0 }, { 3.0e9f, 0, 0 },
                           { 8589934592.0f, 0, 0 }, { 1.0e30f, 0, 0 },       { 4194337.5f, 1, 50 } };
    for (const Case& c : cases)
    {
        vocoder_set_beat_position (e.v, c.position);
        EXPECT_EQ (e.v->audioFlow->beat, c.beat) << c.position;
        EXPECT_EQ (e.v->audioFlow->hundredths, c.hundredths) << c.position;
    }
    vocoder_set_beat_position (e.v, 5.25f);
    vocoder_set_beat_position (e.v, NAN); // ignored
    EXPECT_EQ (e.v->audioFlow->beat, 5);
    EXPECT_EQ (e.v->audioFlow->hundredths, 25);
}

TEST (VocoderBeatClock, InvalidTemposAreIgnored)
{
    LogCapture log;
    TestEngine e (44100, 512);
    ASSERT_NE (e.v, nullptr);
    vocoder_set_tempo (e.v, 90.0f);
    EXPECT_NEAR (vocoder_get_tempo (e.v), 90.0f, 1e-4);
    // Zero, negative and non-finite tempos are each rejected by both vocoder_set_tempo and
    // audio_flow_set_tempo, and the stored tempo stays 90.
    for (float bad : { 0.0f, -120.0f, NAN, INFINITY, -INFINITY })
    {
        vocoder_set_tempo (e.v, bad);
        EXPECT_NEAR (vocoder_get_tempo (e.v), 90.0f, 1e-4) << bad;
        EXPECT_FLOAT_EQ (e.v->tempo, 90.0f);
        audio_flow_set_tempo (vocoder_get_audio_flow (e.v), bad);
        EXPECT_NEAR (vocoder_get_tempo (e.v), 90.0f, 1e-4) << bad;
    }
    EXPECT_TRUE (log.contains ("tempo ignored"));
    // The clock still runs (a stalled clock would never return from this block).
    vocoder_set_free_running (e.v, 1);
    std::vector<float> in (512, 0.0f), l (512), r (512);
    vocoder_process (e.v, in.data(), l.data(), r.data(), 512);
    EXPECT_EQ (e.v->audioFlow->hundredths, 1); // 294 samples per hundredth at 90
}

// A huge but finite tempo passes thousands of whole beat cycles in a block: the clock takes them
// at once and returns, at any rate, with the beat and hundredths in range.
TEST (VocoderBeatClock, HugeTemposReturnAtOnce)
{
    // Rates run from 8000 to 192000 Hz and tempos up to near the float maximum. After four blocks
    // each, the beat must lie in 0 .. 31 and hundredths in 0 .. 99.
    for (int32_t rate : { 8000, 44100, 192000 })
    {
        TestEngine e (rate, 512);
        ASSERT_NE (e.v, nullptr);
        vocoder_set_free_running (e.v, 1);
        std::vector<float> in (512, 0.1f), l (512), r (512);
        for (float bpm : { 1.0e6f, 3.0e12f, 3.4e38f })
        {
            vocoder_set_tempo (e.v, bpm);
            for (int32_t block = 0; block < 4; ++block)
                vocoder_process (e.v, in.data(), l.data(), r.data(), 512);
            EXPECT_GE (e.v->audioFlow->beat, 0) << bpm;
            EXPECT_LT (e.v->audioFlow->beat, 32) << bpm;
            EXPECT_GE (e.v->audioFlow->hundredths, 0) << bpm;
            EXPECT_LT (e.v->audioFlow->hundredths, 100) << bpm;
        }
    }
}

TEST (Vocoder, ProcessingAllocatesNothing)
{
    LogCapture log;
    TestEngine e (48000, 512, true, true);
    ASSERT_NE (e.v, nullptr);
    const std::vector<float> source = engine_test::noise (4096, 8);
    std::vector<float> in (4096), l (4096), r (4096);
    std::mt19937 random (5);
    std::uniform_int_distribution<int32_t> size (0, 512);
    engine_test::ScopedFlushToZero ftz;
    std::uint64_t allocations = 0, frees = 0;
    {
        AllocationCounter::Scope scope;
        for (int block = 0; block < 400; ++block)
        {
            // Every 50th block is 1536 (longer than the vector), every third is 512 and the rest
            // are random 0 .. 512, so split, partial and empty blocks all occur while counting.
            const int32_t n = block % 50 == 7 ? 1536 : (block % 3 == 0 ? 512 : size (random));
            std::copy (source.begin(), source.begin() + n, in.begin());
            vocoder_set_key (e.v, &vocoder_key_table[block % KEY_COUNT]);
            vocoder_set_scale (e.v, &vocoder_scale_table[block % SCALE_COUNT]);
            vocoder_set_correction_strength (e.v, 0.5f);
            // Every tenth block passes a tempo of -1, so the refused-tempo path also runs inside
            // the counted scope.
            vocoder_set_tempo (e.v, block % 10 == 3 ? -1.0f : 100.0f + (float) (block % 7)); // some ignored
            vocoder_set_free_running (e.v, block % 2);
            vocoder_set_beat_position (e.v, (float) block * 0.37f);
            vocoder_process (e.v, in.data(), l.data(), r.data(), n);
            (void) vocoder_get_latency (e.v);
            (void) vocoder_get_tempo (e.v);
            (void) vocoder_get_input_pitch_midi (e.v);
        }
        allocations = scope.allocations();
        frees = scope.frees();
    }
    // Confirms the counter is hooked in; otherwise zero allocations would be read for any code.
    EXPECT_TRUE (AllocationCounter::isActive());
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (frees, 0u);
}

TEST (Vocoder, FreeOfNullIsQuiet)
{
    LogCapture log;
    vocoder_free (nullptr);
    // Freeing null must log nothing.
    EXPECT_TRUE (log.lines().empty());
}
