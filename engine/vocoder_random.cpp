// The engine's per-engine random generator.
#include "vocoder_random.h"

void vocoder_random_seed (VocoderRandom* r, uint32_t seed)
{
    r->state = seed;
}

int32_t vocoder_random_next (VocoderRandom* r)
{
    // The linear congruential step wraps modulo 2^32.
    r->state = r->state * 1103515245u + 12345u;
    // Keeps bits 16 to 30, giving 0 to 32767.
    return (int32_t) ((r->state >> 16) & 0x7FFFu);
}

float vocoder_random_unit (VocoderRandom* r)
{
    // 32767 maps to exactly 1.
    return (float) vocoder_random_next (r) / (float) VOCODER_RANDOM_MAX;
}
