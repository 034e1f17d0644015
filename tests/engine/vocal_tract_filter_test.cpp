// The vocal-tract filter against known envelopes: flat passes the source unchanged in level, a
// singer's envelope reaches the source within 2 dB, runaway sources are silenced; and the working
// envelope's formant sharpening, ceiling and high-band smoothing.
#include "analysis_runner.h"
#include "analyzer.h"
#include "audio_kit.h"
#include "engine_test_support.h"
#include "glottal_fixture.h"
#include "glottal_synth.h"
#include "setup_builder.h"
#include "vocal_tract_lanes.h"
#include "vocoder_utils.h"
#include "voice_signals.h"
#include "vocoder.h"
#include "zarmik_preset_loader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

using namespace engine_test;

namespace
{
// A glottal synthesis with a hand-made frame analysis to filter against.
struct FilterFixture : GlottalFixture
{
    GroupParams group {};

    explicit FilterFixture (int32_t rate, int32_t overlap = 2) : GlottalFixture (rate, overlap)
    {
        frame.voicedOnset = 1;
        group.vtfAlterationAlgo = 1;
        group.vtfMultiplier = 1.0f;
        group.formantExponential = 1.0f;
        group.highFreqSmoothing = 0.0f;
    }
    float binHz() const { return (float) config->sampleRate / (float) config->frameSize; }

    /** Streams x through the filter frame by frame and overlap-adds the output frames at hop, as
        the engine's output ring does. */
    std::vector<float> stream (const std::vector<float>& x, int32_t tilt = 0)
    {
        std::vector<float> y (x.size(), 0.0f), sum ((size_t) config->fftSize);
        for (size_t start = 0; start + (size_t) n() <= x.size(); start += (size_t) hop())
        {
            std::fill (sum.begin(), sum.end(), 0.0f);
            std::copy (x.begin() + (long) start, x.begin() + (long) start + n(), sum.begin());
            glottal_synth_filter_group (synth, &frame, nullptr, sum.data(), &group, tilt);
            frame.voicedOnset = 0;
            for (int32_t i = 0; i < n(); ++i)
                y[start + (size_t) i] += sum[(size_t) i];
        }
        return y;
    }
};

double amplitudeAt (const std::vector<float>& x, size_t start, size_t n, double hz, int32_t rate)
{
    std::complex<double> sum = 0.0;
    for (size_t i = 0; i < n; ++i)
        sum += (double) x[start + i] * std::polar (1.0, -2.0 * M_PI * hz * (double) i / rate);
    return 2.0 * std::abs (sum) / (double) n;
}

// Sines every 100 Hz from 100 Hz up to (not including) top, amplitude 0.01, spread phases.
std::vector<float> multiSine (size_t samples, int32_t rate, double top)
{
    std::vector<float> x (samples, 0.0f);
    for (int32_t k = 1; k * 100.0 < top; ++k)
    {
        const double phase = 2.0 * M_PI * std::fmod (k * k * 0.618, 1.0);
        for (size_t i = 0; i < samples; ++i)
            x[i] += (float) (0.01 * std::cos (2.0 * M_PI * k * 100.0 * (double) i / rate + phase));
    }
    return x;
}
} // namespace

// Algorithm 2 without the tilt is a flat 0 dB envelope: every component leaves at the level it came
// in with, at every host rate and overlap.
TEST (VocalTractFilter, AlgorithmTwoIsFlat)
{
    ScopedFlushToZero ftz;
    struct Case { int32_t rate, overlap; };
    for (const Case& c : { Case { 44100, 2 }, Case { 48000, 2 }, Case { 22050, 2 }, Case { 96000, 2 }, Case { 192000, 2 } })
    {
        SCOPED_TRACE (c.rate);
        FilterFixture f (c.rate, c.overlap);
        ASSERT_NE (f.synth, nullptr);
        f.group.vtfAlterationAlgo = 2;
        // Envelope and noise gain that algorithm 2 must not use.
        for (size_t i = 0; i < f.envelope.size(); ++i)
            f.envelope[i] = 6.0f * std::sin ((double) i * 0.05);
        const std::vector<float> x = multiSine ((size_t) c.rate, c.rate, std::min (8000.0, 0.4 * c.rate));
        const std::vector<float> y = f.stream (x);
        const size_t start = (size_t) c.rate / 4, window = (size_t) c.rate / 2;
        for (double hz : { 100.0, 300.0, 1000.0, 2500.0, 4000.0, 7000.0 })
        {
            if (hz >= 0.4 * c.rate)
                continue;
            const double gain = amplitudeAt (y, start, window, hz, c.rate) / amplitudeAt (x, start, window, hz, c.rate);
            EXPECT_NEAR (20.0 * std::log10 (gain), 0.0, 0.1) << hz << " Hz";
        }
    }
}

// The singer's envelope as the analyzer measured it on a sung vowel, raised so that its peak below
// 4 kHz sits at 6 dB (under the filter's ceiling): the filtered source carries it within 2 dB from
// 100 Hz to 4 kHz wherever it lies inside the filter's range of e^-8 (-69.5 dB). Algorithm 1 passes
// the frame's envelope as it is.
TEST (VocalTractFilter, SourceTakesTheSingersEnvelope)
{
    ScopedFlushToZero ftz;
    const int32_t rate = 44100;
    for (const auto& vowel : { voice_signals::vowelA(), voice_signals::vowelI(), voice_signals::vowelO() })
    {
        analysis_runner::Engine e (rate);
        ASSERT_NE (e.v, nullptr);
        const std::vector<double> f0 ((size_t) rate, 196.0);
        e.run (voice_signals::sungVowel (f0, rate, vowel, -18.0));
        const FrameAnalysis* a = e.v->audioFlow->analysis;
        ASSERT_TRUE (a->voiced);

        FilterFixture f (rate);
        const int32_t k = f.n() / 2;
        float peak = -1000.0f;
        for (int32_t i = (int32_t) (100 / f.binHz()); i <= (int32_t) (4000 / f.binHz()); ++i)
            peak = std::max (peak, a->envelope[i]);
        for (int32_t i = 0; i < k; ++i)
            f.envelope[(size_t) i] = a->envelope[i] + 6.0f - peak;
        const std::vector<float> x = multiSine ((size_t) rate, rate, 6000.0);
        const std::vector<float> y = f.stream (x);
        const size_t start = (size_t) rate / 4, window = (size_t) rate / 2;
        int32_t checked = 0;
        for (int32_t hz = 100; hz <= 4000; hz += 100)
        {
            const double position = hz / f.binHz();
            const int32_t i = (int32_t) position;
            const double envelope = f.envelope[(size_t) i] + (position - i) * (f.envelope[(size_t) i + 1] - f.envelope[(size_t) i]);
            if (envelope < -60.0)
                continue;
            const double gain = amplitudeAt (y, start, window, hz, rate) / amplitudeAt (x, start, window, hz, rate);
            EXPECT_NEAR (20.0 * std::log10 (gain), envelope, 2.0) << hz << " Hz";
            ++checked;
        }
        EXPECT_GE (checked, 12);
    }
}

// A runaway source sum (infinite, not a number, beyond +-10) is silenced for the frame: the
// output is what a silent frame gives, and finite.
TEST (VocalTractFilter, RunawayGuard)
{
    ScopedFlushToZero ftz;
    struct Case { float value; bool silenced; };
    for (const Case& c : { Case { NAN, true }, Case { INFINITY, true }, Case { -INFINITY, true }, Case { 10.5f, true },
                           Case { -12.0f, true }, Case { 1e30f, true }, Case { 10.0f, false }, Case { -9.5f, false } })
    {
        SCOPED_TRACE (c.value);
        FilterFixture bad (44100), quiet (44100);
        bad.group.vtfAlterationAlgo = quiet.group.vtfAlterationAlgo = 2;
        std::vector<float> x (44100, 0.0f), silent (44100, 0.0f);
        x = multiSine (x.size(), 44100, 3000.0);
        silent = x;
        // One frame carries the bad value; the reference has that frame silent.
        const size_t frameStart = 20 * (size_t) bad.hop();
        std::vector<float> sumBad ((size_t) bad.config->fftSize), sumQuiet ((size_t) bad.config->fftSize);
        for (size_t start = 0; start + (size_t) bad.n() <= x.size(); start += (size_t) bad.hop())
        {
            std::fill (sumBad.begin(), sumBad.end(), 0.0f);
            std::fill (sumQuiet.begin(), sumQuiet.end(), 0.0f);
            std::copy (x.begin() + (long) start, x.begin() + (long) start + bad.n(), sumBad.begin());
            std::copy (x.begin() + (long) start, x.begin() + (long) start + bad.n(), sumQuiet.begin());
            if (start == frameStart)
            {
                sumBad[100] = c.value;
                if (c.silenced)
                    std::fill (sumQuiet.begin(), sumQuiet.end(), 0.0f);
                else
                    sumQuiet[100] = c.value;
            }
            glottal_synth_filter_group (bad.synth, &bad.frame, nullptr, sumBad.data(), &bad.group, 0);
            glottal_synth_filter_group (quiet.synth, &quiet.frame, nullptr, sumQuiet.data(), &quiet.group, 0);
            for (int32_t i = 0; i < bad.n(); ++i)
            {
                ASSERT_TRUE (std::isfinite (sumBad[(size_t) i]));
                ASSERT_EQ (sumBad[(size_t) i], sumQuiet[(size_t) i]) << start << " " << i;
            }
        }
    }
}

// The ceiling curve: a 30 dB bin below 2 kHz becomes 12 + 3 + 0.25 (12 + 0.4 x 18 - 15) = 16.05 dB,
// above 4 kHz 7 + 3 + 0.25 (0.4 x 23 - 3) = 11.55 dB; values under the ceiling pass.
TEST (VocalTractFilter, SoftCeiling)
{
    FilterFixture f (48000);
    const float b = f.binHz();
    struct Case { float hz, db, want; };
    for (const Case& c : { Case { 1000, 30, 16.05f }, Case { 500, 11, 11 }, Case { 1500, 13, 12.4f }, Case { 6000, 30, 11.55f },
                           Case { 10000, 6, 6 }, Case { 3000, -40, -40 } })
    {
        std::fill (f.envelope.begin(), f.envelope.end(), 0.0f);
        const int32_t i = (int32_t) (c.hz / b);
        f.envelope[(size_t) i] = c.db;
        glottal_synth_working_envelope (f.synth, &f.frame, &f.group, 0);
        EXPECT_NEAR (f.synth->workingEnvelope[i], c.want, 1e-4) << c.hz;
    }
}

// Formant sharpening: a peak 400 Hz wide between its feet is raised to the power 2 on both flanks;
// a peak narrower than 100 Hz, or one whose left walk reaches bin 0, is left as it is.
TEST (VocalTractFilter, FormantSharpening)
{
    const float binHz = 50.0f;
    // Feet at 16 and 24 (8 bins, 400 Hz), peak 11 dB at 20 over a 1 dB floor; rises beyond the feet.
    std::vector<float> v (64, 3.0f);
    for (int32_t i = 16; i <= 24; ++i)
        v[(size_t) i] = 11.0f - 2.5f * (float) std::abs (i - 20);
    const std::vector<float> before = v;
    glottal_synth_sharpen_formant (v.data(), 64, 20, binHz);
    for (int32_t i = 0; i < 64; ++i)
    {
        float want = before[(size_t) i];
        if (i >= 16 && i <= 24)
        {
            const float b = (before[(size_t) i] - 1.0f) / 10.0f;
            want = b * b * 10.0f + 1.0f;
        }
        EXPECT_NEAR (v[(size_t) i], want, 1e-5) << i;
    }
    // 50 Hz between the feet.
    std::vector<float> narrow (64, 3.0f);
    narrow[20] = 8.0f;
    narrow[19] = narrow[21] = 2.0f;
    std::vector<float> kept = narrow;
    glottal_synth_sharpen_formant (narrow.data(), 64, 20, binHz);
    EXPECT_EQ (narrow, kept);
    // Falling all the way to bin 0.
    std::vector<float> open (64, 3.0f);
    for (int32_t i = 0; i <= 20; ++i)
        open[(size_t) i] = 1.0f + 0.5f * (float) i;
    open[21] = 5.0f;
    open[22] = 4.0f;
    kept = open;
    glottal_synth_sharpen_formant (open.data(), 64, 20, binHz);
    EXPECT_EQ (open, kept);
}

// Algorithm 0: the 6 kHz ramp stays when highFreqSmoothing is under two bin widths; wider values
// replace everything from 6 kHz up with the moving average of the smoothed envelope. The tone
// curve is added to every bin; bins below 200 Hz ramp in from 0.
TEST (VocalTractFilter, HighBandSmoothingAndRamps)
{
    FilterFixture f (48000);
    const float b = f.binHz();
    const int32_t k = f.n() / 2, d = (int32_t) (6000.0f / b);
    f.group.vtfAlterationAlgo = 0;
    std::fill (f.envelope.begin(), f.envelope.end(), 2.0f);
    for (int32_t i = d; i < k; ++i)
        f.envelope[(size_t) i] = (i % 2) ? 1.0f : 3.0f;
    const std::vector<float> tone = std::vector<float> (f.synth->toneCurve, f.synth->toneCurve + k);
    // Narrow smoothing: the ramp from d and the raw alternation above it.
    f.group.highFreqSmoothing = 1.5f * b;
    glottal_synth_working_envelope (f.synth, &f.frame, &f.group, 0);
    const float* w = f.synth->workingEnvelope;
    for (int32_t i = 0; i < 10; ++i)
        EXPECT_NEAR (w[d + i], f.envelope[(size_t) (d + i)] * (1.0f + 0.1f * (float) i) + tone[(size_t) (d + i)], 1e-4) << i;
    EXPECT_NEAR (w[d + 20], f.envelope[(size_t) (d + 20)] + tone[(size_t) (d + 20)], 1e-4);
    // Bins below 200 Hz ramp from 0; the band between keeps the envelope plus the tone curve.
    const int32_t ramp = (int32_t) (200.0f / b);
    EXPECT_NEAR (w[0], tone[0], 1e-4);
    EXPECT_NEAR (w[ramp / 2], 2.0f * (float) (ramp / 2) / (float) ramp + tone[(size_t) (ramp / 2)], 1e-4);
    EXPECT_NEAR (w[d / 2], 2.0f + tone[(size_t) (d / 2)], 1e-4);
    // Wide smoothing: the alternation averages out to 2 dB.
    f.frame.voicedOnset = 1;
    f.group.highFreqSmoothing = 10.0f * b;
    glottal_synth_working_envelope (f.synth, &f.frame, &f.group, 0);
    for (int32_t i = d + 10; i < k - 10; ++i)
        ASSERT_NEAR (w[i], 2.0f + tone[(size_t) i], 0.11f) << i;
    // The multiplier scales the band below 6 kHz.
    f.group.highFreqSmoothing = 0.0f;
    f.group.vtfMultiplier = 0.5f;
    glottal_synth_working_envelope (f.synth, &f.frame, &f.group, 0);
    EXPECT_NEAR (w[d / 2], 1.0f + tone[(size_t) (d / 2)], 1e-4);
}

// The filter response eight bins at a time against one by one, bit for bit, over the values the
// one-by-one loop treats apart: exponents at and beyond the table's ends, not-a-number and
// infinite bins, signed zeros, phases of many turns either way; and a length that leaves a tail.
TEST (VocalTractResponse, EightBinsAtATimeAsOneByOne)
{
    vocoder_utils_init_exp_sine_tables();
    const float* expTable = vocoder_utils_exp_table();
    const float* sineTable = vocoder_utils_sine_1024_table();
    const float specials[] = { -8.0f, 7.9999f, 8.0f, -9.0f, 100.0f, -0.0f, 0.0f, NAN, INFINITY, -INFINITY,
                               1.0e-40f, 3.14159265f, -3.14159265f, 6.2831853f, 1.0e6f, -1.0e6f, 1.0e30f, -1.0e30f };
    std::vector<float> re, im;
    for (float a : specials)
        for (float b : specials)
        {
            re.push_back (a);
            im.push_back (b);
        }
    for (int i = 0; i < 203; ++i)
    {
        re.push_back (-10.0f + 0.0987f * (float) i);
        im.push_back (-40.0f + 0.4123f * (float) i);
    }
    const int32_t n = (int32_t) re.size(); // not a multiple of eight
    ASSERT_NE (n % 8, 0);
    std::vector<float> expectedRe (re.size()), expectedIm (re.size()), gotRe (re.size()), gotIm (re.size());
    vocal_tract_response_one_by_one (re.data(), im.data(), 0, n, expTable, sineTable, expectedRe.data(), expectedIm.data());
    vocal_tract_response (re.data(), im.data(), n, expTable, sineTable, gotRe.data(), gotIm.data());
    if (vocal_tract_lanes_available)
        EXPECT_EQ (vocal_tract_response_in_lanes (re.data(), im.data(), n, expTable, sineTable, gotRe.data(), gotIm.data()), n - n % 8);
    for (size_t j = 0; j < re.size(); ++j)
    {
        ASSERT_EQ (std::memcmp (&gotRe[j], &expectedRe[j], sizeof (float)), 0) << "bin " << j << " re " << re[j] << " im " << im[j];
        ASSERT_EQ (std::memcmp (&gotIm[j], &expectedIm[j], sizeof (float)), 0) << "bin " << j << " re " << re[j] << " im " << im[j];
        ASSERT_TRUE (std::isfinite (gotRe[j]) && std::isfinite (gotIm[j])) << "bin " << j;
    }
}
