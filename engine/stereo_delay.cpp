// Stereo delay.
#include "stereo_delay.h"

#include "preset_structs.h"
#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>

namespace
{
// The negated test also sends NaN to 1. Values at or above the ring's last index are held there,
// and the rest are truncated.
int32_t delaySamples (float value)
{
    // A delay of 0 would read the slot about to be written, i.e. the whole ring (3.68 s at
    // 48 kHz) late: the shortest echo is one sample.
    if (! (value >= 1.0f))
        return 1;
    if (value >= (float) (STEREO_DELAY_RING - 1))
        return STEREO_DELAY_RING - 1;
    return (int32_t) value;
}
} // namespace

// calloc leaves the time parameters and feedback at zero, so the first delays are 1 sample with
// tempo sync on at 120 BPM.
StereoDelay* stereo_delay_new (int32_t sampleRate)
{
    StereoDelay* d = (StereoDelay*) calloc (1, sizeof (StereoDelay));
    if (d == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    d->leftRing = (float*) calloc (STEREO_DELAY_RING, sizeof (float));
    d->rightRing = (float*) calloc (STEREO_DELAY_RING, sizeof (float));
    if (d->leftRing == nullptr || d->rightRing == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        free (d->leftRing);
        free (d->rightRing);
        free (d);
        return nullptr;
    }
    d->sampleRate = sampleRate;
    d->tempoSync = 1;
    d->tempoBpm = 120.0f;
    d->attackSec = 0.01f;
    d->preReleaseSec = 0.05f;
    d->releaseSec = 0.05f;
    d->thresholdDb = -30.0f;
    d->duckGain = 1.0f;
    d->wetGain = 0.5f;
    d->dryGain = 1.0f;
    d->crossGain = 0.3f;
    stereo_delay_update_times (d);
    return d;
}

void stereo_delay_update_times (StereoDelay* d)
{
    if (d == nullptr)
        return;
    const float rate = (float) d->sampleRate;
    if (d->tempoSync)
    {
        // A beat is 60 / bpm seconds. For example, at 120 BPM a time parameter of 0.75 at 48 kHz
        // gives 0.75 * 0.5 * 48000 = 18000 samples.
        const float beat = (float) (60.0 / (double) d->tempoBpm); // 0 or less: held by delaySamples
        d->leftDelay = delaySamples (d->leftTimeParam * beat * rate);
        d->rightDelay = delaySamples (d->rightTimeParam * beat * rate);
    }
    else
    {
        // Unsynced times are capped at 2 seconds.
        d->leftDelay = delaySamples (rate * fminf (2.0f, d->leftTimeParam));
        d->rightDelay = delaySamples (rate * fminf (2.0f, d->rightTimeParam));
    }
}

void stereo_delay_apply_settings (StereoDelay* d, const DelaySettings* s)
{
    if (d == nullptr || s == nullptr)
        return;
    d->bypass = s->enabled == 0;
    d->dryGain = vocoder_utils_db_to_gain (s->dry_db);
    d->wetGain = vocoder_utils_db_to_gain (s->wet_db);
    d->leftFeedback = vocoder_utils_db_to_gain (s->left_fb_db);
    d->rightFeedback = vocoder_utils_db_to_gain (s->right_fb_db);
    d->crossGain = vocoder_utils_db_to_gain (s->crossover_db);
    d->tempoSync = s->tempo_sync != 0;
    d->leftTimeParam = s->left_time_param;
    d->rightTimeParam = s->right_time_param;
    // Times are recomputed right after the time parameters change, at the current tempo.
    stereo_delay_update_times (d);
    d->duck = s->duck;
    d->preReleaseSec = s->pre_release_time_sec;
    d->releaseSec = s->release_time_sec;
    d->attackSec = s->attack_time_sec;
    d->thresholdDb = s->threshold;
    d->index = s->index;
}

void stereo_delay_set_tempo (StereoDelay* d, float bpm)
{
    if (d == nullptr)
        return;
    d->tempoBpm = bpm;
    stereo_delay_update_times (d);
}

float stereo_delay_loop_gain (const StereoDelay* d)
{
    // This is the larger eigenvalue of the symmetric loop matrix [[lfb, cross], [cross, rfb]]. For
    // example, 0.5, 0.5 and 0.3 give 0.8, while 1, 0 and 0 give 1.0 rather than the mean 0.5.
    const float mean = 0.5f * (d->leftFeedback + d->rightFeedback);
    const float half = 0.5f * (d->leftFeedback - d->rightFeedback);
    return mean + sqrtf (half * half + d->crossGain * d->crossGain);
}

void stereo_delay_process (StereoDelay* d, float* buffer, int32_t frames)
{
    if (d == nullptr || buffer == nullptr || d->bypass || frames <= 0)
        return;
    float g = 1.0f;
    float step = 0.0f;
    if (d->duck)
    {
        g = d->duckGain;
        // The whole interleaved block is measured at once; one loud block restarts the attack and
        // clears the hold count.
        const float level = vocoder_utils_rms_db (buffer, 2 * frames);
        const float r = (float) d->sampleRate;
        if (level > d->thresholdDb)
        {
            step = -1.0f / (r * d->attackSec);
            if ((float) frames * step + g < 0.0f)
                step = -g / (r * d->attackSec);
            d->holdSamples = 0;
        }
        else if (d->preReleaseSec > (float) d->holdSamples / r)
        {
            d->holdSamples += frames;
            step = 0.0f;
        }
        else
        {
            step = 1.0f / (r * d->releaseSec);
            if ((float) frames * step + g > 1.0f)
                step = (1.0f - g) / (r * d->attackSec);
        }
    }
    // Feedback guard on the loop's largest eigenvalue: with one side hot and the other off, the
    // mean of the two would let the hot side grow without bound.
    const float loop = stereo_delay_loop_gain (d);
    // Capping g at gMax keeps g times the loop gain at or below STEREO_DELAY_LOOP_LIMIT.
    const float gMax = loop > STEREO_DELAY_LOOP_LIMIT ? STEREO_DELAY_LOOP_LIMIT / loop : 1.0f;
    g = fminf (g, gMax);

    const int32_t n = STEREO_DELAY_RING;
    float* lring = d->leftRing;
    float* rring = d->rightRing;
    const float lfb = d->leftFeedback, rfb = d->rightFeedback, cross = d->crossGain;
    const float wet = d->wetGain, dry = d->dryGain;
    for (int32_t i = 0; i < frames; ++i)
    {
        const float l = buffer[2 * i], r = buffer[2 * i + 1];
        // The write index advances before the read, so a delay of 1 reads the sample written on
        // the previous frame.
        if (++d->leftWrite >= n)
            d->leftWrite = 0;
        if (++d->rightWrite >= n)
            d->rightWrite = 0;
        // Adding n keeps the modulo operand non-negative, because the write index minus the delay
        // is at least -(n - 1).
        const float dl = g * lring[(d->leftWrite - d->leftDelay + n) % n];
        const float dr = g * rring[(d->rightWrite - d->rightDelay + n) % n];
        // Each ring stores its own input, its own echo fed back, and the other side's echo scaled
        // by the cross gain.
        lring[d->leftWrite] = dl * lfb + l + dr * cross;
        rring[d->rightWrite] = dr * rfb + r + dl * cross;
        buffer[2 * i] = l * dry + dl * wet;
        buffer[2 * i + 1] = r * dry + dr * wet;
        // The per-block step overshoots once a block is longer than the attack or release: the
        // echo gain stays within 0 .. gMax (below 0 it would flip the echoes' polarity, above
        // the guard the loop could grow within a long block). NaN from a zero time becomes 0.
        g += step;
        g = g > 0.0f ? (g < gMax ? g : gMax) : 0.0f;
    }
    // The final gain is kept so the next block continues the same ramp. Without ducking this
    // stores 1 or gMax.
    d->duckGain = g;
}

void stereo_delay_destroy (StereoDelay* d)
{
    if (d == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (d->leftRing);
    free (d->rightRing);
    free (d);
}
