#include "EngineControls.h"

namespace Kestrunel
{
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
} // namespace Kestrunel
