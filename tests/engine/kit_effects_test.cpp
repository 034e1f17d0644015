/*
 * Checks the kit's reverb, equaliser and high shelf through their C interfaces. The reverb's tail
 * slope is fitted and compared with the slope its longest comb predicts, without and with damping.
 * It is also tested for pre-delay, dry mix and bypass, and for bit-exact agreement with a
 * per-sample reference in any block size. The equaliser bands and the shelf are checked against
 * analytic responses, and the fused equaliser-and-shelf pass against the two stages run one after
 * the other. Every test holds a ScopedFlushToZero for its whole run.
 */
#include "engine_test_support.h"
#include "kit_effects.h"
#include "polish_test_support.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <cstring>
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
    // A single-sample impulse on both channels of the first interleaved frame; processing is in
    // place, so frames counts left/right pairs.
    x[0] = x[1] = 1.0f;
    kit_effects_reverb_process (rv, x.data(), frames);
    kit_effects_reverb_free (rv);
    std::vector<float> left ((size_t) frames);
    // Even indices of the interleaved buffer are the left channel.
    for (size_t i = 0; i < left.size(); ++i)
        left[i] = x[2 * i];
    return left;
}

/** Decay rate in dB per second: least-squares slope of the 20 ms energy envelope over [t0, t1]. */
double decayRate (const std::vector<float>& y, int32_t rate, double t0, double t1)
{
    // Window of rate / 50 samples, 20 ms: 882 samples at 44100 Hz.
    const size_t w = (size_t) rate / 50;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    int32_t n = 0;
    // Only whole windows that end by t1 are used. From 0.3 s to 3.5 s at 44100 Hz that is (154350
    // − 13230) / 882 = 160 windows.
    for (size_t start = (size_t) (t0 * rate); start + w <= (size_t) (t1 * rate); start += w)
    {
        // Each window's level is placed at its centre time.
        const double t = (double) (start + w / 2) / rate;
        const double db = rmsDb (y, start, start + w);
        sx += t, sy += db, sxx += t * t, sxy += t * db;
        ++n;
    }
    // Ordinary least-squares slope; with fewer than two windows the denominator is zero.
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

/** The decay rate of the longest comb, which carries the late tail, for a loop gain per pass. */
double longestCombRate (double loopGain, int32_t rate)
{
    // 1617 samples at 44100 Hz, scaled to the rate and rounded; at 48000 Hz that gives 1760.
    const double length = std::round (1617.0 * rate / 44100.0);
    // The loss per pass in dB times the passes per second, for example 44100 / 1617 ≈ 27.3 passes
    // per second.
    return toDb (loopGain) * rate / length;
}

// Takes y by value, so the caller's response is left unchanged.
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
        // The room-to-feedback mapping the test assumes: rooms 0.3, 0.65 and 0.9 give 0.784, 0.882
        // and 0.952.
        const double feedback = 0.7 + 0.28 * room;
        const double expected = longestCombRate (feedback, rate);
        // Fit the tail while it is well above the float floor: 60 dB of decay.
        const double t1 = std::min (3.5, 0.3 + 60.0 / -expected);
        // Allows 15 % of the predicted slope either way.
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
    // At 300 Hz the comb's loop filter passes almost unchanged, so the low band should decay at
    // the undamped rate.
    const double low = decayRate (filtered (y, BIQUAD_BUTTERWORTH_LOW_PASS, 300.0f, rate), rate, 0.3, t1);
    EXPECT_NEAR (low, longestCombRate (feedback, rate), 0.15 * -longestCombRate (feedback, rate));
    // At 6 kHz each pass through a comb also goes through its one-pole loop filter.
    const double d = 0.4 * damp;
    const double w = 2.0 * kPi * 6000.0 / rate;
    // Magnitude of the one-pole loop filter (1 − d) / |1 − d·e^(−jw)|. With d = 0.32 and w = π/4
    // it is about 0.68 / 0.806 ≈ 0.844, so the loop gain drops from 0.924 to about 0.78.
    const double loopFilter = (1.0 - d) / std::abs (std::complex<double> (1.0 - d * std::cos (w), d * std::sin (w)));
    const double expectedHigh = longestCombRate (feedback * loopFilter, rate);
    const std::vector<float> high = filtered (y, BIQUAD_BUTTERWORTH_HIGH_PASS, 6000.0f, rate);
    // The fit starts earlier and covers 50 dB, because the high band decays faster and would reach
    // the float floor sooner.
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
    // At 48000 Hz this is 960 pre-delay samples plus round(1116 × 48000 / 44100) = 1215, so index
    // 2175.
    EXPECT_EQ (first, (size_t) (0.02 * rate) + (size_t) std::lround (1116.0 * rate / 44100.0));

    KitReverb* rv = kit_effects_reverb_new (rate, 96000);
    // 1024 samples are 512 stereo frames, so each call below covers the whole buffer.
    const std::vector<float> in = engine_test::noise (1024, 3);
    std::vector<float> out = in;
    kit_effects_reverb_process (rv, out.data(), 512); // created disabled
    EXPECT_EQ (out, in);
    kit_effects_reverb_set_enabled (rv, 1);
    kit_effects_reverb_set_mix (rv, 0.0f); // all dry: the input only
    kit_effects_reverb_process (rv, out.data(), 512);
    EXPECT_EQ (out, in);
    // 5000 ms is clamped to the maximum, and the delay in samples still fits inside the delay
    // buffer.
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
    // The zero after seven centres ends the list, giving seven bands.
    KitEqualiser* eq = kit_effects_eq_new (rate, centres);
    ASSERT_EQ (eq->bandCount, 7);
    EXPECT_EQ (kit_effects_eq_sample_rate (eq), rate);
    kit_effects_eq_set_enabled (eq, 1);
    for (int32_t band = 0; band < 7; ++band)
    {
        // Only the band under test gets +6 dB; all others are flat.
        for (int32_t b = 0; b < 7; ++b)
            kit_effects_eq_set_band (eq, b, b == band ? 6.0f : 0.0f);
        biquad_reset_all (&eq->bands[band]);
        const int32_t frames = rate / 2;
        // Half a second, 22050 frames; the measured second half is the last 0.25 s of the
        // interleaved buffer.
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
    // The analog peaking prototype evaluated at s = j·t with A = 10^(12/40) ≈ 2. At the centre (t
    // = 1) it gives A², which is 12 dB; an octave above, Q alone sets how far it has fallen.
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
    // The corner is at half the shelf gain: 3 of 6 dB. At 23 kHz, close to the 24 kHz Nyquist, it
    // is within 0.3 dB of the full gain.
    EXPECT_NEAR (toDb (magnitude (shelf->filter, 12000.0, rate)), 3.0, 0.01);
    EXPECT_NEAR (toDb (magnitude (shelf->filter, 23000.0, rate)), 6.0, 0.3);
    const std::vector<float> in = engine_test::noise (512, 2);
    std::vector<float> out = in;
    kit_effects_shelf_set_enabled (shelf, 0);
    // 256 frames cover all 512 noise samples; disabled, the shelf must leave them untouched.
    kit_effects_shelf_process (shelf, out.data(), 256);
    EXPECT_EQ (out, in);
    kit_effects_shelf_free (shelf);
}

// The reverb as Freeverb's per-sample ticks, line by line, as a reference: the reverb must give
// the same output to the bit in blocks of every size (whole groups of four samples and the ones
// left over), also across the lines' wrap-arounds, with short lines at a low rate and with no
// pre-delay (the input read back in the sample it is written).
TEST (KitReverbTest, BlocksOfAnySizeGiveThePerSampleTicksToTheBit)
{
    engine_test::ScopedFlushToZero ftz;
    const struct
    {
        int32_t rate;
        float preDelayMs;
    } settings[] = { { 22050, 12.0f }, { 48000, 12.0f }, { 8000, 0.0f }, { 44100, 0.0f } };
    for (const auto& setting : settings)
        for (int32_t block : { 1, 3, 7, 300, 4000 })
        {
            const int32_t rate = setting.rate;
            KitReverb* rv = kit_effects_reverb_new (rate, 96000);
            kit_effects_reverb_set_enabled (rv, 1);
            kit_effects_reverb_set_mix (rv, 0.4f);
            kit_effects_reverb_set_width (rv, 0.8f);
            kit_effects_reverb_set_room_size (rv, 0.7f);
            kit_effects_reverb_set_damp (rv, 0.3f);
            kit_effects_reverb_set_pre_delay (rv, setting.preDelayMs);
            // The reference keeps its own lines of the reverb's lengths.
            struct Line
            {
                std::vector<float> buffer;
                size_t position = 0;
                float store = 0.0f;
            };
            Line combs[2][KIT_REVERB_COMBS], allpasses[2][KIT_REVERB_ALLPASSES];
            for (int32_t ch = 0; ch < 2; ++ch)
            {
                for (int32_t c = 0; c < KIT_REVERB_COMBS; ++c)
                    combs[ch][c].buffer.assign ((size_t) rv->combs[ch][c].size, 0.0f);
                for (int32_t a = 0; a < KIT_REVERB_ALLPASSES; ++a)
                    allpasses[ch][a].buffer.assign ((size_t) rv->allpasses[ch][a].size, 0.0f);
            }
            std::vector<float> preDelay ((size_t) rv->preDelayCapacity, 0.0f);
            size_t write = 0;
            const size_t delay = (size_t) rv->preDelaySamples;

            const int32_t frames = 3 * rate / 2;
            std::vector<float> signal ((size_t) frames * 2);
            // The noise seed differs for each block size, so each run uses its own signal.
            uint32_t noise = 3u + (uint32_t) block;
            for (size_t i = 0; i < signal.size(); ++i)
            {
                noise = noise * 1664525u + 1013904223u;
                // The frame index is i / 2: 800 frames of noise in every 5000, so the tail decays
                // between bursts and crosses the lines' wrap-arounds.
                const bool burst = (i / 2) % 5000 < 800;
                // Top 24 bits scaled to [0, 2), shifted to [−1, 1) and halved.
                signal[i] = burst ? ((float) (noise >> 8) / 8388608.0f - 1.0f) * 0.5f : 0.0f;
            }
            std::vector<float> expected = signal;
            for (int32_t i = 0; i < frames; ++i)
            {
                const float l = expected[2 * (size_t) i], r = expected[2 * (size_t) i + 1];
                // A scaled mono sum is written before the read, so with a delay of 0 the read
                // returns this sample's input.
                preDelay[write] = (l + r) * 0.015f;
                const float input = preDelay[(write + preDelay.size() - delay) % preDelay.size()];
                write = (write + 1) % preDelay.size();
                float out[2];
                for (int32_t ch = 0; ch < 2; ++ch)
                {
                    float sum = 0.0f;
                    for (auto& line : combs[ch])
                    {
                        const float delayed = line.buffer[line.position];
                        // One-pole low-pass in each comb's feedback; the output sum uses the value
                        // read before the write.
                        line.store = delayed * (1.0f - rv->damping) + line.store * rv->damping;
                        line.buffer[line.position] = input + line.store * rv->feedback;
                        line.position = (line.position + 1) % line.buffer.size();
                        sum += delayed;
                    }
                    for (auto& line : allpasses[ch])
                    {
                        const float delayed = line.buffer[line.position];
                        // All-pass with 0.5 feedback; its output is the delayed value minus its
                        // input.
                        line.buffer[line.position] = sum + delayed * 0.5f;
                        line.position = (line.position + 1) % line.buffer.size();
                        sum = delayed - sum;
                    }
                    out[ch] = sum;
                }
                // wet1 scales a channel's own output and wet2 the opposite channel's, for each
                // side.
                expected[2 * (size_t) i] = l * rv->dry + out[0] * rv->wet1 + out[1] * rv->wet2;
                expected[2 * (size_t) i + 1] = r * rv->dry + out[1] * rv->wet1 + out[0] * rv->wet2;
            }
            std::vector<float> got = signal;
            for (int32_t start = 0; start < frames; start += block)
                kit_effects_reverb_process (rv, got.data() + 2 * (size_t) start, std::min (block, frames - start));
            kit_effects_reverb_free (rv);
            SCOPED_TRACE (testing::Message() << rate << " Hz, pre-delay " << setting.preDelayMs << " ms, blocks of " << block);
            // A byte comparison, so any difference in rounding fails.
            EXPECT_EQ (0, std::memcmp (expected.data(), got.data(), sizeof (float) * got.size()));
        }
}

// The equaliser and the shelf in one pass give what the two stages one after the other give.
TEST (KitEqualiserTest, EqualiserAndShelfInOnePassMatchTheTwoStages)
{
    engine_test::ScopedFlushToZero ftz;
    const float centres[] = { 100.0f, 250.0f, 600.0f, 1500.0f, 3500.0f, 7000.0f, 12000.0f, 0.0f };
    auto make = [&] (KitEqualiser*& eq, KitShelf*& shelf) {
        eq = kit_effects_eq_new (48000, centres);
        kit_effects_eq_set_enabled (eq, 1);
        for (int32_t b = 0; b < eq->bandCount; ++b)
            kit_effects_eq_set_band (eq, b, b % 2 == 0 ? 4.0f : -3.0f);
        shelf = kit_effects_shelf_new (KIT_SHELF_HIGH, 48000);
        kit_effects_shelf_set_enabled (shelf, 1);
        kit_effects_shelf_set_frequency (shelf, 12000.0f);
        kit_effects_shelf_set_gain (shelf, 5.0f);
    };
    KitEqualiser *eqA, *eqB;
    KitShelf *shelfA, *shelfB;
    make (eqA, shelfA);
    make (eqB, shelfB);
    std::vector<float> a (2 * 2000);
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = (float) std::sin (0.37 * (double) i) * 0.4f;
    std::vector<float> b = a;
    // Blocks of 96 frames; the last one has 2000 − 1920 = 80.
    for (int32_t start = 0; start < 2000; start += 96)
    {
        kit_effects_eq_process (eqA, a.data() + 2 * start, std::min (96, 2000 - start));
        kit_effects_shelf_process (shelfA, a.data() + 2 * start, std::min (96, 2000 - start));
        kit_effects_eq_shelf_process (eqB, shelfB, b.data() + 2 * start, std::min (96, 2000 - start));
    }
    EXPECT_EQ (0, std::memcmp (a.data(), b.data(), sizeof (float) * a.size()));
    kit_effects_eq_free (eqA);
    kit_effects_eq_free (eqB);
    kit_effects_shelf_free (shelfA);
    kit_effects_shelf_free (shelfB);
}
