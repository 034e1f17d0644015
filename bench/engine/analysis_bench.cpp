// Analysis cost: one second of a sung vowel (and of noise) at 48 kHz through the frame analyzer,
// frame by frame as the block flow runs it. The time per iteration is the analysis cost per second
// of audio; the frames counter gives the cost per frame.
#include "engine_test_support.h"
#include "analyzer.h"
#include "audio_kit.h"
#include "pitch_detection.h"
#include "setup_builder.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <vector>
#include <xmmintrin.h>

namespace
{
// A 220 Hz source with harmonics falling 12 dB per octave and a little vibrato, or white noise.
std::vector<float> signal (int32_t rate, size_t n, bool voiced)
{
    std::vector<float> x (n);
    uint32_t state = 777u;
    double phase = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        if (voiced)
        {
            const double f = 220.0 * std::pow (2.0, 0.04 * std::sin (2.0 * M_PI * 5.5 * (double) i / rate));
            phase += 2.0 * M_PI * f / rate;
            double s = 0.0;
            for (int k = 1; k <= 40; ++k)
                s += std::sin (k * phase) / (k * k);
            x[i] = (float) (0.2 * s);
        }
        else
        {
            state = state * 1664525u + 1013904223u;
            x[i] = 0.1f * ((float) (state >> 8) / 8388608.0f - 1.0f);
        }
    }
    return x;
}

// Argument: 1 voiced, 0 noise.
void BM_AnalysisPerSecondAt48k (benchmark::State& state)
{
    engine_test::ScopedFlushToZero ftz;
    vocoder_fft_prepare();
    VocoderConfig* config = engine_test::buildConfig (48000, 512);
    PitchDetection* pd = pitch_detection_new (config);
    FrameAnalyzer* fa = frame_analyzer_new (config, nullptr, pd);
    const int32_t hop = config->hop, l = config->longFrameSize, n = config->frameSize;
    const std::vector<float> x = signal (48000, 48000 + (size_t) l, state.range (0) == 1);
    std::vector<float> frame ((size_t) n);
    int64_t frames = 0;
    for (auto _ : state)
    {
        for (size_t end = (size_t) l; end <= x.size(); end += (size_t) hop)
        {
            std::copy (x.begin() + (long) end - n, x.begin() + (long) end, frame.begin());
            benchmark::DoNotOptimize (frame_analyzer_process (fa, x.data() + end - (size_t) l, frame.data(), -20.0f));
            ++frames;
        }
    }
    state.counters["frames"] = benchmark::Counter ((double) frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    frame_analyzer_free (fa);
    pitch_detection_destroy (pd);
    setup_builder_free_config (config);
}
BENCHMARK (BM_AnalysisPerSecondAt48k)->Arg (1)->Arg (0)->Unit (benchmark::kMillisecond);
} // namespace
