#include "compressor.h"
#include "engine_test_support.h"
#include "polish_test_support.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace polish_test;

namespace
{
const int32_t kRate = 48000;

/** Quadrature sine at the given mean-square level (dB): both channels together carry a constant
    power, so the level the compressors measure has no ripple. */
std::vector<float> steadyTone (int32_t frames, double levelDb)
{
    const float a = (float) std::pow (10.0, (levelDb + 3.0103) / 20.0);
    return stereoSine (frames, 1000.0, kRate, a, true);
}

/** Gain of frame i (output power over input power), in dB. */
double frameGainDb (const std::vector<float>& in, const std::vector<float>& out, size_t i)
{
    const double pi = (double) in[2 * i] * in[2 * i] + (double) in[2 * i + 1] * in[2 * i + 1];
    const double po = (double) out[2 * i] * out[2 * i] + (double) out[2 * i + 1] * out[2 * i + 1];
    return 10.0 * std::log10 (po / pi);
}

Compressor* makeCompressor (float threshold, float ratio, float attack, float release)
{
    Compressor* c = compressor_new (kRate);
    compressor_set_enabled (c, 1);
    compressor_set_threshold (c, threshold);
    compressor_set_ratio (c, ratio);
    compressor_set_attack (c, attack);
    compressor_set_release (c, release);
    compressor_set_hp_cutoff (c, 1.0f);
    compressor_set_wet (c, 1.0f);
    return c;
}
} // namespace

TEST (CompressorTest, SteadyLevelsFollowTheStaticCurve)
{
    engine_test::ScopedFlushToZero ftz;
    struct Case
    {
        float inputGain, outputGain, threshold, ratio, wet;
    };
    const Case cases[] = {
        { 0.0f, 0.0f, -20.0f, 4.0f, 1.0f },
        { 6.0f, -3.0f, -19.0f, 3.0f, 1.0f },
        { 14.5f, -4.0f, -19.0f, 10.0f, 0.65f },
    };
    for (const Case& c : cases)
        for (double inDb : { -40.0, -25.0, -12.0, -3.0 })
        {
            Compressor* comp = makeCompressor (c.threshold, c.ratio, 0.002f, 0.02f);
            compressor_set_input_gain (comp, c.inputGain);
            compressor_set_output_gain (comp, c.outputGain);
            compressor_set_wet (comp, c.wet);
            const std::vector<float> in = steadyTone (kRate / 4, inDb);
            std::vector<float> out = in;
            compressor_process (comp, out.data(), kRate / 4);
            const double level = inDb + c.inputGain;
            const double compressed = level > c.threshold ? c.threshold + (level - c.threshold) / c.ratio : level;
            const double wetGain = std::pow (10.0, (compressed - inDb + c.outputGain) / 20.0);
            const double expectedDb = toDb (c.wet * wetGain + (1.0 - c.wet)); // the paths are in phase
            EXPECT_NEAR (frameGainDb (in, out, kRate / 4 - 1), expectedDb, 0.01)
                << inDb << " dB in, threshold " << c.threshold << ", ratio " << c.ratio;
            compressor_free (comp);
        }
}

namespace
{
/** A quiet tone (-50 dB) with a stretch of loud frames at loudDb from frame kQuiet on, through a
    compressor at threshold -30 dB and ratio 4. */
const int32_t kQuiet = kRate / 10, kLoud = kRate / 2;
struct Step
{
    std::vector<float> in, out;
};
Step compressedStep (double loudDb, float attack, float release)
{
    Step step;
    step.in = steadyTone (kQuiet + kLoud + kRate / 2, -50.0);
    const std::vector<float> hot = steadyTone ((int32_t) (step.in.size() / 2), loudDb);
    std::copy (hot.begin() + 2 * kQuiet, hot.begin() + 2 * (kQuiet + kLoud), step.in.begin() + 2 * kQuiet);
    step.out = step.in;
    Compressor* comp = makeCompressor (-30.0f, 4.0f, attack, release);
    compressor_process (comp, step.out.data(), (int32_t) (step.in.size() / 2));
    compressor_free (comp);
    return step;
}

/** Settled at the full reduction by the end of the loud stretch, then a one-pole release. */
void expectSettledThenReleased (const Step& step, double full, float release)
{
    EXPECT_NEAR (-frameGainDb (step.in, step.out, (size_t) (kQuiet + kLoud - 1)), full, 0.01);
    const size_t r = (size_t) (kQuiet + kLoud) + (size_t) std::lround (release * kRate) - 1;
    EXPECT_NEAR (-frameGainDb (step.in, step.out, r), full * std::exp (-1.0), 0.1);
}
} // namespace

// A step whose reduction (6 dB) stays within the lag the compressor allows: attack and release
// are plain one-pole time constants.
TEST (CompressorTest, AttackAndReleaseAreOnePoleTimeConstants)
{
    engine_test::ScopedFlushToZero ftz;
    const float attack = 0.01f, release = 0.05f;
    const Step step = compressedStep (-22.0, attack, release);
    const double full = 6.0; // 8 dB over at ratio 4, within COMPRESSOR_MAX_LAG_DB
    const size_t a = (size_t) kQuiet + (size_t) std::lround (attack * kRate) - 1;
    EXPECT_NEAR (-frameGainDb (step.in, step.out, a), full * (1.0 - std::exp (-1.0)), 0.1);
    expectSettledThenReleased (step, full, release);
}

// A voice entering loud after silence under a slow attack: the reduction trails what the level
// asks for by at most COMPRESSOR_MAX_LAG_DB from the first loud frame on, where a 25 ms attack
// alone would let the entry pass with most of the make-up gain. From there the attack goes on as
// before; settled, the curve is the static one, and the release is untouched.
TEST (CompressorTest, ReductionNeverTrailsTheLevelByMoreThanTheLag)
{
    engine_test::ScopedFlushToZero ftz;
    const float attack = 0.025f, release = 0.05f;
    const Step step = compressedStep (-10.0, attack, release);
    const double full = 20.0 * (1.0 - 1.0 / 4.0); // 15 dB of reduction once settled
    for (size_t i = (size_t) kQuiet; i < (size_t) (kQuiet + kLoud); ++i)
        ASSERT_GE (-frameGainDb (step.in, step.out, i), full - COMPRESSOR_MAX_LAG_DB - 0.01) << i;
    // After 12 ms: the attack's one pole from the lag's bound, not from 0 (5.7 dB).
    const double t = 0.012;
    const double fromBound = full - COMPRESSOR_MAX_LAG_DB * std::exp (-t / attack);
    EXPECT_NEAR (-frameGainDb (step.in, step.out, (size_t) kQuiet + (size_t) (t * kRate)), fromBound, 0.1);
    expectSettledThenReleased (step, full, release);
}

// A fast attack trails by less: a loud entry after a quiet stretch passes at most 1.5 dB per
// millisecond of attack above the reduction it asks for (the bound of slow attacks, 9 dB, let a
// 1 ms compressor pass a gate's step with nearly all of it), and the attack settles the same.
TEST (CompressorTest, AFastAttackTrailsTheLevelByLessOnAnEntry)
{
    engine_test::ScopedFlushToZero ftz;
    const double full = 15.0; // -10 dB in: 20 dB over at ratio 4
    struct Case
    {
        float attack;
        double lagDb;
    };
    for (const Case c : { Case { 0.001f, 1.5 }, Case { 0.002f, 3.0 }, Case { 0.004f, 6.0 }, Case { 0.01f, 9.0 } })
    {
        const Step step = compressedStep (-10.0, c.attack, 0.05f);
        double leastReduction = 1.0e9;
        for (size_t i = (size_t) kQuiet; i < (size_t) (kQuiet + kLoud); ++i)
            leastReduction = std::min (leastReduction, -frameGainDb (step.in, step.out, i));
        EXPECT_NEAR (leastReduction, full - c.lagDb, 0.05) << "attack " << c.attack;
        expectSettledThenReleased (step, full, 0.05f);
    }
}

// Silence between two loud notes (a breath, a chopper's closed step) leaves the reduction where
// the first note left it, so the second enters at the settled gain instead of the make-up gain.
// A quiet note that is not silence (-50 dB, under the threshold) still lets it release.
TEST (CompressorTest, SilenceHoldsTheReductionAndQuietReleasesIt)
{
    engine_test::ScopedFlushToZero ftz;
    const double full = 15.0; // -10 dB in at threshold -30, ratio 4
    const int32_t note = kRate / 4, gap = kRate / 5;
    for (const double gapDb : { -200.0, -50.0 })
    {
        std::vector<float> in = steadyTone (2 * note + gap, -10.0);
        if (gapDb < -150.0)
            std::fill (in.begin() + 2 * note, in.begin() + 2 * (note + gap), 0.0f);
        else
        {
            const std::vector<float> quiet = steadyTone (2 * note + gap, gapDb);
            std::copy (quiet.begin() + 2 * note, quiet.begin() + 2 * (note + gap), in.begin() + 2 * note);
        }
        std::vector<float> out = in;
        Compressor* comp = makeCompressor (-30.0f, 4.0f, 0.025f, 0.05f);
        compressor_process (comp, out.data(), 2 * note + gap);
        compressor_free (comp);
        ASSERT_NEAR (-frameGainDb (in, out, (size_t) note - 1), full, 0.01);
        // The second note's first frame: after silence, held where the first 5 ms of the gap (the
        // time it takes to tell silence from a zero crossing) released it to; after the quiet
        // note, released and caught only by the lag bound of a 25 ms attack.
        const double held = full * std::exp (-COMPRESSOR_SILENCE_SEC / 0.05);
        const double entry = -frameGainDb (in, out, (size_t) (note + gap));
        EXPECT_NEAR (entry, gapDb < -150.0 ? held : full - COMPRESSOR_MAX_LAG_DB, 0.1) << "gap at " << gapDb << " dB";
    }
}

TEST (CompressorTest, ZeroedRecordSwitchedOnPassesTheSignalUnharmed)
{
    // All-zero settings (ratio, times, wet 0): ratio is taken as 1 and the times as the shortest.
    engine_test::ScopedFlushToZero ftz;
    Compressor* comp = compressor_new (kRate);
    compressor_set_enabled (comp, 1);
    compressor_set_input_gain (comp, 0.0f);
    compressor_set_output_gain (comp, 0.0f);
    compressor_set_wet (comp, 0.0f);
    compressor_set_attack (comp, 0.0f);
    compressor_set_release (comp, 0.0f);
    compressor_set_ratio (comp, 0.0f);
    compressor_set_threshold (comp, 0.0f);
    compressor_set_hp_cutoff (comp, 0.0f);
    EXPECT_EQ (comp->ratio, 1.0f);
    EXPECT_GE (comp->attackSec, COMPRESSOR_MIN_TIME);
    const std::vector<float> in = engine_test::noise (2048, 9, 0.9f);
    std::vector<float> out = in;
    compressor_process (comp, out.data(), 1024);
    EXPECT_EQ (out, in);
    compressor_set_wet (comp, 1.0f);
    compressor_process (comp, out.data(), 1024);
    EXPECT_TRUE (allFinite (out.data(), out.size()));
    EXPECT_EQ (out, in);
    compressor_free (comp);
}

TEST (CompressorTest, DisabledCompressorLeavesTheBlock)
{
    Compressor* comp = makeCompressor (-60.0f, 20.0f, 0.001f, 0.01f);
    compressor_set_enabled (comp, 0);
    const std::vector<float> in = engine_test::noise (512, 4);
    std::vector<float> out = in;
    compressor_process (comp, out.data(), 256);
    EXPECT_EQ (out, in);
    compressor_free (comp);
}

TEST (SidechainCompressorTest, LevelIsMeasuredOnTheSidechainWithASoftKnee)
{
    engine_test::ScopedFlushToZero ftz;
    const float threshold = -30.0f, knee = 6.0f, ratio = 4.0f;
    const float slope = 1.0f - 1.0f / ratio;
    struct Case
    {
        double sidechainDb, reductionDb;
    };
    const Case cases[] = {
        { -40.0, 0.0 },                                    // below the knee
        { -30.0, slope * knee / 8.0 },                     // middle of the knee
        { -27.0, slope * 6.0 * 6.0 / (2.0 * 6.0) },        // top of the knee meets the line
        { -10.0, slope * 20.0 },                           // above the knee
        { -120.0, 0.0 },                                   // silent sidechain
    };
    for (const Case& c : cases)
    {
        SidechainCompressor* sc = compressor_sidechain_new (kRate);
        compressor_sidechain_set_threshold (sc, threshold);
        compressor_sidechain_set_knee (sc, knee);
        compressor_sidechain_set_ratio (sc, ratio);
        compressor_sidechain_set_attack (sc, 0.001f);
        const int32_t frames = kRate / 5;
        const std::vector<float> in = steadyTone (frames, -40.0); // quiet input: only the sidechain counts
        std::vector<float> side = c.sidechainDb < -100.0 ? std::vector<float> (in.size(), 0.0f) : steadyTone (frames, c.sidechainDb);
        std::vector<float> out (in.size());
        compressor_sidechain_process (sc, in.data(), side.data(), out.data(), frames);
        EXPECT_NEAR (-frameGainDb (in, out, (size_t) frames - 1), c.reductionDb, 0.01) << c.sidechainDb;
        compressor_sidechain_free (sc);
    }
}

TEST (SidechainCompressorTest, HoldDelaysTheRelease)
{
    engine_test::ScopedFlushToZero ftz;
    SidechainCompressor* sc = compressor_sidechain_new (kRate);
    compressor_sidechain_set_threshold (sc, -40.0f);
    compressor_sidechain_set_knee (sc, 0.0f);
    compressor_sidechain_set_hold (sc, 0.01f);
    compressor_sidechain_set_release (sc, 0.02f);
    const int32_t loud = kRate / 10, after = kRate / 10;
    const std::vector<float> in = steadyTone (loud + after, -20.0);
    std::vector<float> side (in.size(), 0.0f);
    std::copy (in.begin(), in.begin() + 2 * loud, side.begin());
    std::vector<float> out (in.size());
    compressor_sidechain_process (sc, in.data(), side.data(), out.data(), loud + after);
    const double held = -frameGainDb (in, out, (size_t) loud - 1);
    EXPECT_NEAR (held, 15.0, 0.01);
    EXPECT_NEAR (-frameGainDb (in, out, (size_t) loud + 470), held, 1e-3); // within the 480-sample hold
    EXPECT_NEAR (-frameGainDb (in, out, (size_t) loud + 480 + 960), held * std::exp (-1.0), 0.1);
    compressor_sidechain_free (sc);
}

TEST (SidechainCompressorTest, AutomaticMakeupAndSettingRanges)
{
    SidechainCompressor* sc = compressor_sidechain_new (kRate);
    EXPECT_EQ (sc->enabled, 1);
    EXPECT_EQ (sc->ratio, 4.0f);
    EXPECT_EQ (sc->kneeDb, 3.0f);
    compressor_sidechain_set_threshold (sc, -200.0f);
    EXPECT_EQ (sc->thresholdDb, -60.0f);
    compressor_sidechain_set_ratio (sc, 0.0f);
    EXPECT_EQ (sc->ratio, 1.0f);
    compressor_sidechain_set_output_gain (sc, 48.0f);
    EXPECT_EQ (sc->outputGainDb, 24.0f);

    compressor_sidechain_set_output_gain (sc, 0.0f);
    compressor_sidechain_set_ratio (sc, 2.0f);
    compressor_sidechain_set_threshold (sc, -20.0f);
    compressor_sidechain_set_knee (sc, 0.0f);
    compressor_sidechain_set_auto_makeup (sc, 1);
    const std::vector<float> in = steadyTone (kRate / 5, -20.0);
    const std::vector<float> side (in.size(), 0.0f);
    std::vector<float> out (in.size());
    compressor_sidechain_process (sc, in.data(), side.data(), out.data(), kRate / 5);
    EXPECT_NEAR (frameGainDb (in, out, kRate / 5 - 1), 10.0, 0.01); // what a 0 dB level would lose
    compressor_sidechain_free (sc);
}

namespace
{
/** A tone whose level glides from -100 dB up to -6 dB and back down, so that many frames lie
    just below and just above any threshold in between. */
std::vector<float> glidingTone (int32_t frames)
{
    std::vector<float> x ((size_t) frames * 2);
    for (int32_t i = 0; i < frames; ++i)
    {
        const double u = (double) i / frames;
        const double db = -100.0 + 94.0 * (1.0 - std::fabs (2.0 * u - 1.0));
        const double a = std::pow (10.0, db / 20.0);
        x[2 * (size_t) i] = (float) (a * std::sin (0.05 * i));
        x[2 * (size_t) i + 1] = (float) (a * std::cos (0.031 * i));
    }
    return x;
}

/** The envelope follower of the compressors, one sample. */
float followReference (CompressorEnvelope& e, float target)
{
    if (target >= e.reductionDb)
    {
        e.reductionDb = target + (e.reductionDb - target) * e.attackCoefficient;
        e.holdCounter = e.holdSamples;
    }
    else if (e.holdCounter > 0)
        --e.holdCounter;
    else
        e.reductionDb = target + (e.reductionDb - target) * e.releaseCoefficient;
    return e.reductionDb;
}

float levelReference (float l, float r)
{
    const float ms = 0.5f * (l * l + r * r);
    return ms > 1.0e-12f ? 10.0f * log10f (ms) : -120.0f;
}
} // namespace

// Both compressors measure every frame's level and gain as the plain per-sample formulas do, to
// the bit, whether the level is far below, near or above the threshold (or knee).
TEST (CompressorTest, EveryFrameMatchesThePlainPerSampleFormulaToTheBit)
{
    engine_test::ScopedFlushToZero ftz;
    const int32_t frames = 2 * kRate;
    const auto signal = glidingTone (frames);
    for (float threshold : { -30.0f, -70.0f, -100.0f, -125.0f })
    {
        Compressor* c = makeCompressor (threshold, 4.0f, 0.005f, 0.05f);
        compressor_set_hp_cutoff (c, 80.0f);
        compressor_set_input_gain (c, 3.0f);
        compressor_set_wet (c, 0.9f);
        Biquad filter = c->sidechainFilter;
        CompressorEnvelope e = c->envelope;
        std::vector<float> expected = signal;
        const float slope = 1.0f - 1.0f / c->ratio;
        const float lag = std::min (COMPRESSOR_MAX_LAG_DB, COMPRESSOR_LAG_DB_PER_MS * 5.0f);
        const int32_t silence = (int32_t) (COMPRESSOR_SILENCE_SEC * (float) kRate);
        int32_t quiet = 0;
        for (int32_t i = 0; i < frames; ++i)
        {
            float& left = expected[2 * (size_t) i];
            float& right = expected[2 * (size_t) i + 1];
            const float l = left * c->inputGain, r = right * c->inputGain;
            const float hl = biquad_tick (&filter, 0, l), hr = biquad_tick (&filter, 1, r);
            const float over = levelReference (hl, hr) - threshold;
            const float target = over > 0.0f ? over * slope : 0.0f;
            quiet = 0.5f * (l * l + r * r) < COMPRESSOR_SILENCE_MEAN_SQUARE ? std::min (quiet + 1, silence + 1) : 0;
            float reduction = quiet > silence ? e.reductionDb : followReference (e, target);
            if (reduction < target - lag)
                e.reductionDb = reduction = target - lag;
            const float g = powf (10.0f, -reduction * 0.05f) * c->outputGain * c->wet;
            left = left * (1.0f - c->wet) + l * g;
            right = right * (1.0f - c->wet) + r * g;
        }
        // Host blocks of any length, each cut into the stretches the compressor measures at a
        // time with a remainder.
        for (int32_t block : { 480, 67, 1 })
        {
            Compressor* d = makeCompressor (threshold, 4.0f, 0.005f, 0.05f);
            compressor_set_hp_cutoff (d, 80.0f);
            compressor_set_input_gain (d, 3.0f);
            compressor_set_wet (d, 0.9f);
            std::vector<float> got = signal;
            for (int32_t start = 0; start < frames; start += block)
                compressor_process (d, got.data() + 2 * (size_t) start, std::min (block, frames - start));
            SCOPED_TRACE (testing::Message() << "threshold " << threshold << ", blocks of " << block);
            EXPECT_EQ (0, std::memcmp (expected.data(), got.data(), sizeof (float) * got.size()));
            compressor_free (d);
        }
        compressor_free (c);
    }
    for (float threshold : { -20.0f, -45.0f, -60.0f })
        for (float knee : { 0.0f, 6.0f, 12.0f })
        {
            SidechainCompressor* c = compressor_sidechain_new (kRate);
            compressor_sidechain_set_threshold (c, threshold);
            compressor_sidechain_set_knee (c, knee);
            compressor_sidechain_set_ratio (c, 6.0f);
            compressor_sidechain_set_release (c, 0.02f);
            compressor_sidechain_set_auto_makeup (c, 1);
            CompressorEnvelope e = c->envelope;
            const float t = c->thresholdDb, w = c->kneeDb, slope = 1.0f - 1.0f / c->ratio;
            const float gain = c->outputGain * powf (10.0f, ((0.0f - t) * slope) * 0.05f);
            std::vector<float> side = signal;
            std::vector<float> expected (signal.size());
            for (int32_t i = 0; i < frames; ++i)
            {
                const float over = levelReference (side[2 * (size_t) i], side[2 * (size_t) i + 1]) - t;
                float target = slope * over;
                if (2.0f * over <= -w)
                    target = 0.0f;
                else if (2.0f * over < w)
                    target = slope * (over + 0.5f * w) * (over + 0.5f * w) / (2.0f * w);
                const float g = powf (10.0f, -followReference (e, target) * 0.05f) * gain;
                expected[2 * (size_t) i] = signal[2 * (size_t) i] * g;
                expected[2 * (size_t) i + 1] = signal[2 * (size_t) i + 1] * g;
            }
            std::vector<float> got (signal.size());
            for (int32_t start = 0; start < frames; start += 480)
            {
                const size_t at = 2 * (size_t) start;
                compressor_sidechain_process (c, signal.data() + at, side.data() + at, got.data() + at,
                                              std::min (480, frames - start));
            }
            SCOPED_TRACE (testing::Message() << "threshold " << threshold << ", knee " << knee);
            EXPECT_EQ (0, std::memcmp (expected.data(), got.data(), sizeof (float) * got.size()));
            compressor_sidechain_free (c);
        }
}
