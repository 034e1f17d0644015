#pragma once
// Clip repair of the analysis frame: finds runs of samples held near full scale, bridges short
// runs with a natural cubic spline through the two usable samples on each side, and fills a run
// that reaches the end of a voiced frame with the previous pitch period (crossfaded over 40
// samples). Runs on the audio thread once per frame; allocates nothing.
#include <stdint.h>

/** Longest signal the declipper repairs (its marks live in fixed arrays of this size). */
#define DECLIPPER_MAX_LENGTH 2048

/** Loud samples (|x| roughly 0.5 .. 1.0) over quiet ones ([-0.5, 0.5)); samples outside
    [-1, 1.1) are not counted. Not a number when no sample is quiet and some are loud, 0/0 when
    nothing is counted; callers treat anything that is not >= 0.5 as unclipped. */
float frame_clip_score (const float* signal, int32_t length);

/** Repairs the last n samples of signal (length samples, at most DECLIPPER_MAX_LENGTH) into out.
    period is the pitch period in samples of a voiced frame, 0 otherwise. Returns the clip score;
    when it is below 0.5 out receives the last n samples unchanged. Positions the repair does not
    write keep what out held before (callers fill it with the unrepaired samples first). */
float frame_declip (const float* signal, int32_t length, float* out, int32_t n, float period);
