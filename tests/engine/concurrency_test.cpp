// Engines are created and freed on several threads while others process.
#include "audio_kit.h"
#include "engine_test_support.h"
#include "vocoder.h"
#include "vocoder_utils.h"

#include <gtest/gtest.h>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using engine_test::HannRenderer;

namespace
{
/** Waits until every thread has arrived, so that the work really starts together. */
class StartLine
{
public:
    explicit StartLine (int count) : waiting (count) {}
    void arriveAndWait()
    {
        // Each thread decrements once and then spins until the count reaches zero. The count must
        // equal the number of threads that call this, or the waiters never leave; the object works
        // for one start only.
        waiting.fetch_sub (1);
        while (waiting.load() > 0)
            std::this_thread::yield();
    }

private:
    std::atomic<int> waiting;
};

/** Creates an engine, runs a second of noise through it and returns whether it came out as a
    pure delay of the engine's latency. */
bool engineRoundTrip (int32_t rate, int32_t vector, uint32_t seed)
{
    VocoderConfig* config = engine_test::buildConfig (rate, vector);
    if (config == nullptr)
        return false;
    HannRenderer renderer (config->frameSize);
    Vocoder* v = vocoder_create (config);
    if (v == nullptr)
        return false;
    audio_flow_set_group_renderer (vocoder_get_audio_flow (v), 0, &HannRenderer::render, &renderer);
    // The latency is in seconds and is rounded to whole samples; for example, 0.02 s at 48000 Hz
    // gives 960.
    const int32_t delay = (int32_t) std::llround (vocoder_get_latency (v) * rate);
    // rate / 2 samples, which is half a second of noise.
    const std::vector<float> input = engine_test::noise ((size_t) rate / 2, seed);
    std::vector<float> block ((size_t) vector), l ((size_t) vector), r ((size_t) vector);
    bool clean = true;
    engine_test::ScopedFlushToZero ftz;
    // Only whole blocks are processed. With rate 44100 and vector 333, the 22050 samples give 66
    // blocks (21978 samples), and the last 72 are skipped.
    for (size_t p = 0; p + (size_t) vector <= input.size(); p += (size_t) vector)
    {
        std::copy (input.begin() + (long) p, input.begin() + (long) p + vector, block.begin());
        vocoder_process (v, block.data(), l.data(), r.data(), vector);
        for (int32_t k = 0; k < vector; ++k)
        {
            const size_t t = p + (size_t) k;
            // Skips the first 8 blocks plus 4096 samples, while the output is still settling; with
            // vector 512 that is 8192 samples. It also keeps t - delay non-negative whenever the
            // delay is below that count.
            if (t < (size_t) (8 * vector + 4096))
                continue;
            // Only the left channel is compared, with an absolute tolerance of 1e-4.
            if (std::fabs (l[(size_t) k] - input[t - (size_t) delay]) > 1e-4f)
                clean = false;
        }
    }
    vocoder_free (v);
    return clean;
}
} // namespace

TEST (EngineConcurrency, EnginesCreatedAndRunOnSeveralThreadsAtOnce)
{
    // Rates and vectors are paired by thread index, including the vector 333, which is not a power
    // of two.
    const int32_t rates[] = { 22050, 24000, 32000, 44100, 48000, 44100 };
    const int32_t vectors[] = { 256, 480, 512, 1536, 64, 333 };
    constexpr int kThreads = 6;
    StartLine start (kThreads);
    std::atomic<int> clean { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back ([&, i] {
            start.arriveAndWait();
            // Seeds i * 10 + round differ for every thread and round, so no two runs share noise.
            for (int round = 0; round < 3; ++round)
                if (engineRoundTrip (rates[i], vectors[i], (uint32_t) (i * 10 + round)))
                    clean.fetch_add (1);
        });
    for (auto& t : threads)
        t.join();
    // All 18 round trips (6 threads × 3 rounds) must come out clean.
    EXPECT_EQ (clean.load(), kThreads * 3);
}

TEST (EngineConcurrency, TransformsOnSeveralThreadsMatchOneThread)
{
    constexpr int kThreads = 4;
    StartLine start (kThreads);
    std::atomic<int> prepared { 0 }, mismatches { 0 };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back ([&, i] {
            start.arriveAndWait();
            // The returns are summed and must equal kThreads, so each concurrent call has to
            // return 1, whichever thread actually built the plans.
            prepared.fetch_add (vocoder_fft_prepare()); // the first call of the process makes the plans
            for (int32_t l = VOCODER_FFT_REAL_MIN_LOG2; l <= VOCODER_FFT_REAL_MAX_LOG2; ++l)
            {
                // h is half of the 2^l transform length; for example, l = 10 gives h = 512 and
                // 1024 noise samples split into two halves.
                const size_t h = (size_t) 1 << (l - 1);
                const std::vector<float> x = engine_test::noise (2 * h, (uint32_t) l);
                std::vector<float> first (h), second (h);
                for (int repeat = 0; repeat < 20; ++repeat)
                {
                    vocoder_deinterleave (x.data(), first.data(), second.data(), (int32_t) h);
                    // A forward call (flag 1) followed by an inverse call (flag 0). As the check
                    // below expects, this round trip scales the first half by 4h, so 2048 for h =
                    // 512, and the tolerance grows with h as well.
                    vocoder_fft_real (first.data(), second.data(), l, 1);
                    vocoder_fft_real (first.data(), second.data(), l, 0);
                    for (size_t k = 0; k < h; ++k)
                        if (std::fabs (first[k] - 4.0f * (float) h * x[2 * k]) > 1e-3f * (float) h)
                        {
                            mismatches.fetch_add (1);
                            // Counts at most one mismatch per repeat.
                            break;
                        }
                }
            }
            (void) i;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ (prepared.load(), kThreads);
    EXPECT_EQ (mismatches.load(), 0);
}

TEST (EngineConcurrency, ProcessWideTablesFilledFromSeveralThreads)
{
    constexpr int kThreads = 4;
    StartLine start (kThreads);
    std::vector<std::thread> threads;
    std::atomic<int> sameTable { 0 };
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back ([&] {
            start.arriveAndWait();
            // The pointer is taken before the concurrent initialisation and compared afterwards,
            // so the initialisation must not replace the shared table.
            SineTable* shared = vocoder_utils_shared_sine_table();
            vocoder_utils_init_exp_sine_tables();
            vocoder_utils_init_db_table (-120.0f, 0.0f);
            vocoder_utils_init_lifter_table (shared);
            if (shared == vocoder_utils_shared_sine_table())
                sameTable.fetch_add (1);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ (sameTable.load(), kThreads);
    EXPECT_NEAR (vocoder_utils_exp_table()[512], 1.0f, 1e-6);
    // -20 dB corresponds to 10^(-20/20) = 0.1 in gain.
    EXPECT_NEAR (vocoder_utils_db_to_gain_fast (-20.0f), 0.1f, 1e-4);
    EXPECT_FLOAT_EQ (vocoder_utils_lifter_table()[0], 1.0f);
}

TEST (EngineConcurrency, RealtimeReportsFromSeveralThreadsAreKeptOrCounted)
{
    engine_test::LogCapture log;
    constexpr int kThreads = 4, kReports = 200;
    // The dropped count is cumulative for the process, so only its growth during this test is
    // used.
    const uint64_t droppedBefore = vocoder_log_dropped_count();
    // One extra arrival for the drainer, so draining starts together with the writers.
    StartLine start (kThreads + 1);
    std::atomic<bool> done { false };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back ([&, i] {
            start.arriveAndWait();
            vocoder_log_begin_realtime();
            for (int k = 0; k < kReports; ++k)
                vocoder_log (3, "rt.cpp", k, "thread %d report %d", i, k);
            vocoder_log_end_realtime();
        });
    std::thread drainer ([&] {
        start.arriveAndWait();
        while (! done.load())
            vocoder_log_drain();
    });
    for (auto& t : threads)
        t.join();
    done.store (true);
    drainer.join();
    // A last drain after every thread has joined collects the reports still queued.
    vocoder_log_drain();

    const uint64_t dropped = vocoder_log_dropped_count() - droppedBefore;
    size_t reports = 0;
    for (const auto& line : log.lines())
        reports += line.find (" report ") != std::string::npos ? 1 : 0;
    // Each of the 800 reports must be either delivered or counted as dropped, with none lost and
    // none delivered twice.
    EXPECT_EQ (reports + dropped, (size_t) kThreads * kReports);
}
