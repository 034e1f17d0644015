/*
 * Finds the delay between a test signal and its processed copy by trying each lag in turn and
 * keeping the one whose normalised correlation scores highest, and builds a gliding harmonic tone
 * that gives that search one clear peak.
 */
#include "signal_lag.h"

#include <cmath>

namespace KestrunelTest
{
int bestLag (const std::vector<float>& in, const std::vector<float>& out, std::size_t from, std::size_t to, int maxLag,
             int step, double minScore)
{
    int best = -1;
    // Starting from minScore means only a lag scoring strictly above it is taken, and a tie keeps
    // the smaller lag.
    double bestScore = minScore;
    for (int lag = 0; lag <= maxLag; ++lag)
    {
        double xy = 0.0, xx = 0.0, yy = 0.0;
        for (std::size_t i = from; i < to; i += (std::size_t) step)
        {
            const double x = in[i - (std::size_t) lag], y = out[i];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        // With an all-silent window xy is 0, so the tiny term yields a score of 0 instead of a
        // division by zero.
        const double score = xy / std::sqrt (xx * yy + 1e-30);
        if (score > bestScore)
        {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

std::vector<float> glide (double rate, double seconds)
{
    std::vector<float> x ((size_t) (seconds * rate));
    double phase = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double hz = 150.0 * std::pow (3.0, (double) i / (double) x.size());
        phase = std::fmod (phase + hz / rate, 1.0);
        double sum = 0.0;
        for (int k = 1; k <= 12; ++k)
            sum += std::sin (2.0 * M_PI * k * phase) / k;
        x[i] = 0.15f * (float) sum;
    }
    return x;
}
} // namespace KestrunelTest
