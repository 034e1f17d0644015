#pragma once
// The built-in presets over the embedded resources: the five starters, the factory presets of
// the embedded catalog, the lookup of every embedded preset document by uid, and the expansion
// of an effect reference (a short preset naming an embedded document instead of carrying voices).
//
// Every table is built once, on first use, and never changes; any thread may read it.

#include "PresetInfo.h"

#include <juce_core/juce_core.h>

#include <map>

namespace Kestrunel
{

/** File name to text of every embedded JSON resource: the catalog and the 66 preset documents. */
const std::map<juce::String, juce::String>& embeddedJsonResources();

/** The document named uid + ".json", or the empty text (also for the catalog). Letter case counts. */
juce::String factoryPresetJson (const juce::String& uid);

/** The five starter presets; the first is the processor's default and fallback preset. */
const juce::Array<PresetInfo>& makeStarterPresets();

/** The factory presets in catalog order, each described by the name of its pack. */
const juce::Array<PresetInfo>& factoryPresets();

/** The preset's own "pitch_correction_strength" held within 0 to 1, or -1 when it has none. */
float presetStrengthOf (const juce::String& presetJson);

/** A complete preset comes back unchanged; an effect reference comes back as the document it
    names with the reference's "polish", "name", "pitch_correction_strength" and "effect_uid"
    laid over it (single-line JSON), or as the empty text when it names no embedded document. */
juce::String expandEffectReference (const juce::String& presetJson);

} // namespace Kestrunel
