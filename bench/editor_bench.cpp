// The window's cost on the message thread: opening the editor (construction to its first paint)
// and one 33 ms frame (the timer's work, then the whole window painted into an image) at 100 %
// and 150 %, and one keystroke in the Save As panel over a My Presets folder of 10,000 files.
// Goals: open under 150 ms, a frame under 4 ms at 150 % on one core, a keystroke under 2 ms.
// Community rows whose descriptions are 4 MB of Hebrew and Arabic: painting them and a mouse move
// from row to row each under 50 ms; and the right-to-left reordering of long texts, linear.
//
// Settings go to a temporary folder; the services use their placeholder addresses, which are not
// reachable here. Run it under xvfb-run (JUCE's windowing wants a display).
#include "editor/KestrunelEditor.h"
#include "editor/PanelOverlay.h"
#include "kit/FontFallback.h"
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

namespace
{
/** Words of Hebrew and Arabic, one after another, to about the given number of bytes. */
juce::String rightToLeftWords (size_t bytes, const char* separator)
{
    const std::string hebrew = "\xd7\xa7\xd7\x95\xd7\x9c \xd7\x94\xd7\x9c\xd7\x99\xd7\x9c\xd7\x94";
    const std::string arabic = "\xd8\xb5\xd9\x88\xd8\xaa \xd8\xa7\xd9\x84\xd9\x84\xd9\x8a\xd9\x84";
    std::string text;
    text.reserve (bytes + 64);
    for (int i = 0; text.size() < bytes; ++i)
        text += (i % 2 == 0 ? hebrew : arabic) + separator;
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

/** The browser's rows holding ten community presets with 4 MB descriptions: the rows painted
    (argument 0), or the mouse moved from one row to the next (argument 1), which sets the
    footer's hint, decides the description card and repaints. */
void hostileCommunityRows (benchmark::State& state)
{
    useZoom (100);
    KestrunelProcessor processor;
    KestrunelEditor editor (processor);
    auto& rows = editor.getBrowser().getRowList();
    editor.getBrowser().setSize (760, 400);
    const auto description = rightToLeftWords (4u << 20, " ");
    juce::Array<PresetLibrary::Entry> entries;
    for (int i = 0; i < 10; ++i)
    {
        PresetLibrary::Entry e;
        e.kind = PresetLibrary::EntryKind::cloud;
        e.cloud.id = "h" + juce::String (i);
        e.info.id = "cloud/" + e.cloud.id;
        e.info.name = rightToLeftWords (40, " ");
        e.info.author = "Ada";
        e.info.description = description;
        entries.add (e);
    }
    rows.setEntries (entries);
    rows.setSize (700, rows.getHeight());
    juce::Image image (juce::Image::RGB, rows.getWidth(), 480, true);
    paintWhole (rows, image); // the first paint measures the description column

    const auto source = juce::Desktop::getInstance().getMainMouseSource();
    int i = 0;
    for (auto _ : state)
    {
        if (state.range (0) == 0)
            paintWhole (rows, image);
        else
        {
            const juce::Point<float> at (120.0f, (float) ((i++ % 10) * Browser::rowHeight + 20));
            rows.mouseMove (juce::MouseEvent (source, at, {}, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, &rows, &rows, juce::Time::getCurrentTime(),
                                              at, juce::Time::getCurrentTime(), 0, false));
        }
        benchmark::DoNotOptimize (image.getPixelAt (10, 10));
    }
}
BENCHMARK (hostileCommunityRows)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond)->MinTime (1.0);

/** A right-to-left text put in display order: short lines (argument 1) or one line (0) of about
    the given number of bytes; the time per byte stays the same as the text grows. */
void displayOrder (benchmark::State& state)
{
    const auto text = rightToLeftWords ((size_t) state.range (0), state.range (1) != 0 ? "\n" : " ");
    for (auto _ : state)
        benchmark::DoNotOptimize (FontFallback::displayOrder (text).length());
    state.SetBytesProcessed ((int64_t) state.iterations() * state.range (0));
}
BENCHMARK (displayOrder)->Args ({ 100000, 1 })->Args ({ 400000, 1 })->Args ({ 1600000, 1 })->Args ({ 65000, 0 })->Unit (benchmark::kMillisecond);
} // namespace
