#pragma once
// Where a processed signal lines up with its input: the lag of the best normalised
// cross-correlation.

#include <cstddef>
#include <vector>

namespace KestrunelTest
{
/** The lag (0..maxLag) at which out best matches in over out's samples from..to (every step-th
    sample summed), by normalised cross-correlation; -1 when no lag scores above minScore.
    from must be at least maxLag. */
int bestLag (const std::vector<float>& in, const std::vector<float>& out, std::size_t from, std::size_t to, int maxLag,
             int step = 1, double minScore = 0.5);

/** A voice-like tone (twelve harmonics falling as 1/k) that glides from 150 to 450 Hz over the
    run: no lag but the true one matches it. */
std::vector<float> glide (double rate, double seconds);
} // namespace KestrunelTest
