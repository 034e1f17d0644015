#pragma once
// The test-side pitch reference (YIN): the lag where the cumulative mean normalised difference
// first dips below the threshold, refined by a parabola.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace yin_pitch
{
/** Hz, or 0 when the window is not periodic enough. */
inline double yinPitch (const std::vector<float>& x, size_t start, size_t window, int32_t rate, double fMin, double fMax)
{
    const size_t maxLag = (size_t) (rate / fMin) + 2, minLag = (size_t) (rate / fMax);
    if (start + window + maxLag > x.size())
        return 0.0;
    std::vector<double> d (maxLag + 1, 0.0);
    for (size_t tau = 1; tau <= maxLag; ++tau)
    {
        double s = 0;
        for (size_t i = 0; i < window; ++i)
        {
            const double e = (double) x[start + i] - (double) x[start + i + tau];
            s += e * e;
        }
        d[tau] = s;
    }
    std::vector<double> cm (maxLag + 1, 1.0);
    double running = 0;
    for (size_t tau = 1; tau <= maxLag; ++tau)
    {
        running += d[tau];
        cm[tau] = running > 0 ? d[tau] * (double) tau / running : 1.0;
    }
    for (size_t tau = std::max<size_t> (minLag, 2); tau < maxLag; ++tau)
    {
        if (cm[tau] < 0.12)
        {
            while (tau + 1 < maxLag && cm[tau + 1] < cm[tau])
                ++tau;
            const double a = cm[tau - 1], b = cm[tau], c = cm[tau + 1];
            const double den = a - 2 * b + c;
            const double shift = den != 0 ? 0.5 * (a - c) / den : 0.0;
            return rate / ((double) tau + shift);
        }
    }
    return 0.0;
}
} // namespace yin_pitch
