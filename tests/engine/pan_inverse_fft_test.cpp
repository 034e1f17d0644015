// Pan laws and the inverse-FFT renderer: the laws' fixed points, the mel tables at every rate,
// the Hann kernel's bins, and one partial against a time-domain sinusoid.
#include "audio_kit.h"
#include "engine_test_support.h"
#include "inverse_fft_synthesis.h"
#include "pan.h"
#include "setup_builder.h"
#include "vocoder_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace engine_test;

namespace
{
struct ConfigHolder
{
    VocoderConfig* config;
    explicit ConfigHolder (int32_t rate, int32_t vector = 512) : config (buildConfig (rate, vector)) {}
    ~ConfigHolder()
    {
        if (config != nullptr)
            setup_builder_free_config (config);
    }
};
} // namespace

TEST (PanTable, LawsAtTheEndsAndCentre)
{
    ConfigHolder c (44100);
    ASSERT_NE (c.config, nullptr);
    PanTable* pan = pan_new (c.config);
    ASSERT_NE (pan, nullptr);
    float l = 0, r = 0;
    pan_lookup (pan, 0.5f, &l, &r);
    EXPECT_NEAR (l, 0.5946f, 1e-4f);
    EXPECT_NEAR (r, 0.5946f, 1e-4f);
    pan_lookup (pan, 0.0f, &l, &r);
    EXPECT_NEAR (l, 1.0f, 1e-6f);
    EXPECT_NEAR (r, std::sqrt ((1.0 - 127.0 / 128.0) * std::cos (127.0 / 128.0 * M_PI / 2)), 1e-5);
    EXPECT_GT (r, 0.0f);
    pan_lookup (pan, 1.0f, &l, &r);
    EXPECT_NEAR (r, 1.0f, 1e-6f);
    EXPECT_NEAR (pan->cosine[64], 0.70711f, 1e-4f);
    EXPECT_EQ (pan->cosine[128], pan->cosine[127]);
    EXPECT_NEAR (pan->cosineDb[64], 20.0f * std::log10 (0.70711f), 1e-2f);
    pan_destroy (pan);
}

// The mel tables hold only the bins of their spectra; at rates whose Nyquist lies below 17 kHz
// filling "up to the 17 kHz bin" would run past the arrays.
TEST (PanTable, MelTablesStayInsideTheirSpectraAtEveryRate)
{
    for (int32_t rate : { 8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000, 192000 })
    {
        SCOPED_TRACE (rate);
        ConfigHolder c (rate);
        ASSERT_NE (c.config, nullptr);
        PanTable* pan = pan_new (c.config);
        ASSERT_NE (pan, nullptr);
        struct Table { const float* values; int32_t size; int32_t count; };
        const Table tables[2] = { { pan->melFft, c.config->fftSize, pan->melFftCount },
                                  { pan->melFrame, c.config->frameSize, pan->melFrameCount } };
        const double top = 2595.0 * std::log10 (1.0 + 17000.0 / 700.0);
        for (const Table& t : tables)
        {
            const double width = (double) rate / t.size;
            ASSERT_LE (t.count, t.size / 2);
            ASSERT_GT (t.count, 0);
            const double lastHz = (t.count - 1) * width;
            EXPECT_LE (lastHz, 17000.0);
            EXPECT_LT (lastHz, rate / 2.0);
            // The next bin would lie beyond 17 kHz, at Nyquist or outside the array.
            const double nextHz = t.count * width;
            EXPECT_TRUE (nextHz > 17000.0 || nextHz >= rate / 2.0 || t.count == t.size / 2);
            for (int32_t i = 0; i < t.size / 2; ++i)
            {
                const double expected = i < t.count ? 60.0 * 2595.0 * std::log10 (1.0 + i * width / 700.0) / top : 0.0;
                ASSERT_NEAR (t.values[i], expected, 1e-3) << i;
            }
        }
        pan_destroy (pan);
    }
}

namespace
{
struct Renderer
{
    ConfigHolder c;
    PanTable* pan = nullptr;
    InverseFftSynthesis* ifs = nullptr;
    int32_t n = 0;
    std::vector<float> lr, li, rr, ri;
    explicit Renderer (int32_t rate) : c (rate)
    {
        vocoder_fft_prepare();
        n = c.config->frameSize;
        pan = pan_new (c.config);
        ifs = inverse_fft_synthesis_new (c.config, pan);
        lr.assign ((size_t) n, 0.0f);
        li = rr = ri = lr;
    }
    ~Renderer()
    {
        inverse_fft_synthesis_destroy (ifs);
        pan_destroy (pan);
    }
    void clear()
    {
        std::fill (lr.begin(), lr.end(), 0.0f);
        std::fill (li.begin(), li.end(), 0.0f);
        std::fill (rr.begin(), rr.end(), 0.0f);
        std::fill (ri.begin(), ri.end(), 0.0f);
    }
    void render (float hz, float db, float panPos, float phase, int32_t onset, float target)
    {
        const float partial[4] = { hz, db, panPos, phase };
        inverse_fft_synthesis_render (ifs, partial, 1, lr.data(), li.data(), rr.data(), ri.data(), 0.0f, 0, onset, target);
    }
};
} // namespace

TEST (InverseFftSynthesis, HannKernelRows)
{
    Renderer r (44100);
    ASSERT_NE (r.ifs, nullptr);
    EXPECT_NEAR (r.ifs->kernel[0][6], 1.0f, 1e-6f);
    EXPECT_NEAR (r.ifs->kernel[0][5], 0.5f, 1e-6f);
    EXPECT_NEAR (r.ifs->kernel[0][7], 0.5f, 1e-6f);
    EXPECT_NEAR (r.ifs->kernel[0][4], 0.0f, 1e-5f);
    EXPECT_NEAR (r.ifs->kernel[50][6], 0.8489f, 1e-4f);
    EXPECT_NEAR (r.ifs->kernel[50][7], 0.8489f, 1e-4f);
    EXPECT_NEAR (r.ifs->kernel[50][5], 0.1698f, 1e-4f);
    EXPECT_NEAR (r.ifs->kernel[50][9], 0.0243f, 1e-4f);
}

// Bins written by a partial at a fractional bin t: its 14 bins and their magnitudes relative to
// the partial's amplitude, checked against the Hann window's transform.
TEST (InverseFftSynthesis, PartialWritesFourteenBinsOfTheHannSpectrum)
{
    Renderer r (44100);
    const float width = 44100.0f / (float) r.n;
    struct Case { float t; int32_t firstBin; };
    for (const Case& k : { Case { 10.0f, 4 }, Case { 10.5f, 4 }, Case { 10.6f, 4 }, Case { 20.3f, 14 } })
    {
        SCOPED_TRACE (k.t);
        r.clear();
        r.ifs->trackCount[0] = 0;
        r.render (k.t * width, 0.0f, 0.0f, 0.0f, 1, 0.0f);
        const double h = std::pow (10.0, r.ifs->levelOffset / 20.0);
        for (int32_t b = 0; b < 40; ++b)
        {
            const double m = std::hypot (r.lr[(size_t) b], r.li[(size_t) b]) / h;
            const bool inside = b >= k.firstBin && b < k.firstBin + 14;
            const double expected = inside ? std::fabs (inverse_fft_synthesis_hann_transform (b - k.t)) : 0.0;
            EXPECT_NEAR (m, expected, 0.006) << "bin " << b;
        }
    }
}

// One steady partial rendered frame after frame, transformed and overlap-added as the engine
// does, against A cos (2 pi f n / rate + phi) fitted over many frames: same level, and one
// continuous phase (a phase step between frames would leave a large residual).
TEST (InverseFftSynthesis, OnePartialMatchesATimeDomainSinusoid)
{
    for (int32_t rate : { 44100, 48000 })
    {
        for (float hz : { 440.0f, 1234.56f, 5012.3f })
        {
            SCOPED_TRACE (hz);
            Renderer r (rate);
            const int32_t n = r.n, hop = r.c.config->hop;
            const int32_t frames = 24;
            std::vector<double> out ((size_t) (frames * hop + n), 0.0);
            const double amplitude = 0.25;
            std::vector<float> first ((size_t) n), second ((size_t) n);
            for (int32_t f = 0; f < frames; ++f)
            {
                r.clear();
                r.render (hz, (float) (20.0 * std::log10 (amplitude)), 0.0f, 0.3f, f == 0 ? 1 : 0, hz);
                inverse_fft_synthesis_next_frame (r.ifs);
                first.assign (r.lr.begin(), r.lr.begin() + n / 2);
                second.assign (r.li.begin(), r.li.begin() + n / 2);
                first.resize ((size_t) n);
                second.resize ((size_t) n);
                vocoder_fft_real (first.data(), second.data(), r.c.config->log2FrameSize, 0);
                for (int32_t i = 0; i < n / 2; ++i)
                {
                    out[(size_t) (f * hop + 2 * i)] += first[(size_t) i] * 0.5 / n;
                    out[(size_t) (f * hop + 2 * i + 1)] += second[(size_t) i] * 0.5 / n;
                }
            }
            // Least-squares fit of a cos + b sin over the steady part.
            const size_t start = (size_t) n, end = (size_t) ((frames - 1) * hop);
            double cc = 0, ss = 0, cs = 0, xc = 0, xs = 0;
            const double w = 2.0 * M_PI * hz / rate;
            for (size_t i = start; i < end; ++i)
            {
                const double co = std::cos (w * (double) i), si = std::sin (w * (double) i);
                cc += co * co; ss += si * si; cs += co * si; xc += out[i] * co; xs += out[i] * si;
            }
            const double det = cc * ss - cs * cs;
            const double a = (xc * ss - xs * cs) / det, b = (xs * cc - xc * cs) / det;
            const double fitted = std::hypot (a, b);
            EXPECT_NEAR (20.0 * std::log10 (fitted / amplitude), 0.0, 0.1);
            double worst = 0;
            for (size_t i = start; i < end; ++i)
            {
                const double model = a * std::cos (w * (double) i) + b * std::sin (w * (double) i);
                worst = std::max (worst, std::fabs (out[i] - model));
            }
            EXPECT_LT (worst, 0.02 * amplitude);
        }
    }
}

TEST (InverseFftSynthesis, FarPartialStartsANewTrackAndEdgeBinsAreNotRendered)
{
    Renderer r (44100);
    const float width = 44100.0f / (float) r.n;
    r.render (500.0f, 0.0f, 0.5f, 1.0f, 1, 50.0f);
    inverse_fft_synthesis_next_frame (r.ifs);
    // 30 Hz away at a 50 Hz target (tolerance 25 Hz): a new track from the analysed phase.
    const float hz = 530.0f, phase = 2.0f;
    r.render (hz, 0.0f, 0.5f, phase, 0, 50.0f);
    const float t = hz / width;
    const float e = (float) (int32_t) t;
    const int32_t v = (int32_t) std::lround (t);
    float expected = (float) (phase + M_PI * (t - e) + (v - e) * M_PI);
    expected = std::fmod (expected, (float) (2 * M_PI));
    EXPECT_NEAR (r.ifs->current[0][0].phase, expected, 1e-3f);
    // Nearest bin 1 and above N/2 - 5: nothing written, no track.
    for (float bins : { 1.2f, (float) (r.n / 2 - 4) })
    {
        r.clear();
        r.render (bins * width, 0.0f, 0.5f, 0.0f, 1, 0.0f);
        EXPECT_EQ (r.ifs->current[0][0].frequency, IFS_NO_TRACK);
        double sum = 0;
        for (float x : r.lr)
            sum += std::fabs (x);
        EXPECT_EQ (sum, 0.0);
    }
}
