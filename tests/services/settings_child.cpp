// A second process for the settings tests:
//   settings_child <folder> count <n> <go-file>   waits for <go-file>, then counts n window openings
//   settings_child <folder> set-int <key> <value>  stores one int
//   settings_child <folder> set-string <key> <value>  stores one text
#include "services/DeviceSettings.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <thread>

int main (int argc, char** argv)
{
    if (argc < 5)
        return 2;

    ::setenv ("KESTRUNEL_SETTINGS_DIR", argv[1], 1);
    juce::ScopedJuceInitialiser_GUI juce;
    const juce::String mode (argv[2]);

    if (mode == "count")
    {
        const juce::File go (juce::String::fromUTF8 (argv[4]));

        while (! go.exists())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

        Kestrunel::DeviceSettings settings;

        for (int i = juce::String (argv[3]).getIntValue(); --i >= 0;)
            settings.countWindowOpen();

        return 0;
    }

    if (mode == "set-int")
    {
        Kestrunel::DeviceSettings settings;
        settings.setInt (juce::String::fromUTF8 (argv[3]), juce::String (argv[4]).getIntValue());
        return 0;
    }

    if (mode == "set-string")
    {
        Kestrunel::DeviceSettings settings;
        settings.setString (juce::String::fromUTF8 (argv[3]), juce::String::fromUTF8 (argv[4]));
        return 0;
    }

    return 2;
}
