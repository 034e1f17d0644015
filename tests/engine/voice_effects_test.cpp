#include "alloc_counter.h"
#include "chopper.h"
#include "engine_test_support.h"
#include "analyzer.h"
#include "vibrato.h"
#include "vocoder.h"
#include "zarmik_preset_loader.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

using engine_test::buildConfig;
using engine_test::HannRenderer;
using engine_test::ScopedFlushToZero;

namespace
{
const double kPi = 3.14159265358979323846;

GroupParams quietGroup()
{
    GroupParams g {};
    for (int32_t& s : g.gateSequencer)
        s = 1;
    g.gateSequencerLength = 16;
    return g;
}

std::vector<float> sine (size_t n, double hz, int32_t rate, float amplitude = 0.5f)
{
    std::vector<float> x (n);
    for (size_t i = 0; i < n; ++i)
        x[i] = amplitude * (float) std::sin (2.0 * kPi * hz * (double) i / rate);
    return x;
}

/** Times (fractional samples) of the upward zero crossings of x from sample `from` on. */
std::vector<double> upwardCrossings (const std::vector<float>& x, size_t from)
{
    std::vector<double> t;
    for (size_t i = std::max<size_t> (from, 1); i < x.size(); ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
            t.push_back ((double) (i - 1) + (double) x[i - 1] / (double) (x[i - 1] - x[i]));
    return t;
}

double meanFrequency (const std::vector<float>& x, size_t from, int32_t rate)
{
    const std::vector<double> t = upwardCrossings (x, from);
    if (t.size() < 2)
        return 0.0;
    return (double) (t.size() - 1) * rate / (t.back() - t.front());
}

/** A steady tone's frequency swing, measured cycle by cycle: the swing's own rate (Hz) and its
    amplitude (Hz) from a least-squares fit at that rate. */
struct Swing
{
    double rate = 0, amplitude = 0, centre = 0;
};

Swing measureSwing (const std::vector<float>& x, size_t from, int32_t sampleRate)
{
    const std::vector<double> t = upwardCrossings (x, from);
    std::vector<double> time, freq;
    for (size_t k = 1; k < t.size(); ++k)
    {
        time.push_back (0.5 * (t[k] + t[k - 1]) / sampleRate);
        freq.push_back (sampleRate / (t[k] - t[k - 1]));
    }
    Swing s;
    for (double f : freq)
        s.centre += f;
    s.centre /= (double) freq.size();
    // Rate from the upward crossings of the frequency trace through its centre.
    std::vector<double> rising;
    for (size_t k = 1; k < freq.size(); ++k)
        if (freq[k - 1] < s.centre && freq[k] >= s.centre)
            rising.push_back (time[k]);
    if (rising.size() < 2)
        return s;
    s.rate = (double) (rising.size() - 1) / (rising.back() - rising.front());
    double cc = 0, ss = 0, cs = 0, yc = 0, ys = 0;
    for (size_t k = 0; k < freq.size(); ++k)
    {
        const double c = std::cos (2 * kPi * s.rate * time[k]), sn = std::sin (2 * kPi * s.rate * time[k]);
        const double y = freq[k] - s.centre;
        cc += c * c;
        ss += sn * sn;
        cs += c * sn;
        yc += y * c;
        ys += y * sn;
    }
    const double det = cc * ss - cs * cs;
    const double a = (yc * ss - ys * cs) / det, b = (ys * cc - yc * cs) / det;
    s.amplitude = std::sqrt (a * a + b * b);
    return s;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Distortion

TEST (Distortion, EachFunctionFollowsItsTransferCurve)
{
    struct Case
    {
        int32_t function;
        float multiplier, postGain, in, expected;
    };
    const float e = (float) std::exp (1.0);
    const Case cases[] = {
        { 1, 1.0f, 1.0f, 1.0f, (float) (kPi / 4) },
        { 1, 1.0f, 0.15915494f, -1.0f, (float) (-0.25 * 0.5) }, // the reader's default post gain, 1/(2 pi)
        { 1, 1000.0f, 2.0f, 1.0f, 2.0f * std::atan (1000.0f) },
        { 2, 1.0f, 1.0f, 1.0f, (1.0f - 0.3333f) * 1.5f },
        { 2, 1.0f, 1.0f, 2.0f, (1.0f - 0.3333f * 4.0f) * 3.0f }, // beyond sqrt (3): the sign turns
        { 3, 1.0f, 1.0f, (float) std::log (3.0), 0.5f },
        { 3, 2.0f, 1.0f, 0.0f, 0.0f },
        { 4, 2.0f, 1.0f, 1.0f, 1.0f },                              // normalised to 1 at s = 1
        { 4, 2.0f, 0.5f, 0.5f, 0.5f * (float) (std::tanh (1.0) / std::tanh (2.0)) },
        { 5, (float) std::log (2.0), 1.0f, 1.0f, 1.0f },
        { 5, (float) std::log (2.0), 1.0f, -0.5f, -(1.0f - (float) std::sqrt (0.5)) / 0.5f },
        { 6, 1.0f, 1.0f, 1.0f, (1.0f - e) / 1.7182818f },           // -1: the curve inverts
        { 6, 1.0f, 2.0f, -1.0f, 2.0f },
        { 7, 2.0f, 1.0f, -0.5f, -1.0f },
        { 7, 2.0f, 0.25f, 1.5f, 2.25f },
        { 8, 2.0f, 1.0f, 0.5f, 1.0f },
        { 8, 1.0f, 0.5f, -2.0f, -4.0f },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "function " << c.function << " x " << c.multiplier << " s " << c.in);
        float s = c.in;
        distortion_apply (&s, 1, c.function, c.multiplier, c.postGain);
        EXPECT_NEAR (s, c.expected, 1e-5f * std::max (1.0f, std::fabs (c.expected)));
    }
}

TEST (Distortion, FunctionZeroOthersAndOffLeaveTheSignalBitExact)
{
    const std::vector<float> in = engine_test::noise (256, 3u, 2.0f);
    for (int32_t function : { 0, 9, -1, 100 })
    {
        std::vector<float> x = in;
        distortion_apply (x.data(), (int32_t) x.size(), function, 5.0f, 3.0f);
        EXPECT_EQ (std::memcmp (x.data(), in.data(), in.size() * sizeof (float)), 0) << function;
    }
    GroupParams g = quietGroup();
    g.distortionOn = 0;
    g.distortionFunction = 8;
    g.distortionMultiplier = 10.0f;
    g.distortionPostGain = 10.0f;
    std::vector<float> l = in, r = in;
    distortion_process_group (&g, l.data(), r.data(), (int32_t) l.size());
    EXPECT_EQ (std::memcmp (l.data(), in.data(), in.size() * sizeof (float)), 0);
    EXPECT_EQ (std::memcmp (r.data(), in.data(), in.size() * sizeof (float)), 0);

    g.distortionOn = 1;
    g.distortionFunction = 1;
    g.distortionMultiplier = 1.0f;
    g.distortionPostGain = 1.0f;
    distortion_process_group (&g, l.data(), r.data(), (int32_t) l.size());
    EXPECT_FLOAT_EQ (l[5], std::atan (in[5]));
    EXPECT_FLOAT_EQ (r[5], std::atan (in[5]));
}

// The exponential curve overflowed a float above |x s| = 88.7 and the cubic has no bound: both
// now stay finite, held within the limit, whatever the drive and post gain.
TEST (Distortion, UnboundedCurvesStayFiniteWithinTheLimit)
{
    struct Case
    {
        int32_t function;
        float multiplier, postGain, in, expected;
    };
    const Case cases[] = {
        { 6, 40.0f, 1.0f, 3.0f, -DISTORTION_LIMIT },  // |x s| = 120: e^120 overflows a float
        { 6, 40.0f, 1.0f, -100.0f, DISTORTION_LIMIT },
        { 6, 40.0f, 0.0f, 100.0f, 0.0f },             // no infinity times 0
        { 6, 1000.0f, 100.0f, 1e30f, -DISTORTION_LIMIT },
        { 8, 1000.0f, 100.0f, 100.0f, DISTORTION_LIMIT },
        { 8, 1000.0f, 100.0f, -1e30f, -DISTORTION_LIMIT },
        { 7, 1000.0f, 100.0f, -1e30f, -DISTORTION_LIMIT },
        { 2, 1000.0f, 100.0f, 1e30f, -DISTORTION_LIMIT },
        { 8, 1.0f, 1.0f, 4.0f, 64.0f },               // below the limit the curve is untouched
        { 6, 1.0f, 1.0f, 4.0f, (float) ((1.0 - std::exp (4.0)) / 1.7182818) },
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "function " << c.function << " s " << c.in);
        float s = c.in;
        distortion_apply (&s, 1, c.function, c.multiplier, c.postGain);
        ASSERT_TRUE (std::isfinite (s));
        EXPECT_NEAR (s, c.expected, 1e-4f * std::max (1.0f, std::fabs (c.expected)));
    }

    // Through the engine: a loud voice into function 6 at the validator's largest drive.
    VocoderConfig* config = buildConfig (44100, 512);
    Vocoder* v = vocoder_create (config);
    ASSERT_NE (v, nullptr);
    HannRenderer renderer (config->frameSize);
    audio_flow_set_group_renderer (vocoder_get_audio_flow (v), 0, &HannRenderer::render, &renderer);
    GroupParams* g = vocoder_get_voice_preset (v)->group1;
    g->distortionOn = 1;
    g->distortionFunction = 6;
    g->distortionMultiplier = 40.0f;
    g->distortionPostGain = 100.0f;
    ScopedFlushToZero ftz;
    std::vector<float> in (512), l (512), r (512);
    size_t nonFinite = 0;
    for (int block = 0; block < 40; ++block)
    {
        const std::vector<float> x = engine_test::noise (512, (uint32_t) block + 1, 90.0f);
        std::copy (x.begin(), x.end(), in.begin());
        vocoder_process (v, in.data(), l.data(), r.data(), 512);
        for (int32_t i = 0; i < 512; ++i)
            nonFinite += (! std::isfinite (l[(size_t) i])) + (! std::isfinite (r[(size_t) i]));
    }
    EXPECT_EQ (nonFinite, 0u);
    vocoder_free (v);
}

// ---------------------------------------------------------------------------------------------
// Chopper

namespace
{
struct ChopperFixture
{
    VocoderConfig* config;
    Chopper* chopper;
    explicit ChopperFixture (int32_t rate = 44100)
        : config (buildConfig (rate, 512)), chopper (config != nullptr ? chopper_new (config) : nullptr)
    {
    }
    ~ChopperFixture()
    {
        if (chopper != nullptr)
            chopper_destroy (chopper);
        setup_builder_free_config (config);
    }
};

/** Steps of a bar (sixteenths 0..15) at which the chopper restarts its gate. */
std::vector<int32_t> restartSteps (Chopper* chopper, float groove)
{
    std::vector<int32_t> steps;
    chopper_update_step (chopper, 3, 99, groove); // the last sixteenth of the bar before
    for (int32_t beat = 0; beat < 4; ++beat)
        for (int32_t centi = 0; centi < 100; ++centi)
        {
            chopper->position = 1000;
            chopper_update_step (chopper, beat, centi, groove);
            if (chopper->position == 0)
                steps.push_back (beat * 4 + chopper->step % 4);
        }
    return steps;
}
} // namespace

TEST (Chopper, StageLengthsFollowTheTempo)
{
    ChopperFixture f;
    ASSERT_NE (f.chopper, nullptr);
    EXPECT_FLOAT_EQ (f.chopper->gain, 1.0f);
    GroupParams g = quietGroup();
    g.chopperOn = 1;
    g.gateAttackTime = 1.0f;  // (0.5 + 0.01)^2 = 0.2601 of a beat
    g.gateHoldTime = 0.3f;    // (0.15 + 0.01)^2 = 0.0256
    g.gateReleaseTime = 1.0f; // held at a whole beat
    struct Case
    {
        float bpm;
        int32_t attack, hold, release;
    };
    // At 44100 Hz a beat lasts 22050 samples at 120 BPM and 27278.35 at 97.
    const Case cases[] = { { 120.0f, 5735, 564, 22050 }, { 97.0f, 7095, 698, 27278 } };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.bpm);
        EXPECT_FLOAT_EQ (chopper_set_tempo (f.chopper, c.bpm), 60.0f / c.bpm);
        chopper_apply_group (f.chopper, &g);
        EXPECT_EQ (f.chopper->attack, c.attack);
        EXPECT_EQ (f.chopper->hold, c.hold);
        EXPECT_EQ (f.chopper->release, c.release);
    }
    EXPECT_EQ (f.chopper->enabled, 1);
    g.gateSequencerLength = 0;
    chopper_apply_group (f.chopper, &g);
    EXPECT_EQ (f.chopper->length, 1);
    g.gateSequencerLength = 40;
    chopper_apply_group (f.chopper, &g);
    EXPECT_EQ (f.chopper->length, 16);
}

TEST (Chopper, PatternLengthAndGrooveChooseTheRestartSteps)
{
    ChopperFixture f;
    ASSERT_NE (f.chopper, nullptr);
    GroupParams g = quietGroup();
    g.chopperOn = 1;
    for (int32_t& s : g.gateSequencer)
        s = 0;
    g.gateSequencer[0] = 1;
    g.gateSequencerLength = 3;
    chopper_apply_group (f.chopper, &g);
    EXPECT_EQ (restartSteps (f.chopper, 0.0f), (std::vector<int32_t> { 0, 3, 6, 9, 12, 15 }));

    // Groove delays the second and fourth sixteenths of each beat by groove / 8 of a beat.
    for (int32_t i = 0; i < 16; ++i)
        g.gateSequencer[i] = 1;
    g.gateSequencerLength = 16;
    chopper_apply_group (f.chopper, &g);
    struct Case
    {
        float groove;
        int32_t second, fourth; // hundredths at which they start
    };
    for (const Case& c : { Case { 0.0f, 25, 75 }, Case { 0.08f, 26, 76 }, Case { 0.8f, 35, 85 } })
    {
        SCOPED_TRACE (c.groove);
        for (int32_t centi : { c.second - 1, c.second, c.fourth - 1, c.fourth })
        {
            chopper_update_step (f.chopper, 1, 0, c.groove);
            chopper_update_step (f.chopper, 1, centi, c.groove);
            const int32_t expected = centi < c.second ? 0 : (centi < 50 ? 1 : (centi < c.fourth ? 2 : 3));
            EXPECT_EQ (f.chopper->step, 4 + expected) << centi;
        }
    }
}

TEST (Chopper, GateRampsHoldsAndReleasesAtBlockBoundaries)
{
    ChopperFixture f;
    ASSERT_NE (f.chopper, nullptr);
    chopper_set_tempo (f.chopper, 120.0f);
    GroupParams g = quietGroup();
    g.chopperOn = 1;
    g.gateAttackTime = 0.2f;  // 0.0121 beat: 266 samples
    g.gateHoldTime = 0.2f;    // 266 samples
    g.gateReleaseTime = 0.1f; // 0.0121 beat: 266 samples
    chopper_apply_group (f.chopper, &g);
    ASSERT_EQ (f.chopper->attack, 266);
    f.chopper->gain = 0.0f;
    chopper_update_step (f.chopper, 0, 10, 0.0f); // from step 0 to step 0: no restart
    chopper_update_step (f.chopper, 1, 0, 0.0f);  // step 4 starts a gate
    ASSERT_EQ (f.chopper->position, 0);

    std::vector<float> l (64 * 40, 1.0f), r (64 * 40, 1.0f);
    for (size_t p = 0; p < l.size(); p += 64)
        chopper_process (f.chopper, l.data() + p, r.data() + p, 64);
    // Attack over 266 samples (one increment per block, so it runs to the end of block 4 and
    // is held at 1); hold until the block that starts past 532; release over 266 samples.
    EXPECT_NEAR (l[0], 1.0f / 266.0f, 1e-6f);
    EXPECT_NEAR (l[99], 100.0f / 266.0f, 1e-5f);
    EXPECT_NEAR (l[265], 1.0f, 1e-5f);
    EXPECT_EQ (l[267], 1.0f);
    EXPECT_EQ (l[575], 1.0f);                     // the block at 512 still holds
    EXPECT_NEAR (l[576], 1.0f - 1.0f / 266.0f, 1e-5f); // the release starts at the block at 576
    EXPECT_NEAR (l[700], 1.0f - 125.0f / 266.0f, 1e-4f);
    EXPECT_EQ (l[576 + 266 + 10], 0.0f);
    EXPECT_EQ (l.back(), 0.0f);
    EXPECT_EQ (std::memcmp (l.data(), r.data(), l.size() * sizeof (float)), 0);
}

// One increment decision per block used to leave the gate open (or half open) whenever the whole
// release fell between two block starts; past the hold the gate now keeps falling until closed.
TEST (Chopper, AReleaseShorterThanABlockStillClosesTheGate)
{
    ChopperFixture f;
    ASSERT_NE (f.chopper, nullptr);
    chopper_set_tempo (f.chopper, 120.0f);
    GroupParams g = quietGroup();
    g.chopperOn = 1;
    g.gateAttackTime = 0.0f;  // 0.0001 beat: 2 samples
    g.gateHoldTime = 0.0f;    // 2 samples
    g.gateReleaseTime = 0.0f; // 2 samples
    chopper_apply_group (f.chopper, &g);
    ASSERT_EQ (f.chopper->release, 2);
    chopper_update_step (f.chopper, 1, 0, 0.0f);
    std::vector<float> l (2048, 1.0f), r (2048, 1.0f);
    for (size_t p = 0; p < l.size(); p += 512)
        chopper_process (f.chopper, l.data() + p, r.data() + p, 512);
    EXPECT_EQ (l[1], 1.0f);   // open within the first block
    EXPECT_EQ (l[511], 1.0f);
    EXPECT_EQ (l[513], 0.0f); // closed two samples into the next
    EXPECT_EQ (l.back(), 0.0f);

    // A stage that rounds to no samples at all is one sample long: the gate jumps.
    chopper_set_tempo (f.chopper, 300.0f);
    ChopperFixture low (22050);
    chopper_set_tempo (low.chopper, 300.0f); // 0.0001 beat = 0.44 samples
    chopper_apply_group (low.chopper, &g);
    EXPECT_EQ (low.chopper->attack, 1);
    EXPECT_EQ (low.chopper->release, 1);
    low.chopper->gain = 0.0f;
    chopper_update_step (low.chopper, 1, 0, 0.0f);
    float a[4] = { 1, 1, 1, 1 }, b[4] = { 1, 1, 1, 1 };
    chopper_process (low.chopper, a, b, 4);
    EXPECT_EQ (a[0], 1.0f);
    chopper_process (low.chopper, a, b, 4);
    EXPECT_EQ (a[0], 0.0f);
}

// The position counted samples in an integer that overflowed after about 12 hours at 48 kHz and
// reopened a closed gate; it now saturates.
TEST (Chopper, APositionNearTheIntegerLimitSaturatesWithoutReopening)
{
    ChopperFixture f (48000);
    ASSERT_NE (f.chopper, nullptr);
    GroupParams g = quietGroup();
    g.chopperOn = 1;
    chopper_apply_group (f.chopper, &g);
    f.chopper->gain = 0.0f;
    f.chopper->position = INT32_MAX - 700; // 12.4 hours of a closed gate
    std::vector<float> l (512, 1.0f), r (512, 1.0f);
    for (int block = 0; block < 4; ++block)
    {
        chopper_process (f.chopper, l.data(), r.data(), 512);
        ASSERT_EQ (*std::max_element (l.begin(), l.end()), 0.0f) << block;
    }
    EXPECT_EQ (f.chopper->position, INT32_MAX);
    chopper_update_step (f.chopper, 1, 0, 0.0f); // the next restart opens it as usual
    std::fill (l.begin(), l.end(), 1.0f);
    chopper_process (f.chopper, l.data(), r.data(), 512);
    EXPECT_GT (l[511], 0.0f);
}

TEST (Chopper, DisabledLeavesTheSignalBitExact)
{
    ChopperFixture f;
    ASSERT_NE (f.chopper, nullptr);
    GroupParams g = quietGroup();
    g.chopperOn = 0;
    chopper_apply_group (f.chopper, &g);
    f.chopper->gain = 0.25f;
    const std::vector<float> in = engine_test::noise (300, 9u);
    std::vector<float> l = in, r = in;
    chopper_update_step (f.chopper, 2, 0, 0.0f);
    chopper_process (f.chopper, l.data(), r.data(), 300);
    EXPECT_EQ (std::memcmp (l.data(), in.data(), in.size() * sizeof (float)), 0);
    EXPECT_EQ (std::memcmp (r.data(), in.data(), in.size() * sizeof (float)), 0);
}

TEST (VoiceEffects, ReleasingNullIsHarmless)
{
    engine_test::LogCapture log;
    chopper_destroy (nullptr);
    vibrato_destroy (nullptr);
    chorus_free (nullptr);
    ring_modulator_free (nullptr);
    SUCCEED();
}
