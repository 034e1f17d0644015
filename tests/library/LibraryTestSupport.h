#pragma once
// The preset library tests' world: a temporary settings folder (KESTRUNEL_SETTINGS_DIR) and a
// temporary home with nothing of the user's in it, files with explicit modification times, the
// library's change messages counted, and other programs run as a user's would be.

#include "ServiceTestSupport.h"
#include "processor_test_support.h"
#include "processor/PresetLibrary.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <memory>

namespace KestrunelTest
{
using Kestrunel::PresetLibrary;

/** Counts the change messages of one broadcaster. */
struct ChangeCounter : juce::ChangeListener
{
    explicit ChangeCounter (juce::ChangeBroadcaster& b) : broadcaster (b) { broadcaster.addChangeListener (this); }
    ~ChangeCounter() override { broadcaster.removeChangeListener (this); }
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }

    juce::ChangeBroadcaster& broadcaster;
    int count = 0;
};

/** Milliseconds since 1970 of a local date and time (2026-03-14 unless given). */
juce::int64 localTimeMs (int hours, int minutes, int seconds = 0, int day = 14);

/** Writes bytes to file (creating its folder) and gives it the modification time. */
juce::File writeFile (const juce::File& file, const juce::String& text, juce::int64 modifiedMs);

/** The file's modification time in nanoseconds as stat(1) reports it. */
juce::String statModificationNs (const juce::File& file);

/** Runs a command line through /bin/sh -c, waits for it and gives its standard output; the
    exit code goes to exitCode. */
juce::String runShell (const juce::String& commandLine, int* exitCode = nullptr);

/** Quotes text as one word for /bin/sh. */
juce::String shellQuote (const juce::String& text);

/** The file's bytes as text, exactly (no line-end conversion). */
std::string bytesOf (const juce::File& file);

/** A settings folder, a home and a stored session of the test's own (nobody signed in unless the
    test stores a session); the My Presets folder inside the settings folder (not created). */
class LibraryTest : public ::testing::Test
{
protected:
    LibraryTest();
    ~LibraryTest() override;

    juce::File myFolder() const { return settingsDir.getChildFile ("My Presets"); }
    juce::File preset (const juce::String& fileName) const { return myFolder().getChildFile (fileName); }

    /** A library made now (it scans My Presets in its constructor). */
    std::unique_ptr<PresetLibrary> makeLibrary() const { return std::make_unique<PresetLibrary>(); }

    juce::StringArray namesOf (const juce::Array<PresetLibrary::Entry>& entries) const;

    Kestrunel::Testing::TempFolder root;
    juce::File settingsDir, home;
    Kestrunel::Testing::ScopedEnv settingsEnv, homeEnv, dataHomeEnv, configHomeEnv, sessionEnv;
};
} // namespace KestrunelTest

namespace juce
{
/** Lists of names print as their items in failure messages. */
inline void PrintTo (const StringArray& names, std::ostream* os)
{
    *os << "{ \"" << names.joinIntoString ("\", \"") << "\" }";
}
} // namespace juce
