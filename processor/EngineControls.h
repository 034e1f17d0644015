#pragma once
// The per-block records that the processor's block function hands to the engine host.

#include "ParameterLayout.h"

#include <array>

namespace Kestrunel
{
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
};

/** The host's musical position for one block. */
struct BeatInfo
{
    double positionBeats = 0.0; // quarter notes
    double tempo = 120.0;       // beats per minute
    bool valid = false;
};
} // namespace Kestrunel
