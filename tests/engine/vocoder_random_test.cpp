/*
 * Tests the engine's 15-bit random generator. A seed of 1 must reproduce a fixed opening sequence,
 * values stay in 0 .. VOCODER_RANDOM_MAX and spread evenly, and vocoder_random_unit divides a draw
 * by 32767. Each engine holds its own generator state, reached through vocoder_get_random, and
 * drawing from it allocates nothing.
 */
#include "alloc_counter.h"
#include "engine_test_support.h"
#include "vocoder.h"
#include "vocoder_random.h"

#include <gtest/gtest.h>
#include <vector>

TEST (VocoderRandom, FifteenBitValuesFromTheClassicSequence)
{
    // The first values of the portable C library generator started from 1.
    VocoderRandom r;
    vocoder_random_seed (&r, 1);
    const int32_t expected[] = { 16838, 5758, 10113, 17515, 31051, 5627, 23010, 7419, 16212, 4086 };
    for (int32_t e : expected)
        EXPECT_EQ (vocoder_random_next (&r), e);
    // Every value lies in 0 .. 32767 and the range is covered evenly.
    std::vector<int32_t> buckets (8, 0);
    double sum = 0.0;
    const int32_t draws = 80000;
    for (int32_t i = 0; i < draws; ++i)
    {
        const int32_t v = vocoder_random_next (&r);
        ASSERT_GE (v, 0);
        ASSERT_LE (v, VOCODER_RANDOM_MAX);
        // Eight buckets of 4096 span 0 .. 32767. With 80000 draws each should hold about 10000,
        // within 1000.
        ++buckets[(size_t) (v / 4096)];
        sum += v;
    }
    EXPECT_NEAR (sum / draws, 16383.5, 200.0);
    for (int32_t b : buckets)
        EXPECT_NEAR (b, draws / 8, draws / 80);
    vocoder_random_seed (&r, 1);
    float unit = vocoder_random_unit (&r);
    EXPECT_FLOAT_EQ (unit, 16838.0f / 32767.0f);
}

TEST (VocoderRandom, EachEngineHasItsOwnSequenceAndDrawingAllocatesNothing)
{
    engine_test::LogCapture log;
    VocoderConfig* c1 = engine_test::buildConfig (48000, 512);
    VocoderConfig* c2 = engine_test::buildConfig (44100, 512);
    Vocoder* a = vocoder_create (c1);
    Vocoder* b = vocoder_create (c2);
    ASSERT_NE (a, nullptr);
    ASSERT_NE (b, nullptr);
    ASSERT_NE (vocoder_get_random (a), vocoder_get_random (b));
    // Draws from one engine leave the other's sequence where it was.
    for (int i = 0; i < 100; ++i)
        (void) vocoder_random_next (vocoder_get_random (a));
    uint64_t allocations = 0;
    int32_t first = 0;
    {
        AllocationCounter::Scope scope;
        first = vocoder_random_next (vocoder_get_random (b));
        allocations = scope.allocations();
    }
    // After 100 draws on engine a, engine b still gives the first value of a seed-1 sequence, so
    // the two states are separate.
    EXPECT_EQ (first, 16838);
    EXPECT_EQ (allocations, 0u);
    vocoder_free (a);
    vocoder_free (b);
}
