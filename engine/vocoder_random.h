#pragma once
// The engine's random numbers: one generator per engine, values 0 to 32767, the same sequence in
// every engine from creation on. It is a plain linear congruential step on the engine's own state,
// so drawing never locks or allocates and engines on different threads never share state. Stages
// that draw random numbers take the engine's generator (vocoder_get_random).

#include <stdint.h>

#define VOCODER_RANDOM_MAX 32767

struct VocoderRandom
{
    uint32_t state;
};

/** Starts the sequence from seed (engines start from 1). */
void vocoder_random_seed (VocoderRandom* r, uint32_t seed);
/** The next value, 0 .. 32767. */
int32_t vocoder_random_next (VocoderRandom* r);
/** The next value divided by 32767: uniform in [0, 1]. */
float vocoder_random_unit (VocoderRandom* r);
