// CPU cost of the processor: its real-time factor per block size and its worst 64-sample block,
// with the engine's default preset and every polish module switched on; the worst and
// 99th-percentile block per host rate and block size; the real-time factor of Hard Tune and of
// an eight-voice sound at 48 kHz as a user hears them.
#include "processor/BuiltInPresets.h"
#include "processor/KestrunelProcessor.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <vector>
#include <xmmintrin.h>
#include <pmmintrin.h>

namespace
{
struct Rig
{
    /** The processor prepared with the preset as its sound (the first starter, Hard Tune, by
        default); allModules switches every polish module on. */
    Rig (double rate, int blockSize, const Kestrunel::PresetInfo* preset = nullptr, bool allModules = true)
        : rate (rate), blockSize (blockSize), buffer (2, blockSize)
    {
        if (preset != nullptr)
            presetStatus = processor.loadPreset (*preset).status; // taken by the preparation
        processor.prepareToPlay (rate, blockSize);
        if (! allModules)
            return;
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
    int presetStatus = 0;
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

/** CPU time of this thread in microseconds: unlike the wall clock it leaves out the time the
    thread waited while other work had the core. */
double threadMicroseconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return 1.0e6 * (double) t.tv_sec + 1.0e-3 * (double) t.tv_nsec;
}

/** Times every block of about three seconds of voice; the worst and 99th-percentile block
    against the block's own duration, by the wall clock (what a host sees) and by the thread's CPU
    time (the cost of the block itself, which a machine busy with other work cannot inflate). */
void blockTimes (benchmark::State& state, Rig& rig)
{
    const int blocks = (int) (3.0 * rig.rate / rig.blockSize);
    std::vector<double> times, cpuTimes;
    times.reserve ((size_t) blocks);
    cpuTimes.reserve ((size_t) blocks);
    double total = 0.0;
    for (auto _ : state)
    {
        times.clear();
        cpuTimes.clear();
        for (int b = 0; b < blocks; ++b)
        {
            rig.fill();
            const double cpuStart = threadMicroseconds();
            const auto start = std::chrono::steady_clock::now();
            rig.processor.processBlock (rig.buffer, rig.midi);
            const double us = std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count();
            cpuTimes.push_back (threadMicroseconds() - cpuStart);
            benchmark::DoNotOptimize (rig.buffer.getReadPointer (0));
            times.push_back (us);
            total += us;
        }
    }
    const double budget = rig.blockSize / rig.rate * 1.0e6;
    const auto p99 = [] (std::vector<double>& t) { return t[(size_t) (0.99 * (double) (t.size() - 1))]; };
    std::sort (times.begin(), times.end());
    std::sort (cpuTimes.begin(), cpuTimes.end());
    state.counters["budget_us"] = budget;
    state.counters["p99_us"] = p99 (times);
    state.counters["worst_us"] = times.back();
    state.counters["p99_load"] = p99 (times) / budget;
    state.counters["worst_load"] = times.back() / budget;
    state.counters["p99_cpu_load"] = p99 (cpuTimes) / budget;
    state.counters["worst_cpu_load"] = cpuTimes.back() / budget;
    state.counters["rtf"] = total / ((double) blocks * (double) state.iterations() * budget);
}

void blockTimesPerRate (benchmark::State& state)
{
    Rig rig ((double) state.range (0), (int) state.range (1));
    blockTimes (state, rig);
}
BENCHMARK (blockTimesPerRate)
    ->ArgsProduct ({ { 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000 }, { 32, 64, 128, 256, 512, 1024 } })
    ->Iterations (1)
    ->Unit (benchmark::kMicrosecond);

/** A sound of eight voices: the biggest built-in chorus with one more voice. */
Kestrunel::PresetInfo eightVoices()
{
    Kestrunel::PresetInfo info;
    for (const auto& p : Kestrunel::makeStarterPresets())
        if (p.name == "Big Chorus")
            info = p;
    auto document = juce::JSON::parse (Kestrunel::expandEffectReference (info.data));
    if (auto* voices = document["voices"].getArray(); voices != nullptr && ! voices->isEmpty())
    {
        while (voices->size() < 8)
            voices->add (voices->getLast().clone());
        document.getDynamicObject()->setProperty ("numVoices", voices->size());
    }
    info.data = juce::JSON::toString (document, true);
    return info;
}

// Real-time factor (CPU time per second of audio) of the sounds as a user hears them, at 48 kHz
// in 512-sample blocks: Hard Tune (goal 0.012) and eight voices (goal 0.04).
void realTimeFactor (benchmark::State& state)
{
    const auto preset = state.range (0) == 0 ? Kestrunel::makeStarterPresets().getFirst() : eightVoices();
    Rig rig (48000.0, 512, &preset, false);
    if (rig.presetStatus != 0)
    {
        state.SkipWithError ("the preset does not load");
        return;
    }
    state.SetLabel (state.range (0) == 0 ? "Hard Tune" : "8 voices");
    blockTimes (state, rig);
}
BENCHMARK (realTimeFactor)->Arg (0)->Arg (1)->Iterations (3)->Unit (benchmark::kMicrosecond);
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
