// Peak ceiling.
#include "peak_ceiling.h"

#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>

PeakCeiling* peak_ceiling_new (int32_t sampleRate)
{
    PeakCeiling* c = (PeakCeiling*) calloc (1, sizeof (PeakCeiling));
    if (c == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    // A non-positive rate falls back to 48000. At that rate the envelope holds for 96000 samples
    // and the gain for 2400.
    c->sampleRate = sampleRate > 0 ? sampleRate : 48000;
    const double rate = (double) c->sampleRate;
    c->holdSamples = (int32_t) (PEAK_CEILING_HOLD_SEC * rate);
    // Chosen so that one second of samples falling multiplies the envelope by 10^(-3/20), which is
    // 3 dB per second.
    c->fallPerSample = (float) pow (10.0, -(double) PEAK_CEILING_FALL_DB_PER_SEC / (20.0 * rate));
    c->gainHoldSamples = (int32_t) (PEAK_CEILING_GAIN_HOLD_SEC * rate);
    // This is a one-pole coefficient with a 0.25 s time constant, applied per sample.
    c->releaseCoefficient = (float) exp (-1.0 / ((double) PEAK_CEILING_RELEASE_SEC * rate));
    peak_ceiling_reset (c);
    return c;
}

void peak_ceiling_reset (PeakCeiling* c)
{
    if (c == nullptr)
        return;
    c->following = 0;
    c->inputPeak = PEAK_CEILING_FLOOR;
    c->holdCounter = 0;
    c->outputScale = 1.0f;
    c->gain = 1.0f;
    c->gainHoldCounter = 0;
}

void peak_ceiling_follow (PeakCeiling* c, const float* input, int32_t frames, float gainAfterDb)
{
    if (c == nullptr || input == nullptr || frames <= 0)
        return;
    c->following = 1;
    // A non-finite gain keeps the previous scale. Example: gainAfterDb 0 lets the output reach 5.5
    // dB above the input envelope, while +6 dB leaves -0.5 dB, just under it.
    if (isfinite (gainAfterDb))
        c->outputScale = vocoder_utils_db_to_gain (PEAK_CEILING_MARGIN_DB - gainAfterDb);
    float peak = c->inputPeak;
    int32_t hold = c->holdCounter;
    for (int32_t i = 0; i < frames; ++i)
    {
        const float a = fabsf (input[i]);
        // An equal sample also restarts the hold. Infinities and NaN neither raise the peak nor
        // restart the hold; they fall through to the hold countdown or the fall.
        if (a >= peak && isfinite (a))
        {
            peak = a;
            hold = c->holdSamples;
        }
        else if (hold > 0)
            --hold;
        else
            peak = fmaxf (peak * c->fallPerSample, PEAK_CEILING_FLOOR);
    }
    c->inputPeak = peak;
    c->holdCounter = hold;
}

void peak_ceiling_process (PeakCeiling* c, float* buffer, int32_t frames)
{
    if (c == nullptr || buffer == nullptr || c->following == 0)
        return;
    // The ceiling stays fixed for the whole block.
    const float ceiling = c->inputPeak * c->outputScale;
    const float r = c->releaseCoefficient;
    float g = c->gain;
    int32_t hold = c->gainHoldCounter;
    for (int32_t i = 0; i < frames; ++i)
    {
        float* frame = buffer + 2 * (size_t) i;
        // The gain holds while the counter runs. After that the gap to unity shrinks by the factor
        // r each sample.
        if (hold > 0)
            --hold;
        else
            g = 1.0f - (1.0f - g) * r;
        // fmaxf's result (a NaN side gives the other), without a call into the C library.
        const float left = fabsf (frame[0]), right = fabsf (frame[1]);
        const float peak = left > right || right != right ? left : right;
        // Pulls the gain down just far enough for the louder channel of this frame to sit on the
        // ceiling. For example, a ceiling of 0.5 and a peak of 0.8 give g = 0.625. A NaN peak
        // fails the test and leaves g unchanged.
        if (peak * g > ceiling)
        {
            g = ceiling / peak;
            hold = c->gainHoldSamples;
        }
        frame[0] *= g;
        frame[1] *= g;
    }
    c->gain = g;
    c->gainHoldCounter = hold;
}

void peak_ceiling_free (PeakCeiling* c)
{
    if (c == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (c);
}
