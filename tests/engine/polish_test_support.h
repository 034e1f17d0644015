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

/** A "polish" object with every section custom (42000) and moderate, distinct values. */
inline const char* kCustomPolishJson = R"({
  "compressor_preset": 42000,
  "custom_compressor_preset": {"enabled": 1, "mode": 0, "attack_sec": 0.01, "hp_cutoff": 120, "input_gain": 3,
    "output_gain": -2, "ratio": 2.5, "wet_dry": 0.75, "threshold_db": -24, "auto_threshold_diff": 1.5, "release": 0.2},
  "de_esser_preset": 42000,
  "custom_de_esser_preset": {"enabled": 1, "mode": 1, "crossover_freq": 5000, "threshold_db": -35, "ratio": 4,
    "attack_time_sec": 0.005, "release_time_sec": 0.05, "voiced_sibilance_diff": -3},
  "eq_preset": 42000,
  "custom_eq_preset": {"enabled": 1, "band1_gain": 1, "band2_gain": 2, "band3_gain": 3, "band4_gain": -1,
    "band5_gain": -2, "band6_gain": -3, "band7_gain": 4, "high_shelf_freq": 11000, "high_shelf_boost": 2,
    "low_cut_freq": 60, "corrective_eq": 0.5},
  "delay_preset": 42000,
  "custom_delay_preset": {"enabled": 1, "tempo_sync": 0, "duck": 1, "pre_release_time_sec": 0.1,
    "release_time_sec": 0.2, "attack_time_sec": 0.01, "threshold": -30, "right_time_param": 0.3, "right_fb_db": -8,
    "left_time_param": 0.25, "left_fb_db": -9, "crossover_db": -20, "wet_db": -10, "dry_db": 0},
  "reverb_preset": 42000,
  "custom_reverb_preset": {"enabled": 1, "damp": 0.5, "mix": 0.25, "room_size": 0.7, "width": 0.9, "pre_delay_ms": 25}
})";

inline const int32_t kEngineRates[] = { 22050, 24000, 32000, 44100, 48000 };
} // namespace polish_test
