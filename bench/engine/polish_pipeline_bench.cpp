// CPU cost of the polish chain with every section on: one second of stereo audio at 48 kHz per
// iteration, in host-sized blocks.
#include "input_statistics.h"
#include "polish_pipeline.h"

#include <benchmark/benchmark.h>
#include <cJSON.h>

#include <cmath>
#include <vector>
#include <pmmintrin.h>
#include <xmmintrin.h>

namespace
{
// Turns every section on: the compressor and the delay each come with a custom block whose enabled
// is 1, and the de-esser, EQ and reverb select presets.
const char* kEverythingOn = R"({
  "compressor_preset": 42000,
  "custom_compressor_preset": {"enabled": 1, "mode": 1, "attack_sec": 0.01, "hp_cutoff": 100, "input_gain": 6,
    "output_gain": 0, "ratio": 3, "wet_dry": 0.8, "threshold_db": -20, "auto_threshold_diff": 0, "release": 0.1},
  "de_esser_preset": 0,
  "eq_preset": 2,
  "delay_preset": 42000,
  "custom_delay_preset": {"enabled": 1, "tempo_sync": 1, "duck": 1, "pre_release_time_sec": 0.04,
    "release_time_sec": 0.04, "attack_time_sec": 0.02, "threshold": -32, "right_time_param": 0.5, "right_fb_db": -6,
    "left_time_param": 0.75, "left_fb_db": -6, "crossover_db": -19, "wet_db": -10, "dry_db": 0},
  "reverb_preset": 5
})";

void polishChain (benchmark::State& state)
{
    // Flush-to-zero and denormals-are-zero keep tiny values in filter and reverb tails from
    // slowing the loop.
    _MM_SET_FLUSH_ZERO_MODE (_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE (_MM_DENORMALS_ZERO_ON);
    const int32_t rate = 48000;
    const int32_t block = (int32_t) state.range (0);
    InputStatistics* stats = input_statistics_new (nullptr, 750);
    input_statistics_reset (stats);
    input_statistics_set_mode (stats, 2);
    // The chain is given the statistics object, so the statistics must outlive it; the teardown at
    // the end frees the chain first.
    PolishPipeline* chain = polish_pipeline_create (rate, stats);
    cJSON* polish = cJSON_Parse (kEverythingOn);
    polish_pipeline_load_json (chain, polish);
    cJSON_Delete (polish);

    // One second of a voice-like test signal: a 180 Hz pulse-rich tone with noise bursts.
    std::vector<float> source ((size_t) rate * 2);
    // A 32-bit linear congruential step; its top 24 bits are mapped to [-1, 1) and scaled to 0.1.
    uint32_t noise = 1;
    for (int32_t i = 0; i < rate; ++i)
    {
        noise = noise * 1664525u + 1013904223u;
        const double t = (double) i / rate;
        // Hiss is on in every fourth 100 ms slot of 4800 samples: for example, samples 14400 to
        // 19199.
        const float hiss = ((i / 4800) % 4 == 3) ? 0.1f * ((float) (noise >> 8) / 8388608.0f - 1.0f) : 0.0f;
        const float v = (float) (0.3 * std::sin (2.0 * M_PI * 180.0 * t) + 0.1 * std::sin (2.0 * M_PI * 540.0 * t)) + hiss;
        // Interleaved stereo with both channels equal; source holds one second of frames, which is
        // 2 × rate floats.
        source[2 * (size_t) i] = source[2 * (size_t) i + 1] = v;
    }
    std::vector<float> buffer (source.size());
    for (auto _ : state)
    {
        // Processing is in place, so the buffer is reset so that every iteration starts from the
        // same audio.
        buffer = source;
        // The last call is shortened by min: with a block of 2048, 23 full blocks leave 896
        // frames, and with 512 they leave 384. Offsets are doubled because the samples are
        // interleaved.
        for (int32_t done = 0; done < rate; done += block)
            polish_pipeline_process (chain, buffer.data() + 2 * (size_t) done, std::min (block, rate - done));
        benchmark::DoNotOptimize (buffer.data());
    }
    // Real-time factor: audio seconds processed per CPU second.
    state.counters["realtime_x"] = benchmark::Counter ((double) state.iterations(), benchmark::Counter::kIsRate);
    polish_pipeline_free (chain);
    input_statistics_free (stats);
}
} // namespace

// Block sizes in frames, from small host buffers to large ones.
BENCHMARK (polishChain)->Arg (64)->Arg (512)->Arg (2048)->Unit (benchmark::kMillisecond);
