// The voiced-band estimator.
#include "voiced_band_estimator.h"

#include "audio_kit.h"
#include "setup_builder.h"
#include "vocoder_utils.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#if defined(__SSE2__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace
{
constexpr float kStartLimitHz = 2500.0f;
constexpr float kFallbackHz = 8000.0f;
constexpr float kFloorHz = 800.0f;
constexpr float kHarmonicsFloor = 8.5f; // the estimate is never below this many harmonics
constexpr float kSmoothing = 0.1f;      // weight of a new candidate in the limit

constexpr int32_t kAhead = 8; // comb positions matched at a time

/** The comb's dot products with the residual at kAhead positions from r on, each summed in order
    as vocoder_dot_product sums it (r is read up to r[n + kAhead - 2]). */
void combMatches (const float* kernel, const float* r, int32_t n, float* out)
{
#if defined(__SSE2__) || defined(_M_X64)
    __m128 low = _mm_setzero_ps(), high = _mm_setzero_ps();
    for (int32_t i = 0; i < n; ++i)
    {
        const __m128 k = _mm_set1_ps (kernel[i]);
        low = _mm_add_ps (low, _mm_mul_ps (k, _mm_loadu_ps (r + i)));
        high = _mm_add_ps (high, _mm_mul_ps (k, _mm_loadu_ps (r + i + 4)));
    }
    _mm_storeu_ps (out, low);
    _mm_storeu_ps (out + 4, high);
#else
    for (int32_t j = 0; j < kAhead; ++j)
        out[j] = vocoder_dot_product (kernel, r + j, n);
#endif
}

float candidateAt (float f0, float hz)
{
    const float floor = fminf (fmaxf (kHarmonicsFloor * f0, kFloorHz), kFallbackHz);
    return fmaxf (floor, hz);
}
} // namespace

VoicedBandEstimator* voiced_band_estimator_new (const VocoderConfig* config, const SineTable* sineTable)
{
    VoicedBandEstimator* e = (VoicedBandEstimator*) calloc (1, sizeof (VoicedBandEstimator));
    if (e == nullptr)
        return nullptr;
    const int32_t m = config->fftSize;
    e->config = config;
    e->sineTable = sineTable;
    float** arrays[] = { &e->mirrored, &e->real, &e->imaginary, &e->smoothed, &e->residual, &e->windowCopy, &e->match,
                         &e->smoothedMaximum };
    bool ok = true;
    for (float** a : arrays)
    {
        *a = (float*) calloc ((size_t) m, sizeof (float));
        ok = ok && *a != nullptr;
    }
    e->kernelCapacity = (int32_t) (4.0f * 1700.0f / config->binWidth);
    e->kernel = (float*) calloc ((size_t) (e->kernelCapacity > 0 ? e->kernelCapacity : 1), sizeof (float));
    if (! ok || e->kernel == nullptr)
    {
        voiced_band_estimator_free (e);
        return nullptr;
    }
    e->limit = kStartLimitHz;
    return e;
}

void voiced_band_estimator_free (VoicedBandEstimator* e)
{
    if (e == nullptr)
        return;
    free (e->mirrored);
    free (e->real);
    free (e->imaginary);
    free (e->smoothed);
    free (e->residual);
    free (e->windowCopy);
    free (e->match);
    free (e->smoothedMaximum);
    free (e->kernel);
    free (e);
}

float voiced_band_estimate (VoicedBandEstimator* e, const float* dbSpectrum, float pitch)
{
    const VocoderConfig* config = e->config;
    const int32_t m = config->fftSize, half = m / 2;
    const float binHz = config->binWidth;
    if (! (pitch > 0.0f) || ! isfinite (pitch))
        return e->limit;

    // The spectrum re-mirrored, its DC bin replaced by bin 2.
    float* spectrum = e->mirrored;
    for (int32_t i = 0; i < m; ++i)
        spectrum[i] = i < half ? dbSpectrum[i] : dbSpectrum[m - i];
    spectrum[0] = spectrum[2];

    // Its cepstrally smoothed version (liftered at half the pitch period) and the residual above it.
    vocoder_fft_real_forward_from_with (config->fftScratch, spectrum, e->real, e->imaginary, config->log2FftSize);
    vocoder_utils_lifter (e->real, half, 2.0f * pitch, (float) config->sampleRate);
    vocoder_utils_lifter (e->imaginary, half, 2.0f * pitch, (float) config->sampleRate);
    vocoder_fft_real_inverse_scaled_with (config->fftScratch, e->real, e->imaginary, config->log2FftSize, 0.5f / (float) m,
                                          e->smoothed, 2 * half);
    float* residual = e->residual;
    for (int32_t i = 0; i < m; ++i)
        residual[i] = spectrum[i] - e->smoothed[i];

    // A comb of four harmonic periods, peaking on the harmonics. A pitch above the comb's capacity
    // (four periods of 1700 Hz) keeps the comb at that capacity.
    int32_t b = (int32_t) roundf (pitch / binHz);
    if (b < 1)
        b = 1;
    int32_t n = 4 * b;
    if (n > e->kernelCapacity)
        n = e->kernelCapacity;
    float* kernel = e->kernel;
    for (int32_t k = 0; k < n; ++k)
        kernel[k] = vocoder_utils_sine_table_lookup_1024 (e->sineTable, ((float) k * binHz - pitch) / pitch);

    // Slide the comb up the residual; the smoothed running peak of its match falls away where the
    // harmonics stop standing out.
    float* match = e->match;
    float* smooth = e->smoothedMaximum;
    float peak = 10.0f, previous = 0.0f, top = -INFINITY, low = 999.0f;
    const float invB = 1.0f / (float) b;
    int32_t s = 0;
    float ahead[kAhead];
    int32_t aheadFrom = -kAhead;
    while (s < half - n)
    {
        if (s - aheadFrom >= kAhead)
        {
            combMatches (kernel, residual + s, n, ahead);
            aheadFrom = s;
        }
        const float d = ahead[s - aheadFrom];
        match[s] = d > 0.0f ? d * invB : 0.0f;
        if (s > b && s % b == 0)
        {
            float p = 0.0f;
            for (int32_t j = s - b; j < s; ++j)
                p = fmaxf (p, match[j]);
            peak = p;
        }
        if (s > b)
        {
            const int32_t at = s - b;
            const float value = 0.25f * peak + 0.75f * previous;
            smooth[at] = value;
            if (d <= 0.0f)
                smooth[at + 1] = value;
            previous = value;
            top = fmaxf (top, value);
            if (at > 20)
                low = fminf (low, value);
            if (top * 0.3f > value || (value < 7.0f && value < smooth[at - 1]))
            {
                e->limit = kSmoothing * candidateAt (pitch, (float) at * binHz) + (1.0f - kSmoothing) * e->limit;
                return e->limit;
            }
        }
        s += d > 0.0f ? 1 : 2;
    }

    // No stop: the first dip to near the lowest smoothed value, else the top of the range.
    float candidate = kFallbackHz;
    for (int32_t k = 1; k < half - n - b; ++k)
        if (smooth[k - 1] > smooth[k] && smooth[k] < 1.2f * low)
        {
            candidate = candidateAt (pitch, (float) k * binHz);
            break;
        }
    e->limit = kSmoothing * candidate + (1.0f - kSmoothing) * e->limit;
    return e->limit;
}
