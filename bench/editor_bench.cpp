// The window's cost on the message thread: opening the editor (construction to its first paint)
// and one 33 ms frame (the timer's work, then the whole window painted into an image) at 100 %
// and 150 %. Goals: open under 150 ms, a frame under 4 ms at 150 % on one core.
//
// Settings go to a temporary folder; the services use their placeholder addresses, which are not
// reachable here. Run it under xvfb-run (JUCE's windowing wants a display).
#include "editor/KestrunelEditor.h"
#include "processor/KestrunelProcessor.h"
#include "services/DeviceSettings.h"
#include "services/SharedInstance.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

using namespace Kestrunel;

namespace
{
void useZoom (int percent)
{
    auto settings = SharedInstance<DeviceSettings>::get();
    settings->setBool (SettingsKeys::firstRunSeen, true);
    settings->setInt (SettingsKeys::zoomPercent, percent);
}

void paintWhole (juce::Component& c, juce::Image& image)
{
    juce::Graphics g (image);
    c.paintEntireComponent (g, true);
}

void openEditor (benchmark::State& state)
{
    const int percent = (int) state.range (0);
    useZoom (percent);
    KestrunelProcessor processor;
    juce::Image image (juce::Image::RGB, 1440 * 3 / 2, 960 * 3 / 2, true);
    for (auto _ : state)
    {
        KestrunelEditor editor (processor);
        paintWhole (editor, image);
        benchmark::DoNotOptimize (image.getPixelAt (10, 10));
    }
}
BENCHMARK (openEditor)->Arg (100)->Arg (150)->Unit (benchmark::kMillisecond)->Iterations (20);

void frame (benchmark::State& state)
{
    const int percent = (int) state.range (0);
    useZoom (percent);
    KestrunelProcessor processor;
    processor.prepareToPlay (48000.0, 512);
    KestrunelEditor editor (processor);
    editor.stopTimer();
    editor.getControls().setInputPitch (61.0f, -6.0f);
    juce::Image image (juce::Image::RGB, editor.getWidth(), editor.getHeight(), true);
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    int n = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        // The audio thread's share: a block of tone, so that meters and readout move.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 512; ++i)
                buffer.setSample (c, i, 0.3f * (float) std::sin (0.0288 * (n + i)));
        n += 512;
        processor.processBlock (buffer, midi);
        state.ResumeTiming();

        editor.timerCallback();
        paintWhole (editor, image);
        benchmark::DoNotOptimize (image.getPixelAt (10, 10));
    }
    processor.releaseResources();
}
BENCHMARK (frame)->Arg (100)->Arg (150)->Unit (benchmark::kMillisecond)->MinTime (2.0);
} // namespace

int main (int argc, char** argv)
{
    const auto settings = juce::File::getSpecialLocation (juce::File::tempDirectory)
                              .getChildFile ("kestrunel-editor-bench-" + juce::Uuid().toString());
    settings.createDirectory();
    ::setenv ("KESTRUNEL_SETTINGS_DIR", settings.getFullPathName().toRawUTF8(), 1);
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        benchmark::Initialize (&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        juce::DeletedAtShutdown::deleteAll();
    }
    settings.deleteRecursively();
    return result;
}
