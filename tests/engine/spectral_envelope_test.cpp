// Spectral envelope, Rd fit and source/filter split: Rd of LF pulse trains (the LF equations
// evaluated here on their own), the envelope of a known all-pole filter, the band table, the
// source templates' use in the split, and frames without partials.
#include "alloc_counter.h"
#include "analysis_runner.h"
#include "analyzer.h"
#include "engine_test_support.h"
#include "lf_shape.h"
#include "lf_tables.h"
#include "spectral_envelope.h"
#include "vocoder_utils.h"
#include "voice_signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

namespace
{
constexpr int32_t kRate = 44100;

// The Fourier coefficients of harmonics 1..count of a periodic function sampled finely.
std::vector<std::complex<double>> harmonics (const LfShape& pulse, int32_t count)
{
    const int32_t points = 8192;
    std::vector<double> v ((size_t) points);
    for (int32_t i = 0; i < points; ++i)
        v[(size_t) i] = pulse ((double) i / points);
    std::vector<std::complex<double>> c ((size_t) count);
    for (int32_t k = 1; k <= count; ++k)
    {
        std::complex<double> sum = 0.0;
        for (int32_t i = 0; i < points; ++i)
            sum += v[(size_t) i] * std::polar (1.0, -2.0 * M_PI * k * i / points);
        c[(size_t) k - 1] = sum / (double) points;
    }
    return c;
}

// An LF pulse train at f0 seen through the tilt curve (the spectral tilt the fit expects of a
// voice), first harmonic at firstDb.
// An LF pulse train of harmonics up to topHz (0.45 of the rate when 0).
std::vector<float> lfTrain (double rd, double f0, size_t n, double firstDb, double topHz = 0.0)
{
    const int32_t count = (int32_t) ((topHz > 0.0 ? topHz : 0.45 * kRate) / f0);
    const std::vector<std::complex<double>> c = harmonics (LfShape (rd), count);
    const double scale = pow (10.0, firstDb / 20.0) / (2.0 * std::abs (c[0]) * pow (10.0, frame_analyzer_tilt ((float) f0) / 20.0));
    std::vector<double> x (n, 0.0);
    for (int32_t k = 1; k <= count; ++k)
    {
        const double a = 2.0 * std::abs (c[(size_t) k - 1]) * pow (10.0, frame_analyzer_tilt ((float) (k * f0)) / 20.0) * scale;
        const double phi = std::arg (c[(size_t) k - 1]);
        const double w = 2.0 * M_PI * k * f0 / kRate;
        for (size_t i = 0; i < n; ++i)
            x[i] += a * cos (w * (double) i + phi);
    }
    return std::vector<float> (x.begin(), x.end());
}

std::vector<float> concat (std::vector<float> a, const std::vector<float>& b)
{
    a.insert (a.end(), b.begin(), b.end());
    return a;
}

// Runs x through the engine one hop at a time and calls seen (analysis) after every frame.
template <typename F>
void run (analysis_runner::Engine& e, const std::vector<float>& x, F seen)
{
    std::vector<float> block ((size_t) e.hop), l ((size_t) e.hop), r ((size_t) e.hop);
    engine_test::ScopedFlushToZero ftz;
    for (size_t p = 0; p + (size_t) e.hop <= x.size(); p += (size_t) e.hop)
    {
        std::copy (x.begin() + (long) p, x.begin() + (long) p + e.hop, block.begin());
        vocoder_process (e.v, block.data(), l.data(), r.data(), e.hop);
        seen (e.v->audioFlow->analysis);
    }
}

// A quiet lead-in lets the noise reduction learn a low floor first, so the voice is never taken
// for noise.
std::vector<float> leadIn()
{
    return voice_signals::whiteNoise ((size_t) (0.5 * kRate), 7, -100.0);
}

TEST (SpectralEnvelope, SourceTemplatesAndLevelsAreThoseOfTheLfShape)
{
    // Reference levels of three rows, relative to the first harmonic.
    struct Row
    {
        int32_t row;
        std::vector<float> head;
    };
    const Row rows[] = { { 0, { 0.0f, 3.64f, 3.48f, 1.23f, -1.06f, -2.41f, -3.97f } },
                         { 70, { 0.0f, -4.06f, -9.96f, -14.56f, -16.87f } },
                         { 239, { 0.0f, -15.82f, -21.21f, -25.57f, -30.31f } } };
    for (const Row& r : rows)
        for (size_t k = 0; k < r.head.size(); ++k)
            EXPECT_NEAR (lf_source_templates[r.row][k], r.head[k], 0.01f) << "row " << r.row << " harmonic " << k + 1;
    EXPECT_NEAR (lf_source_templates[0][126], -35.4f, 0.05f);
    // Levels fall more steeply with growing Rd.
    for (int32_t r = 1; r < LF_TEMPLATE_ROWS; ++r)
        ASSERT_LT (lf_source_templates[r][9], lf_source_templates[r - 1][9]) << r;
    // Every row against the pulse itself: harmonic levels of one period sampled at 256 points.
    for (int32_t r : { 0, 37, 120, 239 })
    {
        const LfShape pulse (0.30 + 0.01 * r);
        double first = 0.0;
        for (int32_t k = 1; k <= 40; ++k)
        {
            std::complex<double> sum = 0.0;
            for (int32_t i = 0; i < 256; ++i)
                sum += pulse (i / 256.0) * std::polar (1.0, -2.0 * M_PI * k * i / 256.0);
            const double db = 20.0 * log10 (std::abs (sum));
            if (k == 1)
                first = db;
            ASSERT_NEAR (lf_source_templates[r][k - 1], db - first, 0.01) << "row " << r << " harmonic " << k;
        }
    }
    // The first harmonic's level rises with Rd and passes through the calibrated points.
    for (int32_t i = 1; i < LF_LEVEL_ENTRIES; ++i)
        ASSERT_GT (lf_level_table[i], lf_level_table[i - 1]) << i;
    struct Calibrated { int32_t entry; float db; };
    for (const Calibrated& p : { Calibrated { 0, -22.122f }, Calibrated { 20, -15.480f }, Calibrated { 70, -7.769f },
                                 Calibrated { 120, -5.323f }, Calibrated { 170, -3.905f }, Calibrated { 240, -2.541f } })
        EXPECT_NEAR (lf_level_table[p.entry], p.db, 1e-4f) << p.entry;
    // Between them the table keeps to the pulse's own first-harmonic level: the calibration lifts
    // it by at most 0.7 dB around Rd 0.5 to 1.0 and leaves the smooth pulses nearly untouched.
    struct Model { int32_t entry; double tolerance; };
    for (const Model& m : { Model { 10, 0.35 }, Model { 45, 0.75 }, Model { 95, 0.75 }, Model { 200, 0.02 } })
    {
        const std::vector<std::complex<double>> c = harmonics (LfShape (0.30 + 0.01 * m.entry), 1);
        EXPECT_NEAR (lf_level_table[m.entry], 20.0 * log10 (2.0 * std::abs (c[0])), m.tolerance) << m.entry;
    }
}

TEST (SpectralEnvelope, TiltCurveAndBandTable)
{
    EXPECT_FLOAT_EQ (frame_analyzer_tilt (40.0f), -10.2526f);
    EXPECT_FLOAT_EQ (frame_analyzer_tilt (10.0f), -10.2526f);
    EXPECT_FLOAT_EQ (frame_analyzer_tilt (1000.0f), -3.32921f);
    EXPECT_NEAR (frame_analyzer_tilt (4311.95f), (2.10291f + 4.19889f) / 2.0f, 1e-4f);
    EXPECT_FLOAT_EQ (frame_analyzer_tilt (30000.0f), 4.19889f);

    analysis_runner::Engine e (kRate);
    ASSERT_NE (e.v, nullptr);
    const FrameAnalyzer* fa = e.analyzer();
    EXPECT_EQ (fa->smoothingWidth, 46); // bins in 1000 Hz
    ASSERT_GT (fa->bandCount, 100);
    ASSERT_LE (fa->bandCount, FRAME_ANALYZER_MAX_BANDS);
    EXPECT_FLOAT_EQ (fa->bands[0].centre, 65.0f);
    EXPECT_FLOAT_EQ (fa->bands[0].binPosition, 65.0f / 21.0f);
    EXPECT_NEAR (fa->bands[1].centre - fa->bands[0].centre, 7.93f, 0.01f);
    for (int32_t k = 1; k < fa->bandCount; ++k)
    {
        const double f = fa->bands[k - 1].centre;
        ASSERT_NEAR (fa->bands[k].centre, f + 0.25 * 24.7 * (0.00437 * f + 1.0), 0.01 * f);
    }
    EXPECT_LT (fa->bands[fa->bandCount - 1].centre, 22050.0f);
    EXPECT_FLOAT_EQ (fa->tiltAtBins[0], -10.2526f);
}

TEST (SpectralEnvelope, RdOfLfShapeTrainsIsRecovered)
{
    struct Case
    {
        double rd, f0;
    };
    // A sung voice's harmonics stand out of its breath up to a few kHz: these trains stop at
    // 6 kHz, so the voiced band ends there. The stored source spectra come from a sampled
    // period and fall below the continuous model in the top harmonics, so a train that is
    // harmonic right up to 0.45 of the rate reads somewhat breathier; the second pass bounds that.
    const Case cases[] = { { 0.5, 200.0 }, { 1.0, 150.0 }, { 1.0, 240.0 }, { 1.6, 180.0 }, { 2.3, 210.0 } };
    for (const double topHz : { 6000.0, 0.0 })
    for (const Case& c : cases)
    {
        const double tolerance = topHz > 0.0 ? 0.05 : 0.2;
        analysis_runner::Engine e (kRate);
        ASSERT_NE (e.v, nullptr);
        frame_analyzer_set_formant_analysis (e.analyzer(), 1); // the fit runs for the glottal voices' formant analysis
        const std::vector<float> x = concat (leadIn(), lfTrain (c.rd, c.f0, (size_t) (0.6 * kRate), -20.0, topHz));
        std::vector<float> estimates;
        run (e, x, [&] (const FrameAnalysis* a) {
            if (a != nullptr && a->voiced)
                estimates.push_back (a->rd);
        });
        ASSERT_GT (estimates.size(), 30u) << "Rd " << c.rd;
        // Every settled voiced frame, after the first few.
        for (size_t i = 10; i < estimates.size(); ++i)
            EXPECT_NEAR (estimates[i], c.rd, tolerance) << "Rd " << c.rd << " f0 " << c.f0 << " top " << topHz << " frame " << i;
        // On the 0.01 grid from 0.30 to 2.69.
        const float r = estimates.back();
        EXPECT_NEAR (r * 100.0f, roundf (r * 100.0f), 1e-3f);
    }
}

// The all-pole filter 1 / prod (1 + a1 z^-1 + a2 z^-2), each section scaled to unit gain at 0 Hz.
struct AllPole
{
    std::vector<std::pair<double, double>> sections;
    AllPole (const std::vector<voice_signals::Formant>& formants)
    {
        for (const voice_signals::Formant& f : formants)
        {
            const double r = exp (-M_PI * f.bandwidth / kRate);
            sections.push_back ({ -2.0 * r * cos (2.0 * M_PI * f.hz / kRate), r * r });
        }
    }
    double gainDb (double hz) const
    {
        const std::complex<double> z1 = std::polar (1.0, -2.0 * M_PI * hz / kRate);
        std::complex<double> h = 1.0;
        for (const auto& s : sections)
            h *= (1.0 + s.first + s.second) / (1.0 + s.first * z1 + s.second * z1 * z1);
        return 20.0 * log10 (std::abs (h));
    }
    std::vector<float> filter (std::vector<double> x) const
    {
        for (const auto& s : sections)
        {
            double y1 = 0.0, y2 = 0.0;
            for (double& v : x)
            {
                const double y = (1.0 + s.first + s.second) * v - s.first * y1 - s.second * y2;
                y2 = y1;
                y1 = y;
                v = y;
            }
        }
        return std::vector<float> (x.begin(), x.end());
    }
};

TEST (SpectralEnvelope, FollowsAKnownAllPoleFilterBelow4kHz)
{
    // Resonances wider than the harmonic spacing, so that the harmonics trace them.
    struct Case
    {
        int32_t period; // samples
        std::vector<voice_signals::Formant> formants;
    };
    const Case cases[] = {
        { 220, { { 600.0, 250.0 }, { 1700.0, 350.0 }, { 3000.0, 400.0 } } },
        { 300, { { 450.0, 200.0 }, { 2200.0, 300.0 } } },
    };
    for (const Case& c : cases)
    {
        analysis_runner::Engine e (kRate);
        ASSERT_NE (e.v, nullptr);
        const AllPole filter (c.formants);
        const size_t n = (size_t) (0.6 * kRate);
        const double amplitude = 0.5;
        std::vector<double> pulses (n, 0.0);
        for (size_t i = 0; i < n; i += (size_t) c.period)
            pulses[i] = amplitude;
        const std::vector<float> x = concat (leadIn(), filter.filter (pulses));
        FrameAnalysis* last = nullptr;
        int32_t voicedFrames = 0;
        run (e, x, [&] (const FrameAnalysis* a) {
            voicedFrames += a != nullptr && a->voiced;
            last = const_cast<FrameAnalysis*> (a);
        });
        ASSERT_GT (voicedFrames, 20);
        ASSERT_TRUE (last != nullptr && last->voiced);
        // Each harmonic of a pulse train of height A and period T has amplitude 2 A / T.
        const double f0 = (double) kRate / c.period;
        const double offset = 20.0 * log10 (2.0 * amplitude / c.period);
        const int32_t frame = e.v->config->frameSize;
        last->voicedLimit = 5000.0f; // the partials draw the envelope up to there
        frame_analyzer_envelope (e.analyzer(), last);
        for (int32_t k = 1; k < frame / 2; ++k)
        {
            const double hz = (double) k * kRate / frame;
            if (hz < f0 || hz > 4000.0)
                continue;
            const double expected = offset + filter.gainDb (hz);
            EXPECT_NEAR (last->envelope[k], expected, 1.0) << "period " << c.period << " at " << hz << " Hz";
        }
    }
}

class EnvelopeStepsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_NE (e.v, nullptr);
        fa = e.analyzer();
        a = fa->analysis;
        const int32_t m = e.v->config->fftSize;
        for (int32_t k = 0; k < m; ++k)
            a->magnitude[k] = -60.0f - 0.01f * (float) (k < m / 2 ? k : m - k);
        a->voiced = 1;
        a->pitch = 200.0f;
    }
    analysis_runner::Engine e { kRate };
    FrameAnalyzer* fa = nullptr;
    FrameAnalysis* a = nullptr;
};

TEST_F (EnvelopeStepsTest, AVoicedFrameWithoutPartialsKeepsTheBandFloorAndTheLastFit)
{
    // A stale first partial that must not be read.
    a->partialCount = 0;
    a->partials[0] = { 1000.0f, 40.0f, 5.0f, 0.0f };
    frame_analyzer_band_floor_envelope (fa, a);
    const int32_t n = e.v->config->frameSize;
    const std::vector<float> floor (fa->envelopeWork, fa->envelopeWork + n);
    frame_analyzer_partial_envelope (fa, a);
    EXPECT_EQ (std::vector<float> (fa->envelopeWork, fa->envelopeWork + n), floor);
    float rd = 1.23f, gain = -7.0f;
    frame_analyzer_fit_rd (fa, a, &rd, &gain);
    EXPECT_EQ (rd, 1.23f);
    EXPECT_EQ (gain, -7.0f);
    frame_analyzer_envelope (fa, a);
    for (int32_t k = 0; k < n / 2; ++k)
        ASSERT_LT (a->envelope[k], -50.0f) << k;
}

TEST_F (EnvelopeStepsTest, SourceSpectrumFollowsTheTemplateThenTheSmoothedEnvelope)
{
    const int32_t n = e.v->config->frameSize, half = n / 2, m = e.v->config->fftSize;
    for (int32_t k = 0; k < half; ++k)
        a->envelope[k] = -30.0f - 0.02f * (float) k;
    a->rd = 1.0f;
    a->voicedLimit = 3000.0f;
    fa->sourceGain = -25.0f;
    frame_analyzer_split_source_filter (fa, a);
    const int32_t jmax = (int32_t) (4000.0f * (float) n / (float) kRate);
    const int32_t j0 = (int32_t) roundf (200.0f * (float) n / (float) kRate);
    std::vector<float> scratch ((size_t) half), smoothed ((size_t) half);
    for (int32_t k = 0; k < half; ++k)
        scratch[(size_t) k] = a->envelope[k] - frame_analyzer_tilt ((float) k * kRate / (float) n);
    vocoder_utils_moving_average (scratch.data(), half, smoothed.data(), m / 16);
    const float* row = lf_source_templates[70];
    for (int32_t j = 0; j < j0; ++j)
        EXPECT_FLOAT_EQ (a->sourceEnvelope[j], -25.0f);
    for (int32_t j = j0; j < jmax - 20; ++j)
    {
        const float x = std::max (0.0f, (float) j * (float) kRate / ((float) n * 200.0f) - 1.0f);
        const int32_t i = (int32_t) x;
        EXPECT_NEAR (a->sourceEnvelope[j], row[i] + (x - (float) i) * (row[i + 1] - row[i]) - 25.0f, 1e-4f) << j;
    }
    for (int32_t j = jmax; j < half; ++j)
        EXPECT_NEAR (a->sourceEnvelope[j], smoothed[(size_t) j], 1e-4f) << j;
    for (int32_t k = 0; k < half; ++k)
        ASSERT_TRUE (std::isfinite (a->vocalTractEnvelope[k]));
}

TEST_F (EnvelopeStepsTest, TemplateReadsStopAtTheLastHarmonic)
{
    // A low pitch with the voiced limit at the top: the template would be read far past its 127
    // harmonics; the last harmonic's level holds instead.
    const int32_t n = e.v->config->frameSize, half = n / 2;
    for (int32_t k = 0; k < half; ++k)
        a->envelope[k] = -30.0f;
    a->pitch = 60.0f;
    a->rd = 2.69f;
    a->voicedLimit = 22050.0f;
    fa->sourceGain = -20.0f;
    frame_analyzer_split_source_filter (fa, a);
    const int32_t row = (int32_t) (2.69f * 100.0f - 30.0f);
    ASSERT_GE (row, 238);
    const float held = lf_source_templates[row][LF_TEMPLATE_HARMONICS - 1] - 20.0f;
    for (int32_t j = 200; j < half - 20; ++j) // harmonic numbers from 166 up
        ASSERT_FLOAT_EQ (a->sourceEnvelope[j], held) << j;
}

TEST (SpectralEnvelope, AnalysisWithEveryStageAllocatesNothing)
{
    analysis_runner::Engine e (kRate);
    ASSERT_NE (e.v, nullptr);
    frame_analyzer_set_formant_analysis (e.analyzer(), 1);
    frame_analyzer_set_noise_reduction (e.analyzer(), 12.0f, 2.0f);
    const size_t n = (size_t) (0.3 * kRate);
    std::vector<float> x = concat (leadIn(), lfTrain (1.2, 190.0, n, -20.0));
    x = concat (x, voice_signals::whiteNoise (n, 3, -40.0));
    x = concat (x, voice_signals::sungVowel (std::vector<double> (n, 120.0), kRate, voice_signals::vowelI()));
    std::vector<float> block ((size_t) e.hop), l ((size_t) e.hop), r ((size_t) e.hop);
    engine_test::ScopedFlushToZero ftz;
    uint64_t allocations = 0, frees = 0;
    int32_t voiced = 0;
    {
        AllocationCounter::Scope scope;
        for (size_t p = 0; p + (size_t) e.hop <= x.size(); p += (size_t) e.hop)
        {
            std::copy (x.begin() + (long) p, x.begin() + (long) p + e.hop, block.begin());
            vocoder_process (e.v, block.data(), l.data(), r.data(), e.hop);
            voiced += e.v->audioFlow->analysis->voiced;
        }
        allocations = scope.allocations();
        frees = scope.frees();
    }
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (frees, 0u);
    EXPECT_GT (voiced, 20);
}
} // namespace
