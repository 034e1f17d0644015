/*
 * Checks the engine's report function vocoder_log. Reports below level 2 are dropped. The rest
 * become one line of date, time, file base name, line and formatted message, sent to the capture
 * sink or, without one, to standard output. Between vocoder_log_begin_realtime and
 * vocoder_log_end_realtime, reports are queued without allocating and come out in order, either at
 * vocoder_log_drain or at the next report made outside that span. A full queue drops reports and
 * counts them, and long messages are cut to one bounded line.
 */
#include "alloc_counter.h"
#include "engine_test_support.h"
#include "vocoder_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using engine_test::LogCapture;
using ::testing::MatchesRegex;

TEST (VocoderLog, LevelsBelowTwoAreDropped)
{
    LogCapture log;
    // Level 1 with a full path and level 0 must both leave the capture empty.
    vocoder_log (1, "/a/b/file.cpp", 10, "invalid pointer supplied");
    vocoder_log (0, "file.cpp", 11, "nothing");
    EXPECT_TRUE (log.lines().empty());
}

TEST (VocoderLog, ReportIsOneTimestampedLineWithFileBaseName)
{
    LogCapture log;
    vocoder_log (3, "/src/engine/setup_builder.cpp", 42, "invalid overlap: %d (%s) %f", 7, "x", 0.5);
    vocoder_log (4, "plain.cpp", 7, "Bad sample rate: %d", 44000);
    const auto lines = log.lines();
    ASSERT_EQ (lines.size(), 2u);
    // The timestamp may carry one to six fractional digits, and the directory is stripped from the
    // path. %f prints six decimals, so 0.5 becomes 0.500000.
    EXPECT_THAT (lines[0], MatchesRegex ("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{1,6} "
                                         "setup_builder\\.cpp:42 : invalid overlap: 7 \\(x\\) 0\\.500000\n"));
    EXPECT_THAT (lines[1], MatchesRegex (".* plain\\.cpp:7 : Bad sample rate: 44000\n"));
}

TEST (VocoderLog, WritesToStandardOutputWithoutASink)
{
    // Empties any reports still queued, so only this test's lines reach the captured output.
    vocoder_log_drain();
    testing::internal::CaptureStdout();
    vocoder_log (1, "quiet.cpp", 1, "not shown");
    vocoder_log (3, "loud.cpp", 2, "shown %d", 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT (out, MatchesRegex ("[0-9-]+ [0-9:.]+ loud\\.cpp:2 : shown 3\n"));
}

TEST (VocoderLog, RealtimeReportsWaitForTheDrainAndAllocateNothing)
{
    LogCapture log;
    std::uint64_t allocations = 0;
    {
        vocoder_log_begin_realtime();
        EXPECT_EQ (vocoder_log_in_realtime(), 1);
        // Counting starts after entering real-time mode, so the check covers the queued report and
        // the refused drain.
        AllocationCounter::Scope scope;
        vocoder_log (3, "rt.cpp", 1, "from the audio thread: %d %f %s", 5, 1.25, "text");
        EXPECT_EQ (vocoder_log_drain(), 0); // never prints on a real-time thread
        allocations = scope.allocations();
        vocoder_log_end_realtime();
    }
    EXPECT_EQ (allocations, 0u);
    EXPECT_TRUE (log.lines().empty());
    // Once real-time mode ends, the drain prints the single queued report and returns how many it
    // printed.
    EXPECT_EQ (vocoder_log_drain(), 1);
    const auto lines = log.lines();
    ASSERT_EQ (lines.size(), 1u);
    EXPECT_THAT (lines[0], MatchesRegex (".* rt\\.cpp:1 : from the audio thread: 5 1\\.250000 text\n"));
}

TEST (VocoderLog, QueuedReportsKeepTheirOrderAheadOfLaterOnes)
{
    LogCapture log;
    vocoder_log_begin_realtime();
    vocoder_log (3, "rt.cpp", 1, "first");
    vocoder_log (3, "rt.cpp", 2, "second");
    vocoder_log_end_realtime();
    vocoder_log (3, "main.cpp", 3, "third"); // drains the queue first
    const auto lines = log.lines();
    ASSERT_EQ (lines.size(), 3u);
    EXPECT_NE (lines[0].find ("first"), std::string::npos);
    EXPECT_NE (lines[1].find ("second"), std::string::npos);
    EXPECT_NE (lines[2].find ("third"), std::string::npos);
}

TEST (VocoderLog, FullQueueDropsAndCounts)
{
    LogCapture log;
    const std::uint64_t droppedBefore = vocoder_log_dropped_count();
    vocoder_log_begin_realtime();
    for (int i = 0; i < 300; ++i)
        vocoder_log (3, "rt.cpp", i, "report %d", i);
    vocoder_log_end_realtime();
    const std::uint64_t dropped = vocoder_log_dropped_count() - droppedBefore;
    EXPECT_GT (dropped, 0u);
    vocoder_log_drain();
    const auto lines = log.lines();
    ASSERT_FALSE (lines.empty());
    // Dropping keeps the oldest reports: the first line is report 0 and the last is the drop
    // count. With 40 dropped, for example, 261 lines appear.
    EXPECT_EQ (lines.size(), 300u - dropped + 1u); // the kept reports and the count
    EXPECT_NE (lines.front().find ("report 0"), std::string::npos);
    EXPECT_NE (lines.back().find (std::to_string (dropped) + " engine reports dropped"), std::string::npos);
}

TEST (VocoderLog, LongMessagesAreCutNotOverrun)
{
    LogCapture log;
    const std::string longText (2000, 'x');
    vocoder_log_begin_realtime();
    // 2000 characters go through the queued path here and the direct path below. Each must come
    // out under 400 characters and still end in a newline.
    vocoder_log (3, "rt.cpp", 1, "%s", longText.c_str());
    vocoder_log_end_realtime();
    vocoder_log (3, "main.cpp", 2, "%s", longText.c_str());
    const auto lines = log.lines();
    ASSERT_EQ (lines.size(), 2u);
    for (const auto& line : lines)
    {
        EXPECT_LT (line.size(), 400u);
        EXPECT_EQ (line.back(), '\n');
    }
}
