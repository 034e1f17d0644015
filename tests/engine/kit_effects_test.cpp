#include "engine_test_support.h"
#include "kit_effects.h"
#include "polish_test_support.h"

#include <gtest/gtest.h>
#include <cmath>
#include <vector>

using namespace polish_test;

namespace
{
/** Left-channel impulse response of a fully wet reverb. */
std::vector<float> reverbImpulse (int32_t rate, float room, float damp, float preDelayMs, float seconds)
{
    KitReverb* rv = kit_effects_reverb_new (rate, 96000);
    kit_effects_reverb_set_enabled (rv, 1);
    kit_effects_reverb_set_mix (rv, 1.0f);
    kit_effects_reverb_set_width (rv, 1.0f);
    kit_effects_reverb_set_room_size (rv, room);
    kit_effects_reverb_set_damp (rv, damp);
    kit_effects_reverb_set_pre_delay (rv, preDelayMs);
    const int32_t frames = (int32_t) (seconds * (float) rate);
    std::vector<float> x ((size_t) frames * 2, 0.0f);
    x[0] = x[1] = 1.0f;
    kit_effects_reverb_process (rv, x.data(), frames);
    kit_effects_reverb_free (rv);
    std::vector<float> left ((size_t) frames);
    for (size_t i = 0; i < left.size(); ++i)
        left[i] = x[2 * i];
    return left;
}

/** Decay rate in dB per second: least-squares slope of the 20 ms energy envelope over [t0, t1]. */
double decayRate (const std::vector<float>& y, int32_t rate, double t0, double t1)
{
    const size_t w = (size_t) rate / 50;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int32_t n = 0;
    for (size_t start = (size_t) (t0 * rate); start + w <= (size_t) (t1 * rate); start += w)
    {
        const double t = (double) (start + w / 2) / rate;
        const double db = rmsDb (y, start, start + w);
        sx += t, sy += db, sxx += t * t, sxy += t * db;
        ++n;
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

/** The decay rate of the longest comb, which carries the late tail, for a loop gain per pass. */
double longestCombRate (double loopGain, int32_t rate)
{
    const double length = std::round (1617.0 * rate / 44100.0);
    return toDb (loopGain) * rate / length;
}

std::vector<float> filtered (std::vector<float> y, int32_t type, float hz, int32_t rate)
{
    Biquad bq {};
    biquad_design (&bq, type, hz, 1.0f, rate);
    biquad_process (&bq, y.data(), (int32_t) y.size());
    biquad_process (&bq, y.data(), (int32_t) y.size()); // twice: fourth order
    return y;
}
} // namespace

TEST (KitReverbTest, TailDecaysAtTheRateItsRoomSizeSets)
{
    engine_test::ScopedFlushToZero ftz;
    const int32_t rate = 44100;
    for (float room : { 0.3f, 0.65f, 0.9f })
    {
        const std::vector<float> y = reverbImpulse (rate, room, 0.0f, 0.0f, 4.0f);
        const double feedback = 0.7 + 0.28 * room;
        const double expected = longestCombRate (feedback, rate);
        // Fit the tail while it is well above the float floor: 60 dB of decay.
        const double t1 = std::min (3.5, 0.3 + 60.0 / -expected);
        EXPECT_NEAR (decayRate (y, rate, 0.3, t1), expected, 0.15 * -expected) << "room " << room;
    }
}

TEST (KitReverbTest, DampingShortensOnlyTheHighFrequencies)
{
    engine_test::ScopedFlushToZero ftz;
    const int32_t rate = 48000;
    const float room = 0.8f, damp = 0.8f;
    const double feedback = 0.7 + 0.28 * room;
    const std::vector<float> y = reverbImpulse (rate, room, damp, 0.0f, 3.0f);
    const double t1 = 2.0;
    const double low = decayRate (filtered (y, BIQUAD_BUTTERWORTH_LOW_PASS, 300.0f, rate), rate, 0.3, t1);
    EXPECT_NEAR (low, longestCombRate (feedback, rate), 0.15 * -longestCombRate (feedback, rate));
    // At 6 kHz each pass through a comb also goes through its one-pole loop filter.
    const double d = 0.4 * damp;
    const double w = 2.0 * kPi * 6000.0 / rate;
    const double loopFilter = (1.0 - d) / std::abs (std::complex<double> (1.0 - d * std::cos (w), d * std::sin (w)));
    const double expectedHigh = longestCombRate (feedback * loopFilter, rate);
    const std::vector<float> high = filtered (y, BIQUAD_BUTTERWORTH_HIGH_PASS, 6000.0f, rate);
    const double t1High = std::min (2.5, 0.1 + 50.0 / -expectedHigh);
    EXPECT_NEAR (decayRate (high, rate, 0.1, t1High), expectedHigh, 0.2 * -expectedHigh);
}

TEST (KitReverbTest, PreDelayMixAndBypass)
{
    engine_test::ScopedFlushToZero ftz;
    const int32_t rate = 48000;
    const std::vector<float> y = reverbImpulse (rate, 0.5f, 0.5f, 20.0f, 0.2f);
    // Nothing before the pre-delay plus the shortest comb and the all-passes' first taps.
    const size_t first = (size_t) (std::find_if (y.begin(), y.end(), [] (float v) { return v != 0.0f; }) - y.begin());
    EXPECT_EQ (first, (size_t) (0.02 * rate) + (size_t) std::lround (1116.0 * rate / 44100.0));

    KitReverb* rv = kit_effects_reverb_new (rate, 96000);
    const std::vector<float> in = engine_test::noise (1024, 3);
    std::vector<float> out = in;
    kit_effects_reverb_process (rv, out.data(), 512); // created disabled
    EXPECT_EQ (out, in);
    kit_effects_reverb_set_enabled (rv, 1);
    kit_effects_reverb_set_mix (rv, 0.0f); // all dry: the input only
    kit_effects_reverb_process (rv, out.data(), 512);
    EXPECT_EQ (out, in);
    kit_effects_reverb_set_pre_delay (rv, 5000.0f);
    EXPECT_EQ (rv->preDelayMs, KIT_REVERB_MAX_PRE_DELAY_MS);
    EXPECT_LT (rv->preDelaySamples, rv->preDelayCapacity);
    kit_effects_reverb_free (rv);
}

TEST (KitEqualiserTest, EachBandBoostsItsCentre)
{
    engine_test::ScopedFlushToZero ftz;
    const float centres[] = { 200.0f, 500.0f, 1000.0f, 2000.0f, 3000.0f, 4500.0f, 8000.0f, 0.0f };
    const int32_t rate = 44100;
    KitEqualiser* eq = kit_effects_eq_new (rate, centres);
    ASSERT_EQ (eq->bandCount, 7);
    EXPECT_EQ (kit_effects_eq_sample_rate (eq), rate);
    kit_effects_eq_set_enabled (eq, 1);
    for (int32_t band = 0; band < 7; ++band)
    {
        for (int32_t b = 0; b < 7; ++b)
            kit_effects_eq_set_band (eq, b, b == band ? 6.0f : 0.0f);
        biquad_reset_all (&eq->bands[band]);
        const int32_t frames = rate / 2;
        const std::vector<float> in = stereoSine (frames, centres[band], rate, 0.1f);
        std::vector<float> out = in;
        kit_effects_eq_process (eq, out.data(), frames);
        const size_t from = (size_t) frames; // second half, settled
        EXPECT_NEAR (rmsDb (out, from, out.size()) - rmsDb (in, from, in.size()), 6.0, 0.05) << centres[band];
    }
    // Q fixes the bandwidth: an octave above a centre, the analytic peaking response.
    Biquad& b3 = eq->bands[2];
    kit_effects_eq_set_band (eq, 2, 12.0f);
    const double t = warped (2000.0, 1000.0, rate);
    const double a = std::pow (10.0, 12.0 / 40.0);
    const std::complex<double> s (0.0, t);
    const double q = KIT_EQ_BAND_Q;
    EXPECT_NEAR (toDb (magnitude (b3, 2000.0, rate)), toDb (std::abs ((s * s + s * a / q + 1.0) / (s * s + s / (a * q) + 1.0))), 0.01);
    kit_effects_eq_free (eq);
}

TEST (KitShelfTest, HighShelfReachesItsGainAboveTheCorner)
{
    engine_test::ScopedFlushToZero ftz;
    const int32_t rate = 48000;
    KitShelf* shelf = kit_effects_shelf_new (KIT_SHELF_HIGH, rate);
    kit_effects_shelf_set_enabled (shelf, 1);
    kit_effects_shelf_set_frequency (shelf, 12000.0f);
    kit_effects_shelf_set_slope (shelf, 0.7f);
    kit_effects_shelf_set_gain (shelf, 6.0f);
    EXPECT_NEAR (toDb (magnitude (shelf->filter, 100.0, rate)), 0.0, 0.01);
    EXPECT_NEAR (toDb (magnitude (shelf->filter, 12000.0, rate)), 3.0, 0.01);
    EXPECT_NEAR (toDb (magnitude (shelf->filter, 23000.0, rate)), 6.0, 0.3);
    const std::vector<float> in = engine_test::noise (512, 2);
    std::vector<float> out = in;
    kit_effects_shelf_set_enabled (shelf, 0);
    kit_effects_shelf_process (shelf, out.data(), 256);
    EXPECT_EQ (out, in);
    kit_effects_shelf_free (shelf);
}
