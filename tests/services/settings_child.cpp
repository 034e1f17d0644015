// A second process for the settings tests:
//   settings_child <folder> count <n> <go-file>   waits for <go-file>, then counts n window openings
//   settings_child <folder> set-int <key> <value>  stores one int
//   settings_child <folder> set-string <key> <value>  stores one text
//   settings_child <folder> hog <stop-file>       counts window openings, one after another with
//                                                  nothing in between, until <stop-file> exists
//   settings_child <folder> take-turns <n> <stop-file>
//                                                  once the count is under way, stores a value n
//                                                  times and prints "others <k>" for each: how many
//                                                  openings were counted between the start of its
//                                                  wait for the lock and its end; then creates
//                                                  <stop-file>
//   settings_child <folder> hold-lock <ready-file> <release-file> [<save-file> <key> <value>]
//                                                  holds the settings lock as another process of the
//                                                  product would, creates <ready-file>, and lets go
//                                                  once <release-file> exists; given <save-file>, it
//                                                  saves <key> as <value> into the settings file
//                                                  meanwhile, once <save-file> exists, and then
//                                                  creates <save-file>.done
//   settings_child <folder> unprivileged <mode> ...    the same as another user ("nobody") when run
//                                                     as root, so that a file of mode 000 is
//                                                     unreadable to it
#include "services/DeviceSettings.h"
#include "services/PropertiesXml.h"
#include "services/ServiceSupport.h"

#include "../common/eventually.h"

#include <juce_events/juce_events.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{
using Kestrunel::Testing::eventually;

/** What the test does next (a file it creates) is waited for at most this long. */
constexpr int testStepLimitMs = 300000;

int countInFile (const juce::File& settingsFile)
{
    Kestrunel::PropertyValues values;
    Kestrunel::readPropertiesXml (settingsFile.loadFileAsString(), values);

    for (auto& [key, value] : values)
        if (key == Kestrunel::SettingsKeys::windowOpens)
            return value.getIntValue();

    return 0;
}
} // namespace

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

    if (argc < 4)
        return 2;

    if (argc >= 5 && std::strcmp (argv[2], "hold-lock") == 0)
    {
        const auto lockPath = std::string (argv[1]) + "/ZarmikKestrunelSettings.lock";
        const int fd = ::open (lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);

        if (fd < 0 || ::flock (fd, LOCK_EX) != 0)
            return 4;

        const juce::File ready (juce::String::fromUTF8 (argv[3])), release (juce::String::fromUTF8 (argv[4]));

        if (! ready.create())
            return 5;

        if (argc >= 8)
        {
            const juce::File save (juce::String::fromUTF8 (argv[5]));

            if (! eventually ([&] { return save.exists() || release.exists(); }, testStepLimitMs, 1))
                return 8;

            // Saved as the product saves: the whole file replaced, with the other values kept.
            const auto settingsFile = juce::File (juce::String::fromUTF8 (argv[1])).getChildFile ("settings.xml");
            Kestrunel::PropertyValues values;
            if (! Kestrunel::readPropertiesXml (settingsFile.loadFileAsString(), values))
                return 6;

            juce::StringPairArray all (false);
            for (auto& [key, value] : values)
                all.set (key, value);
            all.set (juce::String::fromUTF8 (argv[6]), juce::String::fromUTF8 (argv[7]));

            const auto text = Kestrunel::writePropertiesXml (all);
            if (! Kestrunel::replaceFilePrivately (settingsFile, text.toRawUTF8(), text.getNumBytesAsUTF8())
                || ! save.getSiblingFile (save.getFileName() + ".done").create())
                return 7;
        }

        if (! eventually ([&] { return release.exists(); }, testStepLimitMs, 1))
            return 8;

        ::close (fd);
        return 0;
    }

    ::setenv ("KESTRUNEL_SETTINGS_DIR", argv[1], 1);
    juce::ScopedJuceInitialiser_GUI juce;
    const juce::String mode (argv[2]);

    if (mode == "count" && argc >= 5)
    {
        const juce::File go (juce::String::fromUTF8 (argv[4]));

        if (! eventually ([&] { return go.exists(); }, testStepLimitMs, 1))
            return 8;

        Kestrunel::DeviceSettings settings;

        for (int i = juce::String (argv[3]).getIntValue(); --i >= 0;)
            settings.countWindowOpen();

        return 0;
    }

    if (mode == "list" && argc >= 7)
    {
        const juce::File go (juce::String::fromUTF8 (argv[6]));

        if (! eventually ([&] { return go.exists(); }, testStepLimitMs, 1))
            return 8;

        Kestrunel::DeviceSettings settings;

        for (int i = 0; i < juce::String (argv[5]).getIntValue(); ++i)
            settings.setNameListed (juce::String::fromUTF8 (argv[3]), juce::String::fromUTF8 (argv[4]) + juce::String (i), true);

        return 0;
    }

    if (mode == "hog")
    {
        const juce::File stop (juce::String::fromUTF8 (argv[3]));
        Kestrunel::DeviceSettings settings;

        for (int i = 0; i < 1000000 && ! stop.exists(); ++i)
            settings.countWindowOpen();

        return 0;
    }

    if (mode == "take-turns" && argc >= 5)
    {
        // The file is always replaced whole, so it can be read without the lock.
        const auto settingsFile = juce::File (juce::String::fromUTF8 (argv[1])).getChildFile ("settings.xml");
        const juce::File stop (juce::String::fromUTF8 (argv[4]));
        Kestrunel::DeviceSettings settings;

        if (! eventually ([&] { return countInFile (settingsFile) >= 10 || stop.exists(); }, testStepLimitMs, 1))
            return 8;

        for (int turn = 1; turn <= juce::String (argv[3]).getIntValue() && ! stop.exists(); ++turn)
        {
            const int before = countInFile (settingsFile);
            settings.setInt ("turn", turn);
            std::printf ("others %d\n", countInFile (settingsFile) - before);
            std::fflush (stdout);
        }

        return stop.create() ? 0 : 7;
    }

    if (mode == "set-int" && argc >= 5)
    {
        Kestrunel::DeviceSettings settings;
        settings.setInt (juce::String::fromUTF8 (argv[3]), juce::String (argv[4]).getIntValue());
        return 0;
    }

    if (mode == "set-string" && argc >= 5)
    {
        Kestrunel::DeviceSettings settings;
        settings.setString (juce::String::fromUTF8 (argv[3]), juce::String::fromUTF8 (argv[4]));
        return 0;
    }

    return 2;
}
