// Voice-source cost: one second of a sung vowel at 48 kHz through the frame analyzer with the
// formant analysis, the excitation and the glottal-closure marks on, and the same second rendered
// by PSOLA for one voice (from the analyses recorded once). Times are per second of audio.
#include "analysis_runner.h"
#include "analyzer.h"
#include "engine_test_support.h"
#include "glottal_synth_params.h"
#include "psola_synth.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <vector>

namespace
{
// A 220 Hz source with harmonics falling 12 dB per octave and a little vibrato, clipped when loud.
std::vector<float> vowel (int32_t rate, size_t n, float gain)
{
    std::vector<float> x (n);
    double phase = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        const double f = 220.0 * std::pow (2.0, 0.04 * std::sin (2.0 * M_PI * 5.5 * (double) i / rate));
        phase += 2.0 * M_PI * f / rate;
        double s = 0.0;
        for (int k = 1; k <= 40; ++k)
            s += std::sin (k * phase) / (k * k);
        x[i] = std::fmax (-0.99f, std::fmin (0.99f, (float) (gain * s)));
    }
    return x;
}

/** The frame analyzer with the formant analysis, the excitation and the glottal-closure marks on. */
struct TrackingAnalyzer : analysis_runner::Analyzer
{
    TrackingAnalyzer() : analysis_runner::Analyzer (48000)
    {
        frame_analyzer_set_formant_analysis (fa, 1);
        frame_analyzer_set_excitation (fa, 1);
        frame_analyzer_set_pitch_marks (fa, 1);
    }
};

// Argument: peak gain of the vowel (0.2 clean, 1.2 clipped).
void BM_AnalysisWithVoiceSourceTrackersAt48k (benchmark::State& state)
{
    engine_test::ScopedFlushToZero ftz;
    TrackingAnalyzer s;
    const std::vector<float> x = vowel (48000, 48000 + (size_t) s.config->longFrameSize, (float) state.range (0) / 10.0f);
    for (auto _ : state)
        s.run (x, [] (FrameAnalysis* a, size_t) { benchmark::DoNotOptimize (a); });
}
BENCHMARK (BM_AnalysisWithVoiceSourceTrackersAt48k)->Arg (2)->Arg (12)->Unit (benchmark::kMillisecond);

void BM_PsolaOneVoicePerSecondAt48k (benchmark::State& state)
{
    engine_test::ScopedFlushToZero ftz;
    TrackingAnalyzer s;
    const int32_t l = s.config->longFrameSize;
    const std::vector<float> x = vowel (48000, 48000 + (size_t) l, 0.2f);
    std::vector<FrameAnalysis> frames;
    std::vector<std::vector<float>> excitations;
    s.run (x, [&] (const FrameAnalysis* a, size_t) {
        frames.push_back (*a);
        excitations.emplace_back (a->excitation, a->excitation + l);
    });
    for (size_t i = 0; i < frames.size(); ++i)
        frames[i].excitation = excitations[i].data();
    PsolaSynth* psola = psola_synth_new (s.config, nullptr);
    GlottalSynthParams gp;
    glottal_synth_params_init (&gp, 0);
    gp.glottalSynthType = 9;
    gp.glottalJitter = 0.1f;
    gp.glottalShimmer = 0.1f;
    gp.subharmonicOrder = 2;
    gp.subharmonicAmp = 1.0f;
    for (auto _ : state)
        for (const FrameAnalysis& a : frames)
        {
            if (! a.voiced)
                continue;
            gp.f0 = 1.5f * a.pitch;
            gp.onset = a.voicedOnset;
            benchmark::DoNotOptimize (psola_synth (psola, &gp, &a));
        }
    psola_synth_free (psola);
}
BENCHMARK (BM_PsolaOneVoicePerSecondAt48k)->Unit (benchmark::kMillisecond);
} // namespace
