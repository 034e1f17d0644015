// The preset library over a My Presets folder of 2,000 files: a warm rescan of the folder, the
// My Presets list without a search, and one search keystroke over it.
#include "processor/PresetLibrary.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>

namespace
{
constexpr int numFiles = 2000;

/** A settings folder of its own with a My Presets folder of numFiles preset files, each with its
    own modification time. */
struct Folder
{
    Folder()
    {
        root = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("kestrunel-bench-" + juce::Uuid().toString());
        ::setenv ("KESTRUNEL_SETTINGS_DIR", root.getFullPathName().toRawUTF8(), 1);
        const auto folder = root.getChildFile ("My Presets");
        folder.createDirectory();
        const char* words[] { "Lead", "Pad", "Choir", "Robot", "Warm", "Bright", "Verse", "Hook", "Harmony", "Tape" };
        juce::Random random (2000);
        for (int i = 0; i < numFiles; ++i)
        {
            const auto name = juce::String (words[i % 10]) + " " + words[(i / 10) % 10] + " " + juce::String (i);
            const auto file = folder.getChildFile (name + ".json");
            file.replaceWithText ("{\"name\":\"" + name + "\",\"voices\":[]}");
            const struct timespec t { (time_t) (1700000000 + random.nextInt (10000000)), 0 };
            const struct timespec times[2] { t, t };
            ::utimensat (AT_FDCWD, file.getFullPathName().toRawUTF8(), times, 0);
        }
    }

    ~Folder() { root.deleteRecursively(); }

    juce::File root;
};

Folder* folder = nullptr;
Kestrunel::PresetLibrary* library = nullptr;

void rescan (benchmark::State& state)
{
    for (auto _ : state)
        library->rescan();
    state.counters["files"] = (double) library->entriesFor (Kestrunel::PresetLibrary::Tab::my_presets, {}).size();
}
BENCHMARK (rescan)->Unit (benchmark::kMillisecond);

void listMyPresets (benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize (library->entriesFor (Kestrunel::PresetLibrary::Tab::my_presets, {}));
}
BENCHMARK (listMyPresets)->Unit (benchmark::kMillisecond);

/** One keystroke of a search: the list for the text typed so far. */
void searchKeystroke (benchmark::State& state)
{
    const juce::String texts[] { "w", "wa", "war", "warm", "warm ", "warm p", "warm pa", "warm pad" };
    int i = 0, found = 0;
    for (auto _ : state)
        found = library->entriesFor (Kestrunel::PresetLibrary::Tab::my_presets, texts[i++ % 8]).size();
    state.counters["last_matches"] = found;
}
BENCHMARK (searchKeystroke)->Unit (benchmark::kMillisecond);

void searchFactory (benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize (library->entriesFor (Kestrunel::PresetLibrary::Tab::factory, "tun"));
}
BENCHMARK (searchFactory)->Unit (benchmark::kMillisecond);
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    Folder files;
    folder = &files;
    {
        Kestrunel::PresetLibrary lib; // the first scan warms the folder's cache
        library = &lib;
        benchmark::Initialize (&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        library = nullptr;
    }
    return 0;
}
