/*
 * Builds the engine's per-block controls from the parameters, and carries a preset's knob values
 * from a preparation to the block function until the message thread has set the parameters to
 * them. offer writes the two snapshots and then publishes a generation number with release
 * ordering. isOffered, read and resolve check that number with acquire ordering before they copy
 * anything. withdraw clears the number only while it still names its own generation. resolve uses
 * mergeLoadedKnobs, so a knob moved after the preset was asked for keeps its live value.
 */
#include "EngineControls.h"

namespace Kestrunel
{
KnobSnapshot mergeLoadedKnobs (const KnobSnapshot& live, const KnobSnapshot& before, const KnobSnapshot& loaded)
{
    // Starting from live means any knob whose live value no longer equals before keeps it.
    // Equality is exact, floats included. Example: before strength 0.5 and loaded 0.8 give 0.8
    // while live is still 0.5, but 0.7 if live is 0.7.
    KnobSnapshot merged = live;
    if (live.strength == before.strength)
        merged.strength = loaded.strength;
    if (live.speed == before.speed)
        merged.speed = loaded.speed;
    for (size_t slot = 0; slot < (size_t) numEffectSlots; ++slot)
        if (live.enabled[slot] == before.enabled[slot])
            merged.enabled[slot] = loaded.enabled[slot];
    return merged;
}

EngineControls EngineControls::fromParameters (const ParameterRefs& refs)
{
    EngineControls c;
    c.key = refs.getKey();
    c.scale = refs.getScale();
    c.strength = refs.getStrength();
    c.speed = refs.getSpeed();
    c.output = refs.getOutput();
    for (int slot = 0; slot < numEffectSlots; ++slot)
        c.enabled[(size_t) slot] = ! refs.isBypassed (slot);
    return c;
}

void EngineControls::setKnobs (const KnobSnapshot& knobs)
{
    strength = knobs.strength;
    speed = knobs.speed;
    enabled = knobs.enabled;
}

void KnobHandOver::Knobs::store (const KnobSnapshot& knobs)
{
    strength.store (knobs.strength, std::memory_order_relaxed);
    speed.store (knobs.speed, std::memory_order_relaxed);
    for (size_t slot = 0; slot < (size_t) numEffectSlots; ++slot)
        enabled[slot].store (knobs.enabled[slot], std::memory_order_relaxed);
}

KnobSnapshot KnobHandOver::Knobs::load() const
{
    KnobSnapshot knobs;
    knobs.strength = strength.load (std::memory_order_relaxed);
    knobs.speed = speed.load (std::memory_order_relaxed);
    for (size_t slot = 0; slot < (size_t) numEffectSlots; ++slot)
        knobs.enabled[slot] = enabled[slot].load (std::memory_order_relaxed);
    return knobs;
}

void KnobHandOver::offer (const KnobSnapshot& knobsLoaded, const KnobSnapshot& knobsBefore, int generation)
{
    // Clearing the generation before the stores keeps isOffered false while the snapshots are half
    // written.
    offeredGeneration.store (noOffer, std::memory_order_relaxed);
    loaded.store (knobsLoaded);
    before.store (knobsBefore);
    offeredGeneration.store (generation, std::memory_order_release);
}

void KnobHandOver::withdraw (int generation)
{
    // A newer preparation's offer stays.
    offeredGeneration.compare_exchange_strong (generation, noOffer, std::memory_order_acq_rel);
}

bool KnobHandOver::isOffered (int generation) const
{
    // A caller passing noOffer never matches, even though offeredGeneration holds that same value
    // when nothing is offered.
    return generation != noOffer && offeredGeneration.load (std::memory_order_acquire) == generation;
}

bool KnobHandOver::read (int generation, KnobSnapshot& loadedKnobs, KnobSnapshot& knobsBefore) const
{
    if (! isOffered (generation))
        return false;
    loadedKnobs = loaded.load();
    knobsBefore = before.load();
    return true;
}

KnobSnapshot KnobHandOver::resolve (const KnobSnapshot& live, int generation) const
{
    KnobSnapshot knobsLoaded, knobsBefore;
    // Without a standing offer for this generation, the live knobs play unchanged.
    if (! read (generation, knobsLoaded, knobsBefore))
        return live;
    return mergeLoadedKnobs (live, knobsBefore, knobsLoaded);
}
} // namespace Kestrunel
