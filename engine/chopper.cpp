// The gate chopper and the distortion of a resynthesis group.
#include "chopper.h"

#include "setup_builder.h"
#include "vocoder_log.h"
#include "preset_structs.h"

#include <math.h>
#include <stdint.h>
#include <stdlib.h>

namespace
{
// Stage lengths stay far below the integer range, so that their sum and the position compare
// safely whatever tempo is set.
constexpr double kMaxStageSamples = 268435456.0; // 2^28

int32_t stageSamples (double rate, double secondsPerBeat, float fraction)
{
    double samples = rate * secondsPerBeat * (double) fraction * (double) fraction;
    if (! (samples < kMaxStageSamples))
        samples = kMaxStageSamples;
    return (int32_t) samples;
}

float unitMin (float value)
{
    return value < 1.0f ? value : 1.0f;
}

float limit (double value)
{
    if (value > (double) DISTORTION_LIMIT)
        return DISTORTION_LIMIT;
    if (value < -(double) DISTORTION_LIMIT)
        return -DISTORTION_LIMIT;
    return (float) value;
}
} // namespace

Chopper* chopper_new (const VocoderConfig* config)
{
    if (config == nullptr)
    {
        VOCODER_LOG (4, "invalid pointer supplied");
        return nullptr;
    }
    Chopper* chopper = (Chopper*) calloc (1, sizeof (Chopper));
    if (chopper == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    chopper->rate = config->sampleRate;
    chopper->gain = 1.0f;
    chopper->length = CHOPPER_STEPS;
    chopper->secondsPerBeat = 0.5f;
    chopper->attack = chopper->release = 1;
    chopper->attackIncrement = 1.0f;
    chopper->releaseIncrement = -1.0f;
    return chopper;
}

void chopper_destroy (Chopper* chopper)
{
    if (chopper == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (chopper);
}

float chopper_set_tempo (Chopper* chopper, float bpm)
{
    if (bpm > 0.0f && isfinite (bpm))
        chopper->secondsPerBeat = 60.0f / bpm;
    return chopper->secondsPerBeat;
}

void chopper_apply_group (Chopper* chopper, const GroupParams* group)
{
    const double rate = (double) chopper->rate;
    const double spb = (double) chopper->secondsPerBeat;
    // Attack and hold take half the setting, the release all of it; every stage lasts at most a
    // beat. A stage shorter than one sample lasts one, so that the gate jumps within a sample.
    const int32_t attack = stageSamples (rate, spb, unitMin (group->gateAttackTime * 0.5f + 0.01f));
    const int32_t hold = stageSamples (rate, spb, unitMin (group->gateHoldTime * 0.5f + 0.01f));
    const int32_t release = stageSamples (rate, spb, unitMin (group->gateReleaseTime + 0.01f));
    chopper->attack = attack > 1 ? attack : 1;
    chopper->hold = hold > 0 ? hold : 0;
    chopper->release = release > 1 ? release : 1;
    chopper->attackIncrement = 1.0f / (float) chopper->attack;
    chopper->releaseIncrement = -1.0f / (float) chopper->release;

    chopper->enabled = group->chopperOn != 0 ? 1 : 0;
    for (int32_t i = 0; i < CHOPPER_STEPS; ++i)
        chopper->pattern[i] = group->gateSequencer[i];
    const int32_t length = group->gateSequencerLength;
    chopper->length = length < 1 ? 1 : (length > CHOPPER_STEPS ? CHOPPER_STEPS : length);
}

void chopper_update_step (Chopper* chopper, int32_t beat, int32_t centibeat, float grooveTiming)
{
    const float x = (float) centibeat / 100.0f;
    const float swing = grooveTiming / 8.0f;
    int32_t c = 0;
    if (x >= 0.75f + swing)
        c = 3;
    else if (x >= 0.5f)
        c = 2;
    else if (x >= 0.25f + swing)
        c = 1;
    const int32_t step = (((beat % 4) + 4) % 4) * 4 + c;
    if (step == chopper->step)
        return;
    chopper->step = step;
    if (chopper->pattern[step % chopper->length] == 1)
        chopper->position = 0;
}

void chopper_process (Chopper* chopper, float* left, float* right, int32_t n)
{
    if (! chopper->enabled || n <= 0)
        return;
    // One decision per block, from the position at its start. Past the hold the gate keeps
    // falling at the release rate until it is closed, so a release shorter than a block still
    // closes the gate (once closed, the clamp holds it at 0).
    const int64_t position = chopper->position;
    if (position < chopper->attack)
        chopper->increment = chopper->attackIncrement;
    else if (position < (int64_t) chopper->attack + chopper->hold)
        chopper->increment = 0.0f;
    else
        chopper->increment = chopper->releaseIncrement;

    float gain = chopper->gain;
    const float increment = chopper->increment;
    for (int32_t i = 0; i < n; ++i)
    {
        gain += increment;
        gain = gain < 0.0f ? 0.0f : (gain > 1.0f ? 1.0f : gain);
        left[i] *= gain;
        right[i] *= gain;
    }
    chopper->gain = gain;
    // The position saturates: a gate left closed for hours stays closed, without a wrap that
    // would reopen it.
    chopper->position = position + n > INT32_MAX ? INT32_MAX : (int32_t) (position + n);
}

void distortion_process_group (const GroupParams* group, float* left, float* right, int32_t n)
{
    if (group->distortionOn == 0)
        return;
    distortion_apply (left, n, group->distortionFunction, group->distortionMultiplier, group->distortionPostGain);
    distortion_apply (right, n, group->distortionFunction, group->distortionMultiplier, group->distortionPostGain);
}

void distortion_apply (float* samples, int32_t n, int32_t function, float multiplier, float postGain)
{
    const float x = multiplier;
    const float p = postGain;
    switch (function)
    {
        case 1:
            for (int32_t i = 0; i < n; ++i)
                samples[i] = limit ((double) atanf (x * samples[i]) * p);
            break;
        case 2: // a cubic: not a limiter, its output turns over beyond |x s| = sqrt (3)
            for (int32_t i = 0; i < n; ++i)
            {
                const double d = (double) x * samples[i];
                samples[i] = limit ((1.0 - 0.3333 * d * d) * 1.5 * d * p);
            }
            break;
        case 3:
            for (int32_t i = 0; i < n; ++i)
                samples[i] = limit ((double) (2.0f / (1.0f + expf (-x * samples[i])) - 1.0f) * p);
            break;
        case 4:
        {
            const float norm = tanhf (x);
            for (int32_t i = 0; i < n; ++i)
                samples[i] = limit ((double) tanhf (x * samples[i]) / norm * p);
            break;
        }
        case 5:
        {
            const float norm = 1.0f - expf (-x);
            for (int32_t i = 0; i < n; ++i)
            {
                const float s = samples[i];
                const float sign = s < 0.0f ? -1.0f : 1.0f;
                samples[i] = limit ((double) (sign * (1.0f - expf (-fabsf (x * s))) / norm) * p);
            }
            break;
        }
        case 6: // exponential: would overflow a float above |x s| = 88.7; held within the limit
            for (int32_t i = 0; i < n; ++i)
            {
                const float s = samples[i];
                const double sign = s < 0.0f ? -1.0 : 1.0;
                double a = fabs ((double) x * s);
                if (a > 700.0)
                    a = 700.0;
                samples[i] = limit (sign * (1.0 - exp (a)) / 1.7182818 * p);
            }
            break;
        case 7:
            for (int32_t i = 0; i < n; ++i)
            {
                const float s = samples[i];
                const double sign = s < 0.0f ? -1.0 : 1.0;
                const double d = (double) x * s;
                samples[i] = limit (sign * d * d * p);
            }
            break;
        case 8:
            for (int32_t i = 0; i < n; ++i)
            {
                const double d = (double) x * samples[i];
                samples[i] = limit (d * d * d * p);
            }
            break;
        default:
            break;
    }
}
