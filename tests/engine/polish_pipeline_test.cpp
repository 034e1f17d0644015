#include "alloc_counter.h"
#include "compressor.h"
#include "de-esser.h"
#include "engine_test_support.h"
#include "input_statistics.h"
#include "kit_effects.h"
#include "polish_pipeline.h"
#include "polish_test_support.h"
#include "stereo_delay.h"

#include <cJSON.h>
#include <gtest/gtest.h>
#include <cmath>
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
