/*
 * Builds the processor's parameter layout and gives the dB texts that the Output parameter shows
 * and reads back. It also implements ParameterRefs, which looks up the raw atomic values and the
 * Key and Scale parameter objects once from the value tree. Readers then load the current plain
 * values without a lookup and get a fallback when a pointer is null. Every write goes through
 * writeIfChanged: the value is snapped, normalised and skipped when it is unchanged. A user's Key
 * or Scale choice also takes the edit lock, unless the calling thread already holds it.
 */
#include "ParameterLayout.h"

#include <cmath>

namespace Kestrunel
{
namespace
{
const juce::String minusSign = juce::String::fromUTF8 ("\xe2\x88\x92"); // U+2212

// Ignores the host's maximum-length argument and always formats with two decimal places.
juce::String twoDecimals (float value, int) { return juce::String (value, 2); }

/** Writes a plain value through the parameter's own range when it differs from the current one. */
bool writeIfChanged (juce::RangedAudioParameter& parameter, float plainValue, bool gesture)
{
    // The value is snapped through the parameter's own range first, so a choice index such as 3.4
    // lands on a legal step before it is normalised.
    const auto& range = parameter.getNormalisableRange();
    const float normalised = range.convertTo0to1 (range.snapToLegalValue (plainValue));
    // The small tolerance absorbs float error from the round trip. A no-op write reaches the host
    // neither as a value change nor as an empty gesture.
    if (std::abs (normalised - parameter.getValue()) < 1.0e-6f)
        return false;
    // The begin/end pair makes the host record this as one user edit. The host is told of the
    // value between the two calls.
    if (gesture)
        parameter.beginChangeGesture();
    parameter.setValueNotifyingHost (normalised);
    if (gesture)
        parameter.endChangeGesture();
    return true;
}

// Reads a choice index from its raw atomic, for example 3.6 gives 4 and -1 gives 0. A null pointer
// gives 0.
int liveIndex (const std::atomic<float>* value, int last)
{
    if (value == nullptr)
        return 0;
    // Nearest integer with halves to even (the default rounding mode), then clamped.
    const long i = std::lrint (value->load (std::memory_order_relaxed));
    return (int) juce::jlimit (0L, (long) last, i);
}

// A null pointer, as in a default-constructed ParameterRefs, yields the caller's fallback.
float liveValue (const std::atomic<float>* value, float fallback)
{
    return value != nullptr ? value->load (std::memory_order_relaxed) : fallback;
}
} // namespace

// Built once on first call. The order must match EffectSlot, because the layout and ParameterRefs
// both index this array by slot.
const std::array<juce::String, numEffectSlots>& bypassParameterIds()
{
    static const std::array<juce::String, numEffectSlots> ids { "bypass_fx", "bypass_comp", "bypass_eq",
                                                                "bypass_echo", "bypass_reverb" };
    return ids;
}

const juce::StringArray& keyChoiceNames()
{
    // The names are built from UTF-8 literals because the plain char-pointer String constructor is
    // meant for ASCII. There are twelve entries, matching numKeys, and a key's index is its
    // position.
    static const juce::StringArray names = []
    {
        juce::StringArray s;
        for (const char* utf8 : { "C", "C\xe2\x99\xaf/D\xe2\x99\xad", "D", "D\xe2\x99\xaf/E\xe2\x99\xad", "E", "F",
                                  "F\xe2\x99\xaf/G\xe2\x99\xad", "G", "G\xe2\x99\xaf/A\xe2\x99\xad", "A",
                                  "A\xe2\x99\xaf/B\xe2\x99\xad", "B" })
            s.add (juce::String::fromUTF8 (utf8));
        return s;
    }();
    return names;
}

const juce::StringArray& scaleChoiceNames()
{
    // There are fifteen entries, matching numScales. The stored choice index is the position in
    // this list, so the order cannot change without changing saved values.
    static const juce::StringArray names { "Major", "Minor", "Major Pentatonic", "Minor Pentatonic", "Blues",
                                           "Harmonic Minor", "Whole Tone", "Chromatic", "Just Intonation",
                                           "Mixolydian", "Dorian", "Phrygian Dominant", "Phrygian", "Lydian",
                                           "Just Intonation Minor" };
    return names;
}

juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;

    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "key", 1 }, "Key", keyChoiceNames(), 0));
    layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { "scale", 1 }, "Scale", scaleChoiceNames(), 0));

    // Strength and Speed share one shape: range 0 to 1, default 1, and text with two decimals.
    for (const auto& [id, name] : { std::pair<const char*, const char*> { "strength", "Strength" }, { "speed", "Speed" } })
        layout.add (std::make_unique<juce::AudioParameterFloat> (
            juce::ParameterID { id, 1 }, name, juce::NormalisableRange<float> (0.0f, 1.0f), 1.0f,
            juce::AudioParameterFloatAttributes().withStringFromValueFunction (twoDecimals)));

    // The minimum of -60.5 dB lies below silenceThresholdDb, so the bottom of the range shows "−∞"
    // and gives zero gain.
    juce::NormalisableRange<float> outputRange (outputMinDb, outputMaxDb);
    // The skew puts -12 dB at the middle of the normalised range, which gives the quieter levels
    // more travel.
    outputRange.setSkewForCentre (outputCentreDb);
    layout.add (std::make_unique<juce::AudioParameterFloat> (
        juce::ParameterID { "output", 1 }, "Output", outputRange, 0.0f,
        juce::AudioParameterFloatAttributes()
            .withLabel ("dB")
            .withStringFromValueFunction ([] (float v, int) { return decibelText (v); })
            .withValueFromStringFunction ([] (const juce::String& text) { return decibelsFromText (text); })));

    // Each slot gets one toggle, default off, named after the slot, for example "Comp Bypass".
    for (int slot = 0; slot < numEffectSlots; ++slot)
        layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { bypassParameterIds()[(size_t) slot], 1 },
                                                                effectSlotName (slot) + " Bypass", false));
    return layout;
}

juce::String decibelText (float dB)
{
    // The negated comparison also sends NaN to the "−∞" text, because any comparison with NaN is
    // false.
    if (! (dB >= silenceThresholdDb))
        return minusSign + juce::String::fromUTF8 ("\xe2\x88\x9e"); // −∞

    const double r = std::round ((double) dB * 10.0) / 10.0; // halves away from zero
    // The sign is chosen from the rounded value. So -0.04 rounds to -0.0, no sign is added, and
    // the text is "0.0" rather than a negative zero.
    const juce::String sign = r > 0.0 ? juce::String ("+") : (r < 0.0 ? minusSign : juce::String());
    return sign + juce::String (std::abs (r), 1);
}

float decibelsFromText (const juce::String& text)
{
    // The Output's own texts use the minus sign U+2212 and "∞"; hosts may add the unit.
    const auto t = text.trim().replace (minusSign, "-").upToFirstOccurrenceOf ("dB", false, true).trim();
    if (t.contains (juce::String::fromUTF8 ("\xe2\x88\x9e")) || t.containsIgnoreCase ("inf"))
        return t.startsWithChar ('+') ? outputMaxDb : outputMinDb;
    // Text that is not a number reads as 0.
    return t.getFloatValue();
}

juce::String effectSlotName (int slot)
{
    static const char* const names[] = { "FX", "Comp", "EQ", "Echo", "Reverb" };
    // Any slot outside 0..4, including a negative one, gives the empty text rather than an
    // out-of-range read.
    return juce::isPositiveAndBelow (slot, (int) numEffectSlots) ? juce::String (names[slot]) : juce::String();
}

float decibelsToOutputGain (float dB)
{
    // For example, -6 dB gives about 0.501 and +9 dB about 2.818. Anything below -60 dB gives 0,
    // matching the "−∞" text.
    return dB < silenceThresholdDb ? 0.0f : std::pow (10.0f, dB / 20.0f);
}

// The identifiers must match createParameterLayout. An unknown identifier leaves a null pointer,
// which the getters answer with their fallbacks.
ParameterRefs::ParameterRefs (juce::AudioProcessorValueTreeState& t) : tree (&t)
{
    key = t.getRawParameterValue ("key");
    scale = t.getRawParameterValue ("scale");
    strength = t.getRawParameterValue ("strength");
    speed = t.getRawParameterValue ("speed");
    output = t.getRawParameterValue ("output");
    for (int slot = 0; slot < numEffectSlots; ++slot)
        bypass[(size_t) slot] = t.getRawParameterValue (bypassParameterIds()[(size_t) slot]);
    keyParameter = t.getParameter ("key");
    scaleParameter = t.getParameter ("scale");
}

void ParameterRefs::setValue (const juce::String& parameterId, float plainValue, bool gesture) const
{
    // A default-constructed ParameterRefs has no tree, so the write is dropped.
    if (tree == nullptr)
        return;
    if (auto* parameter = tree->getParameter (parameterId))
        writeIfChanged (*parameter, plainValue, gesture);
}

void ParameterRefs::chooseByUser (juce::RangedAudioParameter* parameter, int index) const
{
    if (parameter == nullptr)
        return;
    // A default-constructed unique_lock owns nothing, so when no lock is set the write goes ahead
    // unlocked.
    std::unique_lock<KeyScaleEditLock> lock;
    // The lock is skipped when this thread already holds it, which is a choice made inside a host
    // callback of another edit. Locking again there would wait on itself.
    if (keyScaleEditLock != nullptr && ! keyScaleEditLock->isHeldByThisThread())
        lock = std::unique_lock<KeyScaleEditLock> (*keyScaleEditLock);
    // The lock is released when this function returns, after the host has seen the gesture's end.
    writeIfChanged (*parameter, (float) index, true);
}

void ParameterRefs::setKey (int index) const
{
    // The index is clamped, so 12 is written as 11. No gesture is sent.
    if (keyParameter != nullptr)
        writeIfChanged (*keyParameter, (float) juce::jlimit (0, numKeys - 1, index), false);
}

void ParameterRefs::setScale (int index) const
{
    if (scaleParameter != nullptr)
        writeIfChanged (*scaleParameter, (float) juce::jlimit (0, numScales - 1, index), false);
}

int ParameterRefs::getKey() const { return liveIndex (key, numKeys - 1); }
int ParameterRefs::getScale() const { return liveIndex (scale, numScales - 1); }
float ParameterRefs::getStrength() const { return liveValue (strength, 1.0f); }
float ParameterRefs::getSpeed() const { return liveValue (speed, 1.0f); }
float ParameterRefs::getOutput() const { return liveValue (output, 0.0f); }

bool ParameterRefs::isBypassed (int slot) const
{
    if (! juce::isPositiveAndBelow (slot, (int) numEffectSlots) || bypass[(size_t) slot] == nullptr)
        return false;
    // A bool parameter's raw value is 0 or 1, and the 0.5 threshold reads any value in between as
    // the nearer state.
    return bypass[(size_t) slot]->load (std::memory_order_relaxed) >= 0.5f;
}
} // namespace Kestrunel
