// Clip repair and the voice-source trackers: the declipper against the unclipped original, the
// voiced-band estimate on voices with a known harmonic cut-off, glottal-closure marks on LF pulse
// trains with known closure instants, and the excitation signal.
#include "alloc_counter.h"
#include "analyzer.h"
#include "audio_kit.h"
#include "engine_test_support.h"
#include "pitch_detection.h"
#include "setup_builder.h"
#include "vocoder_utils.h"
#include "voice_signals.h"
#include "voiced_band_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace engine_test;
using namespace voice_signals;

namespace
{
/** An analyzer on its own with its pitch detection and phase vocoder. */
struct Analyzer
{
    VocoderConfig* config;
    PitchDetection* pd = nullptr;
    FrameAnalyzer* fa = nullptr;

    explicit Analyzer (int32_t rate) : config (buildConfig (rate, 1024))
    {
        vocoder_fft_prepare();
        pd = pitch_detection_new (config);
        fa = frame_analyzer_new (config, nullptr, pd);
    }
    ~Analyzer()
    {
        frame_analyzer_free (fa);
        pitch_detection_destroy (pd);
        setup_builder_free_config (config);
    }
    Analyzer (const Analyzer&) = delete;
    Analyzer& operator= (const Analyzer&) = delete;

    /** Runs x hop by hop; calls seen (analysis, end of the long frame in x) after every frame. */
    template <typename F>
    void run (const std::vector<float>& x, F&& seen)
    {
        const int32_t l = config->longFrameSize, n = config->frameSize, hop = config->hop;
        std::vector<float> frame ((size_t) n);
        ScopedFlushToZero ftz;
        for (size_t end = (size_t) l; end <= x.size(); end += (size_t) hop)
        {
            const float* longFrame = x.data() + end - (size_t) l;
            std::copy (longFrame + (l - n), longFrame + l, frame.begin());
            FrameAnalysis* a = frame_analyzer_process (fa, longFrame, frame.data(), vocoder_utils_rms_db (frame.data(), n));
            seen (a, end);
        }
    }
};

/** A voice whose harmonics of f0 (all at one level, random phases) stop at cutoff Hz, over white
    noise whose level per bin lies about 30 dB below a harmonic's: below the cut-off the harmonics
    stand out, above it there is only noise. */
std::vector<float> voiceWithCutoff (double f0, double cutoff, int32_t rate, size_t n)
{
    std::vector<float> x = whiteNoise (n, 7, -20.0 - 20.0 * std::log10 (1.0 / 0.6));
    const double a = 0.1;
    uint32_t state = 99;
    for (int32_t k = 1; k * f0 < cutoff; ++k)
    {
        state = state * 1664525u + 1013904223u;
        const double phase = 2.0 * M_PI * (double) (state >> 8) / 16777216.0;
        for (size_t i = 0; i < n; ++i)
            x[i] += (float) (a * std::sin (2.0 * M_PI * k * f0 * (double) i / rate + phase));
    }
    double peak = 0.0;
    for (float v : x)
        peak = std::max (peak, (double) std::fabs (v));
    for (float& v : x)
        v = (float) (v * 0.5 / peak);
    return x;
}
} // namespace

TEST (VoicedBand, EstimateFollowsTheHarmonicCutoff)
{
    // The estimate settles (one tenth of each new frame's candidate) within a harmonic or so below
    // the cut-off; it is never below 8.5 harmonics (at least 800 Hz), so a cut-off lower than that
    // reads as that floor.
    struct Case
    {
        int32_t rate;
        double f0, cutoff;
    };
    const Case cases[] = {
        { 44100, 150.0, 2500.0 }, { 44100, 150.0, 4000.0 }, { 44100, 200.0, 6000.0 }, { 48000, 220.0, 3500.0 },
        { 22050, 180.0, 3000.0 }, { 32000, 120.0, 5000.0 }, { 24000, 250.0, 1000.0 },
    };
    for (const Case& c : cases)
    {
        Analyzer a (c.rate);
        const std::vector<float> x = voiceWithCutoff (c.f0, c.cutoff, c.rate, (size_t) (2.5 * c.rate));
        std::vector<float> limits;
        a.run (x, [&] (FrameAnalysis* r, size_t) {
            if (r->voiced)
                limits.push_back (r->voicedLimit);
        });
        ASSERT_GT (limits.size(), 60u) << c.rate << " " << c.cutoff;
        const double expected = std::max (c.cutoff, std::min (std::max (8.5 * c.f0, 800.0), 8000.0));
        EXPECT_NEAR (limits.back(), expected - 0.5 * c.f0, 1.2 * c.f0) << c.rate << " Hz, cut-off " << c.cutoff;
    }
}
