#pragma once
// Synthetic voice for the analysis tests: a band-limited glottal-like source (every harmonic below
// 0.45 rate, falling 12 dB per octave, one phase accumulator per harmonic so that the pitch may
// move sample by sample) through a cascade of formant resonators. The pitch at every sample is
// known exactly.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace voice_signals
{
struct Formant
{
    double hz;
    double bandwidth;
};

/** Vowel formants (F1 .. F3). */
inline std::vector<Formant> vowelA() { return { { 730, 90 }, { 1090, 110 }, { 2440, 160 } }; }
inline std::vector<Formant> vowelI() { return { { 270, 60 }, { 2290, 100 }, { 3010, 150 } }; }
inline std::vector<Formant> vowelU() { return { { 300, 60 }, { 870, 80 }, { 2240, 120 } }; }
inline std::vector<Formant> vowelO() { return { { 570, 80 }, { 840, 90 }, { 2410, 140 } }; }

/** The glottal-like source for the pitch track f (Hz per sample), peak about 1. */
inline std::vector<float> harmonicSource (const std::vector<double>& f, int32_t rate)
{
    const size_t n = f.size();
    std::vector<double> out (n, 0.0);
    const int32_t maxHarmonics = 400;
    std::vector<double> phase ((size_t) maxHarmonics + 1, 0.0);
    for (size_t i = 0; i < n; ++i)
    {
        double s = 0.0;
        for (int32_t k = 1; k <= maxHarmonics && k * f[i] < 0.45 * rate; ++k)
        {
            phase[(size_t) k] += 2.0 * M_PI * k * f[i] / rate;
            if (phase[(size_t) k] > 2.0 * M_PI)
                phase[(size_t) k] -= 2.0 * M_PI;
            s += std::sin (phase[(size_t) k]) / ((double) k * k);
        }
        out[i] = s;
    }
    std::vector<float> x (n);
    for (size_t i = 0; i < n; ++i)
        x[i] = (float) (0.6 * out[i]);
    return x;
}

/** Runs x through two-pole resonators (unit gain at 0 Hz), one per formant, in cascade. */
inline void formantFilter (std::vector<float>& x, int32_t rate, const std::vector<Formant>& formants)
{
    for (const Formant& f : formants)
    {
        const double r = std::exp (-M_PI * f.bandwidth / rate);
        const double a1 = -2.0 * r * std::cos (2.0 * M_PI * f.hz / rate);
        const double a2 = r * r;
        const double g = 1.0 + a1 + a2;
        double y1 = 0.0, y2 = 0.0;
        for (float& v : x)
        {
            const double y = g * v - a1 * y1 - a2 * y2;
            y2 = y1;
            y1 = y;
            v = (float) y;
        }
    }
}

/** Scales x so that its RMS is the given dB below full scale. */
inline void setLevelDb (std::vector<float>& x, double db)
{
    double sum = 0.0;
    for (float v : x)
        sum += (double) v * v;
    const double rms = std::sqrt (sum / (double) (x.empty() ? 1 : x.size()));
    const double gain = rms > 0.0 ? std::pow (10.0, db / 20.0) / rms : 0.0;
    for (float& v : x)
        v = (float) (v * gain);
}

/** A sung vowel with the pitch track f, at the given RMS level. */
inline std::vector<float> sungVowel (const std::vector<double>& f, int32_t rate, const std::vector<Formant>& formants,
                                     double levelDb = -20.0)
{
    std::vector<float> x = harmonicSource (f, rate);
    formantFilter (x, rate, formants);
    setLevelDb (x, levelDb);
    return x;
}

/** A pitch track of n samples from a function of time in seconds. */
inline std::vector<double> pitchTrack (size_t n, int32_t rate, const std::function<double (double)>& hzAt)
{
    std::vector<double> f (n);
    for (size_t i = 0; i < n; ++i)
        f[i] = hzAt ((double) i / rate);
    return f;
}

/** A note of a sung line: its MIDI note and how far off it the singer stays. */
struct Note
{
    int midi;
    double offsetCents;
};

/** The pitch track of a line of notes sung noteSeconds each, each held offsetCents off its note,
    entered with an 80-cent scoop from below over 80 ms and carrying vibrato of vibratoCents at
    5.5 Hz that grows in over 0.2 s. */
inline std::vector<double> sungLine (const std::vector<Note>& notes, double noteSeconds, int32_t rate, double vibratoCents)
{
    const size_t per = (size_t) (noteSeconds * rate);
    std::vector<double> f (per * notes.size());
    for (size_t k = 0; k < notes.size(); ++k)
        for (size_t i = 0; i < per; ++i)
        {
            const double t = (double) i / rate;
            const double scoop = t < 0.08 ? -80.0 * (1.0 - t / 0.08) : 0.0;
            const double vib = vibratoCents * std::sin (2 * M_PI * 5.5 * t) * std::min (1.0, t / 0.2);
            const double c = notes[k].offsetCents + scoop + vib;
            f[k * per + i] = 440.0 * std::pow (2.0, (notes[k].midi - 69 + c / 100.0) / 12.0);
        }
    return f;
}

/** Deterministic white noise of the given RMS level (dB below full scale). */
inline std::vector<float> whiteNoise (size_t n, uint32_t seed, double levelDb)
{
    std::vector<float> x (n);
    uint32_t state = seed * 2654435761u + 12345u;
    for (float& v : x)
    {
        state = state * 1664525u + 1013904223u;
        v = (float) ((double) (state >> 8) / 8388608.0 - 1.0);
    }
    setLevelDb (x, levelDb);
    return x;
}

/** A pure tone. */
inline std::vector<float> sine (double hz, int32_t rate, size_t n, double amplitude = 0.3)
{
    std::vector<float> x (n);
    for (size_t i = 0; i < n; ++i)
        x[i] = (float) (amplitude * std::sin (2.0 * M_PI * hz * (double) i / rate));
    return x;
}

inline double cents (double hz, double reference)
{
    return 1200.0 * std::log2 (hz / reference);
}
} // namespace voice_signals
