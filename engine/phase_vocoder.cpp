// The phase vocoder.
#include "phase_vocoder.h"

#include "analyzer.h"
#include "setup_builder.h"
#include "vocoder_log.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace
{
constexpr float kPi = (float) M_PI;
constexpr float kTwoPi = (float) (2.0 * M_PI);
constexpr float kLowestHarmonic = 0.75f;

// The phase at fractional bin position a, interpolated between its two bins; a step from a
// negative to a positive phase is taken through pi. In [0, 2 pi) for phases within [-pi, pi].
float phaseAt (const float* phase, float a)
{
    // Reads phase[q + 1], so a must lie below the last index. Example: phases -3.0 and 3.0 at f =
    // 0.5 give p0 = 3.283 and phi ≈ 3.1416 rather than 0.
    const int32_t q = (int32_t) a;
    const float f = a - (float) q;
    float p0 = phase[q];
    const float p1 = phase[q + 1];
    if (p0 < 0.0f && p1 > 0.0f)
        p0 += kTwoPi;
    float phi = (1.0f - f) * p0 + f * p1;
    if (phi < 0.0f)
        phi += kTwoPi;
    return phi;
}
} // namespace

PhaseVocoder* phase_vocoder_new (const VocoderConfig* config)
{
    if (config == nullptr)
    {
        VOCODER_LOG (4, "invalid pointer supplied");
        return nullptr;
    }
    PhaseVocoder* pv = (PhaseVocoder*) calloc (1, sizeof (PhaseVocoder));
    if (pv == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    pv->config = config;
    // This is 1 / (2 pi), used to turn a phase advance into cycles.
    pv->inverseTwoPi = 0.15915494f;
    pv->previousPhase = (float*) calloc ((size_t) config->fftSize, sizeof (float));
    pv->phaseAdvance = (float*) calloc ((size_t) config->fftSize, sizeof (float));
    if (pv->previousPhase == nullptr || pv->phaseAdvance == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        phase_vocoder_destroy (pv);
        return nullptr;
    }
    return pv;
}

void phase_vocoder_destroy (PhaseVocoder* pv)
{
    if (pv == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (pv->previousPhase);
    free (pv->phaseAdvance);
    free (pv);
}

void phase_vocoder_reset (PhaseVocoder* pv)
{
    const size_t bytes = sizeof (float) * (size_t) pv->config->fftSize;
    memset (pv->previousPhase, 0, bytes);
    memset (pv->phaseAdvance, 0, bytes);
}

void phase_vocoder_update (PhaseVocoder* pv, const float* phase)
{
    const int32_t m = pv->config->fftSize;
    float* previous = pv->previousPhase;
    float* advance = pv->phaseAdvance;
    int32_t k = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // Four bins at a time with the same operations as the loop below.
    const __m128 pi = _mm_set1_ps (kPi), minusPi = _mm_set1_ps (-kPi), twoPi = _mm_set1_ps (kTwoPi);
    for (; k + 4 <= m; k += 4)
    {
        const __m128 now = _mm_loadu_ps (phase + k);
        const __m128 d = _mm_sub_ps (now, _mm_loadu_ps (previous + k));
        const __m128 below = _mm_cmplt_ps (d, minusPi), above = _mm_cmpgt_ps (d, pi);
        const __m128 up = _mm_add_ps (d, twoPi), down = _mm_sub_ps (d, twoPi);
        const __m128 wrappedDown = _mm_or_ps (_mm_and_ps (above, down), _mm_andnot_ps (above, d));
        const __m128 wrapped = _mm_or_ps (_mm_and_ps (below, up), _mm_andnot_ps (below, wrappedDown));
        // cmpunord is set where d is NaN, so those lanes store 0, as the scalar loop does.
        _mm_storeu_ps (advance + k, _mm_andnot_ps (_mm_cmpunord_ps (d, d), wrapped));
        _mm_storeu_ps (previous + k, now);
    }
#endif
    for (; k < m; ++k)
    {
        // The difference is wrapped into -pi .. pi by a single step of 2 pi, which covers any
        // difference of two phases within -pi .. pi. A NaN difference counts as no advance.
        float d = phase[k] - previous[k];
        if (isnan (d))
            d = 0.0f;
        else if (d < -kPi)
            d += kTwoPi;
        else if (d > kPi)
            d -= kTwoPi;
        advance[k] = d;
        previous[k] = phase[k];
    }
}

int32_t phase_vocoder_pick_partials (PhaseVocoder* pv, const float* mag, const float* phase, Partial* partials,
                                     float pitch, int32_t maxPartials, int32_t fftSize, float binWidth)
{
    const float hop = (float) pv->config->hop;
    const float rate = (float) pv->config->sampleRate;
    const float m = (float) fftSize;
    int32_t count = 0;
    // The flags are cleared before the early return, so a frame with no partials leaves none set.
    memset (pv->harmonicFlags, 0, sizeof (pv->harmonicFlags));
    if (maxPartials <= 0)
        return 0;

    // Every harmonic below this one is flagged already, so the filling below starts there.
    int32_t covered = 1;
    for (int32_t i = 3; i <= fftSize / 2 - 3; ++i)
    {
        const float a = mag[i - 1], o = mag[i], t = mag[i + 1];
        if (! (a <= o && t <= o))
            continue;
        // v is the vertex of the parabola through the three dB values. Example: -10, -4 and -8
        // give v = 0.1 and an amplitude of -3.95 dB. A flat top makes the denominator 0, and the
        // resulting non-finite position is skipped below.
        const float v = 0.5f * (a - t) / (a - 2.0f * o + t);
        float position = (float) i + v;
        float frequency = position * binWidth;
        float h = frequency / pitch;
        if (h < kLowestHarmonic || ! isfinite (position))
            continue;
        const float amplitude = o - 0.25f * (a - t) * v;

        // The instantaneous frequency from the bin's phase advance over one hop.
        const float cycles = pv->phaseAdvance[i] * pv->inverseTwoPi;
        // Bin i is expected to advance i × hop / M cycles per hop, and n is the whole number of
        // cycles that brings the measured fraction nearest that. Example: with M 1024, hop 256 and
        // rate 48000, bin 10 expects 2.5 cycles; an advance of 0.4 cycles gives n = 2 and 2.4 ×
        // 48000 / 256 = 450 Hz.
        const float n = roundf ((float) i * hop / m - cycles);
        const float instantaneous = (cycles + n) * rate / hop;
        const float nearest = roundf (h) * pitch;
        // nearest is the harmonic of the parabolic estimate. Whichever estimate lies closer to it
        // is kept, and position and h follow that choice.
        if (fabsf (instantaneous - nearest) < fabsf (frequency - nearest))
        {
            frequency = instantaneous;
            position = instantaneous * m / rate;
            h = instantaneous / pitch;
        }
        const float phi = phaseAt (phase, position);

        // h is at least 0.75 here, so k is at least 1. Peaks at harmonic 40 and above neither flag
        // nor fill.
        const int32_t k = (int32_t) roundf (h);
        if (k < PHASE_VOCODER_HARMONIC_FLAGS)
        {
            pv->harmonicFlags[k] = 1;
            // Each unflagged harmonic from covered up to k - 1 is added at exactly j × pitch, with
            // the louder of the two bins around it. Example: a pitch of 200 Hz and a first peak at
            // h = 3.02 add 200 and 400 Hz ahead of the peak, and covered becomes 3.
            for (int32_t j = covered; j < k && count < maxPartials; ++j)
            {
                if (pv->harmonicFlags[j])
                    continue;
                const float fj = (float) j * pitch;
                const float bj = fj / binWidth;
                const int32_t b = (int32_t) bj;
                partials[count].frequency = fj;
                partials[count].amplitude = fmaxf (mag[b], mag[b + 1]);
                partials[count].harmonicNumber = (float) j;
                partials[count].phase = phaseAt (phase, bj);
                pv->harmonicFlags[j] = 1;
                ++count;
            }
            if (count >= maxPartials)
                return count;
            if (k > covered)
                covered = k;
        }
        if (count >= maxPartials)
            return count;
        // The peak itself is written even when an earlier peak already rounded to the same
        // harmonic.
        partials[count].frequency = frequency;
        partials[count].amplitude = amplitude;
        partials[count].harmonicNumber = h;
        partials[count].phase = phi;
        ++count;
    }
    return count;
}
