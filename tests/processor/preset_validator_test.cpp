// The preset validator: one table of documents and their verdicts.
#include "processor/PresetValidator.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Kestrunel;

namespace
{
// Builds an array of count copies of value, for example numbers (60, 0.5) gives sixty entries of
// 0.5; the lengths used below sit on the limits the cases probe, such as 60 eq items and 16
// sequencer steps.
juce::var numbers (int count, double value)
{
    juce::Array<juce::var> values;
    for (int i = 0; i < count; ++i)
        values.add (value);
    return values;
}

// Builds a voice that passes validation: most scalars are 0, while maxSinusoids,
// stretchCoefficient, formantMul and clampFactor are nonzero, and each array has the length the
// validator accepts (eq 60, harmonicEq 32, harmony 12, sequencer 16).
juce::var makeVoice()
{
    // The returned var takes over the reference-counted object, so the raw pointer needs no
    // delete.
    auto* v = new juce::DynamicObject();
    for (const char* key : { "synthesisType", "unvoicedGainDb", "hiPassNoiseGainDb", "voiceAdjustmentDb", "vibratoStrategy",
                             "vibratoAmplitude", "vibratoFrequency", "vibratoAttackSec", "frequencyStrategy",
                             "formantStrategy", "formantPivot", "formantConstant", "spectralEqType", "eqSpeed", "eqAmount",
                             "evidenceThreshold", "panningType" })
        v->setProperty (key, 0);
    v->setProperty ("maxSinusoids", 64);
    v->setProperty ("stretchCoefficient", 1);
    v->setProperty ("formantMul", 1);
    v->setProperty ("clampFactor", 1);
    v->setProperty ("eq", numbers (60, 0));
    v->setProperty ("panData", numbers (60, 0.5));
    v->setProperty ("harmonicEq", numbers (32, 0));
    v->setProperty ("harmony", numbers (12, 0));
    v->setProperty ("sequencer", numbers (16, 1));
    return v;
}

// One bus group, used for both group1 and group2; its gateSequencer holds 16 steps, the most the
// validator allows.
juce::var makeGroup()
{
    auto* g = new juce::DynamicObject();
    for (const char* key : { "distortionOn", "chopperOn" })
        g->setProperty (key, 0);
    for (const char* key : { "distortionMultiplier", "gateAttackTime", "gateHoldTime", "gateReleaseTime" })
        g->setProperty (key, 1);
    g->setProperty ("gateSequencer", numbers (16, 1));
    return g;
}

// Nests fmArchType and the operators under fmVoiceParams, inside an outer object that becomes a
// voice's glottalSynthParams; a voice with glottalSynthType 12 and no such object fails on the
// missing fmArchType.
juce::var makeFmParams (juce::Array<juce::var> operators)
{
    auto* fm = new juce::DynamicObject();
    fm->setProperty ("fmArchType", 4);
    fm->setProperty ("operators", operators);
    auto* glottal = new juce::DynamicObject();
    glottal->setProperty ("fmVoiceParams", fm);
    return glottal;
}

// Fills every tuning field (coarse, fine, f0Mul, hzTarget), so the operator passes whichever
// tuningType it has; the cases remove one field to test a single tuning type.
juce::var makeOperator (int number, int tuning)
{
    auto* op = new juce::DynamicObject();
    op->setProperty ("operatorNumber", number);
    op->setProperty ("tuningType", tuning);
    op->setProperty ("coarseTuning", 0);
    op->setProperty ("fineTuning", 0);
    op->setProperty ("f0Mul", 1);
    op->setProperty ("hzTarget", 440);
    return op;
}

/** A valid document with one voice, both groups and a polish object. */
juce::var makeDocument()
{
    // engineVersion 16 is the version the valid rows report; 17 gives status 2.
    auto* d = new juce::DynamicObject();
    d->setProperty ("engineVersion", 16);
    d->setProperty ("numVoices", 1);
    d->setProperty ("tempo", 120);
    d->setProperty ("presetScaleLength", 7);
    d->setProperty ("voices", juce::Array<juce::var> { makeVoice() });
    d->setProperty ("group1", makeGroup());
    d->setProperty ("group2", makeGroup());
    auto* polish = new juce::DynamicObject();
    polish->setProperty ("compressor_preset", 1);
    polish->setProperty ("reverb_preset", 3);
    d->setProperty ("polish", polish);
    return d;
}

// Follows one key to its child object without checking for null, so key must name an object; it is
// used for group1, group2 and polish.
juce::DynamicObject& at (const juce::var& v, const char* key)
{
    return *v.getDynamicObject()->getProperty (key).getDynamicObject();
}

// Assumes voices is an array and the entry at index is an object; the cases call it only with
// index 0.
juce::DynamicObject& voiceAt (const juce::var& doc, int index)
{
    return *(*doc.getDynamicObject()->getProperty ("voices").getArray())[index].getDynamicObject();
}

// Each call starts from a fresh valid document, so a change never leaks into another row; the
// result is one-line JSON text.
juce::String documentWith (const std::function<void (juce::var&)>& change)
{
    auto doc = makeDocument();
    change (doc);
    return juce::JSON::toString (doc, true);
}

/** A valid document whose voice is an FM voice of count operators, each complete. */
juce::String fmVoiceOf (int count)
{
    // Operator numbers cycle i % 5 + 1, so six operators are numbered 1, 2, 3, 4, 5, 1; every
    // number stays in the 1-5 range and only the length of the list can fail.
    return documentWith ([count] (juce::var& d) {
        juce::Array<juce::var> operators;
        for (int i = 0; i < count; ++i)
            operators.add (makeOperator (i % 5 + 1, 1));
        voiceAt (d, 0).setProperty ("synthesisType", 4);
        voiceAt (d, 0).setProperty ("glottalSynthType", 12);
        voiceAt (d, 0).setProperty ("glottalSynthParams", makeFmParams (operators));
    });
}

// One row: a label for failure output, the document text, and the expected status, engine version
// and message; status 0 is accepted, 1 refused and 2 a newer engine.
struct Case
{
    const char* what;
    juce::String text;
    int32_t status;
    int32_t engineVersion;
    juce::String message;
};
} // namespace

TEST (PresetValidator, DocumentsAndTheirVerdicts)
{
    // The message for documents that pass the named checks but are then refused, such as
    // clampFactor 2 or a custom delay preset with no section of its own.
    const juce::String refused = "The engine refused the preset: a value is missing, out of range or the wrong type";
    // set, setVoice and setPolish each return the fixture text with one key replaced at the top
    // level, in the first voice or in polish.
    const auto set = [] (const char* key, juce::var value) {
        return documentWith ([key, value] (juce::var& d) { d.getDynamicObject()->setProperty (key, value); });
    };
    const auto setVoice = [] (const char* key, juce::var value) {
        return documentWith ([key, value] (juce::var& d) { voiceAt (d, 0).setProperty (key, value); });
    };
    const auto setPolish = [] (const char* key, juce::var value) {
        return documentWith ([key, value] (juce::var& d) { at (d, "polish").setProperty (key, value); });
    };

    // The rows show how values are read: engineVersion 16.9 counts as 16, while a missing version
    // reports 10. A version given as text reports 10 and is refused. numVoices given as text reads
    // as 0 voices. A voices value that is not an array counts as no items. Text after the closing
    // brace is ignored.
    const Case cases[] = {
        { "the valid fixture", documentWith ([] (juce::var&) {}), 0, 16, "" },
        { "empty text", "", 1, 0, "Not a JSON object" },
        { "an array", "[1, 2]", 1, 0, "Not a JSON object" },
        { "broken JSON", "{\"numVoices\": ", 1, 0, "Not a JSON object" },
        { "newer engine, nothing else", R"({"engineVersion": 17})", 2, 17, "" },
        { "version 16.9 counts as 16", set ("engineVersion", 16.9), 0, 16, "" },
        { "no version", documentWith ([] (juce::var& d) { d.getDynamicObject()->removeProperty ("engineVersion"); }), 0, 10, "" },
        { "version as text", set ("engineVersion", "17"), 1, 10, refused },
        { "no tempo", documentWith ([] (juce::var& d) { d.getDynamicObject()->removeProperty ("tempo"); }), 1, 16,
          "Preset is missing \"tempo\"" },
        { "no numVoices", documentWith ([] (juce::var& d) { d.getDynamicObject()->removeProperty ("numVoices"); }), 1, 16,
          "Preset is missing \"numVoices\"" },
        { "numVoices 0", set ("numVoices", 0), 1, 16, "Preset has 0 voices" },
        { "numVoices 9", set ("numVoices", 9), 1, 16, "Preset has 9 voices" },
        { "numVoices as text", set ("numVoices", "2"), 1, 16, "Preset has 0 voices" },
        { "three voices named, two given", documentWith ([] (juce::var& d) {
              // numVoices becomes 3 while voices gets only one more entry, so two voices are
              // present and the message asks for at least 3.
              d.getDynamicObject()->setProperty ("numVoices", 3);
              d.getDynamicObject()->getProperty ("voices").getArray()->add (makeVoice());
          }), 1, 16, "Preset needs \"voices\" with at least 3 items" },
        { "voices not an array", set ("voices", makeVoice()), 1, 16, "Preset needs \"voices\" with at least 1 items" },
        { "one voice named, extras not checked", documentWith ([] (juce::var& d) {
              // numVoices stays 1, so only the first voice is checked and a number and a string
              // after it still pass.
              d.getDynamicObject()->getProperty ("voices").getArray()->add (5);
              d.getDynamicObject()->getProperty ("voices").getArray()->add ("x");
          }), 0, 16, "" },
        { "second voice a number", documentWith ([] (juce::var& d) {
              // With numVoices 2 the second entry is checked. A number where a voice object
              // belongs is reported as missing, and voices are counted from 1.
              d.getDynamicObject()->setProperty ("numVoices", 2);
              d.getDynamicObject()->getProperty ("voices").getArray()->add (7);
          }), 1, 16, "Voice 2 is missing" },
        { "voice without clampFactor", documentWith ([] (juce::var& d) { voiceAt (d, 0).removeProperty ("clampFactor"); }),
          1, 16, "Voice 1 is missing \"clampFactor\"" },
        { "clampFactor in capitals", documentWith ([] (juce::var& d) {
              // The document still passes, so the validator finds clampFactor whatever the letter
              // case of its key.
              voiceAt (d, 0).removeProperty ("clampFactor");
              voiceAt (d, 0).setProperty ("CLAMPFACTOR", 1);
          }), 0, 16, "" },
        { "33 harmRatios", setVoice ("harmRatios", numbers (33, 1)), 1, 16, "Voice 1 has more than 32 \"harmRatios\" items" },
        { "32 harmRatios", setVoice ("harmRatios", numbers (32, 1)), 0, 16, "" },
        { "59 eq values", setVoice ("eq", numbers (59, 0)), 1, 16, "Voice 1 needs \"eq\" with at least 60 items" },
        { "34 harmonicEq", setVoice ("harmonicEq", numbers (34, 0)), 1, 16, "Voice 1 has more than 33 \"harmonicEq\" items" },
        { "11 harmony steps", setVoice ("harmony", numbers (11, 0)), 1, 16, "Voice 1 needs \"harmony\" with at least 12 items" },
        { "sequencer a number", setVoice ("sequencer", 3), 1, 16, "Voice 1 needs \"sequencer\" with at least 16 items" },
        { "panning without its LFO", setVoice ("panningType", 1), 1, 16, "Voice 1 is missing \"panLfoSpeed\"" },
        { "FM voice without glottal params", setVoice ("glottalSynthType", 12), 1, 16,
          "Voice 1 FM params is missing \"fmArchType\"" },
        { "FM operator 2 numbered 0", documentWith ([] (juce::var& d) {
              // The second operator has operatorNumber 0, outside 1-5; operators are counted from
              // 1 in the message.
              voiceAt (d, 0).setProperty ("synthesisType", 4);
              voiceAt (d, 0).setProperty ("glottalSynthType", 12);
              voiceAt (d, 0).setProperty ("glottalSynthParams", makeFmParams ({ makeOperator (1, 0), makeOperator (0, 0) }));
          }), 1, 16, "Voice 1 FM operator 2 has an operatorNumber outside 1-5" },
        { "FM operator by ratio without f0Mul", documentWith ([] (juce::var& d) {
              // Tuning type 1 needs f0Mul. The message says operator 1, its position in the list,
              // although its operatorNumber is 3.
              auto op = makeOperator (3, 1);
              op.getDynamicObject()->removeProperty ("f0Mul");
              voiceAt (d, 0).setProperty ("glottalSynthType", 12);
              voiceAt (d, 0).setProperty ("glottalSynthParams", makeFmParams ({ op }));
          }), 1, 16, "Voice 1 FM operator 1 is missing \"f0Mul\"" },
        { "a valid FM voice", documentWith ([] (juce::var& d) {
              // Three operators with tuning types 0, 1 and 2, each carrying every tuning field,
              // all pass.
              voiceAt (d, 0).setProperty ("synthesisType", 4);
              voiceAt (d, 0).setProperty ("glottalSynthType", 12);
              voiceAt (d, 0).setProperty ("glottalSynthParams",
                                          makeFmParams ({ makeOperator (1, 0), makeOperator (2, 1), makeOperator (3, 2) }));
          }), 0, 16, "" },
        // The engine plays five operators: a longer list is refused before any of it is walked,
        // however long it is.
        { "five FM operators", fmVoiceOf (5), 0, 16, "" },
        { "six FM operators", fmVoiceOf (6), 1, 16, "Voice 1 FM params has more than 5 \"operators\" items" },
        { "100,000 FM operators", fmVoiceOf (100000), 1, 16, "Voice 1 FM params has more than 5 \"operators\" items" },
        { "group1 without chopperOn", documentWith ([] (juce::var& d) { at (d, "group1").removeProperty ("chopperOn"); }),
          1, 16, "Bus group1 is missing \"chopperOn\"" },
        { "group2 with 17 gate steps", documentWith ([] (juce::var& d) { at (d, "group2").setProperty ("gateSequencer", numbers (17, 1)); }),
          1, 16, "Bus group2 has more than 16 \"gateSequencer\" items" },
        { "reverb 6", setPolish ("reverb_preset", 6), 0, 16, "" },
        { "reverb 7", setPolish ("reverb_preset", 7), 1, 16, "Polish reverb_preset 7 is out of range" },
        { "eq -1", setPolish ("eq_preset", -1), 1, 16, "Polish eq_preset -1 is out of range" },
        { "delay custom without its section passes the polish step", setPolish ("delay_preset", 42000), 1, 16, refused },
        { "compressor custom without release", documentWith ([] (juce::var& d) {
              // compressor_preset 42000 makes the validator read custom_compressor_preset. The
              // custom object has every listed key but release, so the message names release.
              auto* custom = new juce::DynamicObject();
              for (const char* key : { "enabled", "mode", "attack_sec", "hp_cutoff", "input_gain", "output_gain", "ratio",
                                       "wet_dry", "threshold_db", "auto_threshold_diff" })
                  custom->setProperty (key, 0);
              at (d, "polish").setProperty ("compressor_preset", 42000);
              at (d, "polish").setProperty ("custom_compressor_preset", custom);
          }), 1, 16, "Polish custom_compressor_preset is missing \"release\"" },
        { "engine refuses a strength of 2", setVoice ("clampFactor", 2), 1, 16, refused },
        { "the first failure wins", documentWith ([] (juce::var& d) {
              // There are two faults, and the message names the missing presetScaleLength, so that
              // key is checked before the voice count.
              d.getDynamicObject()->removeProperty ("presetScaleLength");
              d.getDynamicObject()->setProperty ("numVoices", 0);
          }), 1, 16, "Preset is missing \"presetScaleLength\"" },
        { "text after the object is ignored", documentWith ([] (juce::var&) {}) + " trailing words", 0, 16, "" },
    };

    for (const auto& c : cases)
    {
        // Each row is validated on its own. The label streamed into each expectation names the row
        // when status, version or message differs.
        const auto check = validatePreset (c.text);
        EXPECT_EQ (check.status, c.status) << c.what;
        EXPECT_EQ (check.engineVersion, c.engineVersion) << c.what;
        EXPECT_EQ (check.message, c.message) << c.what;
    }
}
