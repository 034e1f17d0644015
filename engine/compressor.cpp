// Compressor and sidechain compressor.
#include "compressor.h"

#include "log_block.h"
#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace
{
/** Stores an attack or release time (held at COMPRESSOR_MIN_TIME .. 60 s) and its one-pole
    coefficient. */
void setTime (float* seconds, float* coefficient, float value, int32_t sampleRate)
{
    *seconds = vocoder_utils_clampf (value, COMPRESSOR_MIN_TIME, 60.0f);
    *coefficient = (float) exp (-1.0 / ((double) *seconds * (double) sampleRate));
}

/** Frames the compressors measure at a time: the levels of a stretch are worked out together
    (the logarithms side by side), then the stretch's gains run frame by frame. */
constexpr int32_t kStretch = 64;

/** The level of each of n (at most kStretch) interleaved stereo frames: the mean square in dB,
    -120 for silence, and -infinity where the mean square is at or below quiet (a level that
    surely lies below the threshold or knee, whose exact value no one needs). The same values to
    the bit as 10 log10f of each frame's mean square taken one at a time. Returns how many frames
    lie above quiet. */
int32_t frameLevels (const float* x, int32_t n, float quiet, float* levels)
{
    float logs[kStretch];
    int32_t at[kStretch];
    int32_t count = 0, loud = 0;
    for (int32_t k = 0; k < n; ++k)
    {
        const float ms = 0.5f * (x[2 * k] * x[2 * k] + x[2 * k + 1] * x[2 * k + 1]);
        levels[k] = ms <= quiet ? -INFINITY : -120.0f;
        loud += ! (ms <= quiet);
        if (! (ms <= quiet) && ms > 1.0e-12f)
        {
            logs[count] = ms;
            at[count++] = k;
        }
    }
    log_block_log10f (logs, logs, count);
    for (int32_t j = 0; j < count; ++j)
        levels[at[j]] = 10.0f * logs[j];
    return loud;
}

/** A mean square at or below which a frame's level (10 log10f of its mean square) is surely
    below levelDb (by more than its rounding), so that a caller may skip the logarithm where only
    that comparison matters; -1 (never) where silence's -120 dB would not lie below levelDb. */
inline float quietMeanSquare (float levelDb)
{
    if (! (levelDb > -119.0f))
        return -1.0f;
    return (float) pow (10.0, ((double) levelDb - 0.01) / 10.0);
}

/** dB to gain, reusing the last result while the dB value repeats (as it does while a reduction
    holds or rests at 0). */
inline float cachedGain (float db, float& lastDb, float& lastGain)
{
    if (db != lastDb)
    {
        lastDb = db;
        lastGain = vocoder_utils_db_to_gain (db);
    }
    return lastGain;
}

/** Moves the smoothed reduction towards target: attack while it grows, then hold, then release. */
inline float follow (CompressorEnvelope* e, float target)
{
    if (target >= e->reductionDb)
    {
        e->reductionDb = target + (e->reductionDb - target) * e->attackCoefficient;
        e->holdCounter = e->holdSamples;
    }
    else if (e->holdCounter > 0)
        --e->holdCounter;
    else
        e->reductionDb = target + (e->reductionDb - target) * e->releaseCoefficient;
    return e->reductionDb;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Compressor

Compressor* compressor_new (int32_t sampleRate)
{
    Compressor* c = (Compressor*) calloc (1, sizeof (Compressor));
    if (c == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    c->sampleRate = sampleRate > 0 ? sampleRate : 48000;
    c->enabled = 0;
    c->inputGain = c->outputGain = 1.0f;
    c->wet = 1.0f;
    c->ratio = 1.0f;
    c->silenceSamples = (int32_t) (COMPRESSOR_SILENCE_SEC * (float) c->sampleRate);
    compressor_set_attack (c, 0.003f);
    compressor_set_release (c, 0.3f);
    compressor_set_hp_cutoff (c, 10.0f);
    return c;
}

void compressor_set_enabled (Compressor* c, int32_t enabled)
{
    if (c != nullptr)
        c->enabled = enabled != 0;
}

void compressor_set_input_gain (Compressor* c, float db)
{
    if (c == nullptr)
        return;
    c->inputGainDb = vocoder_utils_clampf (db, -120.0f, 96.0f);
    c->inputGain = vocoder_utils_db_to_gain (c->inputGainDb);
}

void compressor_set_output_gain (Compressor* c, float db)
{
    if (c == nullptr)
        return;
    c->outputGainDb = vocoder_utils_clampf (db, -120.0f, 96.0f);
    c->outputGain = vocoder_utils_db_to_gain (c->outputGainDb);
}

void compressor_set_wet (Compressor* c, float wet)
{
    if (c != nullptr)
        c->wet = vocoder_utils_clampf (wet, 0.0f, 1.0f);
}

void compressor_set_attack (Compressor* c, float seconds)
{
    if (c == nullptr)
        return;
    setTime (&c->attackSec, &c->envelope.attackCoefficient, seconds, c->sampleRate);
    c->maxLagDb = fminf (COMPRESSOR_MAX_LAG_DB, COMPRESSOR_LAG_DB_PER_MS * c->attackSec * 1000.0f);
}

void compressor_set_release (Compressor* c, float seconds)
{
    if (c != nullptr)
        setTime (&c->releaseSec, &c->envelope.releaseCoefficient, seconds, c->sampleRate);
}

void compressor_set_ratio (Compressor* c, float ratio)
{
    if (c != nullptr)
        c->ratio = vocoder_utils_clampf (ratio, 1.0f, 1000.0f);
}

void compressor_set_threshold (Compressor* c, float db)
{
    if (c != nullptr)
        c->thresholdDb = vocoder_utils_clampf (db, -200.0f, 96.0f);
}

void compressor_set_hp_cutoff (Compressor* c, float hz)
{
    if (c == nullptr)
        return;
    c->hpCutoffHz = hz;
    // Clamped into the usable band by the design itself.
    biquad_design (&c->sidechainFilter, BIQUAD_BUTTERWORTH_HIGH_PASS, hz, 0.7071f, c->sampleRate);
}

void compressor_process (Compressor* c, float* buffer, int32_t frames)
{
    if (c == nullptr || buffer == nullptr || ! c->enabled)
        return;
    const float slope = 1.0f - 1.0f / c->ratio;
    const float threshold = c->thresholdDb;
    const float wet = c->wet, dry = 1.0f - c->wet;
    const float gi = c->inputGain, go = c->outputGain;
    // Below the threshold the target is 0 whatever the exact level: no logarithm needed.
    const float quiet = quietMeanSquare (threshold);
    float scaled[2 * kStretch], side[2 * kStretch], levels[kStretch], gains[kStretch];
    for (int32_t start = 0; start < frames; start += kStretch)
    {
        const int32_t n = frames - start < kStretch ? frames - start : kStretch;
        float* x = buffer + 2 * (size_t) start;
        for (int32_t k = 0; k < 2 * n; ++k)
            scaled[k] = x[k] * gi;
        // The detector's filter and level do not depend on the gain: measured for the stretch.
        memcpy (side, scaled, sizeof (float) * 2 * (size_t) n);
        biquad_process_stereo (&c->sidechainFilter, side, n);
        frameLevels (side, n, quiet, levels);
        // The reduction follows the level frame by frame (kept in locals: the block may lie
        // anywhere); the gains of the stretch are then worked out together.
        CompressorEnvelope envelope = c->envelope;
        int32_t quietCount = c->quietCount;
        for (int32_t k = 0; k < n; ++k)
        {
            const float l = scaled[2 * k], r = scaled[2 * k + 1];
            const float over = levels[k] - threshold;
            const float target = over > 0.0f ? over * slope : 0.0f;
            // In silence (a breath between notes, a chopper's closed step) the reduction holds
            // where the last sound left it, so that the next entry does not pass at the full
            // make-up gain.
            if (! (0.5f * (l * l + r * r) < COMPRESSOR_SILENCE_MEAN_SQUARE))
                quietCount = 0;
            else if (quietCount <= c->silenceSamples)
                ++quietCount;
            float reduction = quietCount > c->silenceSamples ? envelope.reductionDb : follow (&envelope, target);
            if (reduction < target - c->maxLagDb)
            {
                reduction = target - c->maxLagDb;
                envelope.reductionDb = reduction;
            }
            gains[k] = -reduction;
        }
        c->envelope = envelope;
        c->quietCount = quietCount;
        vocoder_utils_db_to_gain_block (gains, gains, n);
        for (int32_t k = 0; k < n; ++k)
        {
            const float g = gains[k] * go * wet;
            x[2 * k] = x[2 * k] * dry + scaled[2 * k] * g;
            x[2 * k + 1] = x[2 * k + 1] * dry + scaled[2 * k + 1] * g;
        }
    }
}

void compressor_reset (Compressor* c)
{
    if (c == nullptr)
        return;
    c->envelope.reductionDb = 0.0f;
    c->envelope.holdCounter = 0;
    c->quietCount = 0;
    biquad_reset_all (&c->sidechainFilter);
}

void compressor_free (Compressor* c)
{
    if (c == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (c);
}

// ---------------------------------------------------------------------------------------------
// Sidechain compressor

SidechainCompressor* compressor_sidechain_new (int32_t sampleRate)
{
    SidechainCompressor* c = (SidechainCompressor*) calloc (1, sizeof (SidechainCompressor));
    if (c == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    c->sampleRate = sampleRate > 0 ? sampleRate : 48000;
    c->enabled = 1;
    compressor_sidechain_set_attack (c, 0.003f);
    compressor_sidechain_set_hold (c, 0.005f);
    compressor_sidechain_set_release (c, 0.3f);
    compressor_sidechain_set_ratio (c, 4.0f);
    compressor_sidechain_set_threshold (c, 0.0f);
    compressor_sidechain_set_knee (c, 3.0f);
    compressor_sidechain_set_output_gain (c, 0.0f);
    compressor_sidechain_set_auto_makeup (c, 0);
    return c;
}

void compressor_sidechain_set_enabled (SidechainCompressor* c, int32_t enabled)
{
    if (c != nullptr)
        c->enabled = enabled != 0;
}

void compressor_sidechain_set_attack (SidechainCompressor* c, float seconds)
{
    if (c != nullptr)
        setTime (&c->attackSec, &c->envelope.attackCoefficient, seconds, c->sampleRate);
}

void compressor_sidechain_set_hold (SidechainCompressor* c, float seconds)
{
    if (c == nullptr)
        return;
    c->holdSec = vocoder_utils_clampf (seconds, 0.0f, 1.0f);
    c->envelope.holdSamples = (int32_t) (c->holdSec * (float) c->sampleRate);
}

void compressor_sidechain_set_release (SidechainCompressor* c, float seconds)
{
    if (c != nullptr)
        setTime (&c->releaseSec, &c->envelope.releaseCoefficient, seconds, c->sampleRate);
}

void compressor_sidechain_set_ratio (SidechainCompressor* c, float ratio)
{
    if (c != nullptr)
        c->ratio = vocoder_utils_clampf (ratio, 1.0f, 1000.0f);
}

void compressor_sidechain_set_threshold (SidechainCompressor* c, float db)
{
    if (c != nullptr)
        c->thresholdDb = vocoder_utils_clampf (db, -60.0f, 0.0f);
}

void compressor_sidechain_set_knee (SidechainCompressor* c, float db)
{
    if (c != nullptr)
        c->kneeDb = vocoder_utils_clampf (db, 0.0f, 12.0f);
}

void compressor_sidechain_set_output_gain (SidechainCompressor* c, float db)
{
    if (c == nullptr)
        return;
    c->outputGainDb = vocoder_utils_clampf (db, -24.0f, 24.0f);
    c->outputGain = vocoder_utils_db_to_gain (c->outputGainDb);
}

void compressor_sidechain_set_auto_makeup (SidechainCompressor* c, int32_t on)
{
    if (c != nullptr)
        c->autoMakeup = on != 0;
}

void compressor_sidechain_process (SidechainCompressor* c, const float* input, const float* sidechain, float* output,
                                   int32_t frames)
{
    if (c == nullptr || input == nullptr || sidechain == nullptr || output == nullptr)
        return;
    if (! c->enabled)
    {
        if (output != input)
            for (int32_t i = 0; i < 2 * frames; ++i)
                output[i] = input[i];
        return;
    }
    const float t = c->thresholdDb, w = c->kneeDb;
    const float slope = 1.0f - 1.0f / c->ratio;
    // Make-up: the hard-knee reduction of a 0 dB level, given back.
    const float makeupDb = c->autoMakeup ? (0.0f - t) * slope : 0.0f;
    const float gain = c->outputGain * vocoder_utils_db_to_gain (makeupDb);
    // Below the knee the target is 0 whatever the exact level: no logarithm needed.
    const float quiet = quietMeanSquare (t - 0.5f * w);
    float lastDb = 0.0f, lastGain = vocoder_utils_db_to_gain (0.0f);
    float levels[kStretch];
    for (int32_t start = 0; start < frames; start += kStretch)
    {
        const int32_t n = frames - start < kStretch ? frames - start : kStretch;
        const size_t at = 2 * (size_t) start;
        const int32_t loud = frameLevels (sidechain + at, n, quiet, levels);
        if (loud == 0 && c->envelope.reductionDb == 0.0f)
        {
            // Below the knee throughout with nothing reduced (a de-esser between sibilants): every
            // frame's target and reduction stay 0, the hold restarts, and the gain is the make-up.
            c->envelope.reductionDb = 0.0f;
            c->envelope.holdCounter = c->envelope.holdSamples;
            lastDb = 0.0f;
            lastGain = 1.0f;
            for (int32_t k = 0; k < 2 * n; ++k)
                output[at + k] = input[at + k] * gain;
            continue;
        }
        CompressorEnvelope envelope = c->envelope; // in a local: the output may lie anywhere
        for (int32_t k = 0; k < n; ++k)
        {
            const float over = levels[k] - t;
            float target;
            if (2.0f * over <= -w)
                target = 0.0f;
            else if (2.0f * over < w) // inside the knee: quadratic blend
            {
                const float x = over + 0.5f * w;
                target = slope * x * x / (2.0f * w);
            }
            else
                target = slope * over;
            const float g = cachedGain (-follow (&envelope, target), lastDb, lastGain) * gain;
            output[at + 2 * k] = input[at + 2 * k] * g;
            output[at + 2 * k + 1] = input[at + 2 * k + 1] * g;
        }
        c->envelope = envelope;
    }
}

void compressor_sidechain_free (SidechainCompressor* c)
{
    if (c == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (c);
}
