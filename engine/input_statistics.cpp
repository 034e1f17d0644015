// Input statistics.
#include "input_statistics.h"

#include "vocoder_log.h"

#include <math.h>
#include <stdlib.h>

InputStatistics* input_statistics_new (const VocoderConfig* config, int32_t windowMs)
{
    InputStatistics* stats = (InputStatistics*) calloc (1, sizeof (InputStatistics));
    if (stats == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    stats->meanPitch = 150.0f;
    stats->meanLevel = -30.0f;
    stats->config = config;
    return stats;
}

void input_statistics_reset (InputStatistics* stats)
{
    if (stats == nullptr)
        return;
    stats->meanPitch = 150.0f;
    stats->smoothedPitch = 180.0f;
    stats->meanLevel = -30.0f;
    stats->smoothedLevel = -24.0f;
    stats->smoothedVoicing = 0.5f;
    stats->pitchSum = 0.0;
    stats->levelSum = 0.0;
    stats->count = 0;
}

void input_statistics_set_mode (InputStatistics* stats, int32_t mode)
{
    // Setting the current mode again returns here with nothing cleared, and entering mode 2 or 3
    // changes only the mode field.
    if (stats == nullptr || mode == stats->mode)
        return;
    if (mode == 0)
        input_statistics_reset (stats);
    else if (mode == 1)
    {
        // The smoothed values and the means are kept. The next counted frame then divides a single
        // frame's sum by a count of 1, so the means jump to that frame's values.
        stats->pitchSum = 0.0;
        stats->levelSum = 0.0;
        stats->count = 0;
    }
    stats->mode = mode;
}

void input_statistics_update (InputStatistics* stats, const InputStatisticsFrame* frame, int32_t flag)
{
    if (stats == nullptr || frame == nullptr)
        return;
    // The new probability and the history weigh equally: from 0.5, two frames of probability 1
    // give 0.75, then 0.875. A NaN result resets the value to 0.5.
    const double voicing = 0.5 * (double) frame->voicingProbability + 0.5 * (double) stats->smoothedVoicing;
    stats->smoothedVoicing = isnan (voicing) ? 0.5f : (float) voicing;
    if (frame->voiced == 0 || stats->mode == 3)
        return;
    // Frames quieter than -45 dB or with clarity under 0.85 leave pitch, level and the count
    // untouched.
    if (frame->level < -45.0f || frame->clarity < 0.85f)
        return;
    // Each counted frame moves the value 0.001 of the way toward itself: from 180 Hz, a 200 Hz
    // frame gives 180.02 Hz.
    stats->smoothedPitch = (float) (0.999 * (double) stats->smoothedPitch + 0.001 * (double) frame->pitch);
    stats->smoothedLevel = (float) (0.999 * (double) stats->smoothedLevel + 0.001 * (double) frame->level);
    stats->pitchSum += (double) frame->pitch;
    stats->count += 1;
    stats->levelSum += (double) frame->level;
    stats->meanPitch = (float) (stats->pitchSum / stats->count);
    stats->meanLevel = (float) (stats->levelSum / stats->count);
}

float input_statistics_pitch (const InputStatistics* stats)
{
    if (stats == nullptr)
        return 150.0f;
    // Every mode other than 0 and 1, unknown values included, reads the running mean.
    return stats->mode == 0 || stats->mode == 1 ? stats->smoothedPitch : stats->meanPitch;
}

float input_statistics_level (const InputStatistics* stats)
{
    if (stats == nullptr)
        return -30.0f;
    return stats->mode == 0 || stats->mode == 1 ? stats->smoothedLevel : stats->meanLevel;
}

float input_statistics_voicing (const InputStatistics* stats)
{
    return stats == nullptr ? 0.5f : stats->smoothedVoicing;
}

void input_statistics_free (InputStatistics* stats)
{
    if (stats == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (stats);
}
