/*
 * Checks the audio kit's FFTs against a double-precision plain DFT at every size each transform
 * takes. A real transform of an N-point signal works on its even and odd samples split into two
 * halves and returns the packed spectrum: DC and Nyquist in slot 0 of each half, then real and
 * imaginary parts of bins 1 to N/2 - 1, all doubled. The complex transform is unscaled both ways,
 * the polar form gives doubled magnitude and phase, and the scratch and time-order forms must
 * match the plain ones bit for bit. FftTest prepares the kit and holds flush-to-zero for each
 * test, and tolerances grow with the spectrum's peak and log2 of the size.
 */
#include "audio_kit.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

namespace
{
using Spectrum = std::vector<std::complex<double>>;

// Plain DFT in double precision; sign -1 forward, +1 inverse (both unscaled).
Spectrum naiveDft (const Spectrum& x, int sign)
{
    // Runs in O(n²); twiddle holds the n distinct roots of unity, so each term reuses an angle
    // reduced to one turn through (k * i) % n instead of a growing angle.
    const size_t n = x.size();
    std::vector<std::complex<double>> twiddle (n);
    for (size_t k = 0; k < n; ++k)
        twiddle[k] = std::polar (1.0, sign * 2.0 * M_PI * (double) k / (double) n);
    Spectrum out (n);
    for (size_t k = 0; k < n; ++k)
    {
        std::complex<double> sum = 0;
        for (size_t i = 0; i < n; ++i)
            sum += x[i] * twiddle[(k * i) % n];
        out[k] = sum;
    }
    return out;
}

Spectrum realSignal (const std::vector<float>& x)
{
    // The real samples as complex values with zero imaginary parts.
    return Spectrum (x.begin(), x.end());
}

double peakOf (const Spectrum& s)
{
    double m = 0;
    for (const auto& v : s)
        m = std::max (m, std::abs (v));
    return m;
}

/** Largest difference between the interleaved halves and scale x. */
double worstAgainstScaled (const std::vector<float>& first, const std::vector<float>& second,
                           const std::vector<float>& x, double scale)
{
    // The transforms leave their result in two halves; interleaving puts the samples back in time
    // order before comparing with the scaled input.
    std::vector<float> back (x.size());
    vocoder_interleave (first.data(), second.data(), back.data(), (int32_t) first.size());
    double worst = 0;
    for (size_t i = 0; i < x.size(); ++i)
        worst = std::max (worst, std::abs (back[i] - scale * x[i]));
    return worst;
}

class FftTest : public ::testing::Test
{
protected:
    // A failed prepare ends the test at SetUp before any transform runs.
    void SetUp() override { ASSERT_EQ (vocoder_fft_prepare(), 1); }
    engine_test::ScopedFlushToZero ftz;
};
} // namespace

TEST_F (FftTest, RealForwardIsTwiceThePlainDftInEveryBin)
{
    for (int32_t l = VOCODER_FFT_REAL_MIN_LOG2; l <= VOCODER_FFT_REAL_MAX_LOG2; ++l)
    {
        SCOPED_TRACE (l);
        // For l = 10: n = 1024 samples and h = 512 values in each half.
        const size_t n = (size_t) 1 << l, h = n / 2;
        const std::vector<float> x = engine_test::noise (n, (uint32_t) l);
        const Spectrum reference = naiveDft (realSignal (x), -1);
        std::vector<float> first (h), second (h);
        // Even-indexed samples go to first and odd-indexed to second, the layout the real
        // transform takes.
        vocoder_deinterleave (x.data(), first.data(), second.data(), (int32_t) h);
        vocoder_fft_real (first.data(), second.data(), l, 1);

        // The reference is undoubled, so twice its peak scales the bound to the transform's
        // output; the factor l lets the error grow by one step per stage.
        const double tolerance = 2e-6 * 2.0 * peakOf (reference) * l;
        // Slot 0 packs the two real-only bins: DC in first and the Nyquist bin h in second.
        EXPECT_NEAR (first[0], 2.0 * reference[0].real(), tolerance);
        EXPECT_NEAR (second[0], 2.0 * reference[h].real(), tolerance);
        double worst = 0;
        for (size_t k = 1; k < h; ++k)
        {
            worst = std::max (worst, std::abs (first[k] - 2.0 * reference[k].real()));
            worst = std::max (worst, std::abs (second[k] - 2.0 * reference[k].imag()));
        }
        EXPECT_LT (worst, tolerance);
    }
}

TEST_F (FftTest, RealInverseIsTheUnnormalisedInverseDft)
{
    for (int32_t l = VOCODER_FFT_REAL_MIN_LOG2; l <= VOCODER_FFT_REAL_MAX_LOG2; ++l)
    {
        SCOPED_TRACE (l);
        const size_t n = (size_t) 1 << l, h = n / 2;
        const std::vector<float> x = engine_test::noise (n, 100u + (uint32_t) l);
        const Spectrum plain = naiveDft (realSignal (x), -1);
        std::vector<float> first (h), second (h);
        // Packs the plain DFT into the transform's layout without doubling; the inverse then
        // returns the signal times n.
        first[0] = (float) plain[0].real();
        second[0] = (float) plain[h].real();
        for (size_t k = 1; k < h; ++k)
        {
            first[k] = (float) plain[k].real();
            second[k] = (float) plain[k].imag();
        }
        vocoder_fft_real (first.data(), second.data(), l, 0);
        // Unnormalised: an undoubled spectrum comes back as n times the signal.
        EXPECT_LT (worstAgainstScaled (first, second, x, (double) n), 2e-6 * n * l);
    }
}

TEST_F (FftTest, RealRoundTripScalesByTwiceTheSize)
{
    for (int32_t l = VOCODER_FFT_REAL_MIN_LOG2; l <= VOCODER_FFT_REAL_MAX_LOG2; ++l)
    {
        SCOPED_TRACE (l);
        const size_t n = (size_t) 1 << l, h = n / 2;
        const std::vector<float> x = engine_test::noise (n, 200u + (uint32_t) l);
        std::vector<float> first (h), second (h);
        vocoder_deinterleave (x.data(), first.data(), second.data(), (int32_t) h);
        vocoder_fft_real (first.data(), second.data(), l, 1);
        vocoder_fft_real (first.data(), second.data(), l, 0);
        // Forward doubles and inverse multiplies by n, so the round trip gives 2n times the
        // signal: 2048 at l = 10.
        EXPECT_LT (worstAgainstScaled (first, second, x, 2.0 * n), 4e-6 * n * l);
    }
}

// Sizes beyond the kit's largest complex transform go by halves in the caller's scratch.
TEST_F (FftTest, ComplexIsUnscaledBothWays)
{
    // Runs past the complex range up to the largest real size; there the transform goes by halves
    // in even and odd buffers of n values each.
    for (int32_t l = VOCODER_FFT_COMPLEX_MIN_LOG2; l <= VOCODER_FFT_REAL_MAX_LOG2; ++l)
    {
        SCOPED_TRACE (l);
        const size_t n = (size_t) 1 << l;
        std::vector<float> even (n), odd (n);
        const auto transform = [&] (float* r, float* i, int32_t forward) {
            if (l <= VOCODER_FFT_COMPLEX_MAX_LOG2)
                vocoder_fft_complex (r, i, l, forward);
            else
                vocoder_fft_complex_by_halves (r, i, l, forward, even.data(), odd.data());
        };
        const std::vector<float> re = engine_test::noise (n, 300u + (uint32_t) l);
        const std::vector<float> im = engine_test::noise (n, 400u + (uint32_t) l);
        Spectrum z (n);
        for (size_t i = 0; i < n; ++i)
            z[i] = { re[i], im[i] };
        for (int forward : { 1, 0 })
        {
            // Forward takes the -1 sign and inverse +1, both unscaled like the transform.
            const Spectrum reference = naiveDft (z, forward ? -1 : 1);
            std::vector<float> r = re, i = im;
            transform (r.data(), i.data(), forward);
            double worst = 0;
            for (size_t k = 0; k < n; ++k)
                worst = std::max (worst, std::abs (std::complex<double> (r[k], i[k]) - reference[k]));
            EXPECT_LT (worst, 2e-6 * peakOf (reference) * l) << "forward " << forward;
        }
        std::vector<float> r = re, i = im;
        transform (r.data(), i.data(), 1);
        transform (r.data(), i.data(), 0);
        double worst = 0;
        for (size_t k = 0; k < n; ++k)
            worst = std::max (worst, std::abs (std::complex<double> (r[k], i[k]) - (double) n * z[k]));
        EXPECT_LT (worst, 4e-6 * n * l);
    }
}

TEST_F (FftTest, PolarGivesMagnitudeAndPhaseOfTheRealTransform)
{
    for (int32_t l = VOCODER_FFT_REAL_MIN_LOG2; l <= VOCODER_FFT_REAL_MAX_LOG2; ++l)
    {
        SCOPED_TRACE (l);
        const size_t n = (size_t) 1 << l, h = n / 2;
        const std::vector<float> x = engine_test::noise (n, 500u + (uint32_t) l);
        const Spectrum reference = naiveDft (realSignal (x), -1);
        std::vector<float> magnitude (h), phase (h);
        vocoder_deinterleave (x.data(), magnitude.data(), phase.data(), (int32_t) h);
        vocoder_fft_polar (magnitude.data(), phase.data(), l, 1);
        const double tolerance = 4e-6 * peakOf (reference) * l;
        // Slot 0 carries the doubled DC in magnitude and the doubled Nyquist value in phase, not a
        // true magnitude and phase.
        EXPECT_NEAR (magnitude[0], 2.0 * reference[0].real(), tolerance);
        EXPECT_NEAR (phase[0], 2.0 * reference[h].real(), tolerance);
        for (size_t k = 1; k < h; ++k)
        {
            const double expected = 2.0 * std::abs (reference[k]);
            ASSERT_NEAR (magnitude[k], expected, tolerance) << k;
            // Phase is checked only where the bin exceeds 5% of the peak; weaker bins have too
            // little magnitude for a stable angle.
            if (expected > 0.05 * peakOf (reference))
            {
                // remainder wraps the difference into [-π, π], so angles on either side of ±π
                // compare as close.
                const double diff = std::remainder (phase[k] - std::arg (reference[k]), 2 * M_PI);
                ASSERT_NEAR (diff, 0.0, 1e-3) << k;
            }
        }
        vocoder_fft_polar (magnitude.data(), phase.data(), l, 0);
        // The polar inverse takes magnitude and phase back to time order at the same 2n gain as
        // the real round trip.
        EXPECT_LT (worstAgainstScaled (magnitude, phase, x, 2.0 * n), 8e-6 * n * l);
    }
}

// The polar phase is the angle of the real transform's bin to float rounding, in every octant
// and on the axes, with atan2's signs at zero: an impulse's bins are real (phase 0), a negated
// impulse's lie on the negative axis (phase +-pi by the sign of the zero imaginary part), and a
// one-sample shift turns each bin by a known angle.
TEST_F (FftTest, PolarPhaseIsTheAngleOfEveryBin)
{
    const int32_t l = 10;
    const size_t n = (size_t) 1 << l, h = n / 2;
    // Noise, a unit impulse, a negated impulse and an impulse one sample late.
    std::vector<std::vector<float>> signals = { engine_test::noise (n, 77u), std::vector<float> (n, 0.0f),
                                                std::vector<float> (n, 0.0f), std::vector<float> (n, 0.0f) };
    signals[1][0] = 1.0f;
    signals[2][0] = -1.0f;
    signals[3][1] = 1.0f;
    for (size_t s = 0; s < signals.size(); ++s)
    {
        SCOPED_TRACE (s);
        std::vector<float> re (h), im (h), magnitude (h), phase (h);
        vocoder_deinterleave (signals[s].data(), re.data(), im.data(), (int32_t) h);
        vocoder_deinterleave (signals[s].data(), magnitude.data(), phase.data(), (int32_t) h);
        vocoder_fft_real (re.data(), im.data(), l, 1);
        vocoder_fft_polar (magnitude.data(), phase.data(), l, 1);
        for (size_t k = 1; k < h; ++k)
        {
            const double angle = std::atan2 ((double) im[k], (double) re[k]);
            ASSERT_NEAR (phase[k], angle, 3e-7) << k;
            // The sign bit must agree too, so a bin at -π from a negative-zero imaginary part is
            // not reported as +π.
            ASSERT_EQ (std::signbit (phase[k]), std::signbit (angle)) << k;
            if (s == 1)
                ASSERT_EQ (phase[k], 0.0f) << k;
            if (s == 2)
                ASSERT_EQ (std::fabs (phase[k]), (float) M_PI) << k;
            if (s == 3)
                ASSERT_NEAR (phase[k], std::remainder (-2.0 * M_PI * (double) k / (double) n, 2.0 * M_PI), 1e-5) << k;
        }
    }
}

TEST_F (FftTest, SizesOutsideTheRangeLeaveTheArraysUnchanged)
{
    // 16384 values per array, so even the largest out-of-range size here has buffers larger than
    // it asks for.
    const std::vector<float> original = engine_test::noise (16384, 9);
    // Sizes outside the real range, including a negative exponent, must leave both arrays
    // untouched.
    for (int32_t l : { 3, 4, 14, -1 })
    {
        std::vector<float> a = original, b = original;
        vocoder_fft_real (a.data(), b.data(), l, 1);
        vocoder_fft_polar (a.data(), b.data(), l, 0);
        EXPECT_EQ (a, original) << l;
        EXPECT_EQ (b, original) << l;
    }
    // Sizes outside the complex range, checked the same way.
    for (int32_t l : { 3, 13 })
    {
        std::vector<float> a = original, b = original;
        vocoder_fft_complex (a.data(), b.data(), l, 1);
        EXPECT_EQ (a, original) << l;
        EXPECT_EQ (b, original) << l;
    }
}

TEST_F (FftTest, VectorRoutines)
{
    const float interleaved[6] = { 1, 2, 3, 4, 5, 6 };
    float first[3], second[3], back[6];
    vocoder_deinterleave (interleaved, first, second, 3);
    EXPECT_EQ (first[2], 5.0f);
    EXPECT_EQ (second[0], 2.0f);
    vocoder_interleave (first, second, back, 3);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ (back[i], interleaved[i]);
    const float a[4] = { 1, 2, 3, 4 }, b[4] = { 0.5f, -1, 2, 0.25f };
    // 0.5 - 2 + 6 + 1 = 5.5.
    EXPECT_FLOAT_EQ (vocoder_dot_product (a, b, 4), 0.5f - 2 + 6 + 1);
    // A zero length sums nothing and gives 0.
    EXPECT_FLOAT_EQ (vocoder_dot_product (a, b, 0), 0.0f);
}

// The forms that run in a scratch made once give the same bits as the forms that keep their
// scratch on the stack, at every size each transform takes (the scratch is sized for the largest,
// so under the address sanitizer an undersized one would fault here).
TEST_F (FftTest, TransformsInAScratchMatchTheStackFormsAtEverySize)
{
    VocoderFftScratch* scratch = vocoder_fft_scratch_new();
    ASSERT_NE (scratch, nullptr);
    for (int32_t l = VOCODER_FFT_REAL_MIN_LOG2; l <= VOCODER_FFT_REAL_MAX_LOG2; ++l)
        for (int32_t forward : { 1, 0 })
        {
            SCOPED_TRACE (testing::Message() << "size 2^" << l << (forward ? " forward" : " inverse"));
            // h is half of n = 2^l, the length of each half the real forms take.
            const size_t h = (size_t) 1 << (l - 1);
            const std::vector<float> x = engine_test::noise (2 * h, (uint32_t) l, 1.0f);
            std::vector<float> a (x.begin(), x.begin() + (long) h), b (x.begin() + (long) h, x.end());
            // Each pair starts from the same two halves, so one plain form and its scratch form
            // see identical input.
            std::vector<float> c = a, d = b, e = a, f = b, g = a, k = b;
            vocoder_fft_real (a.data(), b.data(), l, forward);
            vocoder_fft_real_with (scratch, c.data(), d.data(), l, forward);
            EXPECT_EQ (a, c);
            EXPECT_EQ (b, d);
            vocoder_fft_polar (e.data(), f.data(), l, forward);
            vocoder_fft_polar_with (scratch, g.data(), k.data(), l, forward);
            EXPECT_EQ (e, g);
            EXPECT_EQ (f, k);
            // A complex transform of h = 2^(l-1) points is checked only where that size is in the
            // complex range.
            if (l - 1 >= VOCODER_FFT_COMPLEX_MIN_LOG2)
            {
                std::vector<float> p (x.begin(), x.begin() + (long) h), q (x.begin() + (long) h, x.end());
                std::vector<float> r = p, s = q, evenScratch (h), oddScratch (h);
                vocoder_fft_complex (p.data(), q.data(), l - 1, forward);
                vocoder_fft_complex_with (scratch, r.data(), s.data(), l - 1, forward);
                EXPECT_EQ (p, r);
                EXPECT_EQ (q, s);
            }
            if (l > VOCODER_FFT_COMPLEX_MIN_LOG2)
            {
                std::vector<float> p (x.begin(), x.begin() + (long) h), q (x.begin() + (long) h, x.end());
                // By halves works on 2^l points, so each half is padded up to 2h with constants
                // that differ between real and imaginary parts.
                p.resize (2 * h, 0.5f);
                q.resize (2 * h, -0.25f);
                std::vector<float> r = p, s = q, e1 (2 * h), o1 (2 * h), e2 (2 * h), o2 (2 * h);
                vocoder_fft_complex_by_halves (p.data(), q.data(), l, forward, e1.data(), o1.data());
                vocoder_fft_complex_by_halves_with (scratch, r.data(), s.data(), l, forward, e2.data(), o2.data());
                EXPECT_EQ (p, r);
                EXPECT_EQ (q, s);
            }
        }
    vocoder_fft_scratch_free (scratch);
}

// The forms that take the samples in time order, or give them so, scaled: the same values to the
// bit as deinterleaving, transforming and interleaving, at every size (the largest runs the
// transform by halves), in a scratch and on the stack.
TEST_F (FftTest, TimeOrderFormsMatchTheSplitTransformToTheBit)
{
    VocoderFftScratch* scratch = vocoder_fft_scratch_new();
    ASSERT_NE (scratch, nullptr);
    for (int32_t l = VOCODER_FFT_REAL_MIN_LOG2; l <= VOCODER_FFT_REAL_MAX_LOG2; ++l)
        for (VocoderFftScratch* use : { scratch, (VocoderFftScratch*) nullptr })
        {
            SCOPED_TRACE (testing::Message() << "size 2^" << l << (use != nullptr ? " in a scratch" : " on the stack"));
            const size_t n = (size_t) 1 << l, h = n / 2;
            const std::vector<float> x = engine_test::noise (n, (uint32_t) (40 + l), 1.0f);

            std::vector<float> a (h), b (h), c (h), d (h);
            vocoder_deinterleave (x.data(), a.data(), b.data(), (int32_t) h);
            vocoder_fft_real (a.data(), b.data(), l, 1);
            // Takes the samples in time order and must give the same bits as deinterleaving and
            // then transforming.
            vocoder_fft_real_forward_from_with (use, x.data(), c.data(), d.data(), l);
            EXPECT_EQ (0, std::memcmp (a.data(), c.data(), sizeof (float) * h));
            EXPECT_EQ (0, std::memcmp (b.data(), d.data(), sizeof (float) * h));

            // count n writes everything, n/2 + 1 writes a prefix, and n + 5 asks for more than
            // exists, which must stop at n.
            for (int32_t count : { (int32_t) n, (int32_t) n / 2 + 1, (int32_t) n + 5 })
            {
                std::vector<float> re = a, im = b, expected (n);
                vocoder_fft_real (re.data(), im.data(), l, 0);
                vocoder_interleave (re.data(), im.data(), expected.data(), (int32_t) h);
                // 0.5/n undoes the 2n round-trip gain; for n = 1024 this is 1/2048.
                const float scale = 0.5f / (float) n;
                for (float& v : expected)
                    v *= scale;
                std::vector<float> re2 = a, im2 = b, got (n + 8, 7.0f);
                // Inverse transform, scale and interleave in one call, writing the first count
                // samples of the result.
                vocoder_fft_real_inverse_scaled_with (use, re2.data(), im2.data(), l, scale, got.data(), count);
                // At most n samples exist to be written, whatever the count.
                const size_t written = std::min ((size_t) count, n);
                EXPECT_EQ (0, std::memcmp (expected.data(), got.data(), sizeof (float) * written));
                // Every slot past the written samples must still hold the 7.0 it was filled with.
                for (size_t i = written; i < got.size(); ++i)
                    EXPECT_EQ (7.0f, got[i]) << "sample " << i << " is beyond the count";
            }
        }
    vocoder_fft_scratch_free (scratch);
}
