/*
 * Tests the de-esser stage: the threshold it derives from low-band and high-band levels in each
 * mode, the band measurement made while processing, blocks longer than its buffers, the disabled
 * path, and finite output under extreme settings. The fixture creates one de-esser at 48000 Hz
 * with room for 12000 frames, plus an input-statistics object, and frees both in TearDown. Samples
 * are interleaved stereo throughout, so a count of n frames spans 2n floats.
 */
#include "biquad.h"
#include "compressor.h"
#include "de-esser.h"
#include "engine_test_support.h"
#include "input_statistics.h"
#include "polish_test_support.h"
#include "preset_structs.h"

#include <gtest/gtest.h>
#include <cmath>
#include <vector>

using namespace polish_test;

namespace
{
DeEsserSettings settings (int32_t mode, float threshold = -40.0f, float diff = -6.0f)
{
    // The fields are positional. As the extreme-settings test fills them, the fourth is the
    // crossover (4000 Hz), the sixth the ratio, the seventh and eighth the times, and the last the
    // diff that floors the level difference.
    return DeEsserSettings { 0, 1, mode, 4000.0f, threshold, 3.0f, 0.012f, 0.012f, diff };
}

struct DeEsserFixture : ::testing::Test
{
    DeEsser* de = de_esser_new (48000, 12000);
    InputStatistics* stats = input_statistics_new (nullptr, 750);
    void TearDown() override
    {
        de_esser_free (de);
        input_statistics_free (stats);
    }
    /** Statistics in mode 2 with the given mean level and voicing. */
    void setStatistics (float level, float voicing)
    {
        input_statistics_reset (stats);
        input_statistics_set_mode (stats, 2);
        const InputStatisticsFrame f { 1, voicing, 200.0f, level, 1.0f };
        input_statistics_update (stats, &f, 1);
        // Written directly after the update, so the threshold sees exactly this voicing however
        // the update smooths it.
        stats->smoothedVoicing = voicing;
        de_esser_set_statistics (de, stats);
    }
};
} // namespace

TEST_F (DeEsserFixture, ThresholdsPerMode)
{
    struct Case
    {
        int32_t mode;
        bool statistics;
        float lowDb, highDb, expected;
    };
    // Mode 0 without statistics follows -40 + max(diff, low - high). For example, -20 - (-30) = 10
    // gives -30, and -20 - (-10) = -10 is floored at -6, giving -46.
    const Case cases[] = {
        { 0, false, -20.0f, -30.0f, -30.0f },   // low band 10 dB louder: threshold rises by 10
        { 0, false, -20.0f, -10.0f, -46.0f },   // sibilant: at most 6 dB lower
        { 0, false, -120.0f, -120.0f, -40.0f }, // silence
        { 1, true, -20.0f, -30.0f, -22.2f },    // level -25, diff -6, voicing 0.8, d = 10
        { 1, false, -20.0f, -30.0f, -30.0f },   // mode 1 before the statistics are set: fixed form
    };
    for (const Case& c : cases)
    {
        // Cleared on every case so that statistics set by an earlier case cannot reach a later
        // mode-1 case that expects the fixed form.
        de_esser_set_statistics (de, nullptr);
        const DeEsserSettings s = settings (c.mode);
        de_esser_apply_settings (de, &s);
        if (c.statistics)
            setStatistics (-25.0f, 0.8f);
        EXPECT_NEAR (de_esser_threshold (de, c.lowDb, c.highDb), c.expected, 1e-4f)
            << "mode " << c.mode << ", low " << c.lowDb << ", high " << c.highDb;
    }
}

TEST_F (DeEsserFixture, ProcessingMeasuresTheBandsOfTheBlock)
{
    engine_test::ScopedFlushToZero ftz;
    const DeEsserSettings s = settings (0);
    de_esser_apply_settings (de, &s);
    std::vector<float> x = stereoSine (1024, 500.0, 48000, 0.1f);
    const std::vector<float> hiss = stereoSine (1024, 9000.0, 48000, 0.3f);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] += hiss[i];
    // The same split by hand.
    Biquad low {}, high {};
    biquad_design (&low, BIQUAD_LINKWITZ_RILEY_LOW_PASS, 4000.0f, 1.0f, 48000);
    biquad_design (&high, BIQUAD_LINKWITZ_RILEY_HIGH_PASS, 4000.0f, 1.0f, 48000);
    std::vector<float> lo = x, hi = x;
    biquad_process_stereo (&low, lo.data(), 1024);
    biquad_process_stereo (&high, hi.data(), 1024);
    // The same mode-0 formula, applied to whole-block RMS levels of the hand-split bands. The hiss
    // is louder, so the difference is likely floored at -6.
    const float expected = -40.0f + std::max (-6.0f, (float) (rmsDb (lo, 0, lo.size()) - rmsDb (hi, 0, hi.size())));
    const std::vector<float> before = x;
    de_esser_process (de, x.data(), 1024);
    EXPECT_NEAR (de->lastThresholdDb, expected, 0.01f);
    // Only the second half of the interleaved block is compared, after the gain reduction has had
    // 512 frames to act.
    EXPECT_LT (rmsDb (x, 1024, x.size()), rmsDb (before, 1024, before.size()) - 1.0); // turned down
}

TEST_F (DeEsserFixture, BlocksLongerThanTheBuffersAreProcessedInPieces)
{
    engine_test::ScopedFlushToZero ftz;
    engine_test::LogCapture log;
    DeEsser* twin = de_esser_new (48000, 12000);
    const DeEsserSettings s = settings (0, -50.0f);
    de_esser_apply_settings (de, &s);
    de_esser_apply_settings (twin, &s);
    // 2 × 12001 floats hold 12001 frames, one frame more than the 12000 the de-esser was created
    // for.
    const std::vector<float> x = engine_test::noise (2 * 12001, 21, 0.5f);
    std::vector<float> whole = x, pieces = x;
    de_esser_process (de, whole.data(), 12001);
    // The twin gets the same audio as one full-capacity call and then a one-frame call at float
    // offset 2 × 12000. Equal output means the long block was split internally without changing
    // the result.
    de_esser_process (twin, pieces.data(), 12000);
    de_esser_process (twin, pieces.data() + 2 * 12000, 1);
    EXPECT_EQ (whole, pieces);
    EXPECT_NE (whole, x); // de-essed, not skipped
    // The oversized block must not produce any log report.
    EXPECT_TRUE (log.lines().empty());
    de_esser_free (twin);
}

TEST_F (DeEsserFixture, DisabledStageLeavesBlockAndFiltersAlone)
{
    DeEsserSettings s = settings (0);
    de_esser_apply_settings (de, &s);
    std::vector<float> x = engine_test::noise (512, 2);
    de_esser_process (de, x.data(), 256);
    // Filter state is copied after enabled processing, so the checks below can show that disabled
    // processing leaves it untouched.
    const BiquadState low = de->lowBand->channel[0];
    s.enabled = 0;
    de_esser_apply_settings (de, &s);
    EXPECT_EQ (de_esser_is_enabled (de), 0);
    const std::vector<float> in = engine_test::noise (512, 3);
    std::vector<float> y = in;
    de_esser_process (de, y.data(), 256);
    EXPECT_EQ (y, in);
    EXPECT_EQ (de->lowBand->channel[0].y1, low.y1);
    EXPECT_EQ (de->lowBand->channel[0].x2, low.x2);
}

TEST_F (DeEsserFixture, ExtremeSettingsStayFinite)
{
    engine_test::ScopedFlushToZero ftz;
    for (float crossover : { 0.0f, 24000.0f })
        for (float ratio : { 0.0f, 1000.0f })
            for (float time : { 0.0f, 60.0f })
            {
                // Threshold -200 dB and diff 96 are combined with each edge crossover, ratio and
                // time, eight settings in all.
                DeEsserSettings s { 0, 1, 0, crossover, -200.0f, ratio, time, time, 96.0f };
                de_esser_apply_settings (de, &s);
                std::vector<float> x = engine_test::noise (2048, 4, 0.9f);
                // 1024 frames use all 2048 generated floats.
                de_esser_process (de, x.data(), 1024);
                EXPECT_TRUE (allFinite (x.data(), x.size())) << crossover << " Hz, ratio " << ratio;
            }
}
