#pragma once

// Other processes of the product for the settings tests, run through the settings_child program
// (KESTRUNEL_SETTINGS_CHILD), and what the settings file holds.

#include "eventually.h"

#include "services/PropertiesXml.h"

#include <juce_core/juce_core.h>

#include <initializer_list>
#include <map>
#include <optional>

namespace Kestrunel::Testing
{
/** The settings child's arguments: the settings folder, then the rest. */
inline juce::StringArray childArgs (const juce::File& folder, std::initializer_list<juce::String> rest)
{
    juce::StringArray args { KESTRUNEL_SETTINGS_CHILD, folder.getFullPathName() };

    for (auto& r : rest)
        args.add (r);

    return args;
}

/** Another process of the product that holds the settings lock until release(). Given a key and
    a value, it saves that key into the settings file while it holds the lock, once save() asks. */
class LockHolder
{
public:
    explicit LockHolder (const juce::File& f, const juce::String& key = {}, const juce::String& value = {})
        : ready (f.getChildFile ("ready")), releaseFile (f.getChildFile ("release")), saveFile (f.getChildFile ("save"))
    {
        auto args = childArgs (f, { "hold-lock", ready.getFullPathName(), releaseFile.getFullPathName() });
        if (key.isNotEmpty())
            args.addArray (juce::StringArray { saveFile.getFullPathName(), key, value });

        started = process.start (args, 0) && eventually ([&] { return ready.exists(); }, 60000);
    }

    ~LockHolder()
    {
        if (process.isRunning())
            release();
    }

    bool isHolding() const { return started; }

    bool save()
    {
        const auto done = saveFile.getSiblingFile (saveFile.getFileName() + ".done");
        return saveFile.create() && eventually ([&] { return done.exists(); }, 60000);
    }

    bool release()
    {
        return releaseFile.create() && process.waitForProcessToFinish (60000) && process.getExitCode() == 0;
    }

private:
    juce::File ready, releaseFile, saveFile;
    juce::ChildProcess process;
    bool started = false;
};

/** The values a settings file holds, by the store's own reader; nullopt when it refuses the file. */
inline std::optional<std::map<juce::String, juce::String>> valuesIn (const juce::File& file)
{
    PropertyValues values;

    if (! readPropertiesXml (file.loadFileAsString(), values))
        return std::nullopt;

    std::map<juce::String, juce::String> byKey;
    for (auto& [key, value] : values)
        byKey[key] = value;
    return byKey;
}

/** A key's value in the settings file; "(none)" when the file does not hold the key. */
inline juce::String valueIn (const juce::File& file, const juce::String& key)
{
    const auto values = valuesIn (file);
    return values.has_value() && values->count (key) > 0 ? values->at (key) : juce::String ("(none)");
}
} // namespace Kestrunel::Testing
