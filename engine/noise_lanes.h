#pragma once
// The resynthesised noise's plain bins eight at a time (see synthesis.cpp, renderNoise): each
// lane does what the one-by-one loop does for its bin, so the spectra are the same to the bit.

#include <stdint.h>

/** What one voice's noise pass reads and adds to. */
struct NoiseLanes
{
    const float* magnitude;
    const float* phase;
    float base;                       // dB added to every magnitude
    float left, right;                // the voice's pan gains
    int32_t shift;                    // target bin = bin + shift
    const float* cosine;              // the sine table (size + 1 points each)
    const float* sine;
    float pointsPerRadian;
    int32_t size;
    const float* dbTable;             // the process-wide dB table, from dbLow by dbPointsPerDb
    float dbLow, dbHigh, dbPointsPerDb;
    float* spectra[4];                // left real, left imaginary, right real, right imaginary
};

/** True where the processor gathers eight floats at once (x86-64 with AVX2). */
extern const bool noise_lanes_available;

/** Bins k .. k + 7 at weight 1 (targets inside the spectra), when every one of them has its gain
    inside the dB table's plain range and its phase inside the sine table's first turn; otherwise
    false, and nothing is written: those bins go one by one. */
bool noise_lanes_eight_bins (const NoiseLanes* lanes, int32_t k);
