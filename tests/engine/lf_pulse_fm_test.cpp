// The LF pulse generator against the LF model's equations and spectra, and the FM voice's operator
// routing against the Bessel sidebands of frequency modulation.
#include "biquad.h"
#include "engine_test_support.h"
#include "fm_synth.h"
#include "fm_voice_params.h"
#include "glottal_synth_params.h"
#include "lf_pulse.h"
#include "lf_shape.h"
#include "lf_tables.h"
#include "vocoder_random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace
{
// Amplitude (not dB) of the component at hz in x[start .. start + n): a naive DFT.
double amplitudeAt (const std::vector<float>& x, size_t start, size_t n, double hz, int32_t rate)
{
    std::complex<double> sum = 0.0;
    for (size_t i = 0; i < n; ++i)
        sum += (double) x[start + i] * std::polar (1.0, -2.0 * M_PI * hz * (double) i / rate);
    return 2.0 * std::abs (sum) / (double) n;
}

GlottalSynthParams lfParams (float f0, float rd)
{
    GlottalSynthParams p;
    glottal_synth_params_init (&p, 0);
    p.f0 = f0;
    p.rd = rd;
    return p;
}

// Renders seconds of the pulse train in blocks of 256, the first block an onset.
std::vector<float> renderTrain (LfPulseGenerator* g, GlottalSynthParams p, size_t samples, VocoderRandom* random = nullptr)
{
    std::vector<float> y (samples);
    for (size_t s = 0; s + 256 <= samples; s += 256)
    {
        p.onset = s == 0;
        lf_pulse_render (g, &p, y.data() + s, 256, random);
    }
    return y;
}

// Sample indices of the pulse's closures (the negative peak of each cycle).
std::vector<size_t> closures (const std::vector<float>& y)
{
    std::vector<size_t> at;
    for (size_t i = 1; i + 1 < y.size(); ++i)
        if (y[i] < -0.5f && y[i] <= y[i - 1] && y[i] < y[i + 1])
            at.push_back (i);
    return at;
}
} // namespace

// The generator's pulse is the LF model's for every Rd of the table, and keeps the model's own
// properties: zero at the opening, -1 at the closure instant te, back to rest at the period's end.
TEST (LfPulse, ShapeFollowsTheLfEquations)
{
    LfPulseGenerator* g = lf_pulse_new (48000);
    ASSERT_NE (g, nullptr);
    for (double rd : { 0.30, 0.50, 1.00, 1.50, 2.00, 2.70 })
    {
        SCOPED_TRACE (rd);
        lf_pulse_set_rd (g, (float) rd);
        const LfShape model (rd);
        EXPECT_NEAR (g->te, model.te, 1e-6);
        EXPECT_NEAR (g->tp, model.tp, 1e-6);
        for (int32_t i = 0; i < 4000; ++i)
        {
            const double p = i / 4000.0;
            ASSERT_NEAR (lf_pulse_value (g, (float) p), model (p), 2e-4 * (1.0 + std::fabs (model (p)))) << p;
        }
        EXPECT_NEAR (lf_pulse_value (g, 0.0f), 0.0, 1e-6);
        EXPECT_NEAR (lf_pulse_value (g, g->te), -1.0, 1e-3);
        EXPECT_NEAR (lf_pulse_value (g, 0.99999f), 0.0, 1e-3);
    }
    lf_pulse_free (g);
}

// Rd is 0 before the first voiced frame, and below about 0.21 the model's formulas overflow: every
// Rd is held to 0.30 .. 2.70, for the pulse and for the level table's index.
TEST (LfPulse, RdOutsideTheModelsRangeIsHeldToIt)
{
    LfPulseGenerator* g = lf_pulse_new (44100);
    LfPulseGenerator* low = lf_pulse_new (44100);
    LfPulseGenerator* high = lf_pulse_new (44100);
    lf_pulse_set_rd (low, 0.30f);
    lf_pulse_set_rd (high, 2.70f);
    struct Case { float rd; bool low; };
    for (const Case& c : { Case { 0.0f, true }, Case { -1.0f, true }, Case { 0.2f, true }, Case { NAN, true },
                           Case { -INFINITY, true }, Case { 2.71f, false }, Case { 40.0f, false }, Case { INFINITY, false } })
    {
        SCOPED_TRACE (c.rd);
        lf_pulse_set_rd (g, c.rd);
        const LfPulseGenerator* want = c.low ? low : high;
        for (float v : { g->tp, g->te, g->ta, g->alpha, g->e0, g->epsilon, g->wg })
            ASSERT_TRUE (std::isfinite (v));
        EXPECT_EQ (g->te, want->te);
        EXPECT_EQ (g->alpha, want->alpha);
        EXPECT_EQ (lf_pulse_level_db (c.rd), c.low ? lf_level_table[0] : lf_level_table[LF_LEVEL_ENTRIES - 1]);
        GlottalSynthParams p = lfParams (150.0f, c.rd);
        const std::vector<float> y = renderTrain (g, p, 4096);
        for (float v : y)
            ASSERT_TRUE (std::isfinite (v));
    }
    EXPECT_EQ (lf_pulse_level_db (1.0f), lf_level_table[70]);
    lf_pulse_free (g);
    lf_pulse_free (low);
    lf_pulse_free (high);
}

// Without jitter, shimmer and Rd wiggle the train is strictly periodic at f0; a new f0 glides in
// from the previous one across the block.
TEST (LfPulse, PeriodAndGlide)
{
    const int32_t rate = 48000;
    for (float f0 : { 110.0f, 200.0f, 347.0f })
    {
        SCOPED_TRACE (f0);
        LfPulseGenerator* g = lf_pulse_new (rate);
        const std::vector<float> y = renderTrain (g, lfParams (f0, 1.2f), 48000);
        const std::vector<size_t> c = closures (y);
        ASSERT_GT (c.size(), 50u);
        const double mean = (double) (c.back() - c.front()) / (double) (c.size() - 1);
        EXPECT_NEAR (mean, rate / f0, 0.01);
        for (size_t k = 1; k < c.size(); ++k)
            ASSERT_NEAR ((double) (c[k] - c[k - 1]), rate / f0, 1.0);
        lf_pulse_free (g);
    }
    // One block of 4800 samples from 200 Hz to 300 Hz: cycle lengths fall from 240 towards 160
    // samples, each the period of the pitch reached where its cycle began.
    LfPulseGenerator* g = lf_pulse_new (rate);
    GlottalSynthParams p = lfParams (200.0f, 1.0f);
    std::vector<float> y (4800 * 3);
    p.onset = 1;
    lf_pulse_render (g, &p, y.data(), 4800, nullptr);
    p.onset = 0;
    p.f0 = 300.0f;
    lf_pulse_render (g, &p, y.data() + 4800, 4800, nullptr);
    lf_pulse_render (g, &p, y.data() + 9600, 4800, nullptr);
    const std::vector<size_t> c = closures (y);
    double previous = 241.0;
    int32_t inGlide = 0;
    for (size_t k = 1; k < c.size(); ++k)
    {
        const double length = (double) (c[k] - c[k - 1]);
        if (c[k] < 4800)
            EXPECT_NEAR (length, 240.0, 1.0);
        else if (c[k - 1] > 9600 + 200)
            EXPECT_NEAR (length, 160.0, 1.0);
        else
        {
            ++inGlide;
            EXPECT_LE (length, previous + 1.0);
            EXPECT_GE (length, 159.0);
            EXPECT_LE (length, 241.0);
        }
        previous = length;
    }
    EXPECT_GT (inGlide, 15);
    lf_pulse_free (g);
}

// Pitches far outside the voice's range render finite samples in bounded time; a pitch that is
// not positive and finite renders silence.
TEST (LfPulse, ExtremePitches)
{
    LfPulseGenerator* g = lf_pulse_new (48000);
    for (float f0 : { 1e-30f, 0.5f, 24000.0f, 1e6f, 3e38f, 0.0f, -5.0f, NAN, INFINITY })
    {
        SCOPED_TRACE (f0);
        GlottalSynthParams p = lfParams (f0, 1.0f);
        p.glottalJitter = 1.0f;
        const std::vector<float> y = renderTrain (g, p, 2048);
        for (float v : y)
            ASSERT_TRUE (std::isfinite (v));
        if (! (f0 > 0.0f) || ! std::isfinite (f0))
            for (float v : y)
                ASSERT_EQ (v, 0.0f);
    }
    lf_pulse_free (g);
}

// Jitter, shimmer and Rd wiggle draw from the generator they are given: the same seed gives the
// same train, and the train is no longer strictly periodic.
TEST (LfPulse, PerCycleVariationDrawsFromTheEnginesGenerator)
{
    GlottalSynthParams p = lfParams (180.0f, 1.0f);
    p.glottalJitter = 0.05f;
    p.glottalShimmer = 0.3f;
    p.rdWiggle = 0.5f;
    VocoderRandom a, b;
    vocoder_random_seed (&a, 1);
    vocoder_random_seed (&b, 1);
    LfPulseGenerator* g1 = lf_pulse_new (44100);
    LfPulseGenerator* g2 = lf_pulse_new (44100);
    const std::vector<float> y1 = renderTrain (g1, p, 22050, &a);
    const std::vector<float> y2 = renderTrain (g2, p, 22050, &b);
    EXPECT_EQ (y1, y2);
    float peakMin = 10.0f, peakMax = 0.0f;
    for (size_t i = 0; i < y1.size(); ++i)
    {
        ASSERT_TRUE (std::isfinite (y1[i]));
        peakMin = std::min (peakMin, y1[i]);
    }
    // Shimmer raises the amplitude multiplier up to 1.3 in some cycles.
    for (float v : y1)
        peakMax = std::max (peakMax, -v);
    EXPECT_GT (peakMax, 1.1f);
    const std::vector<size_t> c = closures (y1);
    double shortest = 1e9, longest = 0.0;
    for (size_t k = 1; k < c.size(); ++k)
    {
        shortest = std::min (shortest, (double) (c[k] - c[k - 1]));
        longest = std::max (longest, (double) (c[k] - c[k - 1]));
    }
    EXPECT_GT (longest - shortest, 3.0);
    lf_pulse_free (g1);
    lf_pulse_free (g2);
}

// The rendered train's harmonic levels are the model's source spectra (the stored templates,
// computed separately from the model): the spectrum falls more steeply as Rd grows, and the first
// harmonic's level is the level table's where the table keeps the model's value.
TEST (LfPulse, SpectrumTiltFollowsRd)
{
    const int32_t rate = 48000;
    const float f0 = 100.0f; // 480 samples a period
    std::vector<double> slopes;
    for (float rd : { 0.4f, 0.8f, 1.3f, 2.0f, 2.6f })
    {
        SCOPED_TRACE (rd);
        LfPulseGenerator* g = lf_pulse_new (rate);
        const std::vector<float> y = renderTrain (g, lfParams (f0, rd), 9600 + 4800);
        const size_t n = 9600; // 20 periods
        const double h1 = amplitudeAt (y, 4800, n, f0, rate);
        const int32_t row = (int32_t) std::lround (rd * 100.0f - 30.0f);
        // Within 0.25 dB, or 0.0015 of the first harmonic for the weakest (-40 to -60 dB), where
        // the templates' 256-point period and the train's 480 samples alias differently.
        for (int32_t k = 2; k <= 12; ++k)
        {
            const double ratio = amplitudeAt (y, 4800, n, k * f0, rate) / h1;
            const double want = std::pow (10.0, lf_source_templates[row][k - 1] / 20.0);
            EXPECT_NEAR (ratio, want, 0.03 * want + 0.0015) << "harmonic " << k;
        }
        slopes.push_back (20.0 * std::log10 (amplitudeAt (y, 4800, n, 10 * f0, rate) / h1));
        if (rd >= 1.5f)
            EXPECT_NEAR (20.0 * std::log10 (h1), lf_pulse_level_db (rd), 0.05);
        lf_pulse_free (g);
    }
    for (size_t i = 1; i < slopes.size(); ++i)
        EXPECT_LT (slopes[i], slopes[i - 1] - 2.0);
}

namespace
{
struct FmCase
{
    const char* name;
    int32_t architecture;
    float f0Mul[5];
    float modIndex[5];
    float feedback[5];
    float ampDb[5];
};

// Renders 1.2 seconds of the FM voice at f0, the first block an onset, and returns it.
std::vector<float> renderFm (GlottalSynthParams& p, float f0, int32_t rate, int32_t block = 512)
{
    FmSynth* s = fm_synth_new (rate, 1024);
    fm_synth_set_architecture (s, &p);
    p.f0 = f0;
    p.level = 0.0f;
    p.gainOffset = 0.0f;
    std::vector<float> y ((size_t) (1.2 * rate) / (size_t) block * (size_t) block);
    for (size_t i = 0; i + (size_t) block <= y.size(); i += (size_t) block)
    {
        p.onset = i == 0;
        fm_synth_render (s, &p, y.data() + i, block);
    }
    fm_synth_free (s);
    return y;
}

void setOperators (GlottalSynthParams& p, const FmCase& c)
{
    glottal_synth_params_init (&p, 0);
    p.fmArchType = c.architecture;
    for (int32_t i = 0; i < 5; ++i)
    {
        FmOperatorParams& o = p.operators[i];
        o.tuningType = FM_TUNING_F0_MULTIPLE;
        o.f0Mul = c.f0Mul[i];
        o.modIndex = c.modIndex[i];
        o.feedbackIndex = c.feedback[i];
        o.ampOutDb = c.ampDb[i];
    }
}

// One expected component: frequency and amplitude.
struct Peak
{
    double hz, amplitude;
};

// A carrier at fc with amplitude a, modulated by a cosine at fm with index beta: the sidebands
// fc +- k fm carry a |J_k(beta)|.
void addSidebands (std::vector<Peak>& peaks, double fc, double fm, double beta, double a)
{
    peaks.push_back ({ fc, a * std::fabs (std::cyl_bessel_j (0.0, beta)) });
    for (int32_t k = 1; k <= 3; ++k)
    {
        const double j = a * std::fabs (std::cyl_bessel_j ((double) k, beta));
        peaks.push_back ({ fc + k * fm, j });
        peaks.push_back ({ fc - k * fm, j });
    }
}
} // namespace

// Every architecture routes its operators as its table says: a modulated carrier shows the Bessel
// sidebands of its modulator's frequency and index; an operator summed without modulation is a pure
// cosine at its amplitude; idle operators do not sound.
TEST (FmSynth, ArchitecturesRouteTheirOperators)
{
    engine_test::ScopedFlushToZero ftz;
    const int32_t rate = 48000;
    const float f0 = 100.0f;
    // The modulator's DC blocker passes its cosine at 0.9935 (200 Hz) or 0.998 (400 Hz) of its
    // level, so the effective index is a little below the set one.
    const double dc200 = 0.9935, dc100 = 0.974;
    struct Expected { FmCase c; std::vector<Peak> peaks; std::vector<double> silent; };
    std::vector<Expected> cases;
    {
        // 0 and 1: op2 (200 Hz, index 1.2) modulates op1 (1000 Hz). Op3..5 are idle.
        for (int32_t arch : { 0, 1 })
        {
            Expected e { { "op2 -> op1", arch, { 10, 2, 23, 31, 37 }, { 0, 1.2f, 3, 3, 3 }, { 0, 0, 0, 0, 0 }, { 0, 0, 0, 0, 0 } }, {}, { 2300, 3100, 3700 } };
            addSidebands (e.peaks, 1000, 200, 1.2 * dc200, 1.0);
            cases.push_back (e);
        }
    }
    {
        // 2: op4 alone, a pure cosine at -6 dB with no feedback; op1 (1000 Hz) idle.
        Expected e { { "op4 alone", 2, { 10, 2, 23, 31, 37 }, { 2, 2, 2, 0, 0 }, { 0, 0, 0, 0, 0 }, { 0, 0, 0, -6, 0 } }, { { 3100, 0.5012 } }, { 1000, 200, 2300, 3700 } };
        cases.push_back (e);
    }
    {
        // 3: op4 + op5.
        Expected e { { "op4 + op5", 3, { 10, 2, 23, 31, 37 }, { 2, 2, 2, 0, 0 }, { 0, 0, 0, 0, 0 }, { 0, 0, 0, 0, -12 } }, { { 3100, 1.0 }, { 3700, 0.2512 } }, { 1000, 200, 2300 } };
        cases.push_back (e);
    }
    {
        // 4: op3 (200 Hz, index 0.8) modulates op2 (3000 Hz), op4 idle as modulator of op3 with
        // index 0; op5 (100 Hz, index 1.5) modulates op1 (1000 Hz).
        Expected e { { "op4 -> op3 -> op2, op5 -> op1", 4, { 10, 30, 2, 7, 1 }, { 0, 0, 0.8f, 0, 1.5f }, { 0, 0, 0, 0, 0 }, { 0, -6, 0, 0, 0 } }, {}, {} };
        addSidebands (e.peaks, 3000, 200, 0.8 * dc200, 0.5012);
        addSidebands (e.peaks, 1000, 100, 1.5 * dc100, 1.0);
        cases.push_back (e);
    }
    {
        // 5: op2 (200 Hz) -> op1 (1000 Hz), op4 (300 Hz) -> op3 (3000 Hz), op5 alone at 4500 Hz.
        Expected e { { "op2 -> op1, op4 -> op3, op5", 5, { 10, 2, 30, 3, 45 }, { 0, 0.7f, 0, 1.0f, 0 }, { 0, 0, 0, 0, 0 }, { 0, 0, -6, 0, -3 } }, {}, {} };
        addSidebands (e.peaks, 1000, 200, 0.7 * dc200, 1.0);
        addSidebands (e.peaks, 3000, 300, 1.0 * 0.997, 0.5012);
        e.peaks.push_back ({ 4500, 0.7079 });
        e.silent = { 4300, 4700 };
        cases.push_back (e);
    }
    {
        // 6: five cosines summed, no modulation whatever the indices.
        Expected e { { "all five", 6, { 10, 17, 23, 31, 37 }, { 3, 3, 3, 3, 3 }, { 0, 0, 0, 0, 0 }, { 0, -6, -12, -3, -9 } },
                     { { 1000, 1.0 }, { 1700, 0.5012 }, { 2300, 0.2512 }, { 3100, 0.7079 }, { 3700, 0.3548 } }, { 1100, 1800, 2400, 3000, 3600 } };
        cases.push_back (e);
    }
    for (const Expected& e : cases)
    {
        SCOPED_TRACE (std::string (e.c.name) + " architecture " + std::to_string (e.c.architecture));
        GlottalSynthParams p;
        setOperators (p, e.c);
        const std::vector<float> y = renderFm (p, f0, rate);
        for (float v : y)
            ASSERT_TRUE (std::isfinite (v));
        for (const Peak& k : e.peaks)
            EXPECT_NEAR (amplitudeAt (y, 4800, 48000, k.hz, rate), k.amplitude, 0.012) << k.hz << " Hz";
        for (double hz : e.silent)
            EXPECT_LT (amplitudeAt (y, 4800, 48000, hz, rate), 0.002) << hz << " Hz";
    }
}

// A modulator of a modulator: op4 moving op3 puts op3's own sidebands (200 +- 50 Hz) around op2.
TEST (FmSynth, ModulatorChainsReachTheCarrier)
{
    const int32_t rate = 48000;
    FmCase c { "chain", 4, { 10, 30, 2, 0.5f, 1 }, { 0, 0, 0.8f, 0.0f, 0 }, { 0, 0, 0, 0, 0 }, { -100, 0, 0, 0, 0 } };
    GlottalSynthParams p;
    setOperators (p, c);
    const std::vector<float> still = renderFm (p, 100.0f, rate);
    setOperators (p, c);
    p.operators[3].modIndex = 1.0f;
    const std::vector<float> moved = renderFm (p, 100.0f, rate);
    EXPECT_LT (amplitudeAt (still, 4800, 48000, 3250, rate), 0.002);
    EXPECT_GT (amplitudeAt (moved, 4800, 48000, 3250, rate), 0.02);
    EXPECT_GT (amplitudeAt (moved, 4800, 48000, 2750, rate), 0.02);
}

// Tunings: semitones, multiples of f0, and a target frequency snapped to a harmonic (f0 itself
// when the target lies below half of f0).
TEST (FmSynth, OperatorTunings)
{
    GlottalSynthParams p;
    glottal_synth_params_init (&p, 0);
    FmOperatorParams& o = p.operators[0];
    struct Case { int32_t type; int32_t coarse; float fine, mul, target, f0, want; };
    for (const Case& c : { Case { 0, 12, 0.0f, 0, 0, 220.0f, 440.0f }, Case { 0, -5, 0.5f, 0, 0, 440.0f, 440.0f * std::pow (2.0f, -4.5f / 12.0f) },
                           Case { 1, 0, 0, 2.5f, 0, 200.0f, 500.0f }, Case { 2, 0, 0, 0, 1000.0f, 230.0f, 920.0f },
                           Case { 2, 0, 0, 0, 1050.0f, 300.0f, 1200.0f }, Case { 2, 0, 0, 0, 90.0f, 200.0f, 200.0f } })
    {
        o.tuningType = c.type;
        o.coarseTuning = c.coarse;
        o.fineTuning = c.fine;
        o.f0Mul = c.mul;
        o.hzTarget = c.target;
        EXPECT_NEAR (fm_synth_operator_frequency (&p, 0, c.f0), c.want, 1e-3f * c.want) << c.type << " " << c.target;
    }
}

// Output gain ramps from the previous block's gain over 16 samples; an onset starts every operator
// at phase 0.75 (a cosine zero crossing) and takes the new gain at once. With modIndex 0 on the
// modulator architecture 0 is a pure cosine at op1's amplitude.
TEST (FmSynth, OnsetRestartAndGainRamp)
{
    const int32_t rate = 44100;
    GlottalSynthParams p;
    glottal_synth_params_init (&p, 0);
    p.fmArchType = 0;
    p.operators[0].tuningType = FM_TUNING_F0_MULTIPLE;
    p.operators[0].f0Mul = 1.0f;
    p.operators[0].ampOutDb = -6.0f;
    p.operators[1].tuningType = FM_TUNING_F0_MULTIPLE;
    p.operators[1].f0Mul = 2.0f;
    p.operators[1].modIndex = 0.0f;
    FmSynth* s = fm_synth_new (rate, 1024);
    fm_synth_set_architecture (s, &p);
    p.f0 = 441.0f;
    p.level = -10.0f;
    std::vector<float> y (512);
    // The carrier's cosine passes the voice's DC blocker (a 10 Hz Butterworth high-pass) before
    // the voice's gain: the reference runs the same filter over the ideal cosine.
    Biquad blocker {};
    biquad_design (&blocker, BIQUAD_BUTTERWORTH_HIGH_PASS, 10.0f, 0.7071f, rate);
    const auto carrier = [&blocker, rate] (int32_t k)
    { return (double) biquad_tick (&blocker, 0, (float) std::cos (2.0 * M_PI * (0.75 + 441.0 * k / rate))); };
    p.onset = 1;
    fm_synth_render (s, &p, y.data(), 512);
    const double a = std::pow (10.0, -6.0 / 20.0) * std::pow (10.0, -10.0 / 20.0);
    for (int32_t i = 0; i < 512; ++i)
        ASSERT_NEAR (y[(size_t) i], a * carrier (i + 1), 2e-3 * a) << i;
    // Next block 12 dB louder: a 16-sample ramp from the old gain.
    p.onset = 0;
    p.level = 2.0f;
    std::vector<float> z (512);
    fm_synth_render (s, &p, z.data(), 512);
    const double b = std::pow (10.0, -6.0 / 20.0) * std::pow (10.0, 2.0 / 20.0);
    for (int32_t i = 0; i < 512; ++i)
    {
        const double g = i < 16 ? a + i * (b - a) / 16.0 : b;
        ASSERT_NEAR (z[(size_t) i], g * carrier (i + 513), 3e-3 * b) << i;
    }
    fm_synth_free (s);
}

// The LFO is a cosine of the beat position times its speed, fading in once over lfoOnsetTime;
// another waveform or speed 0 leaves it at 0.
TEST (FmSynth, BeatLfo)
{
    FmSynth* s = fm_synth_new (48000, 1024);
    fm_synth_set_lfo (s, 0, 0.25f, 0.0f);
    struct Position { int32_t beat, centi; };
    for (const Position& q : { Position { 0, 0 }, Position { 1, 0 }, Position { 2, 50 }, Position { 7, 25 }, Position { 31, 99 } })
    {
        fm_synth_update_lfo (s, q.beat, q.centi, 512);
        EXPECT_NEAR (s->lfo.output, std::cos (2.0 * M_PI * 0.25 * (q.beat + q.centi / 100.0)), 2e-3);
    }
    FmSynth* f = fm_synth_new (48000, 1024);
    fm_synth_set_lfo (f, 0, 1.0f, 1.0f);
    for (int32_t k = 1; k <= 200; ++k)
    {
        fm_synth_update_lfo (f, 0, 0, 480); // 10 ms a frame, the LFO at its peak
        ASSERT_NEAR (f->lfo.output, std::min (1.0, k * 0.01), 1e-3) << k;
    }
    for (int32_t type : { 1, 2 })
    {
        fm_synth_set_lfo (f, type, 1.0f, 0.0f);
        fm_synth_update_lfo (f, 0, 0, 480);
        EXPECT_EQ (f->lfo.output, 0.0f);
    }
    fm_synth_set_lfo (f, 0, 0.0f, 0.0f);
    fm_synth_update_lfo (f, 0, 0, 480);
    EXPECT_EQ (f->lfo.output, 0.0f);
    fm_synth_free (s);
    fm_synth_free (f);
}

// Sources 1 to 7 play whatever the voice slot's FM synth holds: a new synth has architecture 0 with
// every operator sounding but no routing applied, so op2 has no amplitude and op1 sounds alone, a
// pure cosine, whatever the record's fmArchType says.
TEST (FmSynth, NewSynthPlaysOperatorOneAlone)
{
    const int32_t rate = 48000;
    GlottalSynthParams p;
    glottal_synth_params_init (&p, 0);
    p.fmArchType = 4;
    for (int32_t k = 0; k < 5; ++k)
    {
        p.operators[k].tuningType = FM_TUNING_F0_MULTIPLE;
        p.operators[k].f0Mul = (float) (k + 2);
        p.operators[k].ampOutDb = -6.0f;
    }
    FmSynth* s = fm_synth_new (rate, 1024);
    p.f0 = 100.0f;
    std::vector<float> y (60 * 1024);
    for (size_t i = 0; i < y.size(); i += 1024)
    {
        p.onset = i == 0;
        fm_synth_render (s, &p, y.data() + i, 1024);
    }
    fm_synth_free (s);
    EXPECT_NEAR (amplitudeAt (y, 4800, 48000, 200.0, rate), 0.5012, 0.002);
    for (double hz : { 100.0, 300.0, 400.0, 500.0, 600.0 })
        EXPECT_LT (amplitudeAt (y, 4800, 48000, hz, rate), 0.001) << hz;
}

// Architectures 3 and 6 play their sounding operators a sample at a time side by side; each of
// them alone (the others at no amplitude) must play exactly as the same operator sounding alone
// through another architecture, which renders chain after chain: operators 1 to 3 as carriers
// whose modulator has index 0, 4 and 5 with their feedback. Blocks of several sizes, the first an
// onset, the pitch moving every block so that the frequency ramps run.
TEST (FmSynth, SoundingOperatorsSideBySidePlayAsChainByChain)
{
    const int32_t rate = 48000;
    struct Case { int32_t sideBySide, op, chainByChain; };
    const Case cases[] = { { 6, 1, 4 }, { 6, 2, 4 }, { 6, 3, 5 }, { 6, 4, 2 }, { 6, 5, 5 }, { 3, 4, 2 }, { 3, 5, 5 } };
    const auto render = [rate] (int32_t architecture, int32_t op)
    {
        GlottalSynthParams p;
        glottal_synth_params_init (&p, 0);
        p.fmArchType = architecture;
        for (int32_t k = 0; k < 5; ++k)
        {
            FmOperatorParams& o = p.operators[k];
            o.tuningType = FM_TUNING_F0_MULTIPLE;
            o.f0Mul = (float) (k + 2) * 1.01f;
            o.modIndex = 0.0f;
            o.feedbackIndex = k == 3 ? 0.35f : (k == 4 ? 0.3f : 0.0f);
            o.ampOutDb = k + 1 == op ? -3.0f : -1000.0f;
        }
        FmSynth* s = fm_synth_new (rate, 1024);
        fm_synth_set_architecture (s, &p);
        p.level = -2.0f;
        std::vector<float> y;
        int32_t block = 0;
        for (int32_t size : { 512, 1, 7, 16, 17, 300, 1024, 64, 512, 3 })
        {
            p.onset = block == 0;
            p.f0 = 110.0f + 37.0f * (float) (block % 4);
            std::vector<float> out ((size_t) size);
            fm_synth_render (s, &p, out.data(), size);
            y.insert (y.end(), out.begin(), out.end());
            ++block;
        }
        fm_synth_free (s);
        return y;
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE ("architecture " + std::to_string (c.sideBySide) + " operator " + std::to_string (c.op));
        const std::vector<float> y = render (c.sideBySide, c.op), z = render (c.chainByChain, c.op);
        ASSERT_EQ (y.size(), z.size());
        EXPECT_GT (*std::max_element (y.begin(), y.end()), 0.1f);
        for (size_t i = 0; i < y.size(); ++i)
            ASSERT_EQ (y[i], z[i]) << i;
    }
}
