// A second process for the settings tests:
//   settings_child <folder> count <n> <go-file>   waits for <go-file>, then counts n window openings
//   settings_child <folder> set-int <key> <value>  stores one int
//   settings_child <folder> set-string <key> <value>  stores one text
//   settings_child <folder> unprivileged <mode> ...    the same as another user ("nobody") when run
//                                                     as root, so that a file of mode 000 is
//                                                     unreadable to it
#include "services/DeviceSettings.h"

#include <juce_events/juce_events.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <grp.h>
#include <unistd.h>

int main (int argc, char** argv)
{
    if (argc >= 3 && std::strcmp (argv[2], "unprivileged") == 0)
    {
        if (::geteuid() == 0 && (::setgroups (0, nullptr) != 0 || ::setgid (65534) != 0 || ::setuid (65534) != 0))
            return 3;

        for (int i = 2; i + 1 < argc; ++i)
            argv[i] = argv[i + 1];
        --argc;
    }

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
