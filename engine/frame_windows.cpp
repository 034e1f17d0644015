// Analysis windows.
#include "frame_windows.h"

#include "setup_builder.h"
#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>

namespace
{
constexpr double kPi = 3.14159265358979323846;

float sumDb (const float* w, int32_t n)
{
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i)
        sum += w[i];
    return vocoder_utils_amplitude_to_db ((float) sum);
}
} // namespace

// Builds a periodic Hann window: the cosine divides by n, not n - 1, so w[0] is 0 and the peak of
// 1 sits at n / 2. The array needs n + 1 floats because the wrap point is written too. For n = 4
// the values are 0, 0.5, 1, 0.5 and the wrap 0; the sum is 2.
float window_fill_hann (float* w, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        w[i] = (float) (0.5 - 0.5 * cos (2.0 * kPi * i / n));
    // The wrap point repeats w[0], so interpolation in the last segment has a right-hand
    // neighbour.
    w[n] = w[0];
    // The wrap point is left out of the gain, so only the n window values are summed.
    return sumDb (w, n);
}

void window_fill_semicircle (float* w, int32_t n)
{
    // With n below 2 the centre c would be 0 and r would divide by zero. n = 1 gives a single 1,
    // and n of 0 or less writes nothing.
    if (n < 2)
    {
        for (int32_t i = 0; i < n; ++i)
            w[i] = 1.0f;
        return;
    }
    // Both ends map to r = -1 and r = 1, so they are 0. For n = 5, c = 2 and the values are 0,
    // 0.866, 1, 0.866, 0.
    const double c = (n - 1) / 2.0;
    for (int32_t i = 0; i < n; ++i)
    {
        const double r = (i - c) / c;
        const double v = 1.0 - r * r;
        // Rounding can make v slightly negative; clamping it keeps sqrt from returning
        // not-a-number.
        w[i] = (float) (v > 0.0 ? sqrt (v) : 0.0);
    }
}

// Derives the gain from the length times a fixed factor instead of summing the filled window.
float window_semicircle_gain_db (int32_t n)
{
    return vocoder_utils_amplitude_to_db (0.7834f * (float) n);
}

FrameWindows* frame_windows_new (const VocoderConfig* config)
{
    if (config == nullptr)
    {
        VOCODER_LOG (4, "invalid pointer supplied");
        return nullptr;
    }
    // The Hann and short semicircle tables get half + 1 floats because window_fill_hann writes
    // index half. The semicircle fills only half of them, and calloc leaves its last value 0.
    const int32_t half = config->fftSize / 2;
    const int32_t longSize = config->longFrameSize;
    FrameWindows* w = (FrameWindows*) calloc (1, sizeof (FrameWindows));
    float* hann = (float*) calloc ((size_t) half + 1, sizeof (float));
    float* longSemicircle = (float*) calloc ((size_t) longSize, sizeof (float));
    float* semicircle = (float*) calloc ((size_t) half + 1, sizeof (float));
    // The four allocations are checked together; free of a null pointer does nothing, so a partial
    // failure releases only what succeeded.
    if (w == nullptr || hann == nullptr || longSemicircle == nullptr || semicircle == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        free (w);
        free (hann);
        free (longSemicircle);
        free (semicircle);
        return nullptr;
    }
    w->config = config;
    w->hann = hann;
    w->longSemicircle = longSemicircle;
    w->semicircle = semicircle;
    w->hannGain = window_fill_hann (hann, half);
    window_fill_semicircle (longSemicircle, longSize);
    window_fill_semicircle (semicircle, half);
    w->longSemicircleGain = window_semicircle_gain_db (longSize);
    w->semicircleGain = sumDb (semicircle, half);
    return w;
}

void frame_windows_free (FrameWindows* w)
{
    if (w == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (w->hann);
    free (w->longSemicircle);
    free (w->semicircle);
    free (w);
}

float frame_windows_apply_hann (const FrameWindows* w, float* x)
{
    const int32_t half = w->config->fftSize / 2;
    for (int32_t i = 0; i < half; ++i)
        x[i] *= w->hann[i];
    return w->hannGain;
}

float frame_windows_apply_semicircle (const FrameWindows* w, float* x)
{
    // The semicircle table holds fftSize / 2 + 1 values, so frameSize must not exceed that.
    const int32_t n = w->config->frameSize;
    for (int32_t i = 0; i < n; ++i)
        x[i] *= w->semicircle[i];
    return w->semicircleGain;
}

void frame_windows_apply_long_semicircle (const FrameWindows* w, float* x)
{
    const int32_t n = w->config->longFrameSize;
    for (int32_t i = 0; i < n; ++i)
        x[i] *= w->longSemicircle[i];
}

float frame_windows_hann_gain_db (const FrameWindows* w)
{
    return w->hannGain;
}

float frame_windows_hann_at (const FrameWindows* w, float f)
{
    const int32_t half = w->config->fftSize / 2;
    if (f < 0.0f)
        f = 0.0f;
    if (f > 1.0f)
        f = 1.0f;
    // For half = 4 and f = 0.3, x is 1.2, which lies between hann[1] and hann[2]. At f = 1, x
    // reaches half and the wrap point hann[4], equal to hann[0], is returned.
    const float x = (float) half * f;
    // At f = 1 the interpolation would read one past the wrap point.
    return x >= (float) half ? w->hann[half] : vocoder_utils_interpolate (w->hann, x);
}
