// CPU cost of one processor block at the common host settings.
#include "processor/KestrunelProcessor.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <cmath>
#include <xmmintrin.h>
#include <pmmintrin.h>

namespace
{
void processBlock (benchmark::State& state)
{
    const double rate = (double) state.range (0);
    const int blockSize = (int) state.range (1);

    Kestrunel::KestrunelProcessor processor;
    processor.prepareToPlay (rate, blockSize);
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    double phase = 0.0;

    for (auto _ : state)
    {
        state.PauseTiming();
        for (int i = 0; i < blockSize; ++i, phase += 2.0 * M_PI * 220.0 / rate)
        {
            buffer.setSample (0, i, 0.5f * (float) std::sin (phase));
            buffer.setSample (1, i, buffer.getSample (0, i));
        }
        state.ResumeTiming();
        processor.processBlock (buffer, midi);
        benchmark::DoNotOptimize (buffer.getReadPointer (0));
    }
    // Real-time factor: audio seconds processed per CPU second.
    state.counters["realtime_x"] = benchmark::Counter ((double) blockSize / rate * (double) state.iterations(),
                                                       benchmark::Counter::kIsRate);
    processor.releaseResources();
}
BENCHMARK (processBlock)->Args ({ 44100, 512 })->Args ({ 48000, 128 })->Args ({ 96000, 256 })->Unit (benchmark::kMicrosecond);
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
