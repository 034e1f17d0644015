// The window's cost on the message thread: opening the editor (construction to its first paint)
// and one 33 ms frame (the timer's work, then the whole window painted into an image) at 100 %
// and 150 %, and one keystroke in the Save As panel over a My Presets folder of 10,000 files.
// Goals: open under 150 ms, a frame under 4 ms at 150 % on one core, a keystroke under 2 ms.
//
// Settings go to a temporary folder; the services use their placeholder addresses, which are not
// reachable here. Run it under xvfb-run (JUCE's windowing wants a display).
#include "editor/KestrunelEditor.h"
#include "editor/PanelOverlay.h"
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

/** A My Presets folder of count preset files, for as long as it lives. */
struct ManyPresets
{
    explicit ManyPresets (int count) : folder (myPresetsFolder())
    {
        folder.createDirectory();
        const char* words[] { "Lead", "Pad", "Choir", "Robot", "Warm", "Bright", "Verse", "Hook", "Harmony", "Tape" };
        for (int i = 0; i < count; ++i)
        {
            const auto name = juce::String (words[i % 10]) + " " + words[(i / 10) % 10] + " " + juce::String (i);
            folder.getChildFile (name + ".json").replaceWithText ("{\"name\":\"" + name + "\",\"voices\":[]}");
        }
    }
    ~ManyPresets() { folder.deleteRecursively(); }

    juce::File folder;
};

/** One keystroke in the Save As panel: the field's text changes, the panel works out whether the
    name is taken, lays itself out, and the window paints what the keystroke made dirty: the
    inside of the panel's card (with whatever lies under it) for a keystroke that keeps the card's
    size (argument 0), the whole window for one that brings or takes the line saying the name is
    taken (argument 1). */
void saveAsKeystroke (benchmark::State& state)
{
    const bool conflicts = state.range (1) != 0;
    useZoom (100);
    ManyPresets files ((int) state.range (0));
    KestrunelProcessor processor;
    KestrunelEditor editor (processor);
    editor.saveCurrentAs();
    auto* panel = editor.getPanel();
    if (panel == nullptr)
    {
        state.SkipWithError ("no Save As panel");
        return;
    }
    auto& field = panel->getNameField();
    juce::Image image (juce::Image::RGB, editor.getWidth(), editor.getHeight(), true);
    const auto inside = editor.getLocalArea (panel, panel->cardInside().getSmallestIntegerContainer());
    // "Warm Pad 14" is the name of a file in the folder.
    const juce::String typing[] { "W", "Wa", "War", "Warm", "Warm ", "Warm P", "Warm Pa", "Warm Pad" };
    const juce::String crossing[] { "Warm Pad 14", "Warm Pad 1" };
    int i = 0;
    for (auto _ : state)
    {
        field.setText (conflicts ? crossing[i % 2] : typing[i % 8], false);
        ++i;
        panel->textEditorTextChanged (field); // what the field's posted change notice calls
        juce::Graphics g (image);
        if (! conflicts)
            g.reduceClipRegion (inside);
        editor.paintEntireComponent (g, true);
        benchmark::DoNotOptimize (image.getPixelAt (10, 10));
    }
    field.setText ("Warm Pad 14", false);
    state.counters["conflict"] = panel->getSaveAsTexts().nameConflicts ? 1.0 : 0.0;
    editor.showPanel (PanelKind::none, {});
}
BENCHMARK (saveAsKeystroke)->Args ({ 10000, 0 })->Args ({ 10000, 1 })->Unit (benchmark::kMillisecond)->MinTime (2.0);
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
