// Per-frame cost of the spectral stages at 48 kHz (frame 1024, FFT 2048): noise reduction, the
// phase vocoder's update and partial picking, the spectral envelope, the Rd fit, the source/filter
// split and the pitch correction's note decision with eight voice targets, each measured on a
// voiced frame of a sung tone. BM_FullAnalysisPerFrame runs the whole frame analysis with every
// stage; compare it with analysis_bench, which runs without the phase vocoder.
#include "engine_test_support.h"
#include "analyzer.h"
#include "audio_kit.h"
#include "noise_reduction.h"
#include "phase_vocoder.h"
#include "pitch_correction.h"
#include "pitch_detection.h"
#include "setup_builder.h"
#include "spectral_envelope.h"
#include "vocoder.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstring>
#include <vector>
#include <xmmintrin.h>

namespace
{
constexpr int32_t kRate = 48000;

// A 220 Hz source with harmonics falling 12 dB per octave and a little vibrato, after a quiet
// lead-in of noise.
std::vector<float> signal (size_t n)
{
    std::vector<float> x (n);
    uint32_t state = 777u;
    double phase = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        state = state * 1664525u + 1013904223u;
        const float noise = 1e-5f * ((float) (state >> 8) / 8388608.0f - 1.0f);
        if (i < n / 4)
        {
            x[i] = noise;
            continue;
        }
        const double f = 220.0 * std::pow (2.0, 0.04 * std::sin (2.0 * M_PI * 5.5 * (double) i / kRate));
        phase += 2.0 * M_PI * f / kRate;
        double s = 0.0;
        for (int k = 1; k <= 40; ++k)
            s += std::sin (k * phase) / (k * k);
        x[i] = (float) (0.2 * s) + noise;
    }
    return x;
}

// An analyzer with every stage, run over the signal up to a voiced frame.
struct Fixture
{
    VocoderConfig* config = nullptr;
    PitchDetection* pd = nullptr;
    PhaseVocoder* pv = nullptr;
    FrameAnalyzer* fa = nullptr;
    std::vector<float> x;
    int32_t hop = 0, l = 0, n = 0;

    Fixture()
    {
        vocoder_fft_prepare();
        config = engine_test::buildConfig (kRate, 512);
        pd = pitch_detection_new (config);
        pv = phase_vocoder_new (config);
        fa = frame_analyzer_new (config, pv, pd);
        frame_analyzer_set_noise_reduction (fa, 12.0f, 2.0f);
        frame_analyzer_set_formant_analysis (fa, 1);
        hop = config->hop;
        l = config->longFrameSize;
        n = config->frameSize;
        x = signal ((size_t) kRate + (size_t) l);
    }
    ~Fixture()
    {
        frame_analyzer_free (fa);
        phase_vocoder_destroy (pv);
        pitch_detection_destroy (pd);
        setup_builder_free_config (config);
    }
    // Analyses every frame of the signal; returns the number of frames.
    int64_t analyseAll()
    {
        std::vector<float> frame ((size_t) n);
        int64_t frames = 0;
        for (size_t end = (size_t) l; end <= x.size(); end += (size_t) hop)
        {
            std::copy (x.begin() + (long) end - n, x.begin() + (long) end, frame.begin());
            const float level = 20.0f * std::log10 (std::max (1e-6f, std::fabs (frame[0]) + 1e-6f));
            benchmark::DoNotOptimize (frame_analyzer_process (fa, x.data() + end - (size_t) l, frame.data(), level));
            ++frames;
        }
        return frames;
    }
};

void BM_FullAnalysisPerFrame (benchmark::State& state)
{
    engine_test::ScopedFlushToZero ftz;
    Fixture f;
    int64_t frames = 0;
    for (auto _ : state)
        frames += f.analyseAll();
    state.counters["frames"] = benchmark::Counter ((double) frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK (BM_FullAnalysisPerFrame)->Unit (benchmark::kMillisecond);

// Arguments: 0 noise reduction, 1 phase vocoder, 2 envelope, 3 Rd fit, 4 source/filter split.
void BM_StagePerFrame (benchmark::State& state)
{
    engine_test::ScopedFlushToZero ftz;
    Fixture f;
    f.analyseAll();
    FrameAnalysis* a = f.fa->analysis;
    if (! a->voiced || a->partialCount == 0)
    {
        state.SkipWithError ("the last frame is not voiced");
        return;
    }
    const int32_t m = f.config->fftSize;
    std::vector<float> magnitude (a->magnitude, a->magnitude + m);
    const int64_t stage = state.range (0);
    float rd = 0.0f, gain = 0.0f;
    for (auto _ : state)
    {
        switch (stage)
        {
            case 0:
                std::memcpy (a->magnitude, magnitude.data(), sizeof (float) * (size_t) m);
                noise_reduction_learn (f.fa->noiseReduction, a->magnitude, -20.0f);
                noise_reduction_process (f.fa->noiseReduction, a->magnitude, 12.0f, 2.0f, m / 2, 0.9f);
                break;
            case 1:
                phase_vocoder_update (f.pv, a->phase);
                benchmark::DoNotOptimize (phase_vocoder_pick_partials (f.pv, magnitude.data(), a->phase, a->partials,
                                                                       a->pitch, 128, m, f.config->binWidth));
                break;
            case 2:
                frame_analyzer_envelope (f.fa, a);
                break;
            case 3:
                frame_analyzer_fit_rd (f.fa, a, &rd, &gain);
                break;
            default:
                frame_analyzer_split_source_filter (f.fa, a);
                break;
        }
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize (rd);
}
BENCHMARK (BM_StagePerFrame)->DenseRange (0, 4)->Unit (benchmark::kMicrosecond);

void BM_PitchCorrectionPerFrame (benchmark::State& state)
{
    engine_test::ScopedFlushToZero ftz;
    Fixture f;
    PitchCorrection* pc = pitch_correction_new (f.config);
    const ScaleEntry& major = vocoder_scale_table[SCALE_MAJOR];
    pitch_correction_set_scale (pc, major.semitones, major.length);
    CorrectionRequest q {};
    q.clampFactor = 0.9f;
    q.attackTime = 0.05f;
    int32_t i = 0;
    float sum = 0.0f;
    for (auto _ : state)
    {
        pitch_correction_begin_frame (pc, 1);
        const float note = 57.0f + 0.5f * std::sin (0.3f * (float) i);
        pitch_correction_track_note (pc, note, i % 100 == 0);
        q.inputNote = note;
        for (int32_t v = 0; v < PITCH_CORRECTION_VOICES; ++v)
        {
            q.voiceIndex = v;
            for (int32_t& step : q.stepMap)
                step = v - 2;
            sum += pitch_correction_target (pc, &q);
        }
        ++i;
    }
    benchmark::DoNotOptimize (sum);
    pitch_correction_destroy (pc);
}
BENCHMARK (BM_PitchCorrectionPerFrame)->Unit (benchmark::kMicrosecond);
} // namespace
