#include "alloc_counter.h"
#include "compressor.h"
#include "de-esser.h"
#include "engine_test_support.h"
#include "input_statistics.h"
#include "kit_effects.h"
#include "peak_ceiling.h"
#include "polish_pipeline.h"
#include "polish_test_support.h"
#include "stereo_delay.h"

#include <cJSON.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace polish_test;

namespace
{
struct Chain
{
    PolishPipeline* p;
    explicit Chain (int32_t rate = 48000, const InputStatistics* stats = nullptr) : p (polish_pipeline_create (rate, stats)) {}
    ~Chain() { polish_pipeline_free (p); }
};

/** Switches every section off through the setters. */
void allOff (PolishPipeline* p)
{
    CompressorSettings c = p->compressor;
    c.enabled = 0;
    polish_pipeline_set_compressor (p, &c);
    EqSettings e = p->eq;
    e.enabled = 0;
    polish_pipeline_set_eq (p, &e);
    ReverbSettings r = p->reverb;
    r.enabled = 0;
    polish_pipeline_set_reverb (p, &r);
    DelaySettings d = p->delay;
    d.enabled = 0;
    polish_pipeline_set_delay (p, &d);
}

cJSON* customPolish()
{
    return cJSON_Parse (kCustomPolishJson);
}

bool runsFinite (PolishPipeline* p, int32_t blocks, int32_t frames, uint32_t seed)
{
    std::vector<float> x;
    for (int32_t b = 0; b < blocks; ++b)
    {
        x = engine_test::noise ((size_t) frames * 2, seed + (uint32_t) b, 0.5f);
        polish_pipeline_process (p, x.data(), frames);
        if (! allFinite (x.data(), x.size()))
            return false;
    }
    return true;
}
} // namespace

TEST (PolishPipelineTest, HighShelfRunsOnlyAtFullRates)
{
    for (int32_t rate : kEngineRates)
    {
        Chain chain (rate);
        EqSettings e = chain.p->eq;
        e.high_shelf_boost = 12.0f;
        polish_pipeline_set_eq (chain.p, &e);
        EXPECT_EQ (chain.p->highShelf->enabled, rate >= 44100 ? 1 : 0) << rate;
        EXPECT_EQ (chain.p->highShelf->gainDb, 12.0f);
        EXPECT_EQ (chain.p->highShelf->frequency, 12000.0f);
        EXPECT_EQ (chain.p->highShelf->slope, 0.7f);
    }
}

TEST (PolishPipelineTest, WithEverySectionOffTheBlockPassesUnchanged)
{
    engine_test::ScopedFlushToZero ftz;
    Chain chain;
    allOff (chain.p);
    const std::vector<float> in = engine_test::noise (2048, 1);
    std::vector<float> out = in;
    polish_pipeline_process (chain.p, out.data(), 1024);
    EXPECT_EQ (out, in);

    // EQ on alone: the low cut, bands and shelf now shape the block.
    EqSettings e = *chain.p->factory.eq[5];
    polish_pipeline_set_eq (chain.p, &e);
    out = in;
    polish_pipeline_process (chain.p, out.data(), 1024);
    EXPECT_NE (out, in);
}

TEST (PolishPipelineTest, LowCutFollowsTheEqSection)
{
    engine_test::ScopedFlushToZero ftz;
    Chain chain;
    allOff (chain.p);
    EqSettings e = *chain.p->factory.eq[0];
    e.enabled = 1;
    e.low_cut_freq = 200.0f;
    polish_pipeline_set_eq (chain.p, &e);
    const Biquad& lc = *chain.p->lowCut;
    const double t = warped (100.0, 200.0, 48000.0);
    EXPECT_NEAR (toDb (magnitude (lc, 100.0, 48000.0)), toDb (t * t / std::sqrt ((1 - t * t) * (1 - t * t) + t * t / 0.36)), 0.01);
    // A 40 Hz hum under a disabled EQ goes through; under the enabled EQ it is cut.
    const std::vector<float> hum = stereoSine (24000, 40.0, 48000.0, 0.5f);
    std::vector<float> out = hum;
    polish_pipeline_process (chain.p, out.data(), 24000);
    EXPECT_LT (rmsDb (out, 24000, out.size()), rmsDb (hum, 24000, hum.size()) - 20.0);
}

TEST (PolishPipelineTest, CompressorSwitchAlsoSwitchesTheDeEsserUntilTheNextApply)
{
    Chain chain;
    ASSERT_EQ (de_esser_is_enabled (chain.p->deEsserStage), 1); // factory de-esser 0 is on
    CompressorSettings c = chain.p->compressor;
    c.enabled = 0;
    polish_pipeline_set_compressor (chain.p, &c);
    EXPECT_EQ (chain.p->compressorFx->enabled, 0);
    EXPECT_EQ (de_esser_is_enabled (chain.p->deEsserStage), 0);
    polish_pipeline_apply (chain.p);
    EXPECT_EQ (chain.p->compressorFx->enabled, 0);
    EXPECT_EQ (de_esser_is_enabled (chain.p->deEsserStage), 1);
}

TEST (PolishPipelineTest, AutomaticThresholdFollowsTheInputLevel)
{
    engine_test::ScopedFlushToZero ftz;
    InputStatistics* stats = input_statistics_new (nullptr, 750);
    input_statistics_reset (stats);
    input_statistics_set_mode (stats, 2);
    {
        Chain chain (48000, stats);
        CompressorSettings c = chain.p->compressor; // factory 1: mode 1
        c.auto_threshold_diff = -3.0f;
        c.threshold_db = 40.0f; // no effect in this mode
        polish_pipeline_set_compressor (chain.p, &c);
        std::vector<float> x = engine_test::noise (1024, 3);
        polish_pipeline_process (chain.p, x.data(), 512);
        EXPECT_EQ (chain.p->compressorFx->thresholdDb, -33.0f); // mean level -30 at the start
        const InputStatisticsFrame f { 1, 1.0f, 200.0f, -12.0f, 1.0f };
        input_statistics_update (stats, &f, 1);
        polish_pipeline_process (chain.p, x.data(), 512);
        EXPECT_EQ (chain.p->compressorFx->thresholdDb, -15.0f);
        c.mode = 0;
        polish_pipeline_set_compressor (chain.p, &c);
        polish_pipeline_process (chain.p, x.data(), 512);
        EXPECT_EQ (chain.p->compressorFx->thresholdDb, 40.0f);
    }
    input_statistics_free (stats);
}

TEST (PolishPipelineTest, SettingAMissingDelayIsReportedAndChangesNothing)
{
    engine_test::LogCapture log;
    Chain chain;
    const int32_t before = chain.p->stereoDelay->leftDelay;
    polish_pipeline_set_delay (chain.p, nullptr);
    vocoder_log_drain();
    EXPECT_TRUE (log.contains ("delay preset struct pointer is NULL"));
    EXPECT_EQ (chain.p->stereoDelay->leftDelay, before);
}

TEST (PolishPipelineTest, TempoReachesTheEcho)
{
    Chain chain;
    polish_pipeline_set_tempo (chain.p, 60.0f); // factory delay 0: 0.75 beats
    EXPECT_EQ (chain.p->stereoDelay->leftDelay, 36000);
}

TEST (PolishPipelineTest, EveryCustomFieldAtBothEndsGivesFiniteOutputAtEveryRate)
{
    engine_test::ScopedFlushToZero ftz;
    cJSON* base = customPolish();
    ASSERT_TRUE (preset_structs_check_polish (base));
    for (int32_t rate : kEngineRates)
    {
        for (int32_t section = 0; section < POLISH_SECTION_COUNT; ++section)
        {
            const PolishSectionInfo* info = preset_structs_section_info (section);
            for (const PresetKey* key = info->keys; key->key != nullptr; ++key)
                for (double end : { key->minimum, key->maximum })
                {
                    cJSON* polish = cJSON_Duplicate (base, 1);
                    cJSON* custom = cJSON_GetObjectItem (polish, info->customKey);
                    cJSON_ReplaceItemInObject (custom, key->key, cJSON_CreateNumber (end));
                    // A ducking delay needs its times; the check holds the other end.
                    const bool valid = preset_structs_check_polish (polish);
                    if (! valid)
                    {
                        const bool duckTime = section == POLISH_SECTION_DELAY && end < 0.001
                                              && (std::string (key->key) == "attack_time_sec" || std::string (key->key) == "release_time_sec");
                        EXPECT_TRUE (duckTime) << key->key << " = " << end << " rejected";
                        cJSON_ReplaceItemInObject (custom, "duck", cJSON_CreateNumber (0));
                        ASSERT_TRUE (preset_structs_check_polish (polish));
                    }
                    Chain chain (rate);
                    polish_pipeline_load_json (chain.p, polish);
                    polish_pipeline_set_tempo (chain.p, key->maximum > 100 ? 300.0f : 20.0f);
                    EXPECT_TRUE (runsFinite (chain.p, 6, 1024, 17)) << rate << " Hz, " << info->customKey << "." << key->key << " = " << end;
                    cJSON_Delete (polish);
                }
        }
        // And every field at one end together: the loudest and the most extreme small settings.
        for (int32_t useMax = 0; useMax < 2; ++useMax)
        {
            cJSON* polish = cJSON_Duplicate (base, 1);
            for (int32_t section = 0; section < POLISH_SECTION_COUNT; ++section)
            {
                const PolishSectionInfo* info = preset_structs_section_info (section);
                cJSON* custom = cJSON_GetObjectItem (polish, info->customKey);
                for (const PresetKey* key = info->keys; key->key != nullptr; ++key)
                    cJSON_ReplaceItemInObject (custom, key->key, cJSON_CreateNumber (useMax ? key->maximum : key->minimum));
                if (section == POLISH_SECTION_DELAY)
                    cJSON_ReplaceItemInObject (custom, "duck", cJSON_CreateNumber (useMax));
            }
            ASSERT_TRUE (preset_structs_check_polish (polish));
            Chain chain (rate);
            polish_pipeline_load_json (chain.p, polish);
            EXPECT_TRUE (runsFinite (chain.p, 20, 1024, 5)) << rate << " Hz, all fields at " << (useMax ? "maximum" : "minimum");
            cJSON_Delete (polish);
        }
    }
    cJSON_Delete (base);
}

namespace
{
/** Largest magnitude over both channels of frames [from, to) of an interleaved block. */
double peakOf (const std::vector<float>& x, size_t from, size_t to)
{
    double peak = 0.0;
    for (size_t i = 2 * from; i < 2 * to; ++i)
        peak = std::max (peak, (double) std::fabs (x[i]));
    return peak;
}

/** A mono sine as the singer's input. */
std::vector<float> monoSine (size_t frames, double hz, float amplitude)
{
    std::vector<float> x (frames);
    for (size_t i = 0; i < frames; ++i)
        x[i] = (float) (amplitude * std::sin (2.0 * kPi * hz * (double) i / 48000.0));
    return x;
}

/** Plays the chain with every section off on output blocks of 480 frames, the input given block by
    block (none when input is empty); returns the output. */
std::vector<float> playCeiling (PolishPipeline* p, const std::vector<float>& input, std::vector<float> output, float gainAfterDb)
{
    const size_t block = 480;
    for (size_t at = 0; at + block <= output.size() / 2; at += block)
    {
        if (! input.empty())
            polish_pipeline_follow_input (p, input.data() + at, (int32_t) block, gainAfterDb);
        polish_pipeline_process (p, output.data() + 2 * at, (int32_t) block);
    }
    return output;
}
} // namespace

// The chain's last stage keeps what the host plays (the chain's output times the gain the host
// applies after it) within the margin of the input's peaks, from the first sample on, and leaves
// alone what stays below: a sine voice (crest 3 dB) under a pulse train (crest 15 dB) or under
// a sine of its own level.
TEST (PolishPipelineTest, ThePeakCeilingHoldsTheOutputNearTheInputsPeaks)
{
    engine_test::ScopedFlushToZero ftz;
    const size_t frames = 48000;
    const double margin = std::pow (10.0, PEAK_CEILING_MARGIN_DB / 20.0);
    std::vector<float> pulses (2 * frames, 0.0f);
    for (size_t i = 0; i < frames; i += 200)
        pulses[2 * i] = pulses[2 * i + 1] = 2.0f;
    const std::vector<float> sine = stereoSine ((int32_t) frames, 220.0, 48000.0, 0.5f);
    struct Case
    {
        const char* what;
        float inputPeak;
        const std::vector<float>* output;
        float gainAfterDb;
        bool bounded; // false: the output must pass unchanged
    };
    const Case cases[] = {
        { "pulses 12 dB over a sine voice", 0.5f, &pulses, 0.0f, true },
        { "a sine of the voice's own level", 0.5f, &sine, 0.0f, false },
        { "the same sine, 6 dB up after the chain", 0.5f, &sine, 6.0f, true },
        { "pulses 12 dB down after the chain", 0.5f, &pulses, -12.0f, false },
        { "pulses over a quiet voice", 0.05f, &pulses, 0.0f, true },
    };
    for (const Case& c : cases)
    {
        Chain chain;
        allOff (chain.p);
        const auto out = playCeiling (chain.p, monoSine (frames, 330.0, c.inputPeak), *c.output, c.gainAfterDb);
        const double ceiling = c.inputPeak * margin / std::pow (10.0, c.gainAfterDb / 20.0);
        if (c.bounded)
        {
            EXPECT_LE (peakOf (out, 0, frames), ceiling * 1.0001) << c.what;
            EXPECT_GE (peakOf (out, 0, frames), ceiling * 0.99) << c.what; // the output reaches it
        }
        else
            EXPECT_EQ (out, *c.output) << c.what;
    }

    // Without the input the chain cannot know the voice's peaks and leaves its output alone.
    Chain unfollowed;
    allOff (unfollowed.p);
    EXPECT_EQ (playCeiling (unfollowed.p, {}, pulses, 0.0f), pulses);
}

// After the voice stops, the ceiling stays where its peaks were for the hold, then falls at its
// rate down to its floor; the gain comes back to unity once the output is below the ceiling again.
TEST (PolishPipelineTest, ThePeakCeilingHoldsThenFallsAndTheGainRecovers)
{
    engine_test::ScopedFlushToZero ftz;
    const size_t second = 48000;
    const double margin = std::pow (10.0, PEAK_CEILING_MARGIN_DB / 20.0);
    // One second of voice at 0.5, then 40 s of silence; the output a steady 0.9 sine throughout.
    std::vector<float> input = monoSine (second, 330.0, 0.5f);
    input.resize (41 * second, 0.0f);
    const std::vector<float> steady = stereoSine ((int32_t) (41 * second), 220.0, 48000.0, 0.9f);
    Chain chain;
    allOff (chain.p);
    const auto out = playCeiling (chain.p, input, steady, 0.0f);
    const auto peakAround = [&] (double seconds) { return peakOf (out, (size_t) (seconds * second), (size_t) ((seconds + 0.05) * second)); };
    // Under 0.5 × margin (0.94) during the voice and the hold: untouched.
    EXPECT_NEAR (peakAround (0.5), 0.9, 0.001);
    EXPECT_NEAR (peakAround (1.0 + PEAK_CEILING_HOLD_SEC - 0.1), 0.9, 0.001);
    // Four seconds into the fall the ceiling is 12 dB under where it was.
    const double fallen = 0.5 * margin * std::pow (10.0, -4.0 * PEAK_CEILING_FALL_DB_PER_SEC / 20.0);
    EXPECT_NEAR (toDb (peakAround (1.0 + PEAK_CEILING_HOLD_SEC + 4.0)), toDb (fallen), 0.1);
    // Long after, it rests on the floor.
    EXPECT_NEAR (toDb (peakAround (40.0)), toDb (PEAK_CEILING_FLOOR * margin), 0.1);

    // A burst of pulses 12 dB over the ceiling pulls the gain down; a quiet sine after it returns
    // to its own level within a few release times.
    std::vector<float> burst = stereoSine ((int32_t) (3 * second), 220.0, 48000.0, 0.3f);
    for (size_t i = 0; i < second / 10; i += 100)
        burst[2 * i] = burst[2 * i + 1] = 2.0f;
    Chain again;
    allOff (again.p);
    const auto recovered = playCeiling (again.p, monoSine (3 * second, 330.0, 0.5f), burst, 0.0f);
    EXPECT_LT (peakOf (recovered, second / 10, second / 10 + 480), 0.3 * 0.9); // still pulled down just after
    EXPECT_NEAR (peakOf (recovered, (size_t) (2.5 * second), 3 * second), 0.3, 0.003);
}

// A lopsided wave (a tall narrow crest, a long shallow trough, no offset) held down by the
// ceiling keeps no offset: the gain holds between the crests instead of rising through the trough.
TEST (PolishPipelineTest, ThePeakCeilingLeavesNoOffsetOnALopsidedWave)
{
    engine_test::ScopedFlushToZero ftz;
    const size_t frames = 2 * 48000, period = 480, crest = 24;
    std::vector<float> wave (2 * frames);
    for (size_t i = 0; i < frames; ++i)
        wave[2 * i] = wave[2 * i + 1] = i % period < crest ? 1.0f : -(float) crest / (float) (period - crest);
    Chain chain;
    allOff (chain.p);
    const auto out = playCeiling (chain.p, monoSine (frames, 330.0, 0.25f), wave, 0.0f);
    // Whole periods of the second second, after the ceiling has settled.
    double sum = 0.0;
    for (size_t i = frames / 2; i < frames / 2 + 100 * period; ++i)
        sum += out[2 * i];
    EXPECT_LT (std::fabs (sum / (double) (100 * period)), 1.0e-5);
    EXPECT_LT (peakOf (out, frames / 2, frames), 0.25 * std::pow (10.0, PEAK_CEILING_MARGIN_DB / 20.0) * 1.0001);
}

// Input that is not finite is skipped by the envelope; the output stays finite and bounded by
// the finite part of the input.
TEST (PolishPipelineTest, ThePeakCeilingSkipsNonFiniteInput)
{
    engine_test::ScopedFlushToZero ftz;
    const size_t frames = 9600;
    std::vector<float> input = monoSine (frames, 330.0, 0.25f);
    for (size_t i = 0; i < frames; i += 50)
        input[i] = (i / 50) % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    std::vector<float> pulses (2 * frames, 0.0f);
    for (size_t i = 0; i < frames; i += 200)
        pulses[2 * i] = pulses[2 * i + 1] = 2.0f;
    Chain chain;
    allOff (chain.p);
    const auto out = playCeiling (chain.p, input, pulses, 0.0f);
    EXPECT_TRUE (allFinite (out.data(), out.size()));
    EXPECT_LE (peakOf (out, 0, frames), 0.25 * std::pow (10.0, PEAK_CEILING_MARGIN_DB / 20.0) * 1.0001);
}

// A frame whose one side is not a number is measured by its other side: a loud pulse beside a NaN
// still meets the ceiling, on either side.
TEST (PolishPipelineTest, APulseBesideANotANumberStillMeetsTheCeiling)
{
    engine_test::ScopedFlushToZero ftz;
    const size_t frames = 9600;
    const double ceiling = 0.25 * std::pow (10.0, PEAK_CEILING_MARGIN_DB / 20.0) * 1.0001;
    for (int side = 0; side < 2; ++side)
    {
        std::vector<float> output (2 * frames, 0.0f);
        for (size_t i = 100; i < frames; i += 200)
        {
            output[2 * i + (size_t) side] = 2.0f;
            output[2 * i + (size_t) (1 - side)] = std::numeric_limits<float>::quiet_NaN();
        }
        Chain chain;
        allOff (chain.p);
        const auto out = playCeiling (chain.p, monoSine (frames, 330.0, 0.25f), output, 0.0f);
        double loudest = 0.0;
        for (size_t i = 0; i < frames; ++i)
            loudest = std::max (loudest, (double) std::fabs (out[2 * i + (size_t) side]));
        EXPECT_LE (loudest, ceiling) << "pulses on side " << side;
    }
}

TEST (PolishPipelineTest, ProcessingSettersAndLoadsAllocateNothing)
{
    ASSERT_TRUE (AllocationCounter::isActive());
    engine_test::ScopedFlushToZero ftz;
    InputStatistics* stats = input_statistics_new (nullptr, 750);
    input_statistics_reset (stats);
    PolishPipeline* p = polish_pipeline_create (48000, stats);
    cJSON* custom = customPolish();
    cJSON* factoryChoice = cJSON_Parse (R"({"compressor_preset": 5, "de_esser_preset": 4, "eq_preset": 1, "delay_preset": 2, "reverb_preset": 6})");
    cJSON* root = cJSON_CreateObject();
    cJSON_AddItemReferenceToObject (root, "polish", custom);
    std::vector<float> block = engine_test::noise (2 * 12001, 9);
    const CompressorSettings compressor = *p->factory.compressor[0];
    const EqSettings eq = *p->factory.eq[4];
    const ReverbSettings reverb = *p->factory.reverb[5];
    const DelaySettings delay = *p->factory.delay[1];

    uint64_t allocations, frees;
    {
        AllocationCounter::Scope scope;
        vocoder_log_begin_realtime();
        for (int32_t round = 0; round < 3; ++round)
        {
            polish_pipeline_follow_input (p, block.data() + 1, 512, -3.0f);
            polish_pipeline_process (p, block.data(), 512);
            polish_pipeline_set_compressor (p, &compressor);
            polish_pipeline_set_eq (p, &eq);
            polish_pipeline_set_reverb (p, &reverb);
            polish_pipeline_set_delay (p, &delay);
            polish_pipeline_set_delay (p, nullptr); // reported through the real-time queue
            polish_pipeline_set_tempo (p, 97.0f + (float) round);
            polish_pipeline_process (p, block.data(), 2048);
            polish_pipeline_load_delay_json (p, root);
            polish_pipeline_load_json (p, custom);
            polish_pipeline_process (p, block.data(), 12001);
            polish_pipeline_load_json (p, factoryChoice);
            polish_pipeline_apply (p);
            polish_pipeline_process (p, block.data(), 1);
        }
        vocoder_log_end_realtime();
        allocations = scope.allocations();
        frees = scope.frees();
    }
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (frees, 0u);
    vocoder_log_drain();
    cJSON_Delete (root);
    cJSON_Delete (custom);
    cJSON_Delete (factoryChoice);
    polish_pipeline_free (p);
    input_statistics_free (stats);
}
