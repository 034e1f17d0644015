#pragma once
// The processor's ten automatable parameters, the bundle through which the block function and
// the views read and write them, and the display texts they share.

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <mutex>
#include <thread>

namespace Kestrunel
{
/** Effect slots, in the order used by the bypass parameters, the engine switches and the views. */
enum EffectSlot : int
{
    slotFx = 0,
    slotComp = 1,
    slotEq = 2,
    slotEcho = 3,
    slotReverb = 4,
    numEffectSlots = 5
};

constexpr int numKeys = 12;
constexpr int numScales = 15;
constexpr float outputMinDb = -60.5f;
constexpr float outputMaxDb = 9.0f;
constexpr float outputCentreDb = -12.0f;
/** Levels below this are silence. */
constexpr float silenceThresholdDb = -60.0f;

/** The five bypass parameter identifiers in slot order. */
const std::array<juce::String, numEffectSlots>& bypassParameterIds();

/** The key choices ("C", "C♯/D♭", …) and the scale choices, in index order. */
const juce::StringArray& keyChoiceNames();
const juce::StringArray& scaleChoiceNames();

/** The parameter layout in the host's order. */
juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

/** Display text of a level: "−∞" below −60 dB, otherwise signed with one decimal ("+3.5", "−12.0", "0.0"). */
juce::String decibelText (float dB);
/** The Output level a text gives: its own texts ("−4.5", "+3.0", "−∞"), ASCII signs, "inf" and a
    trailing "dB" all read back. */
float decibelsFromText (const juce::String& text);

/** Display name of an effect slot ("FX", "Comp", "EQ", "Echo", "Reverb"), empty for any other slot. */
juce::String effectSlotName (int slot);

/** The gain of a level: 0 below −60 dB, otherwise 10^(dB/20). */
float decibelsToOutputGain (float dB);

/** The lock that lets one edit of Key or Scale reach the host at a time: a user's choice, or the
    processor's announcement of what MIDI moved. It is held while the host hears of the edit, and a
    host may call back in on the same thread (one that saves the state inside its endEdit); the
    thread that holds it is known, so such a call never waits for itself. Lockable as a
    std::mutex; lock() is for a thread that does not hold it already. */
class KeyScaleEditLock
{
public:
    void lock()
    {
        mutex.lock();
        holder.store (std::this_thread::get_id());
    }

    bool try_lock()
    {
        if (! mutex.try_lock())
            return false;
        holder.store (std::this_thread::get_id());
        return true;
    }

    void unlock()
    {
        holder.store (std::thread::id());
        mutex.unlock();
    }

    /** Whether the calling thread holds the lock (it is inside an edit's call into the host). Only
        the holder writes its own identity here, so no other thread ever reads it as its own. */
    bool isHeldByThisThread() const { return holder.load() == std::this_thread::get_id(); }

private:
    std::mutex mutex;
    std::atomic<std::thread::id> holder {};
};

/** Live views of the processor's parameters. Owns nothing; lives as long as the processor. */
struct ParameterRefs
{
    ParameterRefs() = default;
    explicit ParameterRefs (juce::AudioProcessorValueTreeState& tree);

    juce::AudioProcessorValueTreeState* tree = nullptr;
    std::atomic<float>* key = nullptr;
    std::atomic<float>* scale = nullptr;
    std::atomic<float>* strength = nullptr;
    std::atomic<float>* speed = nullptr;
    std::atomic<float>* output = nullptr;
    std::array<std::atomic<float>*, numEffectSlots> bypass {};
    juce::RangedAudioParameter* keyParameter = nullptr;
    juce::RangedAudioParameter* scaleParameter = nullptr;
    /** Held by a user's choice of Key or Scale (the processor's announcement lock), when set. */
    KeyScaleEditLock* keyScaleEditLock = nullptr;

    /** Sets a parameter by identifier to a plain value, snapped to its legal values; with a
        gesture the change is wrapped in one begin/end pair. Does nothing for an unknown identifier
        or a value that is already set. Any thread. */
    void setValue (const juce::String& parameterId, float plainValue, bool gesture) const;

    /** A user's choice of Key or Scale (keyParameter or scaleParameter) as a choice index, one
        gesture, on the message thread; nothing when it is already set. keyScaleEditLock is held
        from before the parameter's own locks are taken until the host has heard of the edit: a
        host's thread that saves meanwhile does not announce through the same parameter, which
        would wait for the message thread while it may wait inside the host's component handler
        for a lock that the saving thread holds. A choice made inside another edit's call into
        the host on this thread (the lock is this thread's already) is written without waiting. */
    void chooseByUser (juce::RangedAudioParameter* parameter, int index) const;

    /** Write key (clamped 0..11) or scale (clamped 0..14) as a choice index, without a gesture. */
    void setKey (int index) const;
    void setScale (int index) const;

    int getKey() const;
    int getScale() const;
    float getStrength() const;
    float getSpeed() const;
    float getOutput() const;
    bool isBypassed (int slot) const;
};
} // namespace Kestrunel
