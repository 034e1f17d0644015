// Windowed-sinc resampler.
#include "sinc_resampler.h"

#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

// calloc zeroes phase and phases, so the first call starts at fraction 0 with no cached weights,
// and the zeroed history makes the first block start after silence.
SincResampler* sinc_resampler_new (void)
{
    SincResampler* rs = (SincResampler*) calloc (1, sizeof (SincResampler));
    if (rs == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    rs->interpolator = vocoder_utils_sinc_table_new (SINC_RESAMPLER_TAPS);
    rs->history = (float*) calloc (SINC_RESAMPLER_BUFFER, sizeof (float));
    rs->output = (float*) calloc (SINC_RESAMPLER_BUFFER, sizeof (float));
    // If any one of the three allocations fails, sinc_resampler_free releases whichever did
    // succeed.
    if (rs->interpolator == nullptr || rs->history == nullptr || rs->output == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        sinc_resampler_free (rs);
        return nullptr;
    }
    return rs;
}

int32_t sinc_resampler_process (SincResampler* rs, int32_t fromRate, int32_t toRate, float* buffer, int32_t n)
{
    if (rs == nullptr || buffer == nullptr || n <= 0 || fromRate <= 0 || toRate <= 0)
        return 0;
    // Holding n here keeps the copy below inside history: taps + SINC_RESAMPLER_MAX_INPUT equals
    // SINC_RESAMPLER_BUFFER.
    if (n > SINC_RESAMPLER_MAX_INPUT)
    {
        VOCODER_LOG (3, "resampler block too long: %d", n);
        n = SINC_RESAMPLER_MAX_INPUT;
    }
    const int32_t taps = SINC_RESAMPLER_TAPS;
    const int32_t back = taps / 2 - 1; // 4
    // Input sample k lands at history[taps + k], behind the previous call's last taps inputs.
    memcpy (rs->history + taps, buffer, sizeof (float) * (size_t) n);
    // e is a read position in history; the window starts at floor(e) - back. For example, e = 4.0
    // gives start 0 and the window history[0 .. 9].
    double e = (double) back + rs->phase;
    const double step = (double) fromRate / (double) toRate;
    // Positions run up to n + back. After the shift below, that position becomes back in the next
    // call, which is why the next call starts at back + phase.
    const double end = (double) (n + back);

    // Upsampling by 2 or 4 visits only that many fractions (exactly, in binary): their weights
    // are computed once instead of for every output sample.
    const int32_t factor = toRate % fromRate == 0 ? toRate / fromRate : 0;
    const int32_t phases = (factor == 2 || factor == 4) ? factor : 0;
    // Weights are recomputed only when the factor changes. A ratio that is not 2 or 4 leaves the
    // cache untouched but unused.
    if (phases != 0 && rs->phases != phases)
    {
        for (int32_t j = 0; j < phases; ++j)
            vocoder_utils_sinc_weights (rs->interpolator, rs->phaseWeights[j], (float) j / (float) phases);
        rs->phases = phases;
    }

    int32_t i = 0;
    while (e < end && i < SINC_RESAMPLER_BUFFER)
    {
        const int32_t start = (int32_t) e - back;
        const float x = (float) e;
        // Cached weights are used only when the fraction times phases is whole. With phases 4, a
        // fraction of 0.75 gives at 3.0 and j 3, while 0.3 gives 1.2 and falls back to full
        // interpolation.
        const float at = (x - truncf (x)) * (float) phases;
        const int32_t j = (int32_t) at;
        if (phases != 0 && (float) j == at)
        {
            const float* w = rs->phaseWeights[j];
            const float* s = rs->history + start;
            float sum = 0.0f;
            for (int32_t k = 0; k < taps; ++k)
                sum += w[k] * s[k];
            rs->output[i++] = sum;
        }
        else
        {
            rs->output[i++] = vocoder_utils_sinc_interpolate (rs->interpolator, rs->history + start, x);
        }
        e += step;
    }
    if (e < end) // output full: drop the rest of the block rather than write past the buffer
        e = end;
    // The overshoot past end carries into the next block, so the output grid stays continuous.
    rs->phase = e - end;
    // This keeps history[n .. n + taps - 1], which holds the last taps samples seen. memmove is
    // needed because the ranges overlap when n < taps.
    memmove (rs->history, rs->history + n, sizeof (float) * (size_t) taps);
    // When upsampling, i can exceed n, so the caller's buffer must hold the output count, not the
    // input count.
    memcpy (buffer, rs->output, sizeof (float) * (size_t) i);
    return i;
}

void sinc_resampler_free (SincResampler* rs)
{
    if (rs == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    vocoder_utils_sinc_table_free (rs->interpolator);
    free (rs->history);
    free (rs->output);
    free (rs);
}
