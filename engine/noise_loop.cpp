// A looped noise table; without a table it yields zeros.
#include "noise_loop.h"

#include <stdlib.h>
#include <string.h>

NoiseLoop* noise_loop_new (void)
{
    // calloc leaves table null and length 0, so a new loop yields zeros until a table and its
    // length are both set.
    return (NoiseLoop*) calloc (1, sizeof (NoiseLoop));
}

void noise_loop_free (NoiseLoop* loop)
{
    free (loop);
}

void noise_loop_read (NoiseLoop* loop, float* out, int32_t n)
{
    if (n <= 0)
        return;
    if (loop == nullptr || loop->table == nullptr || loop->length <= 0)
    {
        memset (out, 0, sizeof (float) * (size_t) n);
        return;
    }
    for (int32_t i = 0; i < n; ++i)
    {
        // Wraps at length, and also sends a negative or past-the-end position back to 0 before
        // each read.
        if (loop->position < 0 || loop->position >= loop->length)
            loop->position = 0;
        out[i] = loop->table[loop->position++];
    }
}
