/*
 * Tests for the biquad filter module, with no audio device involved. Each design's magnitude is
 * checked against its analog prototype taken through a prewarped bilinear transform, using the
 * frequency-response helpers from the test-support headers. Out-of-range design frequencies must
 * give stable coefficients and finite output. The per-sample tick and the stereo, chain and pair
 * block paths must agree with each other to the bit, including the filter state they leave behind.
 * Further tests check how redesign and reset treat the stored history.
 */
#include "biquad.h"
#include "engine_test_support.h"
#include "polish_test_support.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using namespace polish_test;

namespace
{
// One design request: the type code, the design frequency in Hz, Q and the sample rate. The
// Linkwitz-Riley and Butterworth prototypes below ignore Q.
struct DesignCase
{
    int32_t type;
    double fc;
    double q;
    int32_t rate;
};

/** The magnitude each design is meant to have: the analog prototype through the bilinear
    transform prewarped at the design frequency. */
double analyticMagnitude (const DesignCase& c, double hz)
{
    // t is the prewarped analog frequency relative to the corner, so t = 1 at fc. This is why the
    // Linkwitz-Riley low pass gives 1/2 there, the -6 dB checked in the crossover test.
    const double t = warped (hz, c.fc, c.rate);
    const double t2 = t * t;
    switch (c.type)
    {
        // The three Q-shaped second-order prototypes share the denominator |1 - t² + j t/Q|. At t
        // = 1 the low pass reduces to Q, so Q = 0.7071 gives -3 dB at fc.
        case BIQUAD_LOW_PASS: return 1.0 / std::sqrt ((1 - t2) * (1 - t2) + t2 / (c.q * c.q));
        case BIQUAD_BAND_PASS: return (t / c.q) / std::sqrt ((1 - t2) * (1 - t2) + t2 / (c.q * c.q));
        case BIQUAD_HIGH_PASS: return t2 / std::sqrt ((1 - t2) * (1 - t2) + t2 / (c.q * c.q));
        // Linkwitz-Riley is a first-order section squared, so its magnitude is 1/(1 + t²) with no
        // square root; at t = 1 each band is 0.5.
        case BIQUAD_LINKWITZ_RILEY_LOW_PASS: return 1.0 / (1.0 + t2);
        case BIQUAD_LINKWITZ_RILEY_HIGH_PASS: return t2 / (1.0 + t2);
        // Butterworth second order: 1/sqrt(1 + t⁴), which is -3 dB at t = 1 whatever Q the case
        // carries.
        case BIQUAD_BUTTERWORTH_LOW_PASS: return 1.0 / std::sqrt (1.0 + t2 * t2);
        case BIQUAD_BUTTERWORTH_HIGH_PASS: return t2 / std::sqrt (1.0 + t2 * t2);
        // An unknown type yields 0. The cases table only lists known types, so this branch is
        // never reached here.
        default: return 0.0;
    }
}

// Stability triangle for a denominator 1 + a1 z⁻¹ + a2 z⁻²: both poles lie inside the unit circle
// exactly when |a2| < 1 and |a1| < 1 + a2. It treats a1 and a2 as already divided by a0, as the
// recurrence checked in NewFilterIsSilentAndRedesignKeepsTheState uses them.
bool stable (const Biquad& bq)
{
    return std::fabs (bq.a2) < 1.0f && std::fabs (bq.a1) < 1.0f + bq.a2;
}
} // namespace

// Each design is probed from 0.05 to 5 times fc, and the result must agree with the prototype
// within 0.01 dB.
TEST (BiquadTest, EveryDesignMatchesItsAnalogPrototype)
{
    const DesignCase cases[] = {
        { BIQUAD_LOW_PASS, 1000, 0.7071, 48000 },  { BIQUAD_LOW_PASS, 16000, 0.6, 88200 },
        { BIQUAD_BAND_PASS, 2500, 2.0, 44100 },    { BIQUAD_HIGH_PASS, 80, 0.6, 22050 },
        { BIQUAD_HIGH_PASS, 300, 0.6, 48000 },     { BIQUAD_LINKWITZ_RILEY_LOW_PASS, 4000, 1, 48000 },
        { BIQUAD_LINKWITZ_RILEY_HIGH_PASS, 2500, 1, 32000 }, { BIQUAD_BUTTERWORTH_LOW_PASS, 5000, 1, 44100 },
        { BIQUAD_BUTTERWORTH_HIGH_PASS, 150, 1, 24000 },
    };
    for (const DesignCase& c : cases)
    {
        Biquad* bq = biquad_new();
        biquad_design (bq, c.type, (float) c.fc, (float) c.q, c.rate);
        // The design records the type it was asked for.
        EXPECT_EQ (bq->type, c.type);
        for (double ratio : { 0.05, 0.3, 0.7, 1.0, 1.4, 2.5, 5.0 })
        {
            const double hz = c.fc * ratio;
            // Frequencies at or above 0.49 of the rate are skipped, close to Nyquist. For example,
            // the 5000 Hz Butterworth at 44100 drops ratio 5.0 (25000 ≥ 21609). The 16000 Hz low
            // pass at 88200 keeps ratio 2.5 (40000) but drops 5.0.
            if (hz >= 0.49 * c.rate)
                continue;
            const double expected = analyticMagnitude (c, hz);
            EXPECT_NEAR (toDb (magnitude (*bq, hz, c.rate)), toDb (expected), 0.01)
                << "type " << c.type << " at " << hz << " Hz, rate " << c.rate;
        }
        biquad_free (bq);
    }
}

// With Q = 0.5, alpha = sin w / (2Q) equals sin w. Here w = 2π·1000/48000 ≈ 0.1309, so a0 should
// stay about 1.1305 rather than being normalised to 1.
TEST (BiquadTest, CookbookDesignsKeepTheirLeadingCoefficient)
{
    Biquad* bq = biquad_new();
    biquad_design (bq, BIQUAD_LOW_PASS, 1000.0f, 0.5f, 48000);
    const double w = 2.0 * kPi * 1000.0 / 48000.0;
    EXPECT_NEAR (bq->a0, 1.0 + std::sin (w), 1e-5); // 1 + alpha with alpha = sin w / (2 Q)
    biquad_free (bq);
}

// Subtracting the complex responses is the same as summing the bands with the high band's polarity
// flipped. That sum must stay within 0.001 dB of flat on a sweep from 20 Hz, in steps of ×1.3, up
// to 0.48 of each engine rate.
TEST (BiquadTest, LinkwitzRileyPairSumsFlatWithTheHighBandInverted)
{
    for (int32_t rate : kEngineRates)
        for (double fc : { 2500.0, 4000.0 })
        {
            Biquad low {}, high {};
            biquad_design (&low, BIQUAD_LINKWITZ_RILEY_LOW_PASS, (float) fc, 1.0f, rate);
            biquad_design (&high, BIQUAD_LINKWITZ_RILEY_HIGH_PASS, (float) fc, 1.0f, rate);
            for (double hz = 20.0; hz < 0.48 * rate; hz *= 1.3)
            {
                const double sum = std::abs (response (low, hz, rate) - response (high, hz, rate));
                EXPECT_NEAR (toDb (sum), 0.0, 0.001) << hz << " Hz at " << rate;
            }
            EXPECT_NEAR (toDb (magnitude (low, fc, rate)), toDb (0.5), 0.001); // -6 dB each at the crossover
            EXPECT_NEAR (toDb (magnitude (high, fc, rate)), toDb (0.5), 0.001);
        }
}

// Filters a 0.5-amplitude sine on the left channel only and compares the output RMS with the
// Butterworth formula at the same prewarped frequency.
TEST (BiquadTest, FilteringASineGivesTheDesignedGain)
{
    engine_test::ScopedFlushToZero ftz;
    const int32_t rate = 48000;
    Biquad* bq = biquad_new();
    biquad_design (bq, BIQUAD_BUTTERWORTH_LOW_PASS, 2000.0f, 1.0f, rate);
    for (double hz : { 500.0, 2000.0, 6000.0 })
    {
        std::vector<float> x ((size_t) rate); // rate / 2 frames, a sine on the left only
        for (int32_t i = 0; i < rate / 2; ++i)
        {
            x[2 * (size_t) i] = (float) (0.5 * std::sin (2.0 * kPi * hz * i / rate));
            x[2 * (size_t) i + 1] = 0.0f;
        }
        biquad_process_stereo (bq, x.data(), rate / 2);
        std::vector<float> left, right;
        // Only the second half, from frame rate/4 on, is measured, so the start-up transient has
        // died away before the RMS is taken.
        for (size_t i = (size_t) rate / 4; i < (size_t) rate / 2; ++i)
        {
            left.push_back (x[2 * i]);
            right.push_back (x[2 * i + 1]);
        }
        // The input's RMS is 0.5/√2, so subtracting its dB value leaves the filter's gain.
        const double gainDb = rmsDb (left, 0, left.size()) - toDb (0.5 / std::sqrt (2.0));
        EXPECT_NEAR (gainDb, toDb (1.0 / std::sqrt (1.0 + std::pow (warped (hz, 2000, rate), 4))), 0.02) << hz;
        // A zero right channel must stay exactly zero. rmsDb reports -300 for such a silent run.
        EXPECT_EQ (rmsDb (right, 0, right.size()), -300.0) << "the right channel stays silent";
    }
    biquad_free (bq);
}

// Every type from 0 to 6 is tried at each engine rate with degenerate frequencies: zero, tiny,
// negative, Nyquist, the rate itself, 24000 and NaN. Each must still design a stable filter and
// keep 4096 noise samples finite.
TEST (BiquadTest, DesignFrequenciesAreHeldInsideTheUsableBand)
{
    // Custom low-cut and crossover frequencies may be 0 .. 24000 Hz at any engine rate.
    engine_test::ScopedFlushToZero ftz;
    const std::vector<float> noise = engine_test::noise (4096, 7);
    for (int32_t rate : kEngineRates)
        for (int32_t type = 0; type <= 6; ++type)
            for (float hz : { 0.0f, 0.001f, -5.0f, (float) rate * 0.5f, (float) rate, 24000.0f, NAN })
            {
                Biquad* bq = biquad_new();
                biquad_design (bq, type, hz, 0.6f, rate);
                EXPECT_TRUE (stable (*bq)) << "type " << type << " at " << hz << " Hz, rate " << rate;
                std::vector<float> x = noise;
                biquad_process (bq, x.data(), (int32_t) x.size());
                EXPECT_TRUE (allFinite (x.data(), x.size())) << "type " << type << " at " << hz;
                biquad_free (bq);
            }
    // 0 Hz must design exactly the filter of BIQUAD_MIN_HZ, compared bit for bit, which shows the
    // low end is clamped rather than rejected.
    Biquad low {}, clamped {};
    biquad_design (&low, BIQUAD_HIGH_PASS, 0.0f, 0.6f, 48000);
    biquad_design (&clamped, BIQUAD_HIGH_PASS, BIQUAD_MIN_HZ, 0.6f, 48000);
    EXPECT_EQ (low.b0, clamped.b0);
    EXPECT_EQ (low.a1, clamped.a1);
    Biquad high {}, top {};
    // 24000 Hz at 22050 exceeds Nyquist, so it must come out identical to BIQUAD_MAX_FRACTION of
    // the rate.
    biquad_design (&high, BIQUAD_LINKWITZ_RILEY_LOW_PASS, 24000.0f, 1.0f, 22050);
    biquad_design (&top, BIQUAD_LINKWITZ_RILEY_LOW_PASS, BIQUAD_MAX_FRACTION * 22050.0f, 1.0f, 22050);
    EXPECT_EQ (high.b0, top.b0);
    EXPECT_EQ (high.a2, top.a2);
}

// A filter fresh from biquad_new outputs zeros for any input before it is designed. Redesigning
// must not clear x1..y2.
TEST (BiquadTest, NewFilterIsSilentAndRedesignKeepsTheState)
{
    Biquad* bq = biquad_new();
    float x[4] = { 1.0f, 0.5f, -0.25f, 0.125f };
    biquad_process (bq, x, 4);
    for (float v : x)
        EXPECT_EQ (v, 0.0f);

    biquad_design (bq, BIQUAD_LOW_PASS, 1000.0f, 0.7f, 48000);
    float y[3] = { 1.0f, 0.5f, 0.25f };
    biquad_process (bq, y, 3);
    const BiquadState before = bq->channel[0];
    // The filter is redesigned at 3 kHz after running at 1 kHz, so the new coefficients start from
    // the old history.
    biquad_design (bq, BIQUAD_LOW_PASS, 3000.0f, 0.7f, 48000);
    EXPECT_EQ (bq->channel[0].x1, before.x1);
    EXPECT_EQ (bq->channel[0].y2, before.y2);
    float z = 0.0f;
    biquad_process (bq, &z, 1);
    // With a zero input the b0 term vanishes, so the output is purely the new coefficients applied
    // to the kept history. This confirms the direct-form-I recurrence y = b0·x + b1·x1 + b2·x2 -
    // a1·y1 - a2·y2.
    EXPECT_FLOAT_EQ (z, bq->b1 * before.x1 + bq->b2 * before.x2 - bq->a1 * before.y1 - bq->a2 * before.y2);
    biquad_free (bq);
}

TEST (BiquadTest, ResetClearsOnlyTheFirstChannel)
{
    Biquad* bq = biquad_new();
    biquad_design (bq, BIQUAD_LOW_PASS, 1000.0f, 0.7f, 48000);
    float x[4] = { 1.0f, 1.0f, 1.0f, 1.0f };
    // Two interleaved stereo frames of 1.0 leave both channels with non-zero history.
    biquad_process_stereo (bq, x, 2);
    biquad_reset (bq);
    EXPECT_EQ (bq->channel[0].x1, 0.0f);
    EXPECT_EQ (bq->channel[0].y1, 0.0f);
    // Channel 1 keeps its last input, 1.0, and a non-zero output after the reset, while channel 0
    // is zeroed.
    EXPECT_EQ (bq->channel[1].x1, 1.0f);
    EXPECT_NE (bq->channel[1].y1, 0.0f);
    biquad_free (bq);
}

TEST (BiquadTest, PeakingAndShelfDesignsMatchTheirPrototypes)
{
    const int32_t rate = 48000;
    for (double gainDb : { -12.0, 3.0, 48.0 })
    {
        // A is the square root of the linear gain: 48 dB gives A = 10^1.2 ≈ 15.85.
        const double a = std::pow (10.0, gainDb / 40.0);
        Biquad peak {};
        biquad_design_peaking (&peak, 2000.0f, 1.0f, (float) gainDb, rate);
        Biquad shelf {};
        biquad_design_high_shelf (&shelf, 12000.0f, 0.7f, (float) gainDb, rate);
        // Turns the 0.7 argument, treated as a shelf slope, into the prototype's 1/Q.
        const double shelfInvQ = std::sqrt ((a + 1.0 / a) * (1.0 / 0.7 - 1.0) + 2.0);
        for (double hz : { 100.0, 1000.0, 2000.0, 5000.0, 12000.0, 20000.0 })
        {
            double t = warped (hz, 2000, rate);
            const std::complex<double> s (0.0, t);
            const std::complex<double> hp = (s * s + s * a + 1.0) / (s * s + s / a + 1.0);
            EXPECT_NEAR (toDb (magnitude (peak, hz, rate)), toDb (std::abs (hp)), 0.01) << gainDb << " dB at " << hz;

            t = warped (hz, 12000, rate);
            const std::complex<double> u (0.0, t);
            const double k = std::sqrt (a) * shelfInvQ;
            const std::complex<double> hs = a * (a * u * u + k * u + 1.0) / (u * u + k * u + a);
            EXPECT_NEAR (toDb (magnitude (shelf, hz, rate)), toDb (std::abs (hs)), 0.01) << gainDb << " dB at " << hz;
        }
        EXPECT_NEAR (toDb (magnitude (peak, 2000, rate)), gainDb, 0.01);
        EXPECT_NEAR (toDb (magnitude (shelf, 12000, rate)), gainDb / 2.0, 0.01); // midpoint of the shelf
    }
}

// A chain of filters run together over each block must give, to the bit, what running each
// filter over the whole block with the plain per-sample tick gives; so must every block size,
// including blocks shorter than the chain, and the state each leaves for the next block.
TEST (BiquadTest, ChainRunsExactlyAsItsFiltersOneAfterTheOther)
{
    engine_test::ScopedFlushToZero ftz;
    const int32_t rate = 48000;
    for (int32_t count : { 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 17 })
        for (int32_t block : { 1, 2, 5, 64, 513 })
        {
            // Both sets of filters hold the same designs, cycling peaking, high pass and high
            // shelf by k mod 3. The reference copies later run one after another over the whole
            // signal.
            std::vector<Biquad> chained ((size_t) count), reference ((size_t) count);
            std::vector<Biquad*> pointers;
            for (int32_t k = 0; k < count; ++k)
            {
                Biquad& f = chained[(size_t) k];
                f = Biquad {};
                if (k % 3 == 0)
                    biquad_design_peaking (&f, 150.0f * (float) (k + 1), 1.2f, k % 2 == 0 ? 6.0f : -9.0f, rate);
                else if (k % 3 == 1)
                    biquad_design (&f, BIQUAD_HIGH_PASS, 40.0f + 10.0f * (float) k, 0.6f, rate);
                else
                    biquad_design_high_shelf (&f, 9000.0f, 0.7f, 4.0f, rate);
                reference[(size_t) k] = f;
                pointers.push_back (&f);
            }
            // A linear congruential generator, seeded differently for every count and block pair,
            // so each combination sees different noise.
            uint32_t noise = 7u + (uint32_t) (count * 31 + block);
            std::vector<float> signal (2 * 1500);
            for (size_t i = 0; i < signal.size(); ++i)
            {
                noise = noise * 1664525u + 1013904223u;
                // The top 24 bits are scaled to [-1, 1), with a different amplitude per channel so
                // that crossed channels would show up.
                signal[i] = ((float) (noise >> 8) / 8388608.0f - 1.0f) * (i % 2 == 0 ? 0.5f : 0.3f);
            }
            std::vector<float> expected = signal;
            for (auto& f : reference)
                for (size_t i = 0; i < expected.size() / 2; ++i)
                {
                    // The reference finishes one filter over all 1500 frames before starting the
                    // next, which is the order the chain must reproduce.
                    expected[2 * i] = biquad_tick (&f, 0, expected[2 * i]);
                    expected[2 * i + 1] = biquad_tick (&f, 1, expected[2 * i + 1]);
                }
            std::vector<float> got = signal;
            const int32_t frames = (int32_t) got.size() / 2;
            for (int32_t start = 0; start < frames; start += block)
                biquad_process_stereo_chain (pointers.data(), count, got.data() + 2 * start, std::min (block, frames - start));
            SCOPED_TRACE (testing::Message() << count << " filters, blocks of " << block);
            // memcmp demands identical bits, not closeness, so any change to the order of
            // floating-point operations in the chain fails here.
            EXPECT_EQ (0, std::memcmp (expected.data(), got.data(), sizeof (float) * got.size()));
            for (int32_t k = 0; k < count; ++k)
                for (int32_t ch = 0; ch < 2; ++ch)
                    EXPECT_EQ (0, std::memcmp (&reference[(size_t) k].channel[ch], &chained[(size_t) k].channel[ch], sizeof (BiquadState)));
        }
}

// Two filters side by side on one input (a crossover's bands) must give, to the bit, what each
// gives on its own copy of the input, over blocks of every kind of length and with the states
// carried from block to block; the input may be one of the outputs.
TEST (BiquadTest, PairRunsExactlyAsEachFilterOnItsOwnCopy)
{
    engine_test::ScopedFlushToZero ftz;
    const int32_t rate = 44100;
    for (bool inPlace : { false, true })
        for (int32_t block : { 1, 2, 3, 64, 513 })
        {
            // The crossover bands at 5500 Hz. lowAlone and highAlone are copies that each run over
            // their own copy of the signal.
            Biquad low {}, high {};
            biquad_design (&low, BIQUAD_LINKWITZ_RILEY_LOW_PASS, 5500.0f, 1.0f, rate);
            biquad_design (&high, BIQUAD_LINKWITZ_RILEY_HIGH_PASS, 5500.0f, 1.0f, rate);
            Biquad lowAlone = low, highAlone = high;
            uint32_t noise = 11u + (uint32_t) block;
            std::vector<float> signal (2 * 1500);
            for (size_t i = 0; i < signal.size(); ++i)
            {
                noise = noise * 1664525u + 1013904223u;
                signal[i] = ((float) (noise >> 8) / 8388608.0f - 1.0f) * (i % 2 == 0 ? 0.7f : 0.2f);
            }
            std::vector<float> lowWant = signal, highWant = signal;
            const int32_t frames = (int32_t) signal.size() / 2;
            biquad_process_stereo (&lowAlone, lowWant.data(), frames);
            biquad_process_stereo (&highAlone, highWant.data(), frames);

            std::vector<float> input = signal, lowGot (signal.size()), highGot (signal.size());
            for (int32_t start = 0; start < frames; start += block)
            {
                const int32_t n = std::min (block, frames - start);
                const size_t at = 2 * (size_t) start;
                // In place, the low output overwrites the very input the high filter reads, so the
                // pair must take each input sample before writing the low result.
                biquad_process_stereo_pair (&low, &high, input.data() + at, inPlace ? input.data() + at : lowGot.data() + at,
                                            highGot.data() + at, n);
            }
            // In place, the low band's output lives in the input buffer.
            if (inPlace)
                lowGot = input;
            SCOPED_TRACE (testing::Message() << "blocks of " << block << (inPlace ? ", in place" : ""));
            EXPECT_EQ (0, std::memcmp (lowWant.data(), lowGot.data(), sizeof (float) * lowGot.size()));
            EXPECT_EQ (0, std::memcmp (highWant.data(), highGot.data(), sizeof (float) * highGot.size()));
            for (int32_t ch = 0; ch < 2; ++ch)
            {
                // Both filters' states after the blocked run must equal those after the single
                // whole-signal run.
                EXPECT_EQ (0, std::memcmp (&lowAlone.channel[ch], &low.channel[ch], sizeof (BiquadState)));
                EXPECT_EQ (0, std::memcmp (&highAlone.channel[ch], &high.channel[ch], sizeof (BiquadState)));
            }
        }
}

// A null among the chain's pointers, even after a valid filter, leaves all 32 frames at 0.25. A 1
// kHz low pass starting from rest would otherwise change the first samples.
TEST (BiquadTest, ChainWithANullFilterLeavesTheBlock)
{
    Biquad f {};
    biquad_design (&f, BIQUAD_LOW_PASS, 1000.0f, 0.7f, 48000);
    Biquad* filters[2] = { &f, nullptr };
    std::vector<float> block (64, 0.25f);
    biquad_process_stereo_chain (filters, 2, block.data(), 32);
    for (float s : block)
        EXPECT_EQ (0.25f, s);
}
