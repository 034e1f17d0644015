// Engine benchmarks: one block through the engine's block flow, and the FFT sizes the stages use.
#include "engine_test_support.h"
#include "audio_kit.h"
#include "frame_windows.h"
#include "setup_builder.h"
#include "vocoder.h"

#include <benchmark/benchmark.h>
#include <vector>
#include <xmmintrin.h>

namespace
{
// Builds the engine configuration for the given sample rate and block size and creates the engine
// from it; the benchmark releases the engine with vocoder_free.
Vocoder* makeEngine (int32_t rate, int32_t vector)
{
    VocoderConfig* config = engine_test::buildConfig (rate, vector);
    return vocoder_create (config);
}

// Writes the Hann-windowed frame back: the cost of the flow and overlap-add without real stages.
struct HannCopy
{
    // The render loop reads w[i] for every i below the frame size, so the frame must fit within
    // the 1024 values filled here.
    std::vector<float> window = std::vector<float> (1025);
    HannCopy() { window_fill_hann (window.data(), 1024); }
    // Matches the group-renderer callback shape: user is the HannCopy registered with it, and it
    // must stay alive while the engine can still call it.
    static void render (void* user, const AudioFlowFrame* frame, int32_t, float* left, float* right)
    {
        const float* w = static_cast<HannCopy*> (user)->window.data();
        for (int32_t i = 0; i < frame->config->frameSize; ++i)
            left[i] = right[i] = frame->frame[i] * w[i];
    }
};

// Argument: 0 with no group rendered (the inert stages), 1 with the Hann copy on group 0 (the
// engine's own synthesis is taken out of both slots; synthesis_bench measures it).
void BM_VocoderProcess48k512 (benchmark::State& state)
{
    engine_test::ScopedFlushToZero ftz;
    Vocoder* v = makeEngine (48000, 512);
    HannCopy copy;
    // Both groups are cleared first, so argument 0 measures the block flow with no renderer at
    // all; argument 1 then puts the Hann copy back on group 0 only.
    audio_flow_set_group_renderer (vocoder_get_audio_flow (v), 0, nullptr, nullptr);
    audio_flow_set_group_renderer (vocoder_get_audio_flow (v), 1, nullptr, nullptr);
    if (state.range (0) == 1)
        audio_flow_set_group_renderer (vocoder_get_audio_flow (v), 0, &HannCopy::render, &copy);
    vocoder_set_free_running (v, 1);
    const std::vector<float> source = engine_test::noise (512, 12345u);
    std::vector<float> in (512), l (512), r (512);
    for (auto _ : state)
    {
        // The input is refreshed from the same noise each iteration, so every block sees identical
        // samples.
        std::copy (source.begin(), source.end(), in.begin());
        vocoder_process (v, in.data(), l.data(), r.data(), 512);
        benchmark::DoNotOptimize (l.data());
    }
    // Counting samples as items makes the reported throughput read as samples per second.
    state.SetItemsProcessed (state.iterations() * 512);
    vocoder_free (v);
}
BENCHMARK (BM_VocoderProcess48k512)->Arg (0)->Arg (1);

void BM_FftRealRoundTrip (benchmark::State& state)
{
    engine_test::ScopedFlushToZero ftz;
    vocoder_fft_prepare();
    const int32_t l = (int32_t) state.range (0);
    // For a real transform of size 2^l, each of the two buffers holds half that. For example, l =
    // 10 gives h = 512, and the rescale below is 0.5 / 1024.
    const size_t h = (size_t) 1 << (l - 1);
    std::vector<float> first = engine_test::noise (h, 12345u), second = engine_test::noise (h, 12345u);
    for (auto _ : state)
    {
        vocoder_fft_real (first.data(), second.data(), l, 1);
        vocoder_fft_real (first.data(), second.data(), l, 0);
        const float scale = 0.5f / (float) (2 * h);
        for (size_t i = 0; i < h; ++i)
        {
            first[i] *= scale;
            second[i] *= scale;
        }
        benchmark::DoNotOptimize (first.data());
    }
}
// DenseRange runs one benchmark for every log2 size from the minimum to the maximum, both
// included.
BENCHMARK (BM_FftRealRoundTrip)->DenseRange (VOCODER_FFT_REAL_MIN_LOG2, VOCODER_FFT_REAL_MAX_LOG2);

void BM_FftComplex (benchmark::State& state)
{
    engine_test::ScopedFlushToZero ftz;
    vocoder_fft_prepare();
    const int32_t l = (int32_t) state.range (0);
    // Arguments 9, 10 and 12 give 512, 1024 and 4096 points; each round trip is rescaled by 1 / n.
    const size_t n = (size_t) 1 << l;
    std::vector<float> re = engine_test::noise (n, 12345u), im = engine_test::noise (n, 12345u);
    for (auto _ : state)
    {
        vocoder_fft_complex (re.data(), im.data(), l, 1);
        vocoder_fft_complex (re.data(), im.data(), l, 0);
        const float scale = 1.0f / (float) n;
        for (size_t i = 0; i < n; ++i)
        {
            re[i] *= scale;
            im[i] *= scale;
        }
        benchmark::DoNotOptimize (re.data());
    }
}
BENCHMARK (BM_FftComplex)->Arg (9)->Arg (10)->Arg (12);
} // namespace
