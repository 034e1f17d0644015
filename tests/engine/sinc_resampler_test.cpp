/*
 * Tests the sinc resampler, which converts each block in place inside a buffer of
 * SINC_RESAMPLER_BUFFER floats and keeps its history between calls. The tests check exact output
 * counts for 2x and 4x conversion and a six-sample delay. They also check that splitting the input
 * into blocks changes nothing, and that output matches vocoder_utils_sinc_interpolate. Further
 * tests bound the distortion on sines, the handling of oversized blocks and zero rates, and
 * whether the rate and filter paths allocate memory. The Resampler wrapper keeps one instance
 * across a whole run so history carries over block boundaries.
 */
#include "alloc_counter.h"
#include "biquad.h"
#include "engine_test_support.h"
#include "polish_test_support.h"
#include "sinc_resampler.h"
#include "vocoder_utils.h"

#include <gtest/gtest.h>
#include <cmath>
#include <vector>

using namespace polish_test;

namespace
{
// Creates the resampler when constructed and frees it when destroyed, so each test owns fresh
// state.
struct Resampler
{
    SincResampler* rs = sinc_resampler_new();
    ~Resampler() { sinc_resampler_free (rs); }
    /** Runs x through in blocks of the given sizes (cycled) and returns the joined output. */
    std::vector<float> run (const std::vector<float>& x, int32_t from, int32_t to, const std::vector<int32_t>& blocks)
    {
        std::vector<float> out;
        // The resampler works in place: each block is copied into this buffer, processed there,
        // and the first m samples are read back as output.
        std::vector<float> buffer (SINC_RESAMPLER_BUFFER);
        size_t pos = 0;
        for (size_t b = 0; pos < x.size(); ++b)
        {
            // Block sizes cycle through the list, e.g. { 1, 17, 256, 3, 1000, 64 } repeats every
            // six blocks, and the last block shrinks to whatever input is left.
            const int32_t n = (int32_t) std::min ((size_t) blocks[b % blocks.size()], x.size() - pos);
            std::copy (x.begin() + (long) pos, x.begin() + (long) pos + n, buffer.begin());
            const int32_t m = sinc_resampler_process (rs, from, to, buffer.data(), n);
            out.insert (out.end(), buffer.begin(), buffer.begin() + m);
            pos += (size_t) n;
        }
        return out;
    }
};
} // namespace

TEST (SincResamplerTest, DoublingAndQuadruplingGiveExactCounts)
{
    Resampler r2, r4;
    std::vector<float> buffer (SINC_RESAMPLER_BUFFER);
    for (int32_t n : { 1, 7, 64, 511, 1024, 3, 4096 })
    {
        // Only the returned counts are checked. Each instance keeps its history across the
        // different block sizes.
        EXPECT_EQ (sinc_resampler_process (r2.rs, 24000, 48000, buffer.data(), n), 2 * n);
        EXPECT_EQ (sinc_resampler_process (r4.rs, 12000, 48000, buffer.data(), n), 4 * n);
    }
}

// At a whole position the 10-tap kernel weighs the sample itself about 0.9998 and every other
// tap within 0.0002 of 0, so a passed-through sample is exact to about 1e-3 of full scale.
const float kWholePositionTolerance = 1e-3f;

TEST (SincResamplerTest, EqualRatesDelayBySixSamples)
{
    Resampler r;
    const std::vector<float> x = engine_test::noise (2000, 3);
    // At equal rates the output is as long as the input. The first six outputs come from the zero
    // history, and after that y[i] reproduces x[i - 6].
    const std::vector<float> y = r.run (x, 44100, 44100, { 256 });
    ASSERT_EQ (y.size(), x.size());
    for (size_t i = 0; i < 6; ++i)
        EXPECT_NEAR (y[i], 0.0f, kWholePositionTolerance);
    for (size_t i = 6; i < x.size(); ++i)
        ASSERT_NEAR (y[i], x[i - 6], kWholePositionTolerance) << i;
}

TEST (SincResamplerTest, DoubledOutputHitsTheInputSamplesSixInputSamplesLate)
{
    Resampler r;
    const std::vector<float> x = engine_test::noise (1000, 5);
    // At 2x, every even output y[2m] falls on input sample m - 6.
    const std::vector<float> y = r.run (x, 24000, 48000, { 100 });
    ASSERT_EQ (y.size(), 2 * x.size());
    for (size_t m = 6; m < x.size(); ++m)
        ASSERT_NEAR (y[2 * m], x[m - 6], kWholePositionTolerance) << m;
}

TEST (SincResamplerTest, SplittingTheInputIntoBlocksChangesNothing)
{
    const std::vector<float> x = engine_test::noise (4000, 11);
    for (int32_t from : { 24000, 12000 })
    {
        Resampler whole, split;
        const std::vector<float> a = whole.run (x, from, 48000, { 4000 });
        // Compared with exact equality, so any block split must give bit-identical output.
        const std::vector<float> b = split.run (x, from, 48000, { 1, 17, 256, 3, 1000, 64 });
        ASSERT_EQ (a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_EQ (a[i], b[i]) << "from " << from << " at " << i;
    }
}

// Doubling and quadrupling reuse the weights of their two or four output phases: every output
// sample is exactly what the interpolator gives at its position, across block boundaries.
TEST (SincResamplerTest, KeptPhaseWeightsGiveTheInterpolatorsOwnSamples)
{
    std::vector<float> x (5000);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = (float) std::sin (0.037 * (double) i) + 0.3f * (float) std::sin (1.9 * (double) i);
    for (int32_t factor : { 2, 4 })
    {
        SCOPED_TRACE (factor);
        Resampler r;
        const auto out = r.run (x, 48000, 48000 * factor, { 7, 130, 1, 64 });
        // A separate table with the same tap count serves as the reference. The TAPS zeros placed
        // before the input stand in for the resampler's empty starting history.
        SincTable* table = vocoder_utils_sinc_table_new (SINC_RESAMPLER_TAPS);
        std::vector<float> padded (SINC_RESAMPLER_TAPS, 0.0f);
        padded.insert (padded.end(), x.begin(), x.end());
        for (size_t k = 0; k < out.size(); ++k)
        {
            // Output k lies at input position back + k / factor, counted from the history's start.
            const double e = 4.0 + (double) k / factor;
            // For factor 4 and k = 6, e = 5.5, so the kernel is read from padded[1] with fraction
            // 0.5.
            const float expected = vocoder_utils_sinc_interpolate (table, padded.data() + (int32_t) e - 4, (float) (e - std::floor (e)));
            ASSERT_EQ (out[k], expected) << k;
        }
        vocoder_utils_sinc_table_free (table);
    }
}

TEST (SincResamplerTest, UpsampledSineHasLowDistortion)
{
    // The output against the ideal sine at the output rate, shifted by the 6-sample lag.
    for (const auto& c : { std::pair<int32_t, double> { 24000, 1000.0 }, { 24000, 5000.0 }, { 12000, 1500.0 } })
    {
        const int32_t from = c.first;
        const double hz = c.second;
        std::vector<float> x (8000);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] = (float) (0.5 * std::sin (2.0 * kPi * hz * (double) i / from));
        Resampler r;
        const std::vector<float> y = r.run (x, from, 48000, { 480 });
        double signal = 0.0, error = 0.0;
        const double ratio = 48000.0 / from;
        // Skips the output for the first 100 input samples (200 outputs at 24000, 400 at 12000) so
        // the start-up from the zero history isn't scored.
        for (size_t j = (size_t) (100 * ratio); j < y.size(); ++j)
        {
            // The ideal sine is shifted by the six-input-sample lag, which is 6 / from seconds.
            const double t = (double) j / 48000.0 - 6.0 / from;
            const double ideal = 0.5 * std::sin (2.0 * kPi * hz * t);
            signal += ideal * ideal;
            error += (y[j] - ideal) * (y[j] - ideal);
        }
        const double snrDb = 10.0 * std::log10 (signal / error);
        // Sines below 0.15 of the input rate must beat 50 dB: 1000/24000 and 1500/12000. The 5000
        // Hz sine at 24000, about 0.21 of the rate, needs 40 dB.
        EXPECT_GT (snrDb, hz / from < 0.15 ? 50.0 : 40.0) << from << " Hz rate, " << hz << " Hz sine";
    }
}

TEST (SincResamplerTest, OversizedBlocksAreHeldAtTheBufferSize)
{
    Resampler r;
    std::vector<float> buffer (SINC_RESAMPLER_BUFFER * 2, 0.25f);
    // An oversized block at equal rates yields SINC_RESAMPLER_MAX_INPUT samples. An 8000-sample
    // block at 4x still fits the buffer, and a source rate of 0 yields no output.
    EXPECT_EQ (sinc_resampler_process (r.rs, 48000, 48000, buffer.data(), SINC_RESAMPLER_BUFFER + 100),
               SINC_RESAMPLER_MAX_INPUT);
    EXPECT_LE (sinc_resampler_process (r.rs, 12000, 48000, buffer.data(), 8000), SINC_RESAMPLER_BUFFER);
    EXPECT_EQ (sinc_resampler_process (r.rs, 0, 48000, buffer.data(), 100), 0);
}

TEST (SincResamplerTest, ResamplingAndFilterDesignsAllocateNothing)
{
    // The host converts rates and designs its anti-alias filter on the audio thread.
    ASSERT_TRUE (AllocationCounter::isActive());
    Resampler r;
    Biquad* bq = biquad_new();
    std::vector<float> buffer (SINC_RESAMPLER_BUFFER, 0.1f);
    uint64_t allocations;
    {
        AllocationCounter::Scope scope;
        // Every filter type from 0 to 6 is designed at 16 kHz and 96000 Hz inside the counted
        // scope.
        for (int32_t type = 0; type <= 6; ++type)
            biquad_design (bq, type, 16000.0f, 0.7f, 96000);
        biquad_design_peaking (bq, 1000.0f, 1.0f, 6.0f, 48000);
        biquad_design_high_shelf (bq, 12000.0f, 0.7f, 3.0f, 48000);
        biquad_process (bq, buffer.data(), 1024);
        biquad_process_stereo (bq, buffer.data(), 512);
        sinc_resampler_process (r.rs, 24000, 48000, buffer.data(), 2048);
        sinc_resampler_process (r.rs, 12000, 48000, buffer.data(), 1024);
        allocations = scope.allocations();
    }
    EXPECT_EQ (allocations, 0u);
    biquad_free (bq);
}
