// Clip repair of the analysis frame.
#include "declipper.h"

#include <math.h>
#include <string.h>

namespace
{
constexpr float kClipLevel = 0.8f;    // samples beyond this may be clipped
constexpr int32_t kCrossfade = 40;    // samples of the period fill's crossfade
constexpr float kRepairLimit = 2.0f;  // largest magnitude a repaired sample may take

// The middle segment, at t, of the natural cubic spline through (0, y0), (1, y1), (d, y2),
// (d + 1, y3), d >= 2.
float splineMiddle (float y0, float y1, float y2, float y3, float d, float t)
{
    const float h1 = d - 1.0f;
    // Second derivatives at the inner knots (zero at both ends).
    const float r1 = 6.0f * ((y2 - y1) / h1 - (y1 - y0));
    const float r2 = 6.0f * ((y3 - y2) - (y2 - y1) / h1);
    const float a11 = 2.0f * (1.0f + h1), a12 = h1, a21 = h1, a22 = 2.0f * (h1 + 1.0f);
    const float det = a11 * a22 - a12 * a21;
    const float m1 = (r1 * a22 - a12 * r2) / det;
    const float m2 = (a11 * r2 - a21 * r1) / det;
    const float u = d - t, v = t - 1.0f;
    return m1 * u * u * u / (6.0f * h1) + m2 * v * v * v / (6.0f * h1) + (y1 / h1 - m1 * h1 / 6.0f) * u
           + (y2 / h1 - m2 * h1 / 6.0f) * v;
}
} // namespace

float frame_clip_score (const float* x, int32_t length)
{
    // Without branches, so that the loop vectorises: a sample outside the histogram (or not a
    // number) is counted as bin 20, which is neither loud nor quiet.
    int32_t loud = 0, quiet = 0;
    for (int32_t i = 0; i < length; ++i)
    {
        const float position = 10.0f * x[i] + 10.0f;
        const bool inside = position > -1.0f && position < 21.0f;
        const int32_t b = (int32_t) (inside ? position : 20.5f);
        loud += (int32_t) (b <= 4) | (int32_t) (b >= 15 && b <= 19);
        quiet += (int32_t) (b >= 5 && b <= 14);
    }
    return (float) loud / (float) quiet;
}

float frame_declip (const float* signal, int32_t length, float* out, int32_t n, float period)
{
    if (n <= 0 || length < n)
        return 0.0f;
    const float score = frame_clip_score (signal, length);
    if (score < 0.5f || n > DECLIPPER_MAX_LENGTH)
    {
        memcpy (out, signal + (length - n), sizeof (float) * (size_t) n);
        return score;
    }
    // Longer signals are repaired from their last DECLIPPER_MAX_LENGTH samples.
    if (length > DECLIPPER_MAX_LENGTH)
    {
        signal += length - DECLIPPER_MAX_LENGTH;
        length = DECLIPPER_MAX_LENGTH;
    }
    const float* x = signal;
    uint8_t detected[DECLIPPER_MAX_LENGTH];
    uint8_t usable[DECLIPPER_MAX_LENGTH];
    memset (detected, 1, (size_t) length);
    memset (usable, 1, (size_t) length);

    // Detection: two samples two apart, both loud and on the same side, mark all three. The
    // sample between them must be loud on that side too: a held clip is, while a loud tone near
    // half the rate swings through zero between them and is not a clip at all.
    for (int32_t i = 0; i + 2 < length; ++i)
    {
        const bool first = i < 2 ? fabsf (x[i]) >= kClipLevel : fabsf (x[i]) > kClipLevel;
        if (first && fabsf (x[i + 2]) > kClipLevel && x[i] * x[i + 2] >= 0.0f && fabsf (x[i + 1]) > kClipLevel
            && x[i] * x[i + 1] >= 0.0f)
            detected[i] = detected[i + 1] = detected[i + 2] = usable[i] = usable[i + 1] = usable[i + 2] = 0;
    }

    // Growth: samples still heading toward the clip level after a run, and the approach before a
    // run while it is not plainly rising into it, are not usable either.
    for (int32_t i = 3; i + 2 <= length; ++i)
    {
        const uint8_t a = detected[i - 2], b = detected[i - 1], c = detected[i];
        if (a == 0 && b == 0 && c == 1)
        {
            const float s = x[i - 1] >= 0.0f ? 1.0f : -1.0f;
            for (int32_t j = i; j < length - 1; ++j)
            {
                if ((x[j + 1] - x[j]) * s >= 0.0f)
                    usable[j] = 0;
                else
                    break;
            }
        }
        else if (a == 1 && b == 0 && c == 0)
        {
            const float s = x[i - 1] >= 0.0f ? 1.0f : -1.0f;
            for (int32_t m = i - 1; m >= 1; --m)
            {
                const bool falling = s * x[m - 1] < s * x[m] && s * x[m] < s * x[m + 1];
                if (falling && fabsf (x[m - 1]) < kClipLevel)
                    break;
                usable[m + 1] = 0;
            }
        }
    }

    // Re-admission: the first sample of a run that carries on the slope before it, steeper.
    for (int32_t p = 1; p + 3 <= length; ++p)
    {
        if (usable[p - 1] && usable[p] && ! usable[p + 1] && ! usable[p + 2])
        {
            const float d1 = x[p] - x[p - 1], d2 = x[p + 1] - x[p];
            if (d1 * d2 >= 0.0f && fabsf (d1) < fabsf (d2))
                usable[p + 1] = 1;
        }
    }

    // Reconstruction into out (out[q] is signal index k0 + q).
    const int32_t k0 = length - n;
    int32_t e = 0;
    for (int32_t i = 1; i < length; ++i)
    {
        if (usable[i])
        {
            e = i;
            if (i > k0)
                out[i - k0] = x[i];
            continue;
        }
        if (usable[i - 1] || i <= k0)
            continue;
        int32_t k = -1;
        for (int32_t j = i + 1, seen = 0; j < length; ++j)
            if (usable[j] && ++seen == 2)
            {
                k = j;
                break;
            }
        if (k > 0 && e >= 1)
        {
            // A cubic bridge through the two usable samples on each side.
            // A clipped peak is restored to at most kRepairLimit: a long run (a square wave, a
            // held level) would otherwise bow the spline far out of range.
            const float d = (float) (k - e);
            for (int32_t m = e + 1; m < k; ++m)
                if (m >= k0)
                {
                    const float y = splineMiddle (x[e - 1], x[e], x[k - 1], x[k], d, (float) (m - e + 1));
                    out[m - k0] = y > kRepairLimit ? kRepairLimit : (y < -kRepairLimit ? -kRepairLimit : y);
                }
            i = k - 1;
            continue;
        }
        // No usable pair after the run: repeat the last period to the end, crossfaded into it.
        if (! (period > 0.0f) || e - k0 < kCrossfade)
            break;
        const int32_t p = (int32_t) roundf (period);
        if (e - p < k0)
            break;
        const int32_t q0 = e - k0;
        for (int32_t c = 0; c < kCrossfade; ++c)
        {
            // The period before may begin ahead of out: it is read from the input there.
            const int32_t q = q0 - kCrossfade + c;
            const float t = (float) c / (float) kCrossfade;
            if (q - p >= 0)
                out[q] = (1.0f - t) * out[q] + t * out[q - p];
            else if (k0 + q - p >= 0)
                out[q] = (1.0f - t) * out[q] + t * x[k0 + q - p];
        }
        if (k0 < e && q0 < n)
            for (int32_t q = q0; q < n; ++q)
                out[q] = out[q - p];
        break;
    }
    return score;
}
