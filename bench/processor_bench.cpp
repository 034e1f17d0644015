// CPU cost of the processor: its real-time factor per block size and its worst 64-sample block,
// with the engine's default preset and every polish module switched on.
#include "processor/KestrunelProcessor.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <chrono>
#include <cmath>
#include <xmmintrin.h>
#include <pmmintrin.h>

namespace
{
struct Rig
{
    Rig (double rate, int blockSize) : rate (rate), blockSize (blockSize), buffer (2, blockSize)
    {
        processor.prepareToPlay (rate, blockSize);
        if (auto* engine = processor.getEngineHost().getEngine())
            for (int slot = Kestrunel::slotComp; slot < Kestrunel::numEffectSlots; ++slot)
            {
                // Switch each polish section off and on again: on with its own settings.
                engine->setEffectEnabled (slot, false);
                engine->setEffectEnabled (slot, true);
            }
    }

    ~Rig() { processor.releaseResources(); }

    /** A sung-like tone with vibrato, written into the buffer for the next block. */
    void fill()
    {
        for (int i = 0; i < blockSize; ++i, ++t)
        {
            const double f = 220.0 * (1.0 + 0.01 * std::sin (2.0 * M_PI * 5.5 * t / rate));
            phase += 2.0 * M_PI * f / rate;
            const float s = 0.3f * (float) (std::sin (phase) + 0.5 * std::sin (2.0 * phase) + 0.25 * std::sin (3.0 * phase));
            buffer.setSample (0, i, s);
            buffer.setSample (1, i, s);
        }
    }

    Kestrunel::KestrunelProcessor processor;
    double rate;
    int blockSize;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    double phase = 0.0;
    long t = 0;
};

void processBlock (benchmark::State& state)
{
    Rig rig ((double) state.range (0), (int) state.range (1));
    for (auto _ : state)
    {
        state.PauseTiming();
        rig.fill();
        state.ResumeTiming();
        rig.processor.processBlock (rig.buffer, rig.midi);
        benchmark::DoNotOptimize (rig.buffer.getReadPointer (0));
    }
    // Real-time factor: seconds of audio processed per second of CPU.
    state.counters["realtime_x"] = benchmark::Counter ((double) rig.blockSize / rig.rate * (double) state.iterations(),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK (processBlock)->Args ({ 48000, 512 })->Args ({ 44100, 512 })->Args ({ 48000, 128 })->Args ({ 96000, 256 })->Unit (benchmark::kMicrosecond);

// The longest of many 64-sample blocks (the block that carries a frame's analysis and
// synthesis), against the 1.33 ms that a block lasts at 48 kHz.
void worstBlock64 (benchmark::State& state)
{
    Rig rig (48000.0, 64);
    double worst = 0.0;
    for (auto _ : state)
    {
        rig.fill();
        const auto start = std::chrono::steady_clock::now();
        rig.processor.processBlock (rig.buffer, rig.midi);
        const double us = std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();
        worst = std::max (worst, us);
        benchmark::DoNotOptimize (rig.buffer.getReadPointer (0));
    }
    state.counters["worst_us"] = worst;
    state.counters["budget_us"] = 64.0 / 48000.0 * 1.0e6;
}
BENCHMARK (worstBlock64)->Iterations (20000);
} // namespace

int main (int argc, char** argv)
{
    _MM_SET_FLUSH_ZERO_MODE (_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE (_MM_DENORMALS_ZERO_ON);
    juce::ScopedJuceInitialiser_GUI juce;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
