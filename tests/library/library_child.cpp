// A second program for the preset library tests:
//   library_child <settings-folder> save-loop <name> <bytes>
//     saves the preset <name> over and over, alternately filled with 'a' and with 'b' (<bytes>
//     each), replacing its own file, until it is killed.
#include "processor/PresetLibrary.h"

#include <juce_events/juce_events.h>

#include <cstdlib>

int main (int argc, char** argv)
{
    if (argc < 5)
        return 2;

    ::setenv ("KESTRUNEL_SETTINGS_DIR", argv[1], 1);
    juce::ScopedJuceInitialiser_GUI juce;
    const juce::String mode (argv[2]);

    if (mode == "save-loop")
    {
        Kestrunel::PresetLibrary library;
        const auto name = juce::String::fromUTF8 (argv[3]);
        const int size = juce::String (argv[4]).getIntValue();
        const juce::String a = juce::String::repeatedString ("a", size);
        const juce::String b = juce::String::repeatedString ("b", size);

        for (int round = 0;; ++round)
            if (library.saveAs (round % 2 == 0 ? b : a, name, Kestrunel::PresetLibrary::findPresetFileOnDisk (name)).filePath.isEmpty())
                return 1;
    }

    return 2;
}
