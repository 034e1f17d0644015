#pragma once
// A looped noise table read by the glottal sources. The engine ships no noise table, so a loop
// without one yields zeros.
#include <stdint.h>

struct NoiseLoop
{
    const float* table; // not owned; null: the loop yields zeros
    int32_t length;
    int32_t position;
};

NoiseLoop* noise_loop_new (void);
void noise_loop_free (NoiseLoop* loop);
/** The next n samples of the loop (zeros without a table). */
void noise_loop_read (NoiseLoop* loop, float* out, int32_t n);
