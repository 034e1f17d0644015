/*
 * Tests the builder that turns a sample rate, vector size and overlap into a VocoderConfig. They
 * cover the frame and FFT sizes for each supported rate and the fields derived from them, and how
 * the output ring grows with the vector. They also cover the half-second vector limit, the rate
 * check running before the vector check, overlap clamping written back into the setup, and a new
 * setup starting at zero. Most tests go through engine_test::buildConfig; the overlap test calls
 * the builder functions directly so it can read setup->overlap afterwards.
 */
#include "engine_test_support.h"
#include "setup_builder.h"

#include <gtest/gtest.h>

using engine_test::buildConfig;
using engine_test::LogCapture;

namespace
{
// One row per supported rate: frame size n, FFT size m, bin width, and the binsInBand count the
// config must report.
struct RateRow
{
    int32_t rate, n, m;
    float binWidth;
    int32_t binsInBand;
};

// Doubling the rate doubles n and m, so rate / m repeats: 44100 / 2048 = 22050 / 1024 = 21.533203.
// Every row also has m = 2n.
const RateRow kRows[] = {
    { 8000, 256, 512, 15.625f, 245 },         { 11025, 256, 512, 21.533203f, 245 },
    { 16000, 512, 1024, 15.625f, 491 },       { 22050, 512, 1024, 21.533203f, 491 },
    { 24000, 512, 1024, 23.4375f, 491 },      { 32000, 1024, 2048, 15.625f, 983 },
    { 44100, 1024, 2048, 21.533203f, 789 },   { 48000, 1024, 2048, 23.4375f, 725 },
    { 88200, 2048, 4096, 21.533203f, 789 },   { 96000, 2048, 4096, 23.4375f, 725 },
    { 176400, 4096, 8192, 21.533203f, 789 },  { 192000, 4096, 8192, 23.4375f, 725 },
};
} // namespace

TEST (SetupBuilder, EveryRateRowGivesItsSizes)
{
    for (const RateRow& row : kRows)
    {
        SCOPED_TRACE (row.rate);
        VocoderConfig* c = buildConfig (row.rate, 512);
        ASSERT_NE (c, nullptr);
        EXPECT_EQ (c->sampleRate, row.rate);
        EXPECT_EQ (c->frameSize, row.n);
        EXPECT_EQ (c->fftSize, row.m);
        EXPECT_EQ (1 << c->log2FrameSize, row.n);
        EXPECT_EQ (1 << c->log2FftSize, row.m);
        EXPECT_NEAR (c->binWidth, row.binWidth, 1e-5);
        EXPECT_EQ (c->binsInBand, row.binsInBand);
        // These rows rely on buildConfig's overlap of 2, which gives hop n / 2, e.g. 512 at 44100.
        EXPECT_EQ (c->hop, row.n / 2);
        EXPECT_EQ (c->longFrameSize, row.n + row.n / 2);
        EXPECT_EQ (c->halfFrameMinusOne, row.n / 2 - 1);
        EXPECT_NEAR (c->frameBinWidth, (float) row.rate / row.n, 1e-4);
        EXPECT_NEAR (c->fftDuration, (double) row.m / row.rate, 1e-7);
        EXPECT_NEAR (c->frameDuration, (double) row.n / row.rate, 1e-7);
        setup_builder_free_config (c);
    }
}

TEST (SetupBuilder, Rate44100Vector512)
{
    VocoderConfig* c = buildConfig (44100, 512);
    ASSERT_NE (c, nullptr);
    EXPECT_EQ (c->frameSize, 1024);
    EXPECT_EQ (c->fftSize, 2048);
    EXPECT_EQ (c->hop, 512);
    EXPECT_EQ (c->longFrameSize, 1536);
    EXPECT_EQ (c->outputRingSize, 4096);
    EXPECT_NEAR (c->binWidth, 21.533203f, 1e-5);
    EXPECT_EQ (c->binsInBand, 789);
    // hop / rate = 512 / 44100 ≈ 0.011610 seconds.
    EXPECT_NEAR (c->hopDuration, 0.011610f, 1e-6);
    setup_builder_free_config (c);
}

// One sample past 1536 pushes the ring from 6144 to 8192 samples at 48000.
TEST (SetupBuilder, OutputRingGrowsWithTheVector)
{
    VocoderConfig* c = buildConfig (48000, 1536); // 2N = 2048 < 3072 = 3N
    ASSERT_NE (c, nullptr);
    EXPECT_EQ (c->outputRingSize, 6144);
    setup_builder_free_config (c);
    c = buildConfig (48000, 1537); // needs 4N
    ASSERT_NE (c, nullptr);
    EXPECT_EQ (c->outputRingSize, 8192);
    setup_builder_free_config (c);
}

TEST (SetupBuilder, HalfASecondIsTheLongestVector)
{
    LogCapture log;
    // 22050 / 44100 is exactly 0.5 s and is accepted. 22051 / 44100 ≈ 0.500023 is rejected, and
    // that ratio appears in the log.
    VocoderConfig* c = buildConfig (44100, 22050);
    EXPECT_NE (c, nullptr);
    setup_builder_free_config (c);
    EXPECT_EQ (buildConfig (44100, 22051), nullptr);
    EXPECT_TRUE (log.contains ("Vector is too big: 0.500023"));
}

TEST (SetupBuilder, UnsupportedRateIsReportedBeforeTheVector)
{
    LogCapture log;
    // The rate is checked first: even with a vector of a million samples, only the rate error is
    // logged.
    EXPECT_EQ (buildConfig (44000, 512), nullptr);
    EXPECT_TRUE (log.contains ("Bad sample rate: 44000"));
    log.clear();
    EXPECT_EQ (buildConfig (44000, 1000000), nullptr);
    EXPECT_TRUE (log.contains ("Bad sample rate: 44000"));
    EXPECT_FALSE (log.contains ("Vector is too big"));
}

TEST (SetupBuilder, OverlapIsClampedAndWrittenBack)
{
    struct Case
    {
        int32_t given, used, hop;
        bool reported;
    };
    // Overlaps below 2 become 2 and those above 4 become 4, both with a log line; 2 to 4 pass
    // silently. The hop is frameSize / overlap truncated, e.g. 1024 / 3 = 341.
    const Case cases[] = { { 0, 2, 512, true }, { 1, 2, 512, true }, { 2, 2, 512, false },
                           { 3, 3, 341, false }, { 4, 4, 256, false }, { 5, 4, 256, true } };
    for (const Case& k : cases)
    {
        SCOPED_TRACE (k.given);
        LogCapture log;
        VocoderSetup* setup = setup_builder_new();
        setup_builder_set_sample_rate (setup, 44100);
        setup_builder_set_vector_size (setup, 512);
        setup_builder_set_overlap (setup, k.given);
        VocoderConfig* c = setup_builder_build (setup);
        ASSERT_NE (c, nullptr);
        EXPECT_EQ (c->overlap, k.used);
        EXPECT_EQ (setup->overlap, k.used);
        EXPECT_EQ (c->hop, k.hop);
        EXPECT_EQ (log.contains ("invalid overlap: " + std::to_string (k.given)), k.reported);
        setup_builder_free_config (c);
        setup_builder_destroy (setup);
    }
}

TEST (SetupBuilder, NewSetupIsZeroAndNullDestroyIsQuiet)
{
    // A new setup has sample rate, overlap and vector size all at 0.
    VocoderSetup* setup = setup_builder_new();
    EXPECT_EQ (setup->sampleRate, 0);
    EXPECT_EQ (setup->overlap, 0);
    EXPECT_EQ (setup->vectorSize, 0);
    setup_builder_destroy (setup);
    LogCapture log;
    setup_builder_destroy (nullptr); // level 1: below the threshold
    EXPECT_TRUE (log.lines().empty());
}
