/*
 * Helpers for the preset library tests that set up a throwaway world: files with chosen
 * modification times, shell commands run through /bin/sh, and a fixture that points the settings
 * folder, home and session store into one temporary root. LibraryTest's members are declared so
 * that root exists before the folders derived from it, and those folders exist before the
 * ScopedEnv members that publish them.
 */
#include "LibraryTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace KestrunelTest
{
juce::int64 localTimeMs (int hours, int minutes, int seconds, int day)
{
    // The month counts from zero, so 2 is the third month; the final true reads the fields as
    // local time.
    return juce::Time (2026, 2, day, hours, minutes, seconds, 0, true).toMilliseconds();
}

juce::File writeFile (const juce::File& file, const juce::String& text, juce::int64 modifiedMs)
{
    file.getParentDirectory().createDirectory();
    EXPECT_TRUE (file.replaceWithText (text, false, false, nullptr));
    struct timespec times[2];
    times[0].tv_sec = (time_t) (modifiedMs / 1000);
    // The millisecond remainder becomes nanoseconds: 1500 ms gives 1 s and 500000000 ns.
    times[0].tv_nsec = (long) (modifiedMs % 1000) * 1000000L;
    // Access time and modification time are both set to the same instant.
    times[1] = times[0];
    EXPECT_EQ (0, ::utimensat (AT_FDCWD, file.getFullPathName().toRawUTF8(), times, 0));
    return file;
}

juce::String shellQuote (const juce::String& text)
{
    // Each single quote closes the quoting, adds an escaped quote and reopens it, so it's becomes
    // 'it'\''s'.
    return "'" + text.replace ("'", "'\\''") + "'";
}

juce::String runShell (const juce::String& commandLine, int* exitCode)
{
    juce::ChildProcess child;
    juce::StringArray args { "/bin/sh", "-c", commandLine };
    if (! child.start (args, juce::ChildProcess::wantStdOut))
    {
        ADD_FAILURE() << "cannot run " << commandLine;
        return {};
    }
    // The output is read to its end before waiting for the process.
    const auto out = child.readAllProcessOutput();
    child.waitForProcessToFinish (30000);
    if (exitCode != nullptr)
        *exitCode = (int) child.getExitCode();
    return out;
}

juce::String statModificationNs (const juce::File& file)
{
    // %.9Y prints whole seconds with a nine-digit fraction, which keeps the nanoseconds that
    // millisecond times lose.
    return runShell ("stat -c %.9Y " + shellQuote (file.getFullPathName())).trim();
}

std::string bytesOf (const juce::File& file)
{
    juce::MemoryBlock data;
    file.loadFileAsData (data);
    return std::string (static_cast<const char*> (data.getData()), data.getSize());
}

LibraryTest::LibraryTest()
    : settingsDir (root.get().getChildFile ("settings")),
      home (root.get().getChildFile ("home")),
      settingsEnv ("KESTRUNEL_SETTINGS_DIR", settingsDir.getFullPathName().toStdString()),
      homeEnv ("HOME", home.getFullPathName().toStdString()),
      dataHomeEnv ("XDG_DATA_HOME", std::nullopt),
      configHomeEnv ("XDG_CONFIG_HOME", std::nullopt),
      sessionEnv ("KESTRUNEL_TOKEN_STORE_FILE", root.get().getChildFile ("session").getFullPathName().toStdString())
{
    settingsDir.createDirectory();
    home.createDirectory();
}

LibraryTest::~LibraryTest()
{
    // Runs the messages posted during the test before the members and their environment are torn
    // down.
    runPostedMessages();
}

juce::StringArray LibraryTest::namesOf (const juce::Array<PresetLibrary::Entry>& entries) const
{
    juce::StringArray names;
    for (const auto& e : entries)
        names.add (e.info.name);
    return names;
}
} // namespace KestrunelTest
