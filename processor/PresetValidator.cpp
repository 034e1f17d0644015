/*
 * Decides whether a voice-preset JSON text can be loaded, needs a newer engine, or is broken, and
 * why. validatePreset parses the text into a cJSON tree and reads engineVersion first; a newer
 * version returns status 2 before any structural check. It then walks a Checker through the
 * top-level keys, each voice, the two optional buses and the optional polish block. Each check
 * returns false on its first failure and the callers stop there, so the Checker's message is the
 * first problem met in that order. Only a document that passes all of this reaches the engine's
 * own preset_io_validate, which runs on the same tree.
 */
#include "PresetValidator.h"

#include "preset_io.h"
#include "preset_structs.h"
#include "vocoder.h"

#include <cJSON.h>

#include <cstddef>
#include <memory>

namespace Kestrunel
{

namespace
{
// Frees the whole parse tree when the unique_ptr in validatePreset goes out of scope, so every
// early return there releases it.
struct TreeDeleter
{
    void operator() (cJSON* tree) const { cJSON_Delete (tree); }
};

const char* const kTopKeys[] = { "numVoices", "tempo", "presetScaleLength" };

// Every voice must hold each of these keys; requireKeys stops at the first one missing and names
// it in the message.
const char* const kVoiceKeys[] = {
    "synthesisType", "unvoicedGainDb", "hiPassNoiseGainDb", "maxSinusoids", "voiceAdjustmentDb",
    "vibratoStrategy", "vibratoAmplitude", "vibratoFrequency", "vibratoAttackSec", "frequencyStrategy",
    "stretchCoefficient", "formantStrategy", "formantPivot", "formantMul", "formantConstant",
    "spectralEqType", "eqSpeed", "eqAmount", "evidenceThreshold", "clampFactor", "panningType",
};

const char* const kGroupKeys[] = {
    "distortionOn", "distortionMultiplier", "gateAttackTime", "gateHoldTime", "gateReleaseTime", "chopperOn",
};

// These lists are checked only when a polish section's index selects POLISH_CUSTOM_PRESET and its
// custom object is present.
const char* const kCustomCompressorKeys[] = { "enabled", "mode", "attack_sec", "hp_cutoff", "input_gain", "output_gain",
                                              "ratio", "wet_dry", "threshold_db", "auto_threshold_diff", "release" };
const char* const kCustomDeEsserKeys[] = { "enabled", "mode", "ratio", "attack_time_sec", "crossover_freq",
                                           "release_time_sec", "threshold_db", "voiced_sibilance_diff" };
const char* const kCustomEqKeys[] = { "enabled", "band1_gain", "band2_gain", "band3_gain", "band4_gain", "band5_gain",
                                      "band6_gain" };
const char* const kCustomDelayKeys[] = { "enabled", "tempo_sync", "duck", "pre_release_time_sec", "release_time_sec",
                                         "attack_time_sec", "threshold", "right_time_param", "right_fb_db",
                                         "left_time_param", "left_fb_db", "crossover_db", "wet_db", "dry_db" };
const char* const kCustomReverbKeys[] = { "enabled", "damp", "mix", "room_size", "width", "pre_delay_ms" };

/** A list of keys to look for, in order. */
struct KeyList
{
    // Lets rules whose key arrays differ in length share one type: the template constructor takes
    // n from the array itself, and begin/end let requireKeys walk it with a range-for.
    const char* const* first;
    size_t count;

    template <size_t n>
    KeyList (const char* const (&keys)[n]) : first (keys), count (n) {}
    const char* const* begin() const { return first; }
    const char* const* end() const { return first + count; }
};

struct PolishSectionRule
{
    const char* key;
    // The number of built-in choices, valid as indices 0 to choices - 1: the reverb's 7 allows
    // 0-6.
    int32_t choices;
    const char* customKey;
    KeyList customKeys;
};

const PolishSectionRule kPolishSections[] = {
    { "compressor_preset", 6, "custom_compressor_preset", kCustomCompressorKeys },
    { "de_esser_preset", 6, "custom_de_esser_preset", kCustomDeEsserKeys },
    { "eq_preset", 6, "custom_eq_preset", kCustomEqKeys },
    { "delay_preset", 6, "custom_delay_preset", kCustomDelayKeys },
    { "reverb_preset", 7, "custom_reverb_preset", kCustomReverbKeys },
};

const char* const kFmTuningSemitoneKeys[] = { "coarseTuning", "fineTuning" };
const char* const kPanLfoKeys[] = { "panLfoSpeed", "panLfoAmount" };

juce::String quoted (const char* key)
{
    return "\"" + juce::String (key) + "\"";
}

/** The JSON library's integer view of a number. */
int32_t intOf (const cJSON* item)
{
    // Gives 0 for a null item, so a lookup result can be passed straight in without its own null
    // test.
    return item != nullptr ? item->valueint : 0;
}

bool isNumberEqualTo (const cJSON* item, int32_t value)
{
    return cJSON_IsNumber (item) && intOf (item) == value;
}

/** The first element of an array or member of an object; null for anything else. */
const cJSON* firstOf (const cJSON* item)
{
    return (cJSON_IsArray (item) || cJSON_IsObject (item)) ? item->child : nullptr;
}

/** Whether an array or object holds more than n elements, found without walking past n + 1. */
bool holdsMoreThan (const cJSON* item, int32_t n)
{
    // For a null item or one that is neither array nor object, firstOf gives null and the answer
    // is false. With n = 2 the walk stops at the third element.
    int32_t count = 0;
    for (const cJSON* e = firstOf (item); e != nullptr; e = e->next)
        if (++count > n)
            return true;
    return false;
}

/** Walks the document and keeps the first problem; every check after a failure is skipped. */
class Checker
{
public:
    const juce::String& getMessage() const { return message; }

    // Always returns false, so a caller can write return checker.fail (...); a later message never
    // replaces an earlier one.
    bool fail (const juce::String& text)
    {
        if (message.isEmpty())
            message = text;
        return false;
    }

    bool requireKey (const cJSON* object, const char* key, const juce::String& where)
    {
        if (cJSON_GetObjectItem (object, key) != nullptr)
            return true;
        return fail (where + " is missing " + quoted (key));
    }

    template <typename Keys>
    bool requireKeys (const cJSON* object, const Keys& keys, const juce::String& where)
    {
        for (const char* key : keys)
            if (! requireKey (object, key, where))
                return false;
        return true;
    }

    bool atLeast (const cJSON* object, const char* key, int32_t n, const juce::String& where)
    {
        const cJSON* item = cJSON_GetObjectItem (object, key);
        // With n = 0 any array passes; otherwise "more than n - 1" means "at least n". For n = 60
        // the walk returns true at the 60th element. A missing or non-array value fails even for n
        // = 0.
        if (cJSON_IsArray (item) && (n == 0 || holdsMoreThan (item, n - 1)))
            return true;
        return fail (where + " needs " + quoted (key) + " with at least " + juce::String (n) + " items");
    }

    bool atMost (const cJSON* object, const char* key, int32_t n, const juce::String& where)
    {
        // A missing key passes, as holdsMoreThan is false for null; only a container that is too
        // long fails.
        if (! holdsMoreThan (cJSON_GetObjectItem (object, key), n))
            return true;
        return fail (where + " has more than " + juce::String (n) + " " + quoted (key) + " items");
    }

private:
    juce::String message;
};

bool checkFmSettings (Checker& checker, const cJSON* voice, const juce::String& voiceWhere)
{
    // A missing glottalSynthParams leads to a null fm here, and requireKey then reports fmArchType
    // as missing.
    const cJSON* fm = cJSON_GetObjectItem (cJSON_GetObjectItem (voice, "glottalSynthParams"), "fmVoiceParams");
    if (! checker.requireKey (fm, "fmArchType", voiceWhere + " FM params"))
        return false;
    // The engine plays five operators and refuses a longer list: one is refused before it is
    // walked, as a list of any length would cost a walk of its own.
    if (! checker.atMost (fm, "operators", 5, voiceWhere + " FM params"))
        return false;
    // Counts operators from 1 so the message names the operator's place in the list, whatever its
    // operatorNumber says.
    int32_t k = 0;
    for (const cJSON* op = firstOf (cJSON_GetObjectItem (fm, "operators")); op != nullptr; op = op->next)
    {
        const juce::String where = voiceWhere + " FM operator " + juce::String (++k);
        const cJSON* number = cJSON_GetObjectItem (op, "operatorNumber");
        if (! cJSON_IsNumber (number) || intOf (number) < 1 || intOf (number) > 5)
            return checker.fail (where + " has an operatorNumber outside 1-5");
        if (! checker.requireKey (op, "tuningType", where))
            return false;
        const cJSON* tuning = cJSON_GetObjectItem (op, "tuningType");
        // The tuning type picks which keys the operator must carry: 0 needs both semitone keys, 1
        // needs f0Mul, 2 needs hzTarget. Any other value, or a non-number, needs none.
        if (isNumberEqualTo (tuning, 0) && ! checker.requireKeys (op, kFmTuningSemitoneKeys, where))
            return false;
        if (isNumberEqualTo (tuning, 1) && ! checker.requireKey (op, "f0Mul", where))
            return false;
        if (isNumberEqualTo (tuning, 2) && ! checker.requireKey (op, "hzTarget", where))
            return false;
    }
    return true;
}

bool checkVoice (Checker& checker, const cJSON* voice, int32_t position)
{
    // position is 1-based, as the user reads it.
    const juce::String where = "Voice " + juce::String (position);
    if (! cJSON_IsObject (voice))
        return checker.fail (where + " is missing");
    if (! checker.requireKeys (voice, kVoiceKeys, where))
        return false;
    // The FM block is checked only when glottalSynthType is the number 12; for any other synthesis
    // type it is not looked at.
    if (isNumberEqualTo (cJSON_GetObjectItem (voice, "glottalSynthType"), 12) && ! checkFmSettings (checker, voice, where))
        return false;
    const cJSON* panning = cJSON_GetObjectItem (voice, "panningType");
    // A numeric panningType above 0 requires both pan LFO keys; a non-number passes.
    if (cJSON_IsNumber (panning) && intOf (panning) > 0
        && ! checker.requireKeys (voice, kPanLfoKeys, where))
        return false;
    // Lists with an upper bound may be absent; those with a lower bound must be arrays of at least
    // that length: harmRatios up to 32, eq at least 60, harmonicEq up to 33, harmony at least 12,
    // sequencer at least 16.
    return checker.atMost (voice, "harmRatios", 32, where) && checker.atLeast (voice, "eq", 60, where)
           && checker.atMost (voice, "harmonicEq", 33, where) && checker.atLeast (voice, "harmony", 12, where)
           && checker.atLeast (voice, "sequencer", 16, where);
}

bool checkGroup (Checker& checker, const cJSON* root, const char* key)
{
    const cJSON* group = cJSON_GetObjectItem (root, key);
    // A preset without this bus passes; only a present one must carry the bus keys.
    if (group == nullptr)
        return true;
    const juce::String where = "Bus " + juce::String (key);
    return checker.requireKeys (group, kGroupKeys, where) && checker.atMost (group, "gateSequencer", 16, where);
}

bool checkPolish (Checker& checker, const cJSON* root)
{
    const cJSON* polish = cJSON_GetObjectItem (root, "polish");
    if (polish == nullptr)
        return true;
    for (const auto& section : kPolishSections)
    {
        const cJSON* item = cJSON_GetObjectItem (polish, section.key);
        if (item == nullptr)
            continue;
        // A non-numeric index counts as 0, which passes the range check below.
        const int32_t index = cJSON_IsNumber (item) ? intOf (item) : 0;
        // A custom choice skips the range check, and a missing custom object passes as well.
        if (index == POLISH_CUSTOM_PRESET)
        {
            const cJSON* custom = cJSON_GetObjectItem (polish, section.customKey);
            if (custom != nullptr && ! checker.requireKeys (custom, section.customKeys, "Polish " + juce::String (section.customKey)))
                return false;
            continue;
        }
        // For example compressor_preset 6 fails, since its 6 choices allow 0-5; a negative index
        // fails too.
        if (index < 0 || index >= section.choices)
            return checker.fail ("Polish " + juce::String (section.key) + " " + juce::String (index) + " is out of range");
    }
    return true;
}
} // namespace

PresetCheck validatePreset (const juce::String& presetJson)
{
    PresetCheck check;
    // Text that does not parse gives null, which fails the object test below and leaves
    // engineVersion at 0.
    std::unique_ptr<cJSON, TreeDeleter> tree (cJSON_Parse (presetJson.toRawUTF8()));
    const cJSON* root = tree.get();
    if (! cJSON_IsObject (root))
    {
        check.message = "Not a JSON object";
        return check;
    }

    const cJSON* version = cJSON_GetObjectItem (root, "engineVersion");
    // A version above the engine's returns status 2 with an empty message; a missing or
    // non-numeric version is taken as 10.
    if (cJSON_IsNumber (version))
    {
        check.engineVersion = intOf (version);
        if (check.engineVersion > vocoder_engine_version())
        {
            check.status = 2;
            return check;
        }
    }
    else
        check.engineVersion = 10;

    const cJSON* numVoices = cJSON_GetObjectItem (root, "numVoices");
    // A non-numeric numVoices becomes 0, so once the key is found present it fails the 1-8 range
    // check.
    const int32_t voiceCount = cJSON_IsNumber (numVoices) ? intOf (numVoices) : 0;

    Checker checker;
    const bool structureValid = [&] {
        if (! checker.requireKeys (root, kTopKeys, "Preset"))
            return false;
        if (voiceCount < 1 || voiceCount > 8)
            return checker.fail ("Preset has " + juce::String (voiceCount) + " voices");
        // This guarantees at least voiceCount elements, so the loop below can follow next
        // voiceCount times without meeting null. Voices beyond voiceCount are not checked.
        if (! checker.atLeast (root, "voices", voiceCount, "Preset"))
            return false;
        const cJSON* voice = cJSON_GetObjectItem (root, "voices")->child;
        for (int32_t i = 0; i < voiceCount; ++i, voice = voice->next)
            if (! checkVoice (checker, voice, i + 1))
                return false;
        return checkGroup (checker, root, "group1") && checkGroup (checker, root, "group2") && checkPolish (checker, root);
    }();

    if (! structureValid)
    {
        check.message = checker.getMessage();
        return check;
    }
    // Runs only after the structure checks pass, on the tree still owned by the unique_ptr.
    if (! preset_io_validate (root))
    {
        check.message = "The engine refused the preset: a value is missing, out of range or the wrong type";
        return check;
    }
    // status starts at 1 in PresetCheck, so this is the only path that reports a valid preset.
    check.status = 0;
    return check;
}

} // namespace Kestrunel
