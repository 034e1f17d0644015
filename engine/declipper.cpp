// Clip repair of the analysis frame.
#include "declipper.h"

#include <string.h>

float frame_clip_score (const float* signal, int32_t length)
{
    return 0.0f;
}

float frame_declip (const float* signal, int32_t length, float* out, int32_t n, float period)
{
    if (n > 0 && length >= n)
        memcpy (out, signal + (length - n), sizeof (float) * (size_t) n);
    return 0.0f;
}
