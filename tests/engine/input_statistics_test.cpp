/*
 * Exercises the input statistics record through its C interface: creation, reset, updates with
 * per-frame analysis results and mode switches. Most tests build a fresh record through Stats, so
 * each starts from the reset state. Readers report smoothed values in modes 0 and 1 and the means
 * of counted frames in mode 2. Mode 3 freezes those means while voicing keeps following. Switching
 * modes can clear the counted frames, so the order of set_mode and update calls matters to every
 * expected value below.
 */
#include "input_statistics.h"

#include <gtest/gtest.h>
#include <cmath>

namespace
{
// The first field is 1, which the fourth case of the next test shows a frame needs in order to be
// counted; the defaults (clarity 0.9, voicing 1) pass the other thresholds.
InputStatisticsFrame voicedFrame (float pitch, float level, float clarity = 0.9f, float voicing = 1.0f)
{
    return InputStatisticsFrame { 1, voicing, pitch, level, clarity };
}

// Owns one record that is reset on construction and freed on destruction, so each loop iteration
// in a test starts clean.
struct Stats
{
    InputStatistics* s = input_statistics_new (nullptr, 750);
    Stats() { input_statistics_reset (s); }
    ~Stats() { input_statistics_free (s); }
};
} // namespace

// Creation alone and reset give different starts: the fields hold 150 Hz and -30 dB means, while
// after reset the readers in mode 0 report 180 Hz, -24 dB and voicing 0.5.
TEST (InputStatisticsTest, NewRecordAndResetGiveTheStartValues)
{
    InputStatistics* s = input_statistics_new (nullptr, 750);
    EXPECT_EQ (s->meanPitch, 150.0f);
    EXPECT_EQ (s->meanLevel, -30.0f);
    EXPECT_EQ (s->smoothedPitch, 0.0f);
    EXPECT_EQ (s->mode, 0);
    input_statistics_reset (s);
    EXPECT_EQ (input_statistics_pitch (s), 180.0f);
    EXPECT_EQ (input_statistics_level (s), -24.0f);
    EXPECT_EQ (input_statistics_voicing (s), 0.5f);
    input_statistics_free (s);
}

TEST (InputStatisticsTest, OnlyClearlyVoicedLoudFramesAreCounted)
{
    struct Case
    {
        InputStatisticsFrame frame;
        bool counted;
    };
    // Pins the thresholds: -45 dB counts but -45.1 does not, clarity 0.85 counts but 0.84 does
    // not, and a first field of 0 excludes a frame even at clarity 0.95.
    const Case cases[] = {
        { voicedFrame (200.0f, -45.0f, 0.85f), true },
        { voicedFrame (200.0f, -45.1f, 0.9f), false },
        { voicedFrame (200.0f, -20.0f, 0.84f), false },
        { InputStatisticsFrame { 0, 0.9f, 200.0f, -20.0f, 0.95f }, false },
    };
    for (const Case& c : cases)
    {
        Stats st;
        // In mode 2 the pitch reader returns the mean, so an uncounted frame leaves the 150 Hz
        // start mean and a counted one makes it 200.
        input_statistics_set_mode (st.s, 2);
        input_statistics_update (st.s, &c.frame, 1);
        EXPECT_EQ (st.s->count, c.counted ? 1 : 0) << c.frame.level << " dB, clarity " << c.frame.clarity;
        EXPECT_EQ (input_statistics_pitch (st.s), c.counted ? 200.0f : 150.0f);
        // The voicing probability enters the smoothed voicing either way.
        EXPECT_FLOAT_EQ (input_statistics_voicing (st.s), 0.5f * c.frame.voicingProbability + 0.25f);
    }
}

TEST (InputStatisticsTest, ModesChooseWhatReadersSee)
{
    Stats st;
    // Mode 0: the level moves by 0.1 % of the difference per counted frame.
    const InputStatisticsFrame f = voicedFrame (220.0f, -10.0f);
    input_statistics_update (st.s, &f, 1);
    EXPECT_FLOAT_EQ (input_statistics_level (st.s), -24.0f + 0.001f * 14.0f);
    // Pitch moves by the same step: 180 + 0.001 × (220 − 180) = 180.04.
    EXPECT_FLOAT_EQ (input_statistics_pitch (st.s), 180.0f + 0.001f * 40.0f);
    // Mode 2: the means of every counted frame.
    input_statistics_set_mode (st.s, 2);
    const InputStatisticsFrame g = voicedFrame (180.0f, -20.0f);
    input_statistics_update (st.s, &g, 1);
    // Both frames count, so switching from 0 to 2 kept the first: (220 + 180) / 2 = 200 Hz and
    // (−10 − 20) / 2 = −15 dB.
    EXPECT_FLOAT_EQ (input_statistics_pitch (st.s), 200.0f);
    EXPECT_FLOAT_EQ (input_statistics_level (st.s), -15.0f);
    // Mode 3: frozen means, voicing still follows.
    input_statistics_set_mode (st.s, 3);
    const InputStatisticsFrame h = voicedFrame (400.0f, -5.0f, 0.9f, 0.0f);
    input_statistics_update (st.s, &h, 1);
    EXPECT_FLOAT_EQ (input_statistics_pitch (st.s), 200.0f);
    // Frame h did not raise the count, while its voicing probability of 0 pulled the smoothed
    // voicing below 0.5.
    EXPECT_EQ (st.s->count, 2);
    EXPECT_LT (input_statistics_voicing (st.s), 0.5f);
    // 3 -> 1: sums and count cleared, means kept until the next counted frame; readers see the
    // smoothed values.
    input_statistics_set_mode (st.s, 1);
    EXPECT_EQ (st.s->count, 0);
    EXPECT_FLOAT_EQ (st.s->meanPitch, 200.0f);
    input_statistics_set_mode (st.s, 2);
    input_statistics_update (st.s, &h, 1);
    // Only h is counted since the clear, so the mean is its 400 Hz; a voicing probability of 0
    // does not stop a frame being counted.
    EXPECT_FLOAT_EQ (input_statistics_pitch (st.s), 400.0f);
}

TEST (InputStatisticsTest, SettingTheCurrentModeAgainChangesNothing)
{
    Stats st;
    const InputStatisticsFrame f = voicedFrame (300.0f, -10.0f);
    input_statistics_update (st.s, &f, 1);
    const float level = input_statistics_level (st.s);
    input_statistics_set_mode (st.s, 0);
    EXPECT_EQ (input_statistics_level (st.s), level);
    EXPECT_EQ (st.s->count, 1);
    input_statistics_set_mode (st.s, 2);
    input_statistics_set_mode (st.s, 0); // a real switch to 0 restores the start values
    EXPECT_EQ (input_statistics_level (st.s), -24.0f);
    EXPECT_EQ (st.s->count, 0);
}

TEST (InputStatisticsTest, NotANumberVoicingFallsBackToOneHalf)
{
    Stats st;
    // An unvoiced, silent frame whose voicing probability is NaN; 0.5 × 0.5 + 0.25 keeps the
    // smoothed voicing at exactly 0.5.
    const InputStatisticsFrame f { 0, NAN, 0.0f, -120.0f, 0.0f };
    input_statistics_update (st.s, &f, 1);
    EXPECT_EQ (input_statistics_voicing (st.s), 0.5f);
}
