// Phase vocoder: phase advances, partials of known sinusoid sums measured on a plain DFT of the
// Hann-windowed frame, filled-in harmonics and the picking rules' edges.
#include "alloc_counter.h"
#include "analysis_runner.h"
#include "analyzer.h"
#include "engine_test_support.h"
#include "phase_vocoder.h"
#include "voice_signals.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <vector>

namespace
{
// A line 30 dB below the peak leaves a single tone's main lobe alone above it.
constexpr float kMainLobe = 30.0f;

struct Tone
{
    double hz, amplitude, phase;
};

class PhaseVocoderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config = engine_test::buildConfig (44100, 512);
        ASSERT_NE (config, nullptr);
        pv = phase_vocoder_new (config);
        ASSERT_NE (pv, nullptr);
        m = config->fftSize;
        magnitude.assign ((size_t) m, -120.0f);
        phase.assign ((size_t) m, 0.0f);
    }
    void TearDown() override
    {
        phase_vocoder_destroy (pv);
        setup_builder_free_config (config);
    }

    // dB magnitude (amplitude of a sinusoid in dB at its peak) and phase of the Hann-windowed
    // N-sample frame starting at sample start, zero-padded to M, by a plain DFT. Levels more than
    // range dB below the loudest bin are set flat to that line, so the window's far side lobes
    // form no peaks.
    void spectrum (const std::vector<Tone>& tones, int64_t start, float range = 70.0f)
    {
        const int32_t n = config->frameSize;
        std::vector<double> x ((size_t) n);
        double windowSum = 0.0;
        for (int32_t i = 0; i < n; ++i)
        {
            const double w = 0.5 - 0.5 * cos (2.0 * M_PI * (i + 0.5) / n);
            double v = 0.0;
            for (const Tone& t : tones)
                v += t.amplitude * cos (2.0 * M_PI * t.hz * (double) (start + i) / config->sampleRate + t.phase);
            x[(size_t) i] = w * v;
            windowSum += w;
        }
        for (int32_t k = 0; k < m / 2; ++k)
        {
            double re = 0.0, im = 0.0;
            for (int32_t i = 0; i < n; ++i)
            {
                const double a = 2.0 * M_PI * (double) k * i / m;
                re += x[(size_t) i] * cos (a);
                im -= x[(size_t) i] * sin (a);
            }
            const double db = 20.0 * log10 (2.0 * sqrt (re * re + im * im) / windowSum);
            magnitude[(size_t) k] = std::isfinite (db) && db > -120.0 ? (float) db : -120.0f;
            phase[(size_t) k] = (float) atan2 (im, re);
        }
        float loudest = -120.0f;
        for (int32_t k = 0; k < m / 2; ++k)
            loudest = std::max (loudest, magnitude[(size_t) k]);
        for (int32_t k = 0; k < m / 2; ++k)
            magnitude[(size_t) k] = std::max (magnitude[(size_t) k], loudest - range);
        for (int32_t k = 1; k < m / 2; ++k)
            magnitude[(size_t) (m - k)] = magnitude[(size_t) k];
    }
    // Two frames one hop apart; partials of the second.
    int32_t analyse (const std::vector<Tone>& tones, float pitch, int32_t maxPartials = FRAME_ANALYSIS_MAX_PARTIALS,
                     float range = 70.0f)
    {
        spectrum (tones, 0, range);
        phase_vocoder_update (pv, phase.data());
        spectrum (tones, config->hop, range);
        phase_vocoder_update (pv, phase.data());
        return phase_vocoder_pick_partials (pv, magnitude.data(), phase.data(), partials, pitch, maxPartials, m,
                                            config->binWidth);
    }
    const Partial* nearest (int32_t count, double hz) const
    {
        const Partial* best = nullptr;
        for (int32_t i = 0; i < count; ++i)
            if (best == nullptr || fabs (partials[i].frequency - hz) < fabs (best->frequency - hz))
                best = &partials[i];
        return best;
    }

    VocoderConfig* config = nullptr;
    PhaseVocoder* pv = nullptr;
    int32_t m = 0;
    std::vector<float> magnitude, phase;
    Partial partials[FRAME_ANALYSIS_MAX_PARTIALS] = {};
};

TEST_F (PhaseVocoderTest, PartialsOfKnownSinusoidSums)
{
    struct Case
    {
        float pitch;
        std::vector<Tone> tones;
    };
    const Case cases[] = {
        { 220.0f, { { 220.0, 0.3, 0.1 }, { 440.0, 0.15, 1.0 }, { 660.0, 0.1, 2.0 }, { 880.0, 0.03, -1.0 },
                    { 1320.0, 0.02, 0.5 } } },
        { 200.0f, { { 201.3, 0.2, 0.0 }, { 402.6, 0.1, 0.7 }, { 1007.0, 0.05, -2.0 } } },     // a little sharp
        { 150.0f, { { 150.0, 0.25, 0.3 }, { 375.0, 0.1, 1.5 }, { 2250.0, 0.01, 0.0 } } },    // one between harmonics
        { 310.0f, { { 310.0, 0.4, 0.0 }, { 1240.0, 0.003, 0.0 }, { 3100.0, 0.2, 2.5 } } },    // a quiet one
    };
    for (const Case& c : cases)
    {
        phase_vocoder_reset (pv);
        const int32_t count = analyse (c.tones, c.pitch);
        ASSERT_GT (count, 0);
        for (const Tone& t : c.tones)
        {
            const Partial* p = nearest (count, t.hz);
            ASSERT_NE (p, nullptr);
            EXPECT_NEAR (p->frequency, t.hz, 1.0) << "pitch " << c.pitch << " tone " << t.hz << " level " << p->amplitude;
            EXPECT_NEAR (p->amplitude, 20.0 * log10 (t.amplitude), 1.0) << "tone " << t.hz;
            EXPECT_NEAR (p->harmonicNumber, p->frequency / c.pitch, 1e-4);
            EXPECT_GE (p->phase, 0.0f);
            EXPECT_LT (p->phase, 2.0f * (float) M_PI);
        }
    }
}

TEST_F (PhaseVocoderTest, MissingHarmonicsAreFilledInBeforeThePeak)
{
    const float pitch = 200.0f;
    const int32_t count = analyse ({ { 600.0, 0.3, 0.0 } }, pitch, FRAME_ANALYSIS_MAX_PARTIALS, kMainLobe);
    ASSERT_GE (count, 3);
    const float binWidth = config->binWidth;
    for (int32_t j = 1; j <= 2; ++j)
    {
        const Partial& p = partials[j - 1];
        EXPECT_FLOAT_EQ (p.frequency, (float) j * pitch);
        EXPECT_FLOAT_EQ (p.harmonicNumber, (float) j);
        const int32_t b = (int32_t) ((float) j * pitch / binWidth);
        EXPECT_FLOAT_EQ (p.amplitude, std::max (magnitude[(size_t) b], magnitude[(size_t) b + 1]));
    }
    EXPECT_NEAR (partials[2].frequency, 600.0f, 1.0f);
    EXPECT_NEAR (partials[2].amplitude, 20.0f * log10f (0.3f), 1.0f);
    // No harmonic is filled in twice.
    int32_t filled = 0;
    for (int32_t i = 0; i < count; ++i)
        filled += partials[i].harmonicNumber == 1.0f || partials[i].harmonicNumber == 2.0f;
    EXPECT_EQ (filled, 2);
}

TEST_F (PhaseVocoderTest, PickingRulesAtTheEdges)
{
    // A peak below 0.75 of the pitch is dropped; one at 2.6 P is kept and claims harmonic 3.
    int32_t count = analyse ({ { 120.0, 0.3, 0.0 } }, 200.0f, FRAME_ANALYSIS_MAX_PARTIALS, kMainLobe);
    for (int32_t i = 0; i < count; ++i)
        EXPECT_GT (partials[i].frequency, 140.0f);
    phase_vocoder_reset (pv);
    count = analyse ({ { 520.0, 0.3, 0.0 } }, 200.0f, FRAME_ANALYSIS_MAX_PARTIALS, kMainLobe);
    const Partial* p = nearest (count, 520.0);
    EXPECT_NEAR (p->harmonicNumber, 2.6f, 0.01f);
    EXPECT_FLOAT_EQ (partials[0].frequency, 200.0f);
    EXPECT_FLOAT_EQ (partials[1].frequency, 400.0f);
    EXPECT_TRUE (pv->harmonicFlags[3]);

    // A peak at harmonic 40 or above fills nothing in.
    phase_vocoder_reset (pv);
    count = analyse ({ { 4100.0, 0.3, 0.0 } }, 100.0f, FRAME_ANALYSIS_MAX_PARTIALS, kMainLobe);
    ASSERT_GT (count, 0);
    for (int32_t i = 0; i < count; ++i)
        EXPECT_GT (partials[i].frequency, 3800.0f);

    // The limit reached while filling: the peak itself is not written.
    phase_vocoder_reset (pv);
    count = analyse ({ { 1000.0, 0.3, 0.0 } }, 100.0f, 5, kMainLobe);
    EXPECT_EQ (count, 5);
    for (int32_t i = 0; i < 5; ++i)
        EXPECT_FLOAT_EQ (partials[i].harmonicNumber, (float) (i + 1));
}

TEST_F (PhaseVocoderTest, PhaseAdvancesWrapOnceAndIgnoreNaN)
{
    std::vector<float> first ((size_t) m, 0.0f), second ((size_t) m, 0.0f);
    first[10] = 3.0f;
    second[10] = -3.0f; // -6: wrapped to 2 pi - 6
    first[11] = -3.0f;
    second[11] = 3.0f;
    second[12] = NAN;
    second[13] = 1.0f;
    phase_vocoder_update (pv, first.data());
    phase_vocoder_update (pv, second.data());
    EXPECT_NEAR (pv->phaseAdvance[10], 2.0f * (float) M_PI - 6.0f, 1e-5f);
    EXPECT_NEAR (pv->phaseAdvance[11], 6.0f - 2.0f * (float) M_PI, 1e-5f);
    EXPECT_EQ (pv->phaseAdvance[12], 0.0f);
    EXPECT_FLOAT_EQ (pv->phaseAdvance[13], 1.0f);
    phase_vocoder_reset (pv);
    for (int32_t k = 0; k < m; ++k)
        ASSERT_TRUE (pv->previousPhase[k] == 0.0f && pv->phaseAdvance[k] == 0.0f);
}

TEST_F (PhaseVocoderTest, CraftedPeakInterpolatesPhaseThroughPiAndUsesTheBinsAdvance)
{
    // One peak at bin 40 leaning right; phases -3 and +3 on either side of the crossing.
    std::vector<float> mag ((size_t) m, -100.0f), ph ((size_t) m, 0.0f);
    mag[39] = -10.0f;
    mag[40] = 0.0f;
    mag[41] = -5.0f;
    ph[40] = -3.0f;
    ph[41] = 3.0f;
    phase_vocoder_update (pv, ph.data());
    phase_vocoder_update (pv, ph.data()); // unchanged phases: zero advances
    const float pitch = 40.0f * config->binWidth;
    const int32_t count = phase_vocoder_pick_partials (pv, mag.data(), ph.data(), partials, pitch, 128, m, config->binWidth);
    ASSERT_GE (count, 1);
    const Partial& p = partials[count - 1];
    const float v = 0.5f * (-10.0f + 5.0f) / (-10.0f - 0.0f - 5.0f);
    // Zero advance: the instantaneous frequency is n R / H with n = round (40 H / M) = 10, which is
    // the harmonic exactly and so is taken.
    EXPECT_FLOAT_EQ (p.frequency, 10.0f * (float) config->sampleRate / (float) config->hop);
    EXPECT_NEAR (p.amplitude, 0.0f - 0.25f * (-10.0f + 5.0f) * v, 1e-5f);
    EXPECT_GT (p.phase, 2.9f);
    EXPECT_LT (p.phase, 3.4f);
}

TEST (PhaseVocoderInAnalyzer, PartialsOfAHarmonicSumThroughTheWholeAnalysis)
{
    // After a quiet lead-in (the noise reduction's floor), six harmonics of 220 Hz with known
    // levels; the analyzer's pruned partials are those harmonics.
    const int32_t rate = 48000;
    analysis_runner::Engine e (rate);
    ASSERT_NE (e.v, nullptr);
    const double amplitudes[] = { 0.2, 0.1, 0.08, 0.05, 0.03, 0.02 };
    const size_t n = (size_t) (0.5 * rate);
    std::vector<float> x = voice_signals::whiteNoise (n, 5, -100.0);
    x.resize (2 * n);
    for (size_t i = 0; i < n; ++i)
        for (int32_t k = 1; k <= 6; ++k)
            x[n + i] += (float) (amplitudes[k - 1] * sin (2.0 * M_PI * 220.0 * k * (double) i / rate + 0.3 * k));
    e.run (x);
    const FrameAnalysis* a = e.v->audioFlow->analysis;
    ASSERT_TRUE (a->voiced);
    ASSERT_GE (a->partialCount, 6);
    for (int32_t k = 1; k <= 6; ++k)
    {
        const Partial& p = a->partials[k - 1];
        EXPECT_NEAR (p.frequency, 220.0f * (float) k, 1.0f) << k;
        EXPECT_NEAR (p.amplitude, 20.0 * log10 (amplitudes[k - 1]), 1.0) << k;
    }
}

TEST_F (PhaseVocoderTest, NothingAllocatesPerFrame)
{
    spectrum ({ { 220.0, 0.3, 0.0 }, { 440.0, 0.1, 0.0 } }, 0);
    size_t allocations = 0;
    int32_t count = 0;
    {
        AllocationCounter::Scope scope;
        for (int32_t i = 0; i < 20; ++i)
        {
            phase_vocoder_update (pv, phase.data());
            count = phase_vocoder_pick_partials (pv, magnitude.data(), phase.data(), partials, 220.0f, 128, m,
                                                 config->binWidth);
        }
        allocations = scope.allocations();
    }
    EXPECT_EQ (allocations, 0u);
    EXPECT_GT (count, 0);
}
} // namespace
