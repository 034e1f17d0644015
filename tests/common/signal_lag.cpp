#include "signal_lag.h"

#include <cmath>

namespace KestrunelTest
{
int bestLag (const std::vector<float>& in, const std::vector<float>& out, std::size_t from, std::size_t to, int maxLag,
             int step, double minScore)
{
    int best = -1;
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
        const double score = xy / std::sqrt (xx * yy + 1e-30);
        if (score > bestScore)
        {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}
} // namespace KestrunelTest
