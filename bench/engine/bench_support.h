#pragma once
// What the engine benchmarks share: a sung line to process and the real-time-factor loop.
#include "vocoder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace bench_support
{
/** A sung line: harmonics falling 12 dB per octave with a slow glide and vibrato, and a formant
    bump near 700 Hz; a short pause every second keeps onsets coming. */
inline std::vector<float> sungLine (size_t n, int32_t rate)
{
    std::vector<float> x (n, 0.0f);
    std::vector<double> phase (40, 0.0);
    for (size_t i = 0; i < n; ++i)
    {
        const double t = (double) i / rate;
        if (std::fmod (t, 1.0) > 0.9)
            continue;
        const double f0 = 180.0 * std::pow (2.0, 0.5 * std::sin (0.7 * t) + 0.02 * std::sin (2 * M_PI * 5.5 * t));
        double s = 0;
        for (int32_t h = 1; h <= 40 && h * f0 < 0.45 * rate; ++h)
        {
            phase[(size_t) h - 1] += 2 * M_PI * h * f0 / rate;
            const double hz = h * f0;
            const double formant = 1.0 + 3.0 / (1.0 + std::pow ((hz - 700.0) / 150.0, 2.0));
            s += formant / (h * h) * std::sin (phase[(size_t) h - 1]);
        }
        x[i] = (float) (0.1 * s);
    }
    return x;
}

/** Runs four seconds of the sung line through v block by block, one block per iteration, and sets
    the counter "rtf": processing time over audio time. */
inline void runRealTimeFactor (benchmark::State& state, Vocoder* v, int32_t block, int32_t rate)
{
    const std::vector<float> source = sungLine ((size_t) rate * 4, rate);
    std::vector<float> in ((size_t) block), l ((size_t) block), r ((size_t) block);
    size_t position = 0;
    for (auto _ : state)
    {
        if (position + (size_t) block > source.size())
            position = 0;
        std::copy (source.begin() + (long) position, source.begin() + (long) position + block, in.begin());
        position += (size_t) block;
        vocoder_process (v, in.data(), l.data(), r.data(), block);
        benchmark::DoNotOptimize (l.data());
    }
    state.SetItemsProcessed (state.iterations() * block);
    // Seconds of audio per iteration; the rtf counter is seconds per iteration over this.
    state.counters["rtf"] = benchmark::Counter ((double) block / rate * (double) state.iterations(),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
} // namespace bench_support
