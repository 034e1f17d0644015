// Fuzz target over the settings file: its reader, its writer and the settings store opening a
// file and saving a change, with the standard LLVMFuzzerTestOneInput entry point, driven by our own
// seeded mutation driver (fuzz_driver.cpp) in the sanitizer builds. The driver's -timeout makes an
// input that keeps the reader going round without progress a failure.
//
// Each input, besides surviving every sanitizer and ending in time, must keep these properties:
// - what the reader reads, written by the store's writer (the last value of a repeated name in
//   its first place), reads back as the same names and values in the same order;
// - opened by the store as its settings.xml, a file the reader refuses (or that is not UTF-8) is
//   left exactly as it was after a change, and a file it reads is saved with the change and every
//   value it held.
#include "services/DeviceSettings.h"
#include "services/PropertiesXml.h"
#include "services/ServiceSupport.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace
{
using namespace Kestrunel;

[[noreturn]] void broken (const char* property)
{
    std::fprintf (stderr, "settings_fuzz: broken property: %s\n", property);
    std::fflush (stderr);
    std::abort();
}

void require (bool holds, const char* property)
{
    if (! holds)
        broken (property);
}

/** The store says in the log when it cannot read a file: once an input, more than a log can use. */
struct QuietLogger : juce::Logger
{
    void logMessage (const juce::String&) override {}
};

juce::File& folder()
{
    static juce::File f;
    return f;
}

/** The values as the store holds them: one a name, the last read, in the order of the names. */
juce::StringPairArray asStored (const PropertyValues& values)
{
    std::map<juce::String, juce::String> byKey;
    for (const auto& [key, value] : values)
        byKey[key] = value;
    juce::StringPairArray stored (false);
    stored.addMap (byKey);
    return stored;
}

bool sameValues (const PropertyValues& read, const juce::StringPairArray& expected)
{
    if ((int) read.size() != expected.size())
        return false;

    for (int i = 0; i < expected.size(); ++i)
        if (read[(size_t) i].first != expected.getAllKeys()[i] || read[(size_t) i].second != expected.getAllValues()[i])
            return false;

    return true;
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    static juce::ScopedJuceInitialiser_GUI juce;
    static QuietLogger quiet;
    juce::Logger::setCurrentLogger (&quiet);
    folder() = juce::File::createTempFile ("settings_fuzz");
    folder().createDirectory();
    ::setenv ("KESTRUNEL_SETTINGS_DIR", folder().getFullPathName().toRawUTF8(), 1);
    std::atexit ([] { folder().deleteRecursively(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const juce::MemoryBlock bytes (data, size);
    juce::String text;
    PropertyValues read;
    const bool readable = documentTextFromUtf8 (bytes, text)
                          && (! text.containsNonWhitespaceChars() || readPropertiesXml (text, read));

    if (readable)
    {
        const auto stored = asStored (read);
        PropertyValues again;
        require (readPropertiesXml (writePropertiesXml (stored), again), "a written file reads");
        require (sameValues (again, stored), "a written file reads back the values written");
    }

    // The store opens the file and saves one change.
    const auto file = folder().getChildFile ("settings.xml");
    require (file.replaceWithData (data, size), "the input is in place");
    {
        DeviceSettings settings;
        settings.setString ("fuzz_change", "changed");
        require (settings.getString ("fuzz_change", {}) == "changed", "a change is kept in memory");
    }

    juce::MemoryBlock after;
    require (file.loadFileAsData (after), "the file is still there");

    if (! readable)
    {
        require (after == bytes, "a file that cannot be read is left as it was");
        return 0;
    }

    juce::String savedText;
    PropertyValues saved;
    require (documentTextFromUtf8 (after, savedText) && readPropertiesXml (savedText, saved), "a saved file reads");
    auto expected = asStored (read);
    expected.set ("fuzz_change", "changed");
    require (sameValues (saved, expected), "a saved file holds every value and the change");
    return 0;
}
