#pragma once
// Helpers for the polish chain tests: analytic filter responses, the response of a biquad's
// coefficients, test signals and level measurement.

#include "biquad.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

namespace polish_test
{
constexpr double kPi = 3.14159265358979323846;

/** |H(e^jw)| of a biquad's coefficients at frequency hz. */
inline double magnitude (const Biquad& bq, double hz, double rate)
{
    const std::complex<double> z1 = std::polar (1.0, -2.0 * kPi * hz / rate);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> num = (double) bq.b0 + (double) bq.b1 * z1 + (double) bq.b2 * z2;
    const std::complex<double> den = 1.0 + (double) bq.a1 * z1 + (double) bq.a2 * z2;
    return std::abs (num / den);
}

inline std::complex<double> response (const Biquad& bq, double hz, double rate)
{
    const std::complex<double> z1 = std::polar (1.0, -2.0 * kPi * hz / rate);
    const std::complex<double> z2 = z1 * z1;
    return ((double) bq.b0 + (double) bq.b1 * z1 + (double) bq.b2 * z2) / (1.0 + (double) bq.a1 * z1 + (double) bq.a2 * z2);
}

/** Bilinear-transform frequency of hz relative to the design frequency fc (1 at fc). */
inline double warped (double hz, double fc, double rate)
{
    return std::tan (kPi * hz / rate) / std::tan (kPi * fc / rate);
}

inline double toDb (double x)
{
    return 20.0 * std::log10 (x);
}

/** Interleaved stereo sine, amplitude a on both channels (right in quadrature when asked). */
inline std::vector<float> stereoSine (int32_t frames, double hz, double rate, float a, bool quadrature = false)
{
    std::vector<float> x ((size_t) frames * 2);
    for (int32_t i = 0; i < frames; ++i)
    {
        const double p = 2.0 * kPi * hz * i / rate;
        x[2 * (size_t) i] = (float) (a * std::sin (p));
        x[2 * (size_t) i + 1] = (float) (a * (quadrature ? std::cos (p) : std::sin (p)));
    }
    return x;
}

/** RMS in dB of samples [from, to) of a vector. */
inline double rmsDb (const std::vector<float>& x, size_t from, size_t to)
{
    double sum = 0.0;
    for (size_t i = from; i < to; ++i)
        sum += (double) x[i] * x[i];
    return 10.0 * std::log10 (sum / (double) (to - from) + 1e-30);
}

inline bool allFinite (const float* x, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (! std::isfinite (x[i]))
            return false;
    return true;
}

inline const int32_t kEngineRates[] = { 22050, 24000, 32000, 44100, 48000 };
} // namespace polish_test
