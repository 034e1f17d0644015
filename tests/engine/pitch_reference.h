#pragma once
// Test-side references for what a rendered voice sings: a YIN pitch tracker, the distance of a
// pitch from the notes of C major, a long Hann-windowed DFT read at chosen frequencies, and a few
// small statistics. They share no code with the engine, so the engine's own pitch detection and
// analysis are checked against something independent.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace pitch_reference
{
/** YIN: the lag where the cumulative mean normalised difference first dips below the threshold,
    refined by a parabola. Returns Hz, or 0 when the window is not periodic enough. */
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

inline double midiOf (double hz) { return 69.0 + 12.0 * std::log2 (hz / 440.0); }

inline double hzOf (double midi) { return 440.0 * std::pow (2.0, (midi - 69.0) / 12.0); }

/** Cents from the nearest note of C major (negative below it). */
inline double centsFromCMajor (double hz)
{
    static const int notes[7] = { 0, 2, 4, 5, 7, 9, 11 };
    const double m = midiOf (hz);
    double best = 1e9;
    for (int octave = 0; octave < 11; ++octave)
        for (int n : notes)
        {
            const double d = 100.0 * (m - (12 * octave + n));
            if (std::fabs (d) < std::fabs (best))
                best = d;
        }
    return best;
}

/** The value at fraction p (0 to 1) of the sorted values. */
inline double percentile (std::vector<double> v, double p)
{
    std::sort (v.begin(), v.end());
    return v[(size_t) std::min<double> ((double) v.size() - 1, p * (double) (v.size() - 1) + 0.5)];
}

/** Two one-pole low passes: the tracker listens below a few kHz. */
inline std::vector<float> lowPass (const std::vector<float>& x, int32_t rate, double hz)
{
    std::vector<float> y (x.size());
    const double a = std::exp (-2.0 * M_PI * hz / rate);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        s1 = (1 - a) * x[i] + a * s1;
        s2 = (1 - a) * s1 + a * s2;
        y[i] = (float) s2;
    }
    return y;
}

/** Amplitude of a sinusoid at exactly hz in n samples from start, from a Hann-windowed DFT. The
    kernel and the window turn by complex rotation rather than a sine and cosine per sample. */
inline double dftAmplitude (const std::vector<float>& x, size_t start, size_t n, int32_t rate, double hz)
{
    const double w = 2.0 * M_PI * hz / rate, v = 2.0 * M_PI / (double) n;
    const double cw = std::cos (w), sw = std::sin (w), cv = std::cos (v), sv = std::sin (v);
    double kr = 1.0, ki = 0.0; // e^{i w k}
    double wr = 1.0, wi = 0.0; // e^{i v k}, the window is 0.5 - 0.5 cos (v k)
    double re = 0, im = 0;
    for (size_t i = 0; i < n; ++i)
    {
        const double win = 0.5 - 0.5 * wr;
        re += win * x[start + i] * kr;
        im += win * x[start + i] * ki;
        const double nkr = kr * cw - ki * sw, nwr = wr * cv - wi * sv;
        ki = kr * sw + ki * cw;
        kr = nkr;
        wi = wr * sv + wi * cv;
        wr = nwr;
    }
    return std::hypot (re, im) * 4.0 / (double) n;
}

/** dB level of the strongest component within 3 Hz of hz, from a long Hann-windowed DFT. */
inline double levelNear (const std::vector<float>& x, size_t start, size_t n, int32_t rate, double hz)
{
    double best = 0.0;
    for (double f = hz - 3.0; f <= hz + 3.0; f += 0.5)
        best = std::max (best, dftAmplitude (x, start, n, rate, f));
    return 20.0 * std::log10 (best + 1e-12);
}

/** RMS level in dB of n samples from start. */
inline double rmsDb (const std::vector<float>& x, size_t start, size_t n)
{
    double sum = 0.0;
    for (size_t i = start; i < start + n && i < x.size(); ++i)
        sum += (double) x[i] * x[i];
    return 10.0 * std::log10 (sum / (double) std::max<size_t> (n, 1) + 1e-30);
}
} // namespace pitch_reference
