#pragma once
// The per-block records that the processor's block function hands to the engine host, and the
// knob values a preset brings on their way to the parameters.

#include "ParameterLayout.h"

#include <array>
#include <atomic>

namespace Kestrunel
{
/** The knob values a preset brings: strength, speed and the five effect switches. */
struct KnobSnapshot
{
    float strength = 1.0f;
    float speed = 1.0f;
    std::array<bool, numEffectSlots> enabled { true, true, true, true, true };
};

/** What a preset's knob values make of the knobs as they stand (live), given where they stood
    when the preset was asked for (before): a knob moved since keeps where it was put, every
    other knob takes the preset's value. */
KnobSnapshot mergeLoadedKnobs (const KnobSnapshot& live, const KnobSnapshot& before, const KnobSnapshot& loaded);

/** Key, scale, strength, speed, output level and the five effect switches of one block. */
struct EngineControls
{
    int key = 0;
    int scale = 7;
    float strength = 1.0f;
    float speed = 1.0f;
    float output = 0.0f; // dB
    std::array<bool, numEffectSlots> enabled { true, true, true, true, true };

    /** The live parameter values as the engine takes them. */
    static EngineControls fromParameters (const ParameterRefs& refs);
    /** Takes strength, speed and the effect switches from knobs. */
    void setKnobs (const KnobSnapshot& knobs);
};

/** The knob values of the engine a preparation built, between the preparation and the moment the
    message thread has set the parameters to them. The parameters are set on the message thread
    only (a host hears an edit from any other thread late, after what it did meanwhile), so until
    then the block function plays the knobs from here. An offer holds for one load generation:
    a later load, state restore or preparation overtakes it, as it overtakes the message.
    Lock-free and allocation-free on every side. */
class KnobHandOver
{
public:
    /** Host's thread, during a preparation (no block runs meanwhile). */
    void offer (const KnobSnapshot& loaded, const KnobSnapshot& before, int generation);
    /** Message thread, once the parameters hold the values offered for generation. */
    void withdraw (int generation);
    /** Whether the offer for generation stands (any thread). */
    bool isOffered (int generation) const;
    /** The offer's knob values and the knobs before it, while it stands for generation. */
    bool read (int generation, KnobSnapshot& loadedKnobs, KnobSnapshot& knobsBefore) const;
    /** The knob values to play: live merged with the offer while it stands for generation,
        otherwise live (any thread, the audio thread included). */
    KnobSnapshot resolve (const KnobSnapshot& live, int generation) const;

private:
    struct Knobs
    {
        std::atomic<float> strength { 1.0f };
        std::atomic<float> speed { 1.0f };
        std::array<std::atomic<bool>, numEffectSlots> enabled {};

        void store (const KnobSnapshot& knobs);
        KnobSnapshot load() const;
    };

    static constexpr int noOffer = -1;
    Knobs loaded, before;
    std::atomic<int> offeredGeneration { noOffer };
};

/** The host's musical position for one block. */
struct BeatInfo
{
    double positionBeats = 0.0; // quarter notes
    double tempo = 120.0;       // beats per minute
    bool valid = false;
};
} // namespace Kestrunel
