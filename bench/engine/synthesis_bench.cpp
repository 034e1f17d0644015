// Resynthesis benchmarks at 48 kHz: the real-time factor (processing time over audio time) of
// one and of seven type-0 voices singing a moving vowel, and the worst 64-sample block.
#include "bench_support.h"
#include "engine_test_support.h"
#include "setup_builder.h"
#include "vocoder.h"
#include "zarmik_preset_loader.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>
#include <xmmintrin.h>

namespace
{
constexpr int32_t kRate = 48000;

Vocoder* makeEngine (int32_t vector, int32_t voices)
{
    VocoderConfig* config = engine_test::buildConfig (kRate, vector);
    Vocoder* v = vocoder_create (config);
    VoicePreset* p = vocoder_get_voice_preset (v);
    p->numVoices = voices;
    p->presetScaleLength = 7;
    for (int32_t i = 0; i < voices; ++i)
    {
        VoiceParams* voice = p->voices[i];
        voice->synthesisType = 0;
        voice->resynthesisGroup = i % 2;
        for (int32_t& h : voice->harmony)
            h = i - voices / 2;
        for (int32_t k = 0; k < 60; ++k)
            voice->panData[k] = (float) i / 7.0f;
        voice->panData[60] = voice->panData[59];
    }
    zarmik_preset_loader_apply (v, p);
    vocoder_set_correction_strength (v, 1.0f);
    return v;
}

// Argument: number of type-0 voices. Counter "rtf": processing time over audio time.
void BM_SynthesisRealTimeFactor (benchmark::State& state)
{
    engine_test::ScopedFlushToZero ftz;
    const int32_t block = 512;
    Vocoder* v = makeEngine (block, (int32_t) state.range (0));
    bench_support::runRealTimeFactor (state, v, block, kRate);
    vocoder_free (v);
}
BENCHMARK (BM_SynthesisRealTimeFactor)->Arg (1)->Arg (7)->Unit (benchmark::kMicrosecond);

// One voice at 64-sample blocks: counter "worst_fraction", the slowest block's time over the
// block's duration, over 8 s of singing per run.
void BM_SynthesisWorstBlock64 (benchmark::State& state)
{
    engine_test::ScopedFlushToZero ftz;
    const int32_t block = 64;
    const std::vector<float> source = bench_support::sungLine ((size_t) kRate * 8, kRate);
    std::vector<float> in ((size_t) block), l ((size_t) block), r ((size_t) block);
    double worst = 0.0, total = 0.0;
    int64_t blocks = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        Vocoder* v = makeEngine (block, 1);
        state.ResumeTiming();
        for (size_t p = 0; p + (size_t) block <= source.size(); p += (size_t) block)
        {
            std::copy (source.begin() + (long) p, source.begin() + (long) p + block, in.begin());
            const auto t0 = std::chrono::steady_clock::now();
            vocoder_process (v, in.data(), l.data(), r.data(), block);
            const double dt = std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();
            worst = std::max (worst, dt);
            total += dt;
            ++blocks;
        }
        state.PauseTiming();
        vocoder_free (v);
        state.ResumeTiming();
    }
    const double duration = (double) block / kRate;
    state.counters["worst_fraction"] = worst / duration;
    state.counters["mean_fraction"] = blocks > 0 ? total / (double) blocks / duration : 0.0;
}
BENCHMARK (BM_SynthesisWorstBlock64)->Unit (benchmark::kMillisecond)->Iterations (3);
} // namespace
