/*
 * Tests the ring buffer that cuts input into analysis frames at hop boundaries and overlap-adds
 * synthesized frames into an output ring. The fixture builds a 44100 Hz config with a 512-sample
 * vector, so hop is 512, frameSize is 1024 and longFrameSize is 1536. The tests push samples, then
 * check which frames get cut, the frame level, reads that clear the output, the overlap-add tail,
 * the measured delay and a null destroy.
 */
#include "engine_test_support.h"
#include "ring_buffer.h"
#include "vocoder_utils.h"

#include <gtest/gtest.h>
#include <cmath>
#include <vector>

using engine_test::buildConfig;

namespace
{
// SetUp builds the config before the ring buffer because ring_buffer_new reads it. TearDown frees
// them in the reverse order.
class RingBufferTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        config = buildConfig (44100, 512);
        ASSERT_NE (config, nullptr);
        rb = ring_buffer_new (config);
        ASSERT_NE (rb, nullptr);
    }
    void TearDown() override
    {
        ring_buffer_destroy (rb);
        setup_builder_free_config (config);
    }
    // Takes the vector by value, so the in-place zeroing of bad samples never touches the caller's
    // vector. It returns the number of frames the push completed, which the tests expect to be 0
    // or 1.
    int32_t push (std::vector<float> x) { return ring_buffer_push (rb, x.data(), (int32_t) x.size()); }

    VocoderConfig* config = nullptr;
    RingBuffer* rb = nullptr;
};
} // namespace

TEST_F (RingBufferTest, InvalidSamplesAreZeroedInPlace)
{
    // The accepted range is magnitude 100 inclusive: 100.5 and -100.5 are zeroed like NaN, while
    // 100 and -100 pass unchanged.
    float x[6] = { 100.0f, 100.5f, NAN, -100.0f, -100.5f, 0.25f };
    ring_buffer_push (rb, x, 6);
    EXPECT_EQ (x[0], 100.0f);
    EXPECT_EQ (x[1], 0.0f);
    EXPECT_EQ (x[2], 0.0f);
    EXPECT_EQ (x[3], -100.0f);
    EXPECT_EQ (x[4], 0.0f);
    EXPECT_EQ (x[5], 0.25f);
}

TEST_F (RingBufferTest, FramesAreCutAtHopBoundaries)
{
    const int32_t hop = config->hop;
    std::vector<float> ramp (2048);
    for (size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = (float) (i + 1) / 4096.0f;
    // With hop 512, the first 511 samples complete no frame and the 512th completes one.
    EXPECT_EQ (ring_buffer_push (rb, ramp.data(), hop - 1), 0);
    EXPECT_EQ (ring_buffer_push (rb, ramp.data() + hop - 1, 1), 1);
    // The frame ends with the sample that completed the hop.
    EXPECT_EQ (ring_buffer_frame (rb)[config->frameSize - 1], ramp[(size_t) hop - 1]);
    EXPECT_EQ (ring_buffer_long_frame (rb)[config->longFrameSize - 1], ramp[(size_t) hop - 1]);
    // Index 1024 - 512 - 1 = 511 lies before the 512 pushed samples, so it still holds the initial
    // zero.
    EXPECT_EQ (ring_buffer_frame (rb)[config->frameSize - hop - 1], 0.0f); // before the input began

    // A push that crosses the next boundary cuts the frame there; later samples wait.
    EXPECT_EQ (ring_buffer_push (rb, ramp.data() + hop, 300), 0);
    EXPECT_EQ (ring_buffer_push (rb, ramp.data() + hop + 300, 300), 1);
    const float* frame = ring_buffer_frame (rb);
    EXPECT_EQ (frame[config->frameSize - 1], ramp[(size_t) 2 * hop - 1]);
    // Since frameSize is twice the hop, the second frame spans exactly ramp[0..1023].
    EXPECT_EQ (frame[0], ramp[0]);
    const float* longFrame = ring_buffer_long_frame (rb);
    EXPECT_EQ (longFrame[config->longFrameSize - 1], ramp[(size_t) 2 * hop - 1]);
    EXPECT_EQ (longFrame[config->longFrameSize - 2 * hop], ramp[0]);
}

TEST_F (RingBufferTest, DcInputLevelFallsFrameByFrame)
{
    std::vector<float> dc ((size_t) config->hop, 0.5f);
    // The buffer starts zeroed, so after one hop of DC only the newest half of the frame holds
    // 0.5.
    ASSERT_EQ (push (dc), 1); // half of this frame is still the silence before the input
    float previous = 1000.0f;
    // Each of the next five frames must read strictly lower than the one before, and the last must
    // end below -20.
    for (int frame = 1; frame < 6; ++frame)
    {
        ASSERT_EQ (push (dc), 1);
        const float level = ring_buffer_frame_level (rb);
        EXPECT_LT (level, previous) << frame;
        previous = level;
    }
    EXPECT_LT (previous, -20.0f);
}

TEST_F (RingBufferTest, ReadClearsWhatItReads)
{
    std::vector<float> left (512, 1.0f), right (512, 1.0f);
    // A fresh buffer reads back zeros, even into arrays that were filled with ones.
    ring_buffer_read (rb, left.data(), right.data(), 512, 0);
    for (float v : left)
        ASSERT_EQ (v, 0.0f);

    // Filling frameSize + 1 Hann points but copying only the first frameSize places one Hann
    // window into left frame 0 before the overlap-add.
    std::vector<float> hann ((size_t) config->frameSize + 1);
    window_fill_hann (hann.data(), config->frameSize);
    std::copy (hann.begin(), hann.end() - 1, ring_buffer_left_frame (rb, 0));
    ring_buffer_overlap_add (rb, 0, 0);
    ring_buffer_read (rb, left.data(), right.data(), 512, 0);
    EXPECT_GT (vocoder_utils_peak (left.data(), 512), 0.5f);
    ring_buffer_read (rb, left.data(), right.data(), 512, 0); // same cells again
    EXPECT_EQ (vocoder_utils_peak (left.data(), 512), 0.0f);
}

TEST_F (RingBufferTest, HannFrameThenSilenceOverlapAdds)
{
    // With frameSize 1024 this gives hop 512, h2 256 and fade 64. Outputs 0..63 crossfade from 1
    // into hann[768 + k], 64..255 equal hann[768 + k], 256..511 are zero, and the right channel
    // stays silent.
    const int32_t n = config->frameSize, hop = config->hop, h2 = hop / 2, fade = n / 16;
    std::vector<float> hann ((size_t) n + 1), silent ((size_t) n, 0.0f), outL ((size_t) hop), outR ((size_t) hop);
    window_fill_hann (hann.data(), n);
    ring_buffer_run_two_frames (rb, hann.data(), silent.data(), outL.data(), outR.data());
    for (int32_t k = 0; k < hop; ++k)
    {
        if (k < fade)
        {
            // Crossfade from the de-windowed tail (1) into the plain tail.
            const float r = (float) k / (float) fade;
            EXPECT_NEAR (outL[(size_t) k], (1 - r) * 1.0f + r * hann[(size_t) (hop + h2 + k)], 1e-4) << k;
        }
        else if (k < h2)
            EXPECT_NEAR (outL[(size_t) k], hann[(size_t) (hop + h2 + k)], 1e-6) << k;
        else
            EXPECT_EQ (outL[(size_t) k], 0.0f) << k;
        EXPECT_EQ (outR[(size_t) k], 0.0f);
    }
}

// Builds its own config because the fixture's ring buffer isn't needed to measure the delay.
TEST (RingBufferDelay, MeasuredAlignmentOffset)
{
    VocoderConfig* config = buildConfig (44100, 512);
    EXPECT_NEAR (ring_buffer_measure_delay (config), 305.3f, 0.1f);
    setup_builder_free_config (config);
}

TEST (RingBufferDestroy, NullIsQuiet)
{
    engine_test::LogCapture log;
    // Destroying null must write no log line.
    ring_buffer_destroy (nullptr);
    EXPECT_TRUE (log.lines().empty());
}
