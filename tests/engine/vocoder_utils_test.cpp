#include "engine_test_support.h"
#include "frame_windows.h"
#include "hypot_block.h"
#include "log_block.h"
#include "vocoder_utils.h"

#include <cJSON.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

namespace
{
float fromBits (uint32_t bits)
{
    float x;
    std::memcpy (&x, &bits, sizeof (x));
    return x;
}

uint32_t toBits (float x)
{
    uint32_t bits;
    std::memcpy (&bits, &x, sizeof (bits));
    return bits;
}
} // namespace

TEST (VocoderUtils, Conversions)
{
    EXPECT_FLOAT_EQ (vocoder_utils_amplitude_to_db (0.0f), -120.0f);
    EXPECT_FLOAT_EQ (vocoder_utils_amplitude_to_db (1.0f), 0.0f);
    EXPECT_NEAR (vocoder_utils_amplitude_to_db (10.0f), 20.0f, 1e-3);
    EXPECT_NEAR (vocoder_utils_hz_to_midi (440.0f), 69.0f, 1e-5);
    EXPECT_NEAR (vocoder_utils_hz_to_midi (880.0f), 81.0f, 1e-4);
    EXPECT_NEAR (vocoder_utils_midi_to_hz (60.0f), 261.626f, 1e-3);
    EXPECT_NEAR (vocoder_utils_mel_to_hz (vocoder_utils_hz_to_mel (1000.0f)), 1000.0f, 0.05);
    EXPECT_NEAR (vocoder_utils_hz_to_mel (700.0f), 2595.0 * std::log10 (2.0), 0.01);
    EXPECT_NEAR (vocoder_utils_db_to_gain (-6.0f), 0.501187f, 1e-5);
    EXPECT_NEAR (vocoder_utils_semitones_to_ratio (12.0f), 2.0f, 1e-6);
    EXPECT_NEAR (vocoder_utils_erb_bandwidth (1000.0), (0.00437 * 1000 + 1) * 24.7, 1e-9);
    EXPECT_EQ (vocoder_utils_log2_size (64), 6);
    EXPECT_EQ (vocoder_utils_log2_size (1024), 10);
    EXPECT_EQ (vocoder_utils_log2_size (8192), 13);
    EXPECT_EQ (vocoder_utils_log2_size (1000), 1024);
    EXPECT_EQ (vocoder_utils_log2_size (32), 1024);
}

TEST (VocoderUtils, RmsDb)
{
    std::vector<float> zeros (256, 0.0f), square (256);
    for (size_t i = 0; i < square.size(); ++i)
        square[i] = i % 2 ? 1.0f : -1.0f;
    EXPECT_FLOAT_EQ (vocoder_utils_rms_db (zeros.data(), 256), -120.0f);
    EXPECT_NEAR (vocoder_utils_rms_db (square.data(), 256), 0.0f, 1e-5);
    EXPECT_FLOAT_EQ (vocoder_utils_rms_db (square.data(), 0), -120.0f);
    std::vector<float> tiny (16, 1e-9f); // -180 dB is floored
    EXPECT_FLOAT_EQ (vocoder_utils_rms_db (tiny.data(), 16), -120.0f);
}

TEST (VocoderUtils, DbToGainFastFollowsTheExactValue)
{
    vocoder_utils_init_db_table (-120.0f, 0.0f);
    for (float db = -119.5f; db < 0.0f; db += 0.37f)
        EXPECT_NEAR (vocoder_utils_db_to_gain_fast (db), std::pow (10.0, db / 20.0), 2e-3 * std::pow (10.0, db / 20.0))
            << db;
    // The table stops 1 dB below its top: -0.5 dB is computed exactly.
    EXPECT_FLOAT_EQ (vocoder_utils_db_to_gain_fast (-0.5f), vocoder_utils_db_to_gain (-0.5f));
    EXPECT_FLOAT_EQ (vocoder_utils_db_to_gain_fast (-130.0f), vocoder_utils_db_to_gain (-130.0f));
}

TEST (VocoderUtils, LookupsAndInterpolation)
{
    const float table[] = { 0.0f, 10.0f, 20.0f, 40.0f };
    EXPECT_FLOAT_EQ (vocoder_utils_interpolate (table, 2.25f), 25.0f);
    EXPECT_FLOAT_EQ (vocoder_utils_lerp (0.25f, 4.0f, 8.0f), 5.0f);

    const float points[] = { 0.0f, 1.0f, 10.0f, 3.0f, 20.0f, -1.0f };
    EXPECT_FLOAT_EQ (vocoder_utils_breakpoint_lookup (points, 3, -5.0f), 1.0f);
    EXPECT_FLOAT_EQ (vocoder_utils_breakpoint_lookup (points, 3, 0.0f), 1.0f);
    EXPECT_FLOAT_EQ (vocoder_utils_breakpoint_lookup (points, 3, 5.0f), 2.0f);
    EXPECT_FLOAT_EQ (vocoder_utils_breakpoint_lookup (points, 3, 15.0f), 1.0f);
    EXPECT_FLOAT_EQ (vocoder_utils_breakpoint_lookup (points, 3, 20.0f), -1.0f);
    EXPECT_FLOAT_EQ (vocoder_utils_breakpoint_lookup (points, 3, 99.0f), -1.0f);

    std::vector<float> wrapped (1025);
    for (int i = 0; i <= 1024; ++i)
        wrapped[(size_t) i] = (float) (i % 1024);
    EXPECT_FLOAT_EQ (vocoder_utils_lookup_wrapped_1024 (wrapped.data(), 1024.0f + 3.5f), 3.5f);

    SineTable* sine = vocoder_utils_sine_table_new();
    ASSERT_NE (sine, nullptr);
    EXPECT_EQ (sine->size, 1024);
    for (float phase : { 0.0f, 0.1f, 0.25f, 0.6f, -0.3f, 7.9f })
    {
        const double expected = std::cos (2.0 * M_PI * phase);
        EXPECT_NEAR (vocoder_utils_sine_table_lookup (sine, phase), expected, 1e-4) << phase;
        EXPECT_NEAR (vocoder_utils_sine_table_lookup_1024 (sine, phase), expected, 1e-4) << phase;
    }
    EXPECT_FLOAT_EQ (sine->cosine[1024], sine->cosine[0]);
    // A phase just below a whole turn wraps to 1.0 in single precision: the lookup reads the table's
    // start, not one past its wrap point; a phase that is not a number reads the start too.
    for (float phase : { -1e-10f, -1e-30f, -0.0f, std::nextafter (0.0f, -1.0f), NAN, INFINITY })
    {
        EXPECT_NEAR (vocoder_utils_sine_table_lookup (sine, phase), 1.0, 1e-4) << phase;
        EXPECT_NEAR (vocoder_utils_sine_table_lookup_1024 (sine, phase), 1.0, 1e-4) << phase;
    }
    vocoder_utils_sine_table_free (sine);
    EXPECT_EQ (vocoder_utils_shared_sine_table(), vocoder_utils_shared_sine_table());
}

TEST (VocoderUtils, SincTableOfTenTaps)
{
    SincTable* t = vocoder_utils_sinc_table_new (10);
    ASSERT_NE (t, nullptr);
    EXPECT_FLOAT_EQ (t->pointsPerSample, 819.0f);
    float w[10];
    for (float x : { 0.0f, 0.1f, 0.37f, 0.5f, 0.93f, 12.5f })
    {
        vocoder_utils_sinc_weights (t, w, x);
        EXPECT_NEAR (std::accumulate (w, w + 10, 0.0), 1.0, 1e-3) << x;
    }
    vocoder_utils_sinc_weights (t, w, 0.0f);
    EXPECT_NEAR (w[4], 0.9998f, 5e-4);
    for (int k = 0; k < 10; ++k)
        if (k != 4)
            EXPECT_NEAR (w[k], 0.0f, 3e-4) << k;
    vocoder_utils_sinc_weights (t, w, 0.5f);
    EXPECT_NEAR (w[4], 0.622f, 2e-3);
    EXPECT_NEAR (w[5], 0.622f, 2e-3);
    EXPECT_NEAR (w[3], -0.169f, 2e-3);
    EXPECT_NEAR (w[6], -0.169f, 2e-3);

    // Interpolating a straight line gives the line.
    const float samples[] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    EXPECT_NEAR (vocoder_utils_sinc_interpolate (t, samples, 0.25f), 4.25f, 0.02f);
    vocoder_utils_sinc_table_free (t);
    vocoder_utils_sinc_table_free (nullptr);
}

TEST (VocoderUtils, WrappedLookupFindsTheRemainderItsWholePartLeaves)
{
    // A table whose entries differ by uneven amounts, so that a wrong index or a wrong fraction
    // shows; the expected value takes the whole part's remainder by 1024 in double precision.
    std::vector<float> table (1025);
    for (int i = 0; i <= 1024; ++i)
        table[(size_t) i] = (float) ((i * 37) % 1024) + 0.25f * (float) (i % 3);
    auto expected = [&] (float x)
    {
        const double whole = std::trunc ((double) x);
        const int i = (int) std::fmod (whole, 1024.0);
        return table[(size_t) i] + (table[(size_t) i + 1] - table[(size_t) i]) * (x - (float) whole);
    };
    // Around every wrap the chorus reaches (its two phases run from 0 to 1536), and far out, up to
    // where single precision holds no fraction and beyond.
    for (float x : { 0.0f, 0.5f, 1023.0f, 1023.75f, 1024.0f, 1024.0f + 3.5f, 1535.999f, 2047.5f, 2048.0f,
                     8388607.5f, 16777215.0f, 16777216.0f, 33554432.0f, 1.0e9f })
        EXPECT_EQ (toBits (vocoder_utils_lookup_wrapped_1024 (table.data(), x)), toBits (expected (x))) << x;
    for (int step = 0; step < 1536 * 8; ++step)
    {
        const float x = 0.125f * (float) step + 0.0625f;
        ASSERT_EQ (toBits (vocoder_utils_lookup_wrapped_1024 (table.data(), x)), toBits (expected (x))) << x;
    }
}

TEST (VocoderUtils, SincWeightsAtWholePositionsStayInsideTheKernel)
{
    // At a whole position the outermost weight sits at the kernel's last point, where a rounded
    // position can land on (or just past) it: the lerp must not read beyond the kernel (the
    // address checker sees such a read) and every weight is a number, summing to one.
    for (int taps = 2; taps <= VOCODER_UTILS_SINC_MAX_TAPS; ++taps)
    {
        SincTable* table = vocoder_utils_sinc_table_new (taps);
        ASSERT_NE (table, nullptr);
        for (float x : { 0.0f, 1.0f, 7.0f, 4095.0f, std::nextafter (1.0f, 0.0f), 1.0e-7f })
        {
            float w[VOCODER_UTILS_SINC_MAX_TAPS];
            vocoder_utils_sinc_weights_one_by_one (table, w, x);
            double sum = 0.0;
            for (int k = 0; k < 2 * (taps / 2); ++k)
            {
                ASSERT_TRUE (std::isfinite (w[k])) << "taps " << taps << " x " << x << " weight " << k;
                sum += w[k];
            }
            EXPECT_NEAR (sum, 1.0, 2e-3) << "taps " << taps << " x " << x;
        }
        vocoder_utils_sinc_table_free (table);
    }
}

TEST (VocoderUtils, SincWeightsInLanesAreThoseOneByOne)
{
    if (! vocoder_utils_sinc_in_lanes)
        GTEST_SKIP() << "this processor has no eight-lane gathers";
    // Every kernel size the lanes take (odd ones use one tap fewer), fractions on and between the
    // kernel's points, at 0, just below 1 and far from the origin.
    std::vector<float> positions;
    for (int i = 0; i <= 4096; ++i)
        positions.push_back ((float) i / 4096.0f + (float) (i % 7) * 0.1f / 4096.0f);
    for (float x : { 0.0f, std::nextafter (1.0f, 0.0f), 1.0e-30f, 0.5f, 12345.678f, 4095.999f, 1.0e6f + 0.25f })
        positions.push_back (x);
    std::vector<float> samples (VOCODER_UTILS_SINC_LANE_TAPS);
    for (size_t k = 0; k < samples.size(); ++k)
        samples[k] = (k % 2 == 0 ? 1.0f : -0.75f) * (1.0f + 0.3f * (float) k);
    for (int taps = 2; taps <= VOCODER_UTILS_SINC_LANE_TAPS; ++taps)
    {
        SincTable* table = vocoder_utils_sinc_table_new (taps);
        ASSERT_NE (table, nullptr);
        const int used = 2 * (taps / 2);
        // Exactly the used samples, so that a read beyond them would show under the address checker.
        const std::vector<float> exact (samples.begin(), samples.begin() + used);
        for (float x : positions)
        {
            float lanes[VOCODER_UTILS_SINC_MAX_TAPS + 1], single[VOCODER_UTILS_SINC_MAX_TAPS];
            std::fill (std::begin (lanes), std::end (lanes), 7.0f);
            vocoder_utils_sinc_weights_in_lanes (table, lanes, x);
            vocoder_utils_sinc_weights_one_by_one (table, single, x);
            for (int k = 0; k < used; ++k)
                ASSERT_EQ (toBits (lanes[k]), toBits (single[k])) << "taps " << taps << " x " << x << " weight " << k;
            for (int k = used; k <= VOCODER_UTILS_SINC_MAX_TAPS; ++k)
                ASSERT_EQ (lanes[k], 7.0f) << "taps " << taps << ": written past the weights at " << k;
            const float alone = vocoder_utils_sinc_interpolate_one_by_one (table, exact.data(), x);
            ASSERT_EQ (toBits (vocoder_utils_sinc_interpolate_in_lanes (table, exact.data(), x)), toBits (alone))
                << "taps " << taps << " x " << x;
            // Two at once: each the same as alone, whichever of the pair it is.
            const std::vector<float> reversed (exact.rbegin(), exact.rend());
            const float other = 0.37f * x + 0.5f;
            float a = 7.0f, b = 7.0f;
            vocoder_utils_sinc_interpolate_two_in_lanes (table, exact.data(), x, reversed.data(), other, &a, &b);
            ASSERT_EQ (toBits (a), toBits (alone)) << "taps " << taps << " x " << x;
            ASSERT_EQ (toBits (b), toBits (vocoder_utils_sinc_interpolate_one_by_one (table, reversed.data(), other)))
                << "taps " << taps << " x " << other;
        }
        vocoder_utils_sinc_table_free (table);
    }
}

TEST (VocoderUtils, TwoRingsReadAtOnceAsEachAlone)
{
    // Two rings of different content read at different places, contiguous and wrapped at either
    // end, for tap counts from 2 to the most the table takes: every value the bits of two
    // separate reads.
    constexpr int32_t size = 64;
    std::vector<float> left (size), right (size);
    for (int32_t i = 0; i < size; ++i)
    {
        left[(size_t) i] = std::sin (0.37f * (float) i) + 0.01f * (float) i;
        right[(size_t) i] = (i % 3 == 0 ? -1.0f : 0.5f) * (1.0f + 0.02f * (float) i);
    }
    for (int taps : { 2, 3, 8, 10, 16, VOCODER_UTILS_SINC_MAX_TAPS })
    {
        SincTable* table = vocoder_utils_sinc_table_new (taps);
        ASSERT_NE (table, nullptr);
        // Positions as the chorus reads them (from 0 to the ring's end, the first tap half the
        // taps before), so that the window runs off either end of the ring near 0 and near size.
        for (float x : { 0.0f, 0.125f, 1.5f, 3.999f, 9.25f, 31.0f, 50.5f, 58.75f, 62.0f, 63.5f, 63.999f })
        {
            const float y = x + 37.25f < (float) size ? x + 37.25f : x + 37.25f - (float) size;
            const int32_t firstX = (int32_t) x - taps / 2 + 1, firstY = (int32_t) y - taps / 2 + 1;
            float a = 7.0f, b = 7.0f;
            vocoder_utils_sinc_interpolate_two_rings (table, left.data(), firstX, x, right.data(), firstY, y, size, &a, &b);
            ASSERT_EQ (toBits (a), toBits (vocoder_utils_sinc_interpolate_ring (table, left.data(), size, firstX, x)))
                << "taps " << taps << " x " << x;
            ASSERT_EQ (toBits (b), toBits (vocoder_utils_sinc_interpolate_ring (table, right.data(), size, firstY, y)))
                << "taps " << taps << " x " << y;
        }
        vocoder_utils_sinc_table_free (table);
    }
}

TEST (VocoderUtils, VectorFunctions)
{
    float x[5] = { 3.0f, -7.0f, 2.0f, 5.0f, 0.0f };
    EXPECT_FLOAT_EQ (vocoder_utils_min (x, 5), -7.0f);
    EXPECT_FLOAT_EQ (vocoder_utils_peak (x, 5), 7.0f);
    EXPECT_FLOAT_EQ (vocoder_utils_peak (x, 0), 0.0f);
    const float big[2] = { 2e8f, 3e8f };
    EXPECT_FLOAT_EQ (vocoder_utils_min (big, 2), 1e8f);
    EXPECT_FLOAT_EQ (vocoder_utils_min (big, 0), 1e8f);

    EXPECT_EQ (vocoder_utils_has_invalid_samples (x, 5, 10.0f), 0);
    EXPECT_EQ (vocoder_utils_has_invalid_samples (x, 5, 6.0f), 1);
    float bad[2] = { 0.0f, NAN };
    EXPECT_EQ (vocoder_utils_has_invalid_samples (bad, 2, 10.0f), 1);
    bad[1] = INFINITY;
    EXPECT_EQ (vocoder_utils_has_invalid_samples (bad, 2, 1e30f), 1);

    vocoder_utils_scale (x, 5, 2.0f);
    EXPECT_FLOAT_EQ (x[1], -14.0f);
    vocoder_utils_fill (x, 1.5f, 5);
    EXPECT_FLOAT_EQ (x[4], 1.5f);
    float dst[6] = {};
    const float src[4] = { 1, 2, 3, 4 };
    vocoder_utils_copy_range (src, 1, dst, 2, 3);
    EXPECT_FLOAT_EQ (dst[2], 2.0f);
    EXPECT_FLOAT_EQ (dst[4], 4.0f);
    EXPECT_FLOAT_EQ (dst[5], 0.0f);

    EXPECT_EQ (vocoder_utils_wrap_index (-1, 8), 7);
    EXPECT_EQ (vocoder_utils_wrap_index (19, 8), 3);
    EXPECT_EQ (vocoder_utils_wrap_index (5, 8), 5);
    EXPECT_EQ (vocoder_utils_clamp_int (-3, 0, 10), 0);
    EXPECT_EQ (vocoder_utils_clamp_int (13, 0, 10), 10);
    EXPECT_EQ (vocoder_utils_clamp_int (4, 0, 10), 4);
}

// The smallest value as the plain loop finds it, over lengths on both sides of the lanes: NaNs
// pass unseen, values at or above 1e8 leave 1e8, and of a tie between -0 and +0 the first stays.
TEST (VocoderUtils, MinimumIsThatOfThePlainLoop)
{
    struct Case
    {
        const char* name;
        float (*at) (int32_t i);
    };
    const Case cases[] = {
        { "falling and rising", [] (int32_t i) { return std::fabs ((float) i - 9.5f) * 0.25f - 1.0f; } },
        { "NaNs among them", [] (int32_t i) { return i % 3 == 1 ? NAN : 5.0f + (float) (i % 7); } },
        { "all NaN", [] (int32_t) { return NAN; } },
        { "-0 before +0", [] (int32_t i) { return i % 6 == 2 ? -0.0f : (i % 6 == 4 ? 0.0f : 1.0f); } },
        { "+0 before -0", [] (int32_t i) { return i % 6 == 2 ? 0.0f : (i % 6 == 4 ? -0.0f : 1.0f); } },
        { "above the start value", [] (int32_t i) { return 2e8f + (float) i; } },
        { "minus infinity late", [] (int32_t i) { return i == 17 ? -INFINITY : 3.0f; } },
    };
    for (const Case& c : cases)
        for (int32_t n : { 0, 1, 3, 4, 7, 8, 9, 18, 31 })
        {
            std::vector<float> x (static_cast<size_t> (n));
            for (int32_t i = 0; i < n; ++i)
                x[static_cast<size_t> (i)] = c.at (i);
            float want = 1e8f;
            for (float v : x)
                if (v < want)
                    want = v;
            ASSERT_EQ (toBits (vocoder_utils_min (x.data(), n)), toBits (want)) << c.name << ", " << n << " values";
        }
}

// The check passes exactly when the sum in order is finite and within 1000 per value, whichever
// way it gets there: values within +-1000 pass without the sum, the others are summed.
TEST (VocoderUtils, CheckSumDecidesAsTheSumInOrder)
{
    struct Case
    {
        const char* name;
        std::vector<float> values;
        int32_t failed;
    };
    std::vector<float> edge (37, 1000.0f), over = edge, balanced (37, 0.5f), nan = balanced, inf = balanced;
    edge[5] = -1000.0f;
    over[5] = -1000.0f;
    over[36] = 1000.0625f;
    balanced[3] = 5000.0f;
    balanced[4] = -5000.0f;
    nan[20] = NAN;
    inf[35] = INFINITY;
    std::vector<float> tooMuch (9, 999.0f);
    tooMuch[8] = 30000.0f;
    const Case cases[] = {
        { "every value at the bound", edge, 0 },
        { "one value just beyond, the sum within", over, 0 },
        { "large values that cancel", balanced, 0 },
        { "a NaN", nan, 1 },
        { "an infinity in the tail", inf, 1 },
        { "one value pushing the sum beyond", tooMuch, 1 },
    };
    for (const Case& c : cases)
    {
        testing::internal::CaptureStdout(); // a failed check lists the values
        const int32_t failed = vocoder_utils_check_sum (c.values.data(), (int32_t) c.values.size());
        testing::internal::GetCapturedStdout();
        EXPECT_EQ (failed, c.failed) << c.name;
    }
}

TEST (VocoderUtils, CheckSum)
{
    const float fine[3] = { 1.0f, 2.0f, 3.0f };
    EXPECT_EQ (vocoder_utils_check_sum (fine, 3), 0);
    const float large[2] = { 1500.0f, 1000.0f }; // 2500 > 1000 * 2
    testing::internal::CaptureStdout();
    EXPECT_EQ (vocoder_utils_check_sum (large, 2), 1);
    const std::string dump = testing::internal::GetCapturedStdout();
    EXPECT_EQ (dump, "*******************\n1 1500.000000\n2 1000.000000\n");
}

TEST (VocoderUtils, MovingAverage)
{
    std::vector<float> constant (50, 3.0f), out (50, -1.0f);
    vocoder_utils_moving_average (constant.data(), 50, out.data(), 7);
    for (float v : out)
        EXPECT_NEAR (v, 3.0f, 1e-5);

    // Against a direct computation of the shortened windows.
    const std::vector<float> in = engine_test::noise (40, 3);
    for (int32_t w : { 3, 4, 9 })
    {
        SCOPED_TRACE (w);
        std::vector<float> result (40);
        vocoder_utils_moving_average (in.data(), 40, result.data(), w);
        const int32_t b = (w - 1) / 2;
        auto mean = [&] (int32_t from, int32_t to) { // inclusive, clipped to the array
            double s = 0;
            int count = 0;
            for (int32_t i = from; i <= to && i < 40; ++i, ++count)
                s += in[(size_t) i];
            return s / count;
        };
        for (int32_t j = 0; j < b; ++j)
            EXPECT_NEAR (result[(size_t) j], mean (0, 2 * j + 1), 1e-5) << j;
        EXPECT_NEAR (result[(size_t) b], mean (0, w - 1), 1e-5);
        for (int32_t i = b + 1; i < 40; ++i)
            EXPECT_NEAR (result[(size_t) i], mean (i - b, i - b + w - 1), 1e-5) << i;
    }
    std::vector<float> three = { 1.0f, 3.0f, 8.0f, 0.0f };
    std::vector<float> r3 (4);
    vocoder_utils_moving_average (three.data(), 4, r3.data(), 3);
    EXPECT_FLOAT_EQ (r3[0], 2.0f); // mean of the first two
}

TEST (VocoderUtils, LifterTapersBelowThePeriod)
{
    vocoder_utils_init_lifter_table (vocoder_utils_shared_sine_table());
    const float* table = vocoder_utils_lifter_table();
    EXPECT_FLOAT_EQ (table[0], 1.0f);
    // Entry 512: s = sin (pi / 2) / (pi / 2), c = cos (pi) = -1.
    EXPECT_NEAR (table[512], (2.0 / M_PI) * 1.36, 1e-4);

    // n 512, rate 32768, f0 256: period 128 samples, L = 127.
    std::vector<float> c (512, 1.0f);
    vocoder_utils_lifter (c.data(), 512, 256.0f, 32768.0f);
    EXPECT_FLOAT_EQ (c[0], 1.0f);
    EXPECT_NEAR (c[50], vocoder_utils_interpolate (table, 1024.0f * 50 / 127), 1e-6);
    for (size_t i = 127; i < 512; ++i)
        ASSERT_EQ (c[i], 0.0f) << i;
    EXPECT_NE (c[126], 0.0f);
}

TEST (VocoderUtils, LifterPitchOutsideTheRateStaysInsideItsArray)
{
    vocoder_utils_init_lifter_table (vocoder_utils_shared_sine_table());
    // Guards on both sides catch a write before or after the coefficients.
    std::vector<float> buffer (64 + 2, 7.0f);
    float* c = buffer.data() + 1;
    vocoder_utils_lifter (c, 64, 96000.0f, 44100.0f); // above the rate: period below one sample
    EXPECT_EQ (buffer.front(), 7.0f);
    EXPECT_EQ (buffer.back(), 7.0f);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ (c[i], 0.0f) << i;

    for (float f0 : { 0.0f, -10.0f, NAN, INFINITY })
    {
        std::fill (buffer.begin(), buffer.end(), 7.0f);
        vocoder_utils_lifter (c, 64, f0, 44100.0f); // no period: left alone
        for (float v : buffer)
            EXPECT_EQ (v, 7.0f) << f0;
    }
    std::fill (buffer.begin(), buffer.end(), 7.0f);
    vocoder_utils_lifter (c, 64, 1e-30f, 44100.0f); // a period far beyond n is clamped to n
    EXPECT_EQ (buffer.front(), 7.0f);
    EXPECT_EQ (buffer.back(), 7.0f);
    EXPECT_EQ (c[63], 0.0f);
    EXPECT_NE (c[62], 0.0f);
}

TEST (VocoderUtils, ProcessWideTables)
{
    vocoder_utils_init_exp_sine_tables();
    vocoder_utils_init_exp_sine_tables(); // a second call changes nothing
    const float* e = vocoder_utils_exp_table();
    EXPECT_NEAR (e[0], std::exp (-8.0), 1e-8);
    EXPECT_NEAR (e[512], 1.0, 1e-6);
    EXPECT_NEAR (e[1024], std::exp (8.0), 1e-1);
    const float* s = vocoder_utils_sine_1024_table();
    EXPECT_NEAR (s[256], 1.0, 1e-7);
    EXPECT_NEAR (s[100], std::sin (2 * M_PI * 100 / 1024), 1e-7);
}

TEST (VocoderUtils, Windows)
{
    std::vector<float> w (17);
    const float gain = window_fill_hann (w.data(), 16);
    EXPECT_FLOAT_EQ (w[0], 0.0f);
    EXPECT_FLOAT_EQ (w[8], 1.0f);
    EXPECT_FLOAT_EQ (w[16], w[0]);
    EXPECT_NEAR (gain, vocoder_utils_amplitude_to_db (8.0f), 1e-5); // periodic Hann sums to n / 2
    std::vector<float> sc (5);
    window_fill_semicircle (sc.data(), 5);
    EXPECT_NEAR (sc[2], 1.0f, 1e-7);
    EXPECT_NEAR (sc[0], 0.0f, 1e-7);
    EXPECT_NEAR (sc[1], std::sqrt (0.75), 1e-6);
    EXPECT_NEAR (window_semicircle_gain_db (1536), 20 * std::log10 (0.7834 * 1536), 1e-3);

    VocoderConfig* config = engine_test::buildConfig (44100, 512);
    FrameWindows* fw = frame_windows_new (config);
    ASSERT_NE (fw, nullptr);
    EXPECT_NEAR (frame_windows_hann_gain_db (fw), vocoder_utils_amplitude_to_db (512.0f), 1e-4);
    EXPECT_NEAR (frame_windows_hann_at (fw, 0.5f), 1.0f, 1e-6);
    EXPECT_NEAR (frame_windows_hann_at (fw, 1.0f), 0.0f, 1e-6);
    std::vector<float> ones (1536, 1.0f);
    EXPECT_FLOAT_EQ (frame_windows_apply_hann (fw, ones.data()), frame_windows_hann_gain_db (fw));
    EXPECT_NEAR (ones[512], 1.0f, 1e-6);
    EXPECT_FLOAT_EQ (ones[1024], 1.0f); // only M/2 samples are windowed
    std::vector<float> longOnes (1536, 1.0f);
    frame_windows_apply_long_semicircle (fw, longOnes.data());
    EXPECT_NEAR (longOnes[0], 0.0f, 1e-6);
    EXPECT_NEAR (longOnes[767], 1.0f, 1e-5);
    frame_windows_free (fw);
    setup_builder_free_config (config);
}

TEST (VocoderUtils, JsonNumbers)
{
    cJSON* o = cJSON_CreateObject();
    vocoder_utils_json_add_number (o, "gain", 1.5);
    vocoder_utils_json_add_int (o, "count", 3);
    const float values[] = { 0.5f, 2.0f };
    const int32_t ints[] = { 4, 5, 6 };
    vocoder_utils_json_add_float_array (o, "values", values, 2);
    vocoder_utils_json_add_int_array (o, "ints", ints, 3);
    EXPECT_DOUBLE_EQ (vocoder_utils_json_get_number (o, "GAIN", 0.0), 1.5); // names match in any case
    EXPECT_DOUBLE_EQ (vocoder_utils_json_get_number (o, "count", 0.0), 3.0);
    EXPECT_DOUBLE_EQ (vocoder_utils_json_get_number (o, "missing", -2.0), -2.0);
    EXPECT_EQ (cJSON_GetArraySize (cJSON_GetObjectItem (o, "values")), 2);
    EXPECT_EQ (cJSON_GetArrayItem (cJSON_GetObjectItem (o, "ints"), 2)->valueint, 6);
    cJSON_Delete (o);
}

namespace
{
/** Runs both block logarithms over in (in place and out of place) and counts the values whose
    bits differ from the C library's log10f / log2f; the first few are reported. */
int64_t blockLogMismatches (const std::vector<float>& in)
{
    std::vector<float> ten (in.size()), two = in;
    log_block_log10f (in.data(), ten.data(), (int32_t) in.size());
    log_block_log2f (two.data(), two.data(), (int32_t) in.size());
    int64_t bad = 0;
    for (size_t i = 0; i < in.size(); ++i)
    {
        const bool tenSame = toBits (ten[i]) == toBits (log10f (in[i]));
        const bool twoSame = toBits (two[i]) == toBits (log2f (in[i]));
        if ((! tenSame || ! twoSame) && bad++ < 5)
            ADD_FAILURE() << "input " << std::hexfloat << in[i] << ": log10 " << ten[i] << " against " << log10f (in[i])
                          << ", log2 " << two[i] << " against " << log2f (in[i]);
    }
    return bad;
}
} // namespace

// The spectra's logarithms are taken a block at a time; the analysis decides on those values
// (peaks, thresholds), so they must be the C library's to the bit.
TEST (LogBlock, EveryMantissaInTheBinadesAboutOneAndEveryExponent)
{
    RecordProperty ("vectorised", log_block_vectorised());
    // Both sides of 1 take different reductions in log10f; every mantissa there, every table
    // interval with it.
    for (uint32_t exponent : { 126u, 127u })
    {
        std::vector<float> in (1u << 23);
        for (uint32_t m = 0; m < (1u << 23); ++m)
            in[m] = fromBits ((exponent << 23) | m);
        EXPECT_EQ (blockLogMismatches (in), 0) << "exponent field " << exponent;
    }
    // Every exponent of the normal numbers with a spread of mantissas.
    std::vector<float> in;
    for (uint32_t exponent = 1; exponent < 255; ++exponent)
        for (uint32_t m = 0; m < (1u << 23); m += 4099)
            in.push_back (fromBits ((exponent << 23) | m));
    EXPECT_EQ (blockLogMismatches (in), 0);
}

TEST (LogBlock, ValuesTheLibraryTreatsApartAtEveryPlaceOfABlock)
{
    const float odd[] = { 0.0f, -0.0f, -1.0f, -FLT_MAX, FLT_MIN / 4.0f, fromBits (1), FLT_MIN, FLT_MAX, 1.0f,
                          INFINITY, -INFINITY, NAN, fromBits (0x7fc12345u), fromBits (0xffc00000u) };
    for (int32_t length : { 1, 7, 8, 9, 16, 17, 33 })
        for (float value : odd)
            for (int32_t at = 0; at < length; ++at)
            {
                std::vector<float> in (length);
                for (int32_t i = 0; i < length; ++i)
                    in[i] = 0.001f * (float) (i + 1) * (float) (i + 3);
                in[at] = value;
                ASSERT_EQ (blockLogMismatches (in), 0) << "length " << length << ", value " << value << " at " << at;
            }
    log_block_log10f (nullptr, nullptr, 0); // nothing to do
}

// A block of bins' magnitudes: each the C library's hypotf to the bit, for values from the
// smallest subnormal to the largest float in both components (squares that overflow or vanish in
// single precision, sums that round in double), with an infinity or a not-a-number at every place
// of blocks of every length up to 13, and in place.
TEST (HypotBlock, EveryValueTheLibrarysHypot)
{
    std::vector<float> re, im;
    uint32_t state = 12345u;
    const auto next = [&state] { state = state * 1664525u + 1013904223u; return state; };
    for (int32_t i = 0; i < 200000; ++i)
    {
        // Random bit patterns over every finite exponent, and pairs of near magnitudes.
        const uint32_t a = next() & 0xff7fffffu, b = next() & 0xff7fffffu;
        re.push_back (fromBits (a));
        im.push_back (i % 3 == 0 ? fromBits (a ^ (next() & 0xffu)) : fromBits (b));
    }
    for (float v : { 0.0f, -0.0f, fromBits (1), FLT_MIN, 1.0f, 3.0f, 1.0e19f, 1.9e19f, FLT_MAX, -FLT_MAX })
        for (float w : { 0.0f, -0.0f, fromBits (1), 4.0f, -1.0e20f, FLT_MAX })
        {
            re.push_back (v);
            im.push_back (w);
        }
    std::vector<float> out (re.size());
    hypot_block (re.data(), im.data(), out.data(), (int32_t) re.size());
    int64_t bad = 0;
    for (size_t i = 0; i < re.size(); ++i)
        if (toBits (out[i]) != toBits (hypotf (re[i], im[i])) && bad++ < 5)
            ADD_FAILURE() << std::hexfloat << re[i] << ", " << im[i] << ": " << out[i] << " against " << hypotf (re[i], im[i]);
    EXPECT_EQ (bad, 0);

    const float odd[] = { INFINITY, -INFINITY, NAN, fromBits (0x7fc12345u), fromBits (0xffc00000u) };
    for (int32_t length = 1; length <= 13; ++length)
        for (float value : odd)
            for (int32_t at = 0; at < length; ++at)
                for (bool real : { true, false })
                {
                    std::vector<float> x (length), y (length);
                    for (int32_t i = 0; i < length; ++i)
                    {
                        x[i] = 0.25f * (float) (i + 1);
                        y[i] = -0.5f * (float) (i + 2);
                    }
                    (real ? x : y)[at] = value;
                    std::vector<float> expected (length);
                    for (int32_t i = 0; i < length; ++i)
                        expected[i] = hypotf (x[i], y[i]);
                    hypot_block (x.data(), y.data(), x.data(), length); // in place
                    for (int32_t i = 0; i < length; ++i)
                        ASSERT_EQ (toBits (x[i]), toBits (expected[i]))
                            << "length " << length << ", " << value << " at " << at << (real ? " (real)" : " (imaginary)") << ", bin " << i;
                }
    hypot_block (nullptr, nullptr, nullptr, 0); // nothing to do
}

TEST (LogBlock, AmplitudesToDecibelsAsOneByOne)
{
    std::vector<float> in;
    for (int32_t i = 0; i < 1029; ++i)
        in.push_back (i % 13 == 0 ? 0.0f : 1.0e-7f * std::pow (1.03f, (float) i));
    for (float offset : { 0.0f, 12.25f, -3.5f })
    {
        std::vector<float> out (in.size()), same = in;
        vocoder_utils_amplitude_to_db_block (in.data(), out.data(), (int32_t) in.size(), offset);
        vocoder_utils_amplitude_to_db_block (same.data(), same.data(), (int32_t) same.size(), offset);
        for (size_t i = 0; i < in.size(); ++i)
        {
            const float want = vocoder_utils_amplitude_to_db (in[i]) - offset;
            ASSERT_EQ (toBits (out[i]), toBits (want)) << "amplitude " << in[i] << " offset " << offset;
            ASSERT_EQ (toBits (same[i]), toBits (want)) << "in place, amplitude " << in[i];
        }
    }
}

namespace
{
/** Runs the gain block over db (out of place and in place) and counts the values whose bits
    differ from vocoder_utils_db_to_gain's (the C library's powf) one at a time; the first few are
    reported. */
int64_t gainBlockMismatches (const std::vector<float>& db)
{
    std::vector<float> out (db.size()), same = db;
    vocoder_utils_db_to_gain_block (db.data(), out.data(), (int32_t) db.size());
    vocoder_utils_db_to_gain_block (same.data(), same.data(), (int32_t) same.size());
    int64_t bad = 0;
    for (size_t i = 0; i < db.size(); ++i)
    {
        const float want = vocoder_utils_db_to_gain (db[i]);
        const bool nan = std::isnan (want) && std::isnan (out[i]) && std::isnan (same[i]);
        if (! nan && (toBits (out[i]) != toBits (want) || toBits (same[i]) != toBits (want)) && bad++ < 5)
            ADD_FAILURE() << "dB " << std::hexfloat << db[i] << ": " << out[i] << " (in place " << same[i]
                          << ") against " << want;
    }
    return bad;
}
} // namespace

// The compressor's gains are worked out a block at a time; its output must stay that of powf.
// Every mantissa of the reductions a voice meets most (4 to 16 dB, where about one value in forty
// lies close enough to halfway between two floats to go to powf itself), and a spread over every
// exponent of both signs, inside and outside the range worked out side by side.
TEST (DbToGainBlock, EveryMantissaOfTheCommonReductionsAndEveryExponentAsPowf)
{
    for (uint32_t exponent : { 129u, 130u })
    {
        std::vector<float> db (1u << 23);
        for (uint32_t m = 0; m < (1u << 23); ++m)
            db[m] = fromBits (0x80000000u | (exponent << 23) | m);
        EXPECT_EQ (gainBlockMismatches (db), 0) << "exponent field " << exponent;
    }
    std::vector<float> db;
    for (uint32_t sign : { 0u, 0x80000000u })
        for (uint32_t exponent = 0; exponent < 255; ++exponent)
            for (uint32_t m = 0; m < (1u << 23); m += 4099)
                db.push_back (fromBits (sign | (exponent << 23) | m));
    EXPECT_EQ (gainBlockMismatches (db), 0);
}

TEST (DbToGainBlock, ValuesOutsideTheRangeAtEveryPlaceOfABlock)
{
    const float odd[] = { 0.0f, -0.0f, 600.0f, -600.0f, std::nextafter (600.0f, 1000.0f), std::nextafter (-600.0f, -1000.0f),
                          -900.0f, 900.0f, FLT_MAX, -FLT_MAX, fromBits (1), INFINITY, -INFINITY, NAN };
    for (int32_t length : { 1, 3, 4, 5, 8, 9, 64 })
        for (float value : odd)
            for (int32_t at = 0; at < length; ++at)
            {
                std::vector<float> db (length);
                for (int32_t i = 0; i < length; ++i)
                    db[i] = -0.37f * (float) (i + 1) * (float) (i + 3);
                db[at] = value;
                ASSERT_EQ (gainBlockMismatches (db), 0) << "length " << length << ", value " << value << " at " << at;
            }
    vocoder_utils_db_to_gain_block (nullptr, nullptr, 0); // nothing to do
}
