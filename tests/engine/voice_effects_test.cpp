#include "alloc_counter.h"
#include "chopper.h"
#include "engine_test_support.h"
#include "analyzer.h"
#include "biquad.h"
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

/** A group whose chopper gates every step with the given settings. */
GroupParams gateGroup (float attack, float hold, float release)
{
    GroupParams g = quietGroup();
    g.chopperOn = 1;
    g.gateAttackTime = attack;
    g.gateHoldTime = hold;
    g.gateReleaseTime = release;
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
        { 1, 1000.0f, 0.5f, 1.0f, 0.5f * std::atan (1000.0f) },
        { 2, 1.0f, 0.5f, 1.0f, (1.0f - 0.3333f) * 0.75f },
        { 2, 1.0f, 1.0f, 2.0f, (1.0f - 0.3333f * 4.0f) * 3.0f }, // beyond sqrt (3): the sign turns
        { 3, 1.0f, 1.0f, (float) std::log (3.0), 0.5f },
        { 3, 2.0f, 1.0f, 0.0f, 0.0f },
        { 4, 2.0f, 1.0f, 1.0f, 1.0f },                              // normalised to 1 at s = 1
        { 4, 2.0f, 0.5f, 0.5f, 0.5f * (float) (std::tanh (1.0) / std::tanh (2.0)) },
        { 5, (float) std::log (2.0), 1.0f, 1.0f, 1.0f },
        { 5, (float) std::log (2.0), 1.0f, -0.5f, -(1.0f - (float) std::sqrt (0.5)) / 0.5f },
        { 6, 1.0f, 1.0f, 1.0f, (1.0f - e) / 1.7182818f },           // -1: the curve inverts
        { 6, 1.0f, 0.5f, -1.0f, 0.5f },
        { 7, 2.0f, 1.0f, -0.5f, -1.0f },
        { 7, 2.0f, 0.25f, 1.5f, 1.0f },             // 2.25 held at full scale
        { 8, 2.0f, 1.0f, 0.5f, 1.0f },
        { 8, 1.0f, 0.5f, -1.2f, -0.864f },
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
        { 8, 1.0f, 1.0f, 0.9f, 0.729f },             // below the limit the curve is untouched
        { 1, 10.0f, 100.0f, 0.5f, DISTORTION_LIMIT },  // a large post gain is held too
        { 4, 2.0f, 100.0f, -0.5f, -DISTORTION_LIMIT },
        { 6, 1.0f, 1.0f, 0.5f, (float) ((1.0 - std::exp (0.5)) / 1.7182818) },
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
    engine_test::ScopedEngine engine (44100, 512);
    Vocoder* v = engine.v;
    ASSERT_NE (v, nullptr);
    HannRenderer renderer (1024);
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
                steps.push_back (chopper->step);
        }
    return steps;
}
} // namespace

TEST (Chopper, StageLengthsFollowTheTempo)
{
    ChopperFixture f;
    ASSERT_NE (f.chopper, nullptr);
    EXPECT_FLOAT_EQ (f.chopper->gain, 1.0f);
    // Attack (0.5 + 0.01)^2 = 0.2601 of a beat, hold (0.15 + 0.01)^2 = 0.0256, release a whole
    // beat (held there).
    GroupParams g = gateGroup (1.0f, 0.3f, 1.0f);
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
    // Attack and hold (0.5 x 0.2 + 0.01)^2 and release (0.1 + 0.01)^2 = 0.0121 beat: 266 samples.
    GroupParams g = gateGroup (0.2f, 0.2f, 0.1f);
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
    GroupParams g = gateGroup (0.0f, 0.0f, 0.0f); // 0.0001 beat each: 2 samples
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

// ---------------------------------------------------------------------------------------------
// The chopper in the engine, following the host's tempo and beat position

namespace
{
/** An engine whose group 0 plays the input back (a steady 1 here), gated once per beat. */
struct GatedEngine
{
    engine_test::ScopedEngine engine { 44100, 512 };
    Vocoder* v = engine.v;
    HannRenderer renderer { 1024 };
    explicit GatedEngine (float bpm)
    {
        if (v == nullptr)
            return;
        audio_flow_set_group_renderer (vocoder_get_audio_flow (v), 0, &HannRenderer::render, &renderer);
        GroupParams* g = vocoder_get_voice_preset (v)->group1;
        g->chopperOn = 1;
        for (int32_t& s : g->gateSequencer)
            s = 0;
        g->gateSequencer[0] = 1; // a gate on the first sixteenth of every beat
        g->gateSequencerLength = 4;
        g->gateAttackTime = g->gateHoldTime = g->gateReleaseTime = 0.0f; // 2 samples each
        vocoder_get_voice_preset (v)->grooveTiming = 0.0f;
        zarmik_preset_loader_apply (v, vocoder_get_voice_preset (v));
        vocoder_set_free_running (v, 0);
        vocoder_set_tempo (v, bpm);
    }
};

/** Runs blocks of 512 at the host positions given per block; returns the left output. */
std::vector<float> runAtPositions (Vocoder* v, const std::vector<double>& positions)
{
    ScopedFlushToZero ftz;
    std::vector<float> out (positions.size() * 512), in (512), right (512);
    for (size_t b = 0; b < positions.size(); ++b)
    {
        std::fill (in.begin(), in.end(), 1.0f);
        vocoder_set_beat_position (v, (float) positions[b]);
        vocoder_process (v, in.data(), out.data() + b * 512, right.data(), 512);
    }
    return out;
}

std::vector<size_t> risingEdges (const std::vector<float>& x, size_t from)
{
    std::vector<size_t> edges;
    for (size_t t = from; t < x.size(); ++t)
        if (x[t - 1] < 0.1f && x[t] > 0.4f)
            edges.push_back (t);
    return edges;
}
} // namespace

TEST (ChopperInEngine, GateEdgesLandOnTheFirstBlockOfEveryBeat)
{
    for (double bpm : { 120.0, 97.0 })
    {
        SCOPED_TRACE (bpm);
        GatedEngine e ((float) bpm);
        ASSERT_NE (e.v, nullptr);
        const double samplesPerBeat = 44100.0 * 60.0 / bpm;
        std::vector<double> positions;
        for (size_t b = 0; b < 400; ++b)
            positions.push_back ((double) (b * 512) / samplesPerBeat);
        const std::vector<float> out = runAtPositions (e.v, positions);

        // Beat k begins at sample k x samplesPerBeat; the gate opens on the first block that
        // starts in it, and is open for that block only (2-sample attack, hold and release).
        std::vector<size_t> expected;
        for (int k = 1; k * samplesPerBeat < (double) out.size(); ++k)
        {
            const size_t start = (size_t) std::ceil (k * samplesPerBeat / 512.0) * 512;
            if (start >= 8192 && start < out.size())
                expected.push_back (start);
        }
        ASSERT_GE (expected.size(), 5u);
        EXPECT_EQ (risingEdges (out, 8192), expected);
        const size_t first = expected[0];
        EXPECT_NEAR (out[first + 1], 1.0f, 1e-3f);
        EXPECT_NEAR (out[first + 511], 1.0f, 1e-3f);
        EXPECT_EQ (out[first + 514], 0.0f);
    }
}

TEST (ChopperInEngine, GateFollowsAJumpOfTheHostPosition)
{
    GatedEngine e (120.0f);
    ASSERT_NE (e.v, nullptr);
    const double samplesPerBeat = 22050.0;
    // Play from beat 0 and, where block 100 would start at beat 2.32, jump to beat 5 (a gate
    // step); then play on from there.
    std::vector<double> positions;
    for (size_t b = 0; b < 100; ++b)
        positions.push_back ((double) (b * 512) / samplesPerBeat);
    for (size_t b = 0; b < 200; ++b)
        positions.push_back (5.0 + (double) (b * 512) / samplesPerBeat);
    const std::vector<float> out = runAtPositions (e.v, positions);
    // Before the jump: beats 1 and 2 at ceil (22050 k / 512) blocks. The jump lands on beat 5
    // (a gate step) at block 100. After it, beat 5 + k begins k beats after the jump.
    std::vector<size_t> expected = { 44 * 512, 87 * 512, 100 * 512 };
    for (int k = 1; k <= 4; ++k)
        expected.push_back (100 * 512 + (size_t) std::ceil (k * samplesPerBeat / 512.0) * 512);
    EXPECT_EQ (risingEdges (out, 8192), expected);
}

// ---------------------------------------------------------------------------------------------
// Vibrato

TEST (Vibrato, RateAndDepthMeasuredOnASteadyTone)
{
    struct Case
    {
        float frequency, depth;
        double rate, swingHz; // expected on a 1000 Hz tone
    };
    // A vibrato is at least 3 Hz; its depth is the relative swing of the playback speed.
    const Case cases[] = { { 6.0f, 0.02f, 6.0, 20.0 }, { 1.0f, 0.01f, 3.0, 10.0 }, { 4.5f, 0.05f, 4.5, 50.0 } };
    for (const Case& c : cases)
    {
        SCOPED_TRACE (c.frequency);
        Vibrato* vibrato = vibrato_new (48000, 256);
        ASSERT_NE (vibrato, nullptr);
        vibrato->enabled = 1;
        vibrato_set (vibrato, c.frequency, c.depth);
        std::vector<float> left = sine (256 * 560, 1000.0, 48000), right = left;
        for (size_t p = 0; p < left.size(); p += 256)
            vibrato_process (vibrato, left.data() + p, right.data() + p, 256);
        const Swing swing = measureSwing (left, 48000, 48000);
        EXPECT_NEAR (swing.centre, 1000.0, 2.0);
        EXPECT_NEAR (swing.rate, c.rate, 0.1);
        EXPECT_NEAR (swing.amplitude, c.swingHz, 0.1 * c.swingHz);
        float peak = 0.0f;
        for (size_t t = 48000; t < left.size(); ++t)
            peak = std::max (peak, std::fabs (left[t]));
        EXPECT_NEAR (peak, 0.8f * 0.5f, 0.01f); // played at 0.8
        EXPECT_EQ (std::memcmp (left.data(), right.data(), left.size() * sizeof (float)), 0);
        vibrato_destroy (vibrato);
    }
}

TEST (Vibrato, SettingsAreHeldAndADisabledVibratoLeavesTheSignal)
{
    Vibrato* vibrato = vibrato_new (44100, 512);
    ASSERT_NE (vibrato, nullptr);
    vibrato_set (vibrato, 1.0f, 2.0f);
    EXPECT_FLOAT_EQ (vibrato->lfoIncrement, 3.0f / 44100.0f);
    EXPECT_FLOAT_EQ (vibrato->depth, 0.3f);
    vibrato_set (vibrato, 8.0f, -1.0f);
    EXPECT_FLOAT_EQ (vibrato->lfoIncrement, 8.0f / 44100.0f);
    EXPECT_EQ (vibrato->depth, 0.0f);
    const std::vector<float> in = engine_test::noise (512, 4u);
    std::vector<float> l = in, r = in;
    vibrato_process (vibrato, l.data(), r.data(), 512);
    EXPECT_EQ (std::memcmp (l.data(), in.data(), in.size() * sizeof (float)), 0);
    EXPECT_EQ (vibrato->written, 0.0);
    vibrato_destroy (vibrato);
}

TEST (Vibrato, DeepVibratoWithUnevenBlocksStaysAContinuousTone)
{
    // The widest, slowest swing (about 700 samples each way) with blocks of changing size. The
    // drift alone cannot follow it: the read used to run past the newest samples into the ring's
    // previous lap (stale audio and jumps). Held behind the sample being played, the output
    // stays the tone.
    Vibrato* vibrato = vibrato_new (44100, 512);
    ASSERT_NE (vibrato, nullptr);
    vibrato->enabled = 1;
    vibrato_set (vibrato, 3.0f, 0.3f);
    std::vector<float> left = sine (44100 * 4, 300.0, 44100), right = left;
    const int32_t sizes[] = { 512, 17, 300, 512, 64, 1, 511 };
    size_t p = 0;
    for (int k = 0; p < left.size(); ++k)
    {
        const int32_t n = (int32_t) std::min<size_t> ((size_t) sizes[k % 7], left.size() - p);
        vibrato_process (vibrato, left.data() + p, right.data() + p, n);
        p += (size_t) n;
    }
    // Sample to sample a 0.4 tone of at most 390 Hz moves by at most 0.4 x 2 pi x 390 / 44100.
    float largestStep = 0.0f;
    for (size_t t = 44100; t < left.size(); ++t)
        largestStep = std::max (largestStep, std::fabs (left[t] - left[t - 1]));
    EXPECT_LT (largestStep, 0.4f * 2.0f * (float) kPi * 400.0f / 44100.0f);
    EXPECT_NEAR (meanFrequency (left, 44100, 44100), 300.0, 3.0);
    vibrato_destroy (vibrato);
}

// ---------------------------------------------------------------------------------------------
// Ring modulator

TEST (RingModulator, FollowsTheSungPitchByItsMultiplier)
{
    VocoderConfig* config = buildConfig (48000, 512);
    RingModulator* ring = ring_modulator_new (config);
    ASSERT_NE (ring, nullptr);
    ring->enabled = 1;
    ring_modulator_set_unvoiced_frequency (ring, 150.0f);
    struct Case
    {
        float multiplier, pitch;
        double expected; // Hz of the carrier
    };
    for (const Case& c : { Case { 1.0f, 220.0f, 220.0 }, Case { 2.0f, 220.0f, 440.0 }, Case { 0.5f, 300.0f, 150.0 },
                           Case { 3.0f, 0.0f, 150.0 } }) // unvoiced: the unvoiced frequency
    {
        SCOPED_TRACE (c.pitch * c.multiplier);
        ring_modulator_set_f0_mul (ring, c.multiplier);
        std::vector<float> l (48000, 1.0f), r (48000, 0.5f);
        for (size_t p = 0; p < l.size(); p += 480)
            ring_modulator_process (ring, l.data() + p, r.data() + p, 480, c.pitch);
        EXPECT_NEAR (meanFrequency (l, 0, 48000), c.expected, 0.05);
        EXPECT_NEAR (*std::max_element (l.begin(), l.end()), 1.0f, 1e-3f);
        EXPECT_NEAR (r[1234], 0.5f * l[1234], 1e-7f);
    }
    // Unvoiced with no unvoiced frequency: nothing happens; disabled: nothing happens.
    const std::vector<float> in = engine_test::noise (480, 8u);
    std::vector<float> l = in, r = in;
    ring_modulator_set_unvoiced_frequency (ring, 0.0f);
    ring_modulator_process (ring, l.data(), r.data(), 480, 0.0f);
    EXPECT_EQ (std::memcmp (l.data(), in.data(), in.size() * sizeof (float)), 0);
    ring->enabled = 0;
    ring_modulator_process (ring, l.data(), r.data(), 480, 200.0f);
    EXPECT_EQ (std::memcmp (r.data(), in.data(), in.size() * sizeof (float)), 0);
    ring_modulator_free (ring);
    setup_builder_free_config (config);
}

// The analysis keeps the last voiced pitch through unvoiced frames; the block flow hands the ring
// modulator no pitch then, so that unvoiced frames ring at the unvoiced frequency.
TEST (RingModulator, TheBlockFlowUsesTheUnvoicedFrequencyInUnvoicedFrames)
{
    engine_test::ScopedEngine engine (48000, 480);
    Vocoder* v = engine.v;
    ASSERT_NE (v, nullptr);
    GroupParams* g = vocoder_get_voice_preset (v)->group1;
    g->ringModEnabled = 1;
    g->ringModF0Mul = 2.0f;
    g->ringModUnvoicedFreqMul = 120.0f;
    zarmik_preset_loader_apply (v, vocoder_get_voice_preset (v));
    AudioFlow* flow = vocoder_get_audio_flow (v);
    FrameAnalysis analysis {};
    analysis.pitch = 330.0f;
    flow->analysis = &analysis;
    flow->groupUsed[0] = 1;
    for (int32_t voiced : { 1, 0 })
    {
        analysis.voiced = voiced;
        std::vector<float> out (48000), outR (48000);
        for (size_t p = 0; p < out.size(); p += 480)
        {
            std::fill (flow->groupBuffers[0][0], flow->groupBuffers[0][0] + 480, 1.0f);
            std::fill (flow->groupBuffers[0][1], flow->groupBuffers[0][1] + 480, 1.0f);
            audio_flow_apply_voice_effects (flow, out.data() + p, outR.data() + p, 0, 480);
        }
        EXPECT_NEAR (meanFrequency (out, 0, 48000), voiced ? 660.0 : 120.0, 0.05) << voiced;
    }
    flow->analysis = nullptr;
    flow->groupUsed[0] = 0;
}

// ---------------------------------------------------------------------------------------------
// Chorus

namespace
{
// The chorus's triangle over 1024 entries: rising to 1 at entry 512, held to 513, falling to
// 1/512 at 1024 (and back to 0 at the wrap).
double triangleAt (double entries)
{
    const double phi = std::fmod (entries, 1024.0);
    if (phi <= 512.0)
        return phi / 512.0;
    if (phi <= 513.0)
        return 1.0;
    return 1.0 - (phi - 513.0) / 512.0;
}

/** Delays (samples) of single-sample clicks through the chorus, with the time each was heard. */
struct Echo
{
    double time, delay;
};

std::vector<Echo> clickDelays (Chorus* chorus, size_t total, int channel)
{
    const size_t spacing = 600;
    std::vector<float> l (total, 0.0f), r (total, 0.0f);
    for (size_t t = 0; t < total; t += spacing)
        l[t] = r[t] = 1.0f;
    for (size_t p = 0; p < total; p += 500)
        chorus_process (chorus, l.data() + p, r.data() + p, 500);
    const std::vector<float>& x = channel == 0 ? l : r;
    std::vector<Echo> echoes;
    for (size_t t0 = 0; t0 + spacing < total; t0 += spacing)
    {
        size_t best = t0 + 3;
        for (size_t t = t0 + 3; t < t0 + spacing; ++t)
            if (x[t] > x[best])
                best = t;
        // The peak between its neighbours, by a parabola.
        const double a = x[best - 1], b = x[best], c = x[best + 1];
        const double peak = (double) best + 0.5 * (a - c) / (a - 2 * b + c);
        echoes.push_back ({ peak, peak - (double) t0 });
    }
    return echoes;
}

GroupParams chorusGroup (float periodBeats, float depthSec)
{
    GroupParams g = quietGroup();
    g.chorusEnabled = 1;
    g.chorusLfoPeriodBeats = periodBeats;
    g.chorusLfoDepthSec = depthSec;
    g.chorusFbLeftDb = g.chorusFbRightDb = -200.0f; // no feedback: one echo per click
    g.chorusWetMixLeftDb = g.chorusWetMixRightDb = 0.0f;
    return g;
}
} // namespace

TEST (Chorus, DelaySweepsATriangleOfTheTempoSyncedPeriod)
{
    struct Case
    {
        float bpm, periodBeats;
        double periodSamples;
    };
    // One beat at 120 BPM is 24000 samples at 48 kHz; 2 beats at 90 BPM are 64000.
    for (const Case& c : { Case { 120.0f, 1.0f, 24000.0 }, Case { 90.0f, 2.0f, 64000.0 } })
    {
        SCOPED_TRACE (c.bpm);
        Chorus* chorus = chorus_new (48000);
        ASSERT_NE (chorus, nullptr);
        chorus_set_tempo (chorus, c.bpm);
        GroupParams g = chorusGroup (c.periodBeats, 0.01f); // 480 samples of sweep
        chorus_apply_group (chorus, &g);
        for (int channel : { 0, 1 })
        {
            Chorus* fresh = chorus_new (48000);
            chorus_set_tempo (fresh, c.bpm);
            chorus_apply_group (fresh, &g);
            const std::vector<Echo> echoes = clickDelays (fresh, (size_t) (c.periodSamples * 1.5), channel);
            double worst = 0.0;
            for (const Echo& e : echoes)
            {
                // The right channel runs half a period ahead.
                const double entries = 1024.0 * e.time / c.periodSamples + (channel == 1 ? 512.0 : 0.0);
                worst = std::max (worst, std::fabs (e.delay - (480.0 * triangleAt (entries) + 6.0)));
            }
            EXPECT_LT (worst, 0.75) << "channel " << channel;
            chorus_free (fresh);
        }
        chorus_free (chorus);
    }
}

TEST (Chorus, ATempoChangeReachesTheLfoAtTheNextApply)
{
    Chorus* chorus = chorus_new (48000);
    ASSERT_NE (chorus, nullptr);
    GroupParams g = chorusGroup (8.0f, 0.01f);
    chorus_apply_group (chorus, &g);
    EXPECT_FLOAT_EQ (chorus->lfoRate, 0.25f); // 8 beats at 120 BPM
    chorus_set_tempo (chorus, 60.0f);
    EXPECT_FLOAT_EQ (chorus->lfoRate, 0.25f);
    chorus_apply_group (chorus, &g);
    EXPECT_FLOAT_EQ (chorus->lfoRate, 0.125f);
    chorus_free (chorus);
}

TEST (Chorus, PeriodAndDepthAreHeldAndWrittenBackIntoTheGroup)
{
    engine_test::ScopedEngine engine (44100, 512);
    Vocoder* v = engine.v;
    ASSERT_NE (v, nullptr);
    VoicePreset* preset = vocoder_get_voice_preset (v);
    preset->group1->chorusLfoPeriodBeats = 0.01f;
    preset->group1->chorusLfoDepthSec = 0.2f;
    preset->group2->chorusLfoPeriodBeats = 0.5f;
    preset->group2->chorusLfoDepthSec = 0.03f;
    zarmik_preset_loader_apply (v, preset);
    EXPECT_EQ (preset->group1->chorusLfoPeriodBeats, 0.0625f);
    EXPECT_EQ (preset->group1->chorusLfoDepthSec, 0.05f);
    EXPECT_EQ (preset->group2->chorusLfoPeriodBeats, 0.5f);
    EXPECT_EQ (preset->group2->chorusLfoDepthSec, 0.03f);
    const AudioFlow* flow = vocoder_get_audio_flow (v);
    EXPECT_EQ (flow->choruses[0]->periodBeats, 0.0625f);
    EXPECT_EQ (flow->choruses[0]->depth, 0.05f);
    EXPECT_FLOAT_EQ (flow->choruses[0]->lfoRate, 32.0f); // 1 / (0.5 s x 0.0625)
}

TEST (Chorus, WetAndFeedbackGainsShapeTheEchoes)
{
    Chorus* chorus = chorus_new (48000);
    ASSERT_NE (chorus, nullptr);
    GroupParams g = chorusGroup (1.0f, 0.0f); // a fixed delay of 6 samples
    g.chorusWetMixLeftDb = -6.0f;
    g.chorusFbLeftDb = -12.0f;
    chorus_apply_group (chorus, &g);
    std::vector<float> l (64, 0.0f), r (64, 0.0f);
    l[0] = 1.0f;
    chorus_process (chorus, l.data(), r.data(), 64);
    const float wet = std::pow (10.0f, -6.0f / 20.0f), fb = std::pow (10.0f, -12.0f / 20.0f);
    EXPECT_EQ (l[0], 1.0f);
    EXPECT_NEAR (l[6], wet, 1e-3f);       // the echo
    EXPECT_NEAR (l[12], wet * fb, 1e-3f); // its recirculation
    EXPECT_NEAR (l[18], wet * fb * fb, 1e-3f);
    chorus_free (chorus);

    Chorus* off = chorus_new (48000);
    const std::vector<float> in = engine_test::noise (64, 1u);
    std::vector<float> a = in, b = in;
    chorus_process (off, a.data(), b.data(), 64); // disabled until applied
    EXPECT_EQ (std::memcmp (a.data(), in.data(), in.size() * sizeof (float)), 0);
    chorus_free (off);
}

TEST (Chorus, LongBlocksPlayAsSampleBySample)
{
    // A block is played as blocks of one sample would play it, bit for bit: with no sweep (every
    // sample's taps reach the place the one before wrote back), a sweep of 10 ms, and the deepest
    // sweep at 192 kHz, longer than the ring (held inside it: the taps never fall before the
    // ring's start, where the reads ran off the sinc kernel, which the address checker shows);
    // strong feedback, so that a read missing a write-back would show.
    struct Case
    {
        int32_t rate;
        float periodBeats, depthSec;
    };
    for (const Case& c : { Case { 48000, 1.0f, 0.0f }, Case { 48000, 0.0625f, 0.01f }, Case { 44100, 0.25f, 0.002f },
                           Case { 192000, 0.0625f, 0.05f } })
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, depth " << c.depthSec);
        GroupParams g = chorusGroup (c.periodBeats, c.depthSec);
        g.chorusFbLeftDb = -1.0f;
        g.chorusFbRightDb = -3.0f;
        g.chorusWetMixRightDb = -4.0f;
        const size_t length = (size_t) c.rate / 2;
        const std::vector<float> inLeft = engine_test::noise (length, 3u), inRight = engine_test::noise (length, 4u);
        std::vector<std::vector<float>> outputs;
        for (size_t block : { (size_t) 1, (size_t) 512, (size_t) 37, length })
        {
            Chorus* chorus = chorus_new (c.rate);
            ASSERT_NE (chorus, nullptr);
            chorus_apply_group (chorus, &g);
            std::vector<float> l = inLeft, r = inRight;
            for (size_t at = 0; at < length; at += block)
                chorus_process (chorus, l.data() + at, r.data() + at, (int32_t) std::min (block, length - at));
            chorus_free (chorus);
            l.insert (l.end(), r.begin(), r.end());
            outputs.push_back (l);
        }
        for (size_t k = 1; k < outputs.size(); ++k)
            EXPECT_EQ (std::memcmp (outputs[k].data(), outputs[0].data(), outputs[0].size() * sizeof (float)), 0) << "layout " << k;
    }
}

// ---------------------------------------------------------------------------------------------
// The effects in the block flow

namespace
{
/** An engine rendering the input into both groups; with `effects` 0 the flow runs no effect. */
struct TwoGroupEngine
{
    engine_test::ScopedEngine engine { 44100, 512 };
    Vocoder* v = engine.v;
    HannRenderer renderer { 1024 };
    explicit TwoGroupEngine (bool effects = true)
    {
        if (v == nullptr)
            return;
        AudioFlow* flow = vocoder_get_audio_flow (v);
        audio_flow_set_group_renderer (flow, 0, &HannRenderer::render, &renderer);
        audio_flow_set_group_renderer (flow, 1, &HannRenderer::render, &renderer);
        // A group is rendered while a voice renders into it.
        preset()->numVoices = 2;
        preset()->voices[1]->resynthesisGroup = 1;
        if (! effects)
            audio_flow_set_voice_preset (flow, nullptr);
    }
    VoicePreset* preset() { return vocoder_get_voice_preset (v); }
};

void configureEveryEffect (GroupParams* g, int32_t on)
{
    g->distortionOn = on;
    g->distortionFunction = 6;
    g->distortionMultiplier = 3.0f;
    g->distortionPostGain = 0.5f;
    g->chopperOn = on;
    for (int32_t i = 0; i < 16; ++i)
        g->gateSequencer[i] = i % 2;
    g->gateAttackTime = g->gateHoldTime = g->gateReleaseTime = 0.1f;
    g->vibratoEnabled = on;
    g->vibratoFrequency = 5.0f;
    g->vibratoDepth = 0.2f;
    g->ringModEnabled = on;
    g->ringModF0Mul = 1.5f;
    g->ringModUnvoicedFreqMul = 90.0f;
    g->chorusEnabled = on;
    g->chorusLfoPeriodBeats = 0.5f;
    g->chorusLfoDepthSec = 0.02f;
    g->chorusFbLeftDb = g->chorusFbRightDb = -6.0f;
    g->chorusWetMixLeftDb = g->chorusWetMixRightDb = -3.0f;
}

std::vector<float> runNoise (Vocoder* v, int blocks, std::vector<float>* right = nullptr)
{
    ScopedFlushToZero ftz;
    std::vector<float> out ((size_t) blocks * 512), r ((size_t) blocks * 512);
    for (int b = 0; b < blocks; ++b)
    {
        std::vector<float> in = engine_test::noise (512, (uint32_t) b + 7u);
        vocoder_set_beat_position (v, (float) b * 0.0232f);
        vocoder_process (v, in.data(), out.data() + (size_t) b * 512, r.data() + (size_t) b * 512, 512);
    }
    if (right != nullptr)
        *right = r;
    return out;
}
} // namespace

TEST (VoiceEffectsInFlow, EveryEffectSwitchedOffLeavesTheGroupsBitExact)
{
    TwoGroupEngine reference (false); // the groups mixed with no effect at all
    TwoGroupEngine off;
    ASSERT_NE (reference.v, nullptr);
    ASSERT_NE (off.v, nullptr);
    configureEveryEffect (off.preset()->group1, 0);
    configureEveryEffect (off.preset()->group2, 0);
    off.preset()->grooveTiming = 0.3f;
    zarmik_preset_loader_apply (off.v, off.preset());
    vocoder_set_free_running (reference.v, 0);
    vocoder_set_free_running (off.v, 0);
    std::vector<float> rightRef, rightOff;
    const std::vector<float> a = runNoise (reference.v, 120, &rightRef);
    const std::vector<float> b = runNoise (off.v, 120, &rightOff);
    EXPECT_EQ (std::memcmp (a.data(), b.data(), a.size() * sizeof (float)), 0);
    EXPECT_EQ (std::memcmp (rightRef.data(), rightOff.data(), a.size() * sizeof (float)), 0);

    // Each effect alone changes the sound of its group.
    const char* names[] = { "distortion", "chopper", "vibrato", "ring modulator", "chorus" };
    for (int effect = 0; effect < 5; ++effect)
    {
        SCOPED_TRACE (names[effect]);
        TwoGroupEngine one;
        ASSERT_NE (one.v, nullptr);
        GroupParams* g = one.preset()->group2;
        configureEveryEffect (g, 0);
        g->distortionOn = effect == 0;
        g->chopperOn = effect == 1;
        g->vibratoEnabled = effect == 2;
        g->ringModEnabled = effect == 3;
        g->chorusEnabled = effect == 4;
        zarmik_preset_loader_apply (one.v, one.preset());
        vocoder_set_free_running (one.v, 0);
        const std::vector<float> c = runNoise (one.v, 120);
        double difference = 0.0;
        for (size_t t = 0; t < c.size(); ++t)
            difference += std::fabs (c[t] - a[t]);
        EXPECT_GT (difference / (double) c.size(), 1e-3);
    }
}

TEST (VoiceEffectsInFlow, EffectsRunInOrderDistortionVibratoRingModulatorChorusChopper)
{
    engine_test::ScopedEngine engine (48000, 480);
    Vocoder* v = engine.v;
    ASSERT_NE (v, nullptr);
    GroupParams* g = vocoder_get_voice_preset (v)->group1;
    g->distortionOn = 1;
    g->distortionFunction = 8; // (2 s)^3: 0.5 becomes 1
    g->distortionMultiplier = 2.0f;
    g->distortionPostGain = 1.0f;
    g->ringModEnabled = 1;
    g->ringModUnvoicedFreqMul = 100.0f;
    g->chopperOn = 1;
    g->gateHoldTime = 1.0f;
    zarmik_preset_loader_apply (v, vocoder_get_voice_preset (v));
    AudioFlow* flow = vocoder_get_audio_flow (v);
    Chopper* chopper = flow->choppers[0];
    chopper->gain = 0.5f;
    chopper->position = chopper->attack + 1; // holding at 0.5
    flow->groupUsed[0] = 1;
    std::vector<float> l (480), r (480);
    std::fill (flow->groupBuffers[0][0], flow->groupBuffers[0][0] + 480, 0.5f);
    std::fill (flow->groupBuffers[0][1], flow->groupBuffers[0][1] + 480, 0.5f);
    audio_flow_apply_voice_effects (flow, l.data(), r.data(), 0, 480);
    // Distorted first (1, then the distortion's DC blocker: a 10 Hz Butterworth high-pass, whose
    // answer to a step is 1 - 2 pi fc t + ... over these 10 ms), then ring modulated at 100 Hz, then
    // gated at 0.5; the bus gain is 0 dB.
    Biquad highPass {};
    biquad_design (&highPass, BIQUAD_BUTTERWORTH_HIGH_PASS, 10.0f, 0.7071f, 48000);
    for (size_t t = 0; t < 480; ++t)
    {
        const double distorted = biquad_tick (&highPass, 0, 1.0f);
        if (t % 37 == 0)
            EXPECT_NEAR (l[t], 0.5 * distorted * std::cos (2 * kPi * 100.0 * (double) t / 48000.0), 2e-4) << t;
    }
    flow->groupUsed[0] = 0;
}

TEST (VoiceEffectsInFlow, NothingAllocatesPerBlockNorOnTempoPositionOrPresetChanges)
{
    TwoGroupEngine e;
    ASSERT_NE (e.v, nullptr);
    configureEveryEffect (e.preset()->group1, 1);
    configureEveryEffect (e.preset()->group2, 1);
    zarmik_preset_loader_apply (e.v, e.preset());
    std::vector<float> in (512), l (512), r (512);
    const std::vector<float> source = engine_test::noise (512, 12u);
    ScopedFlushToZero ftz;
    uint64_t allocations = 0, frees = 0;
    {
        AllocationCounter::Scope scope;
        for (int block = 0; block < 300; ++block)
        {
            const int32_t n = block % 7 == 3 ? 300 : 512;
            std::copy (source.begin(), source.begin() + n, in.begin());
            vocoder_set_free_running (e.v, block % 50 < 25 ? 1 : 0);
            vocoder_set_tempo (e.v, 90.0f + (float) (block % 5) * 7.0f);
            vocoder_set_beat_position (e.v, (float) block * 0.03f);
            if (block % 40 == 10)
                zarmik_preset_loader_apply (e.v, e.preset());
            vocoder_process (e.v, in.data(), l.data(), r.data(), n);
        }
        allocations = scope.allocations();
        frees = scope.frees();
    }
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (frees, 0u);
    size_t nonFinite = 0;
    for (float x : l)
        nonFinite += ! std::isfinite (x);
    EXPECT_EQ (nonFinite, 0u);
}
