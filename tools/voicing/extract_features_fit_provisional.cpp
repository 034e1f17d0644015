// Fits the provisional voicing weights: synthetic sung vowels (voiced) against noise of several
// colours, noise bursts, near-silence and digital silence (unvoiced) at the five host rates, run
// through the engine's own feature path, then a small network (11-64-32-1, rectified hidden layers,
// logistic output) trained with Adam on the cross-entropy. Deterministic from its seed. Writes
// engine/voicing_model_weights.cpp and prints the accuracy at 0.7 on held-out items.
//
//   extract_features_fit_provisional [output.cpp] [seed]
//
// These weights only stand in until weights trained on the labelled corpus replace them.
#include "extract_features.h"
#include "voice_signals.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr int32_t kRates[] = { 22050, 24000, 32000, 44100, 48000 };
constexpr int32_t kItemsPerClass = 48;
constexpr double kSeconds = 0.35;
constexpr int32_t kSkipFrames = 2; // the first frames whose long frame lies inside the item still hold its onset
constexpr int32_t H1 = VOICING_MODEL_HIDDEN1, H2 = VOICING_MODEL_HIDDEN2, F = VOICING_MODEL_FEATURES;
const char* const kIdentifier = "v3-mlp-provisional-synthetic-20261213";


struct Sample
{
    double z[F];
    int label;
    bool heldOut;
};

std::vector<float> voicedItem (std::mt19937& rng, int32_t rate)
{
    std::uniform_real_distribution<double> u (0.0, 1.0);
    const size_t n = (size_t) (kSeconds * rate);
    const double f0 = 80.0 * std::pow (1000.0 / 80.0, u (rng));
    const double vibratoCents = u (rng) < 0.5 ? 0.0 : 60.0 * u (rng);
    const double vibratoHz = 4.5 + 2.0 * u (rng);
    const double glideCents = u (rng) < 0.3 ? (u (rng) - 0.5) * 800.0 : 0.0;
    const std::vector<double> track = voice_signals::pitchTrack (n, rate, [&] (double t) {
        const double c = vibratoCents * std::sin (2.0 * M_PI * vibratoHz * t) + glideCents * t / kSeconds;
        return std::min (1100.0, std::max (70.0, f0 * std::pow (2.0, c / 1200.0)));
    });
    const std::vector<voice_signals::Formant> vowels[] = { voice_signals::vowelA(), voice_signals::vowelI(),
                                                           voice_signals::vowelU(), voice_signals::vowelO() };
    const double level = -50.0 + 42.0 * u (rng);
    std::vector<float> x = voice_signals::sungVowel (track, rate, vowels[rng() % 4], level);
    if (u (rng) < 0.5)
    {
        const std::vector<float> noise = voice_signals::whiteNoise (n, (uint32_t) rng(), level - 15.0 - 25.0 * u (rng));
        for (size_t i = 0; i < n; ++i)
            x[i] += noise[i];
    }
    return x;
}

std::vector<float> unvoicedItem (std::mt19937& rng, int32_t rate)
{
    std::uniform_real_distribution<double> u (0.0, 1.0);
    const size_t n = (size_t) (kSeconds * rate);
    const int kind = (int) (rng() % 6);
    const double level = -70.0 + 60.0 * u (rng);
    std::vector<float> x = voice_signals::whiteNoise (n, (uint32_t) rng(), level);
    switch (kind)
    {
        case 1: // brown-ish
        {
            double y = 0.0;
            for (float& v : x)
                v = (float) (y = 0.98 * y + v);
            voice_signals::setLevelDb (x, level);
            break;
        }
        case 2: // hiss (differenced)
        {
            float previous = 0.0f;
            for (float& v : x)
            {
                const float d = v - previous;
                previous = v;
                v = d;
            }
            voice_signals::setLevelDb (x, level);
            break;
        }
        case 3: // bursts in silence
        {
            const size_t burst = (size_t) (0.03 * rate), gap = (size_t) (0.06 * rate);
            for (size_t i = 0; i < n; ++i)
                if (i % (burst + gap) >= burst)
                    x[i] = 0.0f;
            break;
        }
        case 4: // near-silence
            voice_signals::setLevelDb (x, -110.0 + 30.0 * u (rng));
            break;
        case 5: // digital silence
            std::fill (x.begin(), x.end(), 0.0f);
            break;
        default:
            break;
    }
    return x;
}

void addItem (std::vector<Sample>& samples, const std::vector<float>& x, int32_t rate, int label, bool heldOut)
{
    const std::vector<voicing_features::Frame> frames = voicing_features::extract (x, rate);
    for (size_t k = kSkipFrames; k < frames.size(); ++k)
    {
        Sample s;
        for (int j = 0; j < F; ++j)
            s.z[j] = ((double) frames[k].values[j] - voicing_model_centre[j]) / voicing_model_scale[j];
        s.label = label;
        s.heldOut = heldOut;
        samples.push_back (s);
    }
}

struct Network
{
    std::vector<double> w1, b1, w2, b2, w3;
    double b3 = 0.0;

    explicit Network (std::mt19937& rng)
        : w1 ((size_t) F * H1), b1 (H1, 0.01), w2 ((size_t) H1 * H2), b2 (H2, 0.01), w3 (H2)
    {
        std::normal_distribution<double> g (0.0, 1.0);
        for (double& w : w1)
            w = g (rng) * std::sqrt (2.0 / F);
        for (double& w : w2)
            w = g (rng) * std::sqrt (2.0 / H1);
        for (double& w : w3)
            w = g (rng) * std::sqrt (1.0 / H2);
    }

    // Forward pass; u and v receive the rectified layers. A feature that is not a number silences
    // every layer-1 unit, as in the engine.
    double forward (const double* z, double* u, double* v) const
    {
        for (int i = 0; i < H1; ++i)
        {
            double s = b1[(size_t) i];
            for (int j = 0; j < F; ++j)
                s += z[j] * w1[(size_t) (j * H1 + i)];
            u[i] = s > 0.0 ? s : 0.0;
        }
        double y = b3;
        for (int o = 0; o < H2; ++o)
        {
            double s = b2[(size_t) o];
            for (int i = 0; i < H1; ++i)
                s += u[i] * w2[(size_t) (i * H2 + o)];
            v[o] = s > 0.0 ? s : 0.0;
            y += w3[(size_t) o] * v[o];
        }
        return 1.0 / (1.0 + std::exp (-y));
    }
};

struct Adam
{
    std::vector<double> m, v;
    explicit Adam (size_t n) : m (n, 0.0), v (n, 0.0) {}
    void step (std::vector<double>& w, const std::vector<double>& g, double rate, int t)
    {
        const double b1 = 0.9, b2 = 0.999;
        for (size_t i = 0; i < w.size(); ++i)
        {
            m[i] = b1 * m[i] + (1 - b1) * g[i];
            v[i] = b2 * v[i] + (1 - b2) * g[i] * g[i];
            const double mh = m[i] / (1 - std::pow (b1, t)), vh = v[i] / (1 - std::pow (b2, t));
            w[i] -= rate * mh / (std::sqrt (vh) + 1e-8);
        }
    }
};

void train (Network& net, const std::vector<Sample>& samples, std::mt19937& rng)
{
    std::vector<size_t> order;
    for (size_t i = 0; i < samples.size(); ++i)
        if (! samples[i].heldOut)
            order.push_back (i);
    std::vector<double> gw1 (net.w1.size()), gb1 (H1), gw2 (net.w2.size()), gb2 (H2), gw3 (H2), gb3 (1);
    Adam aw1 (gw1.size()), ab1 (H1), aw2 (gw2.size()), ab2 (H2), aw3 (H2), ab3 (1);
    std::vector<double> b3 (1);
    const int epochs = 60;
    const size_t batch = 32;
    int t = 0;
    for (int epoch = 0; epoch < epochs; ++epoch)
    {
        std::shuffle (order.begin(), order.end(), rng);
        const double rate = 0.002 * (epoch < 40 ? 1.0 : 0.3);
        for (size_t start = 0; start < order.size(); start += batch)
        {
            std::fill (gw1.begin(), gw1.end(), 0.0);
            std::fill (gb1.begin(), gb1.end(), 0.0);
            std::fill (gw2.begin(), gw2.end(), 0.0);
            std::fill (gb2.begin(), gb2.end(), 0.0);
            std::fill (gw3.begin(), gw3.end(), 0.0);
            gb3[0] = 0.0;
            const size_t end = std::min (order.size(), start + batch);
            for (size_t b = start; b < end; ++b)
            {
                const Sample& s = samples[order[b]];
                double u[H1], v[H2], dv[H2], du[H1] = {};
                const double p = net.forward (s.z, u, v);
                const double dy = p - s.label;
                gb3[0] += dy;
                for (int o = 0; o < H2; ++o)
                {
                    gw3[(size_t) o] += dy * v[o];
                    dv[o] = v[o] > 0.0 ? dy * net.w3[(size_t) o] : 0.0;
                    gb2[(size_t) o] += dv[o];
                }
                for (int i = 0; i < H1; ++i)
                {
                    if (u[i] <= 0.0)
                        continue;
                    for (int o = 0; o < H2; ++o)
                    {
                        gw2[(size_t) (i * H2 + o)] += u[i] * dv[o];
                        du[i] += net.w2[(size_t) (i * H2 + o)] * dv[o];
                    }
                    gb1[(size_t) i] += du[i];
                    for (int j = 0; j < F; ++j)
                        gw1[(size_t) (j * H1 + i)] += s.z[j] * du[i];
                }
            }
            const double scale = 1.0 / (double) (end - start);
            for (auto* g : { &gw1, &gb1, &gw2, &gb2, &gw3, &gb3 })
                for (double& x : *g)
                    x *= scale;
            ++t;
            aw1.step (net.w1, gw1, rate, t);
            ab1.step (net.b1, gb1, rate, t);
            aw2.step (net.w2, gw2, rate, t);
            ab2.step (net.b2, gb2, rate, t);
            aw3.step (net.w3, gw3, rate, t);
            b3[0] = net.b3;
            ab3.step (b3, gb3, rate, t);
            net.b3 = b3[0];
        }
    }
}

void report (const Network& net, const std::vector<Sample>& samples, bool heldOut)
{
    int correct = 0, total = 0, voicedMissed = 0, unvoicedAccepted = 0;
    for (const Sample& s : samples)
    {
        if (s.heldOut != heldOut)
            continue;
        double u[H1], v[H2];
        const bool voiced = net.forward (s.z, u, v) >= 0.7;
        correct += voiced == (s.label == 1);
        voicedMissed += s.label == 1 && ! voiced;
        unvoicedAccepted += s.label == 0 && voiced;
        ++total;
    }
    std::printf ("%s frames: %d, accuracy at 0.7: %.4f (voiced missed %d, unvoiced accepted %d)\n",
                 heldOut ? "held-out" : "training", total, (double) correct / total, voicedMissed, unvoicedAccepted);
}

void writeArray (FILE* f, const char* declaration, const std::vector<double>& values)
{
    std::fprintf (f, "const float %s = {", declaration);
    for (size_t i = 0; i < values.size(); ++i)
        std::fprintf (f, "%s%.9gf,", i % 6 == 0 ? "\n    " : " ", values[i]);
    std::fprintf (f, "\n};\n\n");
}

bool writeWeights (const Network& net, const char* path, uint32_t seed)
{
    FILE* f = std::fopen (path, "w");
    if (f == nullptr)
        return false;
    std::fprintf (f, "// PROVISIONAL voicing weights, fitted on synthetic frames only (sung vowels against noise,\n"
                     "// bursts and silence at the five host rates) by tools/voicing/extract_features_fit_provisional\n"
                     "// with seed %u. Generated: do not edit; replace with weights trained on the labelled corpus.\n"
                     "#include \"voicing_model_weights.h\"\n\n", seed);
    std::fprintf (f, "const char* const voicing_model_identifier = \"%s\";\n\n", kIdentifier);
    writeArray (f, "voicing_model_w1[11 * 64]", net.w1);
    writeArray (f, "voicing_model_b1[64]", net.b1);
    writeArray (f, "voicing_model_w2[64 * 32]", net.w2);
    writeArray (f, "voicing_model_b2[32]", net.b2);
    writeArray (f, "voicing_model_w3[32]", net.w3);
    std::fprintf (f, "const float voicing_model_b3 = %.9gf;\n", net.b3);
    std::fclose (f);
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    const char* path = argc > 1 ? argv[1] : "engine/voicing_model_weights.cpp";
    const uint32_t seed = argc > 2 ? (uint32_t) std::stoul (argv[2]) : 20261213u;
    std::mt19937 rng (seed);
    std::vector<Sample> samples;
    for (int32_t rate : kRates)
        for (int32_t item = 0; item < kItemsPerClass; ++item)
        {
            const bool heldOut = item % 5 == 4;
            addItem (samples, voicedItem (rng, rate), rate, 1, heldOut);
            addItem (samples, unvoicedItem (rng, rate), rate, 0, heldOut);
        }
    Network net (rng);
    train (net, samples, rng);
    report (net, samples, false);
    report (net, samples, true);
    double u[H1], v[H2];
    double silent[F];
    for (double& z : silent)
        z = NAN;
    std::printf ("response to a feature that is not a number: %.4f\n", net.forward (silent, u, v));
    if (! writeWeights (net, path, seed))
    {
        std::fprintf (stderr, "cannot write %s\n", path);
        return 1;
    }
    return 0;
}
