// Windowed-sinc resampler.
#include "sinc_resampler.h"

#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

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
    if (n > SINC_RESAMPLER_MAX_INPUT)
    {
        VOCODER_LOG (3, "resampler block too long: %d", n);
        n = SINC_RESAMPLER_MAX_INPUT;
    }
    const int32_t taps = SINC_RESAMPLER_TAPS;
    const int32_t back = taps / 2 - 1; // 4
    memcpy (rs->history + taps, buffer, sizeof (float) * (size_t) n);
    double e = (double) back + rs->phase;
    const double step = (double) fromRate / (double) toRate;
    const double end = (double) (n + back);
    int32_t i = 0;
    while (e < end && i < SINC_RESAMPLER_BUFFER)
    {
        const int32_t start = (int32_t) e - back;
        rs->output[i++] = vocoder_utils_sinc_interpolate (rs->interpolator, rs->history + start, (float) e);
        e += step;
    }
    if (e < end) // output full: drop the rest of the block rather than write past the buffer
        e = end;
    rs->phase = e - end;
    memmove (rs->history, rs->history + n, sizeof (float) * (size_t) taps);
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
