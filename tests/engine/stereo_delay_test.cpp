/*
 * Tests the stereo delay through its C-style calls: a settings record that passes only the first
 * wet echo is varied per test, then applied with stereo_delay_apply_settings and fed interleaved
 * stereo, in place, through the Delay wrapper. The checks cover four things: delay-time conversion
 * from beats or seconds into samples, where echoes land with feedback and cross-feed, the feedback
 * guard, and the ducking gain's steps and hold. Some tests read the delay's fields (leftDelay,
 * duckGain) directly after a call.
 */
#include "engine_test_support.h"
#include "polish_test_support.h"
#include "preset_structs.h"
#include "stereo_delay.h"

#include <gtest/gtest.h>
#include <cmath>
#include <vector>

using namespace polish_test;

namespace
{
// At -200 dB the dry path, both feedbacks and the cross-feed add nothing measurable, so each side
// yields one wet echo at 0 dB; the times are tempo-synced, 0.75 beats left and 0.5 beats right.
DelaySettings plainEcho()
{
    DelaySettings s {};
    s.index = 7;
    s.enabled = 1;
    s.duck = 0;
    s.pre_release_time_sec = 0.04f;
    s.release_time_sec = 0.04f;
    s.attack_time_sec = 0.02f;
    s.threshold = -32.0f;
    s.tempo_sync = 1;
    s.left_time_param = 0.75f;
    s.left_fb_db = -200.0f;
    s.right_time_param = 0.5f;
    s.right_fb_db = -200.0f;
    s.wet_db = 0.0f;
    s.dry_db = -200.0f;
    s.crossover_db = -200.0f;
    return s;
}

struct Delay
{
    StereoDelay* d;
    // The wrapper creates the delay at the given rate and destroys it with itself.
    explicit Delay (int32_t rate = 48000) : d (stereo_delay_new (rate)) {}
    ~Delay() { stereo_delay_destroy (d); }
    /** Runs frames of the input (zeros past its end) in blocks and returns the output. */
    std::vector<float> run (std::vector<float> x, int32_t frames, int32_t block = 512)
    {
        // Padding with zeros turns a one-frame impulse into a full run; the last block is
        // shortened, e.g. 57610 frames in 512 blocks end with a block of 266.
        x.resize ((size_t) frames * 2, 0.0f);
        for (int32_t done = 0; done < frames; done += block)
            stereo_delay_process (d, x.data() + 2 * (size_t) done, std::min (block, frames - done));
        return x;
    }
};

// A single stereo frame; run pads the rest with silence.
std::vector<float> impulse (float left, float right)
{
    return { left, right };
}
} // namespace

TEST (StereoDelayTest, DelayTimesInBeatsAndSeconds)
{
    struct Case
    {
        int32_t sync;
        float bpm, timeParam;
        int32_t rate, samples;
    };
    // For example, 0.75 beats at 120 bpm is 0.375 s, 18000 samples at 48 kHz. Eight beats is 4 s,
    // and that case expects STEREO_DELAY_RING - 1. The 0.12 s case at 22050 Hz gives 2646.
    const Case cases[] = {
        { 1, 120.0f, 0.75f, 48000, 18000 },  { 1, 120.0f, 8.0f, 48000, STEREO_DELAY_RING - 1 },
        { 1, 90.0f, 1.5f, 44100, 44100 },    { 0, 120.0f, 3.0f, 48000, 96000 },
        { 0, 120.0f, 0.12f, 22050, 2646 },   { 1, 120.0f, 0.0f, 48000, 1 }, // never 0: that would be a whole ring late
        { 0, 120.0f, 0.0f, 48000, 1 },
    };
    for (const Case& c : cases)
    {
        Delay dl (c.rate);
        DelaySettings s = plainEcho();
        s.tempo_sync = c.sync;
        s.left_time_param = c.timeParam;
        stereo_delay_set_tempo (dl.d, c.bpm);
        stereo_delay_apply_settings (dl.d, &s);
        // The index from the settings must come through unchanged.
        EXPECT_EQ (dl.d->leftDelay, c.samples) << c.timeParam << (c.sync ? " beats" : " s");
        EXPECT_EQ (dl.d->index, 7);
    }
}

TEST (StereoDelayTest, EchoesArriveWhereTheTimesPutThemWithCrossFeed)
{
    Delay dl;
    DelaySettings s = plainEcho();
    s.left_fb_db = -6.0f;
    s.crossover_db = -10.0f;
    s.wet_db = -3.0f;
    stereo_delay_apply_settings (dl.d, &s);
    // The tempo is set after the settings, yet the asserted lengths follow it.
    stereo_delay_set_tempo (dl.d, 100.0f); // beat 0.6 s: left 0.45 s, right 0.3 s
    const int32_t L = 21600, R = 14400;
    ASSERT_EQ (dl.d->leftDelay, L);
    ASSERT_EQ (dl.d->rightDelay, R);
    // The last expected echo is at 2L + R, so ten extra frames cover it.
    const std::vector<float> y = dl.run (impulse (1.0f, 0.0f), 2 * L + R + 10);
    const float wet = std::pow (10.0f, -3.0f / 20.0f);
    const float fb = std::pow (10.0f, -6.0f / 20.0f);
    const float cross = std::pow (10.0f, -10.0f / 20.0f);
    // Left: the echo, its feedback, and the cross-feed coming back from the right line.
    std::vector<std::pair<size_t, float>> expectedLeft = { { (size_t) L, wet }, { (size_t) 2 * L, wet * fb },
                                                           { (size_t) (2 * L + R), wet * cross * cross } };
    // Right: the cross-fed first and second left echoes.
    std::vector<std::pair<size_t, float>> expectedRight = { { (size_t) (L + R), wet * cross },
                                                            { (size_t) (2 * L + R), wet * fb * cross } };
    // Every frame not listed must be silent within 1e-6; any stray echo or leak of the dry path
    // fails here.
    for (size_t i = 0; i < y.size() / 2; ++i)
    {
        float l = 0.0f, r = 0.0f;
        for (const auto& e : expectedLeft)
            if (e.first == i)
                l = e.second;
        for (const auto& e : expectedRight)
            if (e.first == i)
                r = e.second;
        ASSERT_NEAR (y[2 * i], l, 1e-6f) << "left at " << i;
        ASSERT_NEAR (y[2 * i + 1], r, 1e-6f) << "right at " << i;
    }
}

TEST (StereoDelayTest, FeedbackGuardHoldsTheLoopBelowOne)
{
    // Equal feedbacks: the guard equals the mean-plus-cross form, 0.98 / 1.3.
    {
        Delay dl;
        DelaySettings s = plainEcho();
        s.left_fb_db = 0.0f;
        s.right_fb_db = 0.0f;
        // This sets a cross-feed of 0.3 linear. With unity feedbacks the reported loop gain is 1 +
        // 0.3, and the first echo, at 18000 samples, is scaled by 0.98 / 1.3.
        s.crossover_db = 20.0f * std::log10 (0.3f);
        stereo_delay_apply_settings (dl.d, &s);
        EXPECT_NEAR (stereo_delay_loop_gain (dl.d), 1.3f, 1e-5f);
        const std::vector<float> y = dl.run (impulse (1.0f, 0.0f), 18001);
        EXPECT_NEAR (y[2 * 18000], 0.98f / 1.3f, 1e-5f);
    }
    // One side hot, the other off: the mean would be 0.56 and let the left loop grow by 1 dB per
    // echo; the largest eigenvalue keeps it decaying.
    {
        Delay dl;
        DelaySettings s = plainEcho();
        s.tempo_sync = 0;
        // 0.05 s unsynced is 2400 samples at 48 kHz. A feedback of 1 dB is about 1.122, so g is
        // about 0.873 and echo 199 is about 0.873 * 0.98^198, roughly 0.016.
        s.left_time_param = 0.05f;
        s.left_fb_db = 1.0f;
        s.right_fb_db = -200.0f;
        s.crossover_db = -120.0f;
        stereo_delay_apply_settings (dl.d, &s);
        const int32_t frames = 48000 * 10;
        const std::vector<float> y = dl.run (impulse (1.0f, 0.0f), frames);
        // Echo k (every 2400 samples) is g (g fl)^(k-1) with g fl = 0.98.
        const float g = 0.98f / std::pow (10.0f, 1.0f / 20.0f);
        for (int32_t k : { 1, 2, 50, 199 })
            EXPECT_NEAR (y[2 * (size_t) (2400 * k)], g * std::pow (0.98f, (float) (k - 1)), 1e-4f) << "echo " << k;
    }
}

TEST (StereoDelayTest, DuckingStepsTheEchoGainPerBlock)
{
    Delay dl;
    DelaySettings s = plainEcho();
    s.duck = 1;
    s.attack_time_sec = 0.02f;
    s.threshold = -30.0f;
    stereo_delay_apply_settings (dl.d, &s);
    std::vector<float> loud = engine_test::noise (1024, 5, 0.5f);
    stereo_delay_process (dl.d, loud.data(), 512);
    // The attack is 0.02 s, 960 samples, so one loud 512-sample block steps the gain from 1 down
    // to about 0.467.
    EXPECT_NEAR (dl.d->duckGain, 1.0f - 512.0f / 960.0f, 1e-5f);
}

TEST (StereoDelayTest, LongBlocksNeverTurnTheEchoGainNegative)
{
    // 2048-sample blocks are longer than the 960-sample attack: the step would carry the gain
    // below 0, flipping the echoes' polarity.
    Delay dl;
    DelaySettings s = plainEcho();
    s.duck = 1;
    s.attack_time_sec = 0.02f;
    s.release_time_sec = 0.04f;
    s.pre_release_time_sec = 0.0f;
    s.left_fb_db = -3.0f;
    stereo_delay_apply_settings (dl.d, &s);
    std::vector<float> block (4096);
    float minGain = 1.0f, maxGain = 0.0f;
    // Four loud blocks alternate with four quiet ones. Each 2048-sample step exceeds the
    // 960-sample attack, so the gain must clamp at 0, not pass it.
    for (int32_t b = 0; b < 40; ++b)
    {
        const bool loud = (b / 4) % 2 == 0;
        block = loud ? engine_test::noise (4096, (uint32_t) b + 1, 0.5f) : std::vector<float> (4096, 0.0f);
        stereo_delay_process (dl.d, block.data(), 2048);
        minGain = std::min (minGain, dl.d->duckGain);
        maxGain = std::max (maxGain, dl.d->duckGain);
        if (loud)
            EXPECT_EQ (dl.d->duckGain, 0.0f) << "block " << b;
    }
    EXPECT_GE (minGain, 0.0f);
    EXPECT_LE (maxGain, 1.0f);
    // Equality with 1 shows the release reaches full gain within a quiet stretch of 8192 samples.
    EXPECT_EQ (maxGain, 1.0f); // the echoes do come back between the loud stretches
}

TEST (StereoDelayTest, EchoesWaitThePreReleaseBeforeRising)
{
    Delay dl;
    DelaySettings s = plainEcho();
    s.duck = 1;
    s.attack_time_sec = 0.001f;
    s.pre_release_time_sec = 0.02f; // 960 samples: two 512-sample blocks of hold
    s.release_time_sec = 0.04f;
    stereo_delay_apply_settings (dl.d, &s);
    std::vector<float> loud = engine_test::noise (1024, 8, 0.5f);
    // A 0.001 s attack is 48 samples, so one loud block drops the gain straight to 0.
    stereo_delay_process (dl.d, loud.data(), 512);
    ASSERT_EQ (dl.d->duckGain, 0.0f);
    std::vector<float> quiet (1024, 0.0f);
    stereo_delay_process (dl.d, quiet.data(), 512);
    EXPECT_EQ (dl.d->duckGain, 0.0f);
    stereo_delay_process (dl.d, quiet.data(), 512);
    EXPECT_EQ (dl.d->duckGain, 0.0f);
    // After the 1024 quiet samples of hold, the release of 1920 samples raises the gain by 512 /
    // 1920, about 0.267.
    stereo_delay_process (dl.d, quiet.data(), 512);
    EXPECT_NEAR (dl.d->duckGain, 512.0f / (48000.0f * 0.04f), 1e-5f);
}

TEST (StereoDelayTest, BypassKeepsTheRingsForLater)
{
    Delay dl;
    DelaySettings s = plainEcho();
    s.tempo_sync = 0;
    s.left_time_param = 0.01f; // 480 samples
    stereo_delay_apply_settings (dl.d, &s);
    std::vector<float> x (2 * 256, 0.0f);
    x[0] = 1.0f;
    // The impulse enters the ring now, and its echo is due 480 frames later.
    stereo_delay_process (dl.d, x.data(), 256);
    s.enabled = 0;
    stereo_delay_apply_settings (dl.d, &s);
    std::vector<float> in = engine_test::noise (2 * 256, 1);
    std::vector<float> y = in;
    stereo_delay_process (dl.d, y.data(), 256);
    // While disabled, the output equals the input bit for bit.
    EXPECT_EQ (y, in);
    s.enabled = 1;
    stereo_delay_apply_settings (dl.d, &s);
    std::vector<float> z (2 * 512, 0.0f);
    stereo_delay_process (dl.d, z.data(), 512);
    // The echo appears 224 frames into the next enabled block, so the 256 bypassed frames neither
    // counted toward its time nor cleared the ring.
    EXPECT_EQ (z[2 * (480 - 256)], 1.0f); // the echo written before the bypass
}
