// Biquad filter.
#include "biquad.h"

#include "vocoder_log.h"

#include <math.h>
#include <stdlib.h>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace
{
const double kPi = 3.14159265358979323846;

float clampFrequency (float frequency, int32_t sampleRate)
{
    const float high = BIQUAD_MAX_FRACTION * (float) sampleRate;
    if (! (frequency >= BIQUAD_MIN_HZ)) // NaN too
        return BIQUAD_MIN_HZ;
    return frequency > high ? high : frequency;
}

void setNormalised (Biquad* bq, double a0, double b0, double b1, double b2, double a1, double a2)
{
    bq->a0 = (float) a0;
    bq->b0 = (float) (b0 / a0);
    bq->b1 = (float) (b1 / a0);
    bq->b2 = (float) (b2 / a0);
    bq->a1 = (float) (a1 / a0);
    bq->a2 = (float) (a2 / a0);
}

} // namespace

Biquad* biquad_new (void)
{
    Biquad* bq = (Biquad*) calloc (1, sizeof (Biquad));
    if (bq == nullptr)
        VOCODER_LOG (3, "malloc failed");
    return bq;
}

void biquad_design (Biquad* bq, int32_t type, float frequency, float q, int32_t sampleRate)
{
    if (bq == nullptr || sampleRate <= 0)
        return;
    frequency = clampFrequency (frequency, sampleRate);
    bq->type = type;
    switch (type)
    {
        case BIQUAD_LOW_PASS:
        case BIQUAD_BAND_PASS:
        case BIQUAD_HIGH_PASS:
        {
            const float w = (frequency / (float) sampleRate) * 6.2831855f;
            const double cw = cos ((double) w);
            const double sw = sin ((double) w);
            const double alpha = sw / (2.0 * (double) q);
            const double a0 = 1.0 + alpha;
            if (type == BIQUAD_LOW_PASS)
                setNormalised (bq, a0, (1.0 - cw) / 2.0, 1.0 - cw, (1.0 - cw) / 2.0, -2.0 * cw, 1.0 - alpha);
            else if (type == BIQUAD_BAND_PASS)
                setNormalised (bq, a0, alpha, 0.0, -alpha, -2.0 * cw, 1.0 - alpha);
            else
                setNormalised (bq, a0, (1.0 + cw) / 2.0, -(1.0 + cw), (1.0 + cw) / 2.0, -2.0 * cw, 1.0 - alpha);
            break;
        }
        case BIQUAD_LINKWITZ_RILEY_LOW_PASS:
        case BIQUAD_LINKWITZ_RILEY_HIGH_PASS:
        {
            const double omega = kPi * (double) frequency;
            const double k = omega / (double) tanf ((float) (omega / (double) sampleRate));
            const double o2 = omega * omega, k2 = k * k;
            const double d = o2 + k2 + 2.0 * k * omega;
            if (type == BIQUAD_LINKWITZ_RILEY_LOW_PASS)
            {
                bq->b0 = (float) (o2 / d);
                bq->b1 = (float) (2.0 * o2 / d);
                bq->b2 = (float) (o2 / d);
            }
            else
            {
                bq->b0 = (float) (k2 / d);
                bq->b1 = (float) (-2.0 * k2 / d);
                bq->b2 = (float) (k2 / d);
            }
            bq->a1 = (float) ((2.0 * o2 - 2.0 * k2) / d);
            bq->a2 = (float) ((k2 - 2.0 * k * omega + o2) / d);
            break;
        }
        case BIQUAD_BUTTERWORTH_LOW_PASS:
        {
            const double c = 1.0 / tan (kPi * (double) frequency / (double) sampleRate);
            const double s = sqrt (2.0) * c;
            const float g = (float) (1.0 / (1.0 + s + c * c));
            bq->b0 = g;
            bq->b1 = 2.0f * g;
            bq->b2 = g;
            bq->a1 = (float) (2.0 * g * (1.0 - c * c));
            bq->a2 = (float) ((1.0 - s + c * c) * g);
            break;
        }
        case BIQUAD_BUTTERWORTH_HIGH_PASS:
        {
            const double c = 1.0 / tan (kPi * (double) frequency / (double) sampleRate);
            const double s = sqrt (2.0) * c;
            const double d = 1.0 + s + c * c;
            bq->b0 = (float) (c * c / d);
            bq->b1 = (float) (-2.0 * c * c / d);
            bq->b2 = (float) (c * c / d);
            bq->a1 = (float) (2.0 * (1.0 - c * c) / d);
            bq->a2 = (float) ((1.0 - s + c * c) / d);
            break;
        }
        default:
            // Not a design of this function: pass the signal through.
            biquad_set_identity (bq);
            break;
    }
}

void biquad_design_peaking (Biquad* bq, float frequency, float q, float gainDb, int32_t sampleRate)
{
    if (bq == nullptr || sampleRate <= 0)
        return;
    frequency = clampFrequency (frequency, sampleRate);
    bq->type = BIQUAD_PEAKING;
    const double a = pow (10.0, (double) gainDb / 40.0);
    const double w = 2.0 * kPi * (double) frequency / (double) sampleRate;
    const double cw = cos (w);
    const double alpha = sin (w) / (2.0 * (double) q);
    setNormalised (bq, 1.0 + alpha / a, 1.0 + alpha * a, -2.0 * cw, 1.0 - alpha * a, -2.0 * cw, 1.0 - alpha / a);
}

void biquad_design_high_shelf (Biquad* bq, float frequency, float slope, float gainDb, int32_t sampleRate)
{
    if (bq == nullptr || sampleRate <= 0)
        return;
    frequency = clampFrequency (frequency, sampleRate);
    if (! (slope > 0.01f))
        slope = 0.01f;
    bq->type = BIQUAD_HIGH_SHELF;
    const double a = pow (10.0, (double) gainDb / 40.0);
    const double w = 2.0 * kPi * (double) frequency / (double) sampleRate;
    const double cw = cos (w);
    double root = (a + 1.0 / a) * (1.0 / (double) slope - 1.0) + 2.0;
    if (root < 0.0) // slopes above 1 with large gains would overshoot into a complex alpha
        root = 0.0;
    const double alpha = sin (w) / 2.0 * sqrt (root);
    const double sa = 2.0 * sqrt (a) * alpha;
    setNormalised (bq, (a + 1.0) - (a - 1.0) * cw + sa,
                   a * ((a + 1.0) + (a - 1.0) * cw + sa),
                   -2.0 * a * ((a - 1.0) + (a + 1.0) * cw),
                   a * ((a + 1.0) + (a - 1.0) * cw - sa),
                   2.0 * ((a - 1.0) - (a + 1.0) * cw),
                   (a + 1.0) - (a - 1.0) * cw - sa);
}

void biquad_process (Biquad* bq, float* samples, int32_t n)
{
    if (bq == nullptr || samples == nullptr)
        return;
    for (int32_t i = 0; i < n; ++i)
        samples[i] = biquad_tick (bq, 0, samples[i]);
}

void biquad_process_stereo (Biquad* bq, float* samples, int32_t frames)
{
    biquad_process_stereo_chain (bq, 1, samples, frames);
}

namespace
{
// Filters in a chain that run together over each frame: their state and coefficients stay in
// registers (or the stack) for the whole block instead of being read back from the records
// after every store into the samples.
constexpr int32_t kChainGroup = 8;

#if defined(__SSE2__) || defined(_M_X64)
// Left and right side by side in the two low lanes of one register, with exactly the operations
// of biquad_tick in its order, so that each side comes out the same to the bit.
void processStereoGroup (Biquad* filters, int32_t count, float* samples, int32_t frames)
{
    __m128 b0[kChainGroup], b1[kChainGroup], b2[kChainGroup], a1[kChainGroup], a2[kChainGroup];
    __m128 x1[kChainGroup], x2[kChainGroup], y1[kChainGroup], y2[kChainGroup];
    for (int32_t k = 0; k < count; ++k)
    {
        const Biquad& f = filters[k];
        b0[k] = _mm_set1_ps (f.b0);
        b1[k] = _mm_set1_ps (f.b1);
        b2[k] = _mm_set1_ps (f.b2);
        a1[k] = _mm_set1_ps (f.a1);
        a2[k] = _mm_set1_ps (f.a2);
        x1[k] = _mm_setr_ps (f.channel[0].x1, f.channel[1].x1, 0.0f, 0.0f);
        x2[k] = _mm_setr_ps (f.channel[0].x2, f.channel[1].x2, 0.0f, 0.0f);
        y1[k] = _mm_setr_ps (f.channel[0].y1, f.channel[1].y1, 0.0f, 0.0f);
        y2[k] = _mm_setr_ps (f.channel[0].y2, f.channel[1].y2, 0.0f, 0.0f);
    }
    for (int32_t i = 0; i < frames; ++i)
    {
        __m128 v = _mm_castpd_ps (_mm_load_sd ((const double*) (samples + 2 * i)));
        for (int32_t k = 0; k < count; ++k)
        {
            const __m128 y = _mm_sub_ps (_mm_sub_ps (_mm_add_ps (_mm_add_ps (_mm_mul_ps (b0[k], v), _mm_mul_ps (b1[k], x1[k])),
                                                                 _mm_mul_ps (b2[k], x2[k])),
                                                     _mm_mul_ps (a1[k], y1[k])),
                                         _mm_mul_ps (a2[k], y2[k]));
            x2[k] = x1[k];
            x1[k] = v;
            y2[k] = y1[k];
            y1[k] = y;
            v = y;
        }
        _mm_store_sd ((double*) (samples + 2 * i), _mm_castps_pd (v));
    }
    for (int32_t k = 0; k < count; ++k)
    {
        alignas (16) float s[4][4];
        _mm_store_ps (s[0], x1[k]);
        _mm_store_ps (s[1], x2[k]);
        _mm_store_ps (s[2], y1[k]);
        _mm_store_ps (s[3], y2[k]);
        for (int32_t ch = 0; ch < 2; ++ch)
            filters[k].channel[ch] = BiquadState { s[0][ch], s[1][ch], s[2][ch], s[3][ch] };
    }
}
#else
void processStereoGroup (Biquad* filters, int32_t count, float* samples, int32_t frames)
{
    for (int32_t i = 0; i < frames; ++i)
        for (int32_t k = 0; k < count; ++k)
        {
            samples[2 * i] = biquad_tick (&filters[k], 0, samples[2 * i]);
            samples[2 * i + 1] = biquad_tick (&filters[k], 1, samples[2 * i + 1]);
        }
}
#endif
} // namespace

void biquad_process_stereo_chain (Biquad* filters, int32_t count, float* samples, int32_t frames)
{
    if (filters == nullptr || samples == nullptr)
        return;
    for (int32_t first = 0; first < count; first += kChainGroup)
        processStereoGroup (filters + first, count - first < kChainGroup ? count - first : kChainGroup, samples, frames);
}

void biquad_reset (Biquad* bq)
{
    if (bq != nullptr)
        bq->channel[0] = BiquadState {};
}

void biquad_reset_all (Biquad* bq)
{
    if (bq == nullptr)
        return;
    bq->channel[0] = BiquadState {};
    bq->channel[1] = BiquadState {};
}

void biquad_set_identity (Biquad* bq)
{
    if (bq == nullptr)
        return;
    bq->a0 = 1.0f;
    bq->b0 = 1.0f;
    bq->b1 = bq->b2 = bq->a1 = bq->a2 = 0.0f;
}

void biquad_free (Biquad* bq)
{
    if (bq == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (bq);
}
