#pragma once
// The preset validator: whether a voice-preset document can be loaded, needs a newer engine, or
// what is wrong with it, in words the editor shows to the user.

#include <juce_core/juce_core.h>

#include <cstdint>

namespace Kestrunel
{

/** The verdict on one preset document. */
struct PresetCheck
{
    /** 0 valid; 1 unreadable or invalid; 2 needs a newer engine. */
    int32_t status = 1;
    /** The document's "engineVersion" (10 without one; 0 when the text is not a JSON object). */
    int32_t engineVersion = 0;
    /** For status 1 the first problem found; empty otherwise. */
    juce::String message;
};

/** Checks the document's structure, then runs the engine's own schema check. Pure: reads only
    its argument and may run on any thread. */
PresetCheck validatePreset (const juce::String& presetJson);

} // namespace Kestrunel
