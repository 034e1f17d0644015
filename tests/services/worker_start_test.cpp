// The job threads when the system cannot make as many threads as asked for (a process at its
// limit of threads, a host that has used them all): the workers carry on with fewer, or run the
// job on the caller's thread, and never end the process.
//
// The program stands in for the C library's thread creation (thread_limit.h).
#include "services/WorkerThreads.h"

#include "../common/eventually.h"
#include "../common/thread_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

using Kestrunel::Testing::ThreadLimit;
using Kestrunel::Testing::threadsLeft;
using Kestrunel::WorkerThreads;
using Kestrunel::Testing::eventually;

TEST (WorkerStart, FewerThreadsThanAskedForStillRunEveryJob)
{
    struct Case
    {
        int asked, available;
    };
    for (const auto c : { Case { 3, 1 }, Case { 3, 2 }, Case { 2, 1 } })
    {
        SCOPED_TRACE (testing::Message() << c.available << " of " << c.asked << " threads");
        std::mutex idsLock;
        std::set<std::thread::id> ids;
        std::atomic<int> done { 0 };
        {
            std::unique_ptr<WorkerThreads> workers;
            {
                const ThreadLimit limit (c.available);
                workers = std::make_unique<WorkerThreads> ("start test", c.asked);
            }
            for (int i = 0; i < 12; ++i)
                workers->add ([&] (const WorkerThreads::StopTest&)
                {
                    {
                        const std::lock_guard<std::mutex> l (idsLock);
                        ids.insert (std::this_thread::get_id());
                    }
                    ++done;
                });
            EXPECT_TRUE (eventually ([&] { return done.load() == 12; }, 60000));
            EXPECT_TRUE (workers->cancelAll (-1));
        }
        EXPECT_EQ (done.load(), 12);
        EXPECT_LE ((int) ids.size(), c.available);
        EXPECT_EQ (ids.count (std::this_thread::get_id()), 0u) << "the workers' own threads ran the jobs";
    }
}

TEST (WorkerStart, WithoutAnyThreadAJobRunsOnTheCallerUntilAThreadCanBeMade)
{
    std::atomic<int> done { 0 };
    std::thread::id ranOn;
    const ThreadLimit limit (0);
    WorkerThreads workers ("start test", 2);

    // No thread at all: the job runs before add returns, on the caller's thread, and is asked
    // to stop like any other when everything is cancelled meanwhile.
    workers.add ([&] (const WorkerThreads::StopTest& shouldStop)
    {
        ranOn = std::this_thread::get_id();
        EXPECT_FALSE (shouldStop());
        ++done;
    });
    EXPECT_EQ (done.load(), 1);
    EXPECT_EQ (ranOn, std::this_thread::get_id());
    EXPECT_EQ (workers.getNumJobs(), 0);

    // Once the system has a thread again, the next job gets one of its own.
    threadsLeft.store (1);
    workers.add ([&] (const WorkerThreads::StopTest&)
    {
        ranOn = std::this_thread::get_id();
        ++done;
    });
    EXPECT_TRUE (eventually ([&] { return done.load() == 2; }, 60000));
    EXPECT_TRUE (workers.cancelAll (-1));
    EXPECT_NE (ranOn, std::this_thread::get_id());
}

// A job that may block (a request, a file) never runs on the caller's thread, which may be the
// message thread: without a worker it is not run at all, and the caller hears so.
TEST (WorkerStart, AJobThatMayBlockNeverRunsOnTheCaller)
{
    std::atomic<int> done { 0 };
    std::thread::id ranOn;
    const ThreadLimit limit (0);
    WorkerThreads workers ("start test", 2);

    EXPECT_FALSE (workers.addIfThreadAvailable ([&] (const WorkerThreads::StopTest&) { ++done; }));
    EXPECT_EQ (done.load(), 0);
    EXPECT_EQ (workers.getNumJobs(), 0);

    threadsLeft.store (1);
    EXPECT_TRUE (workers.addIfThreadAvailable ([&] (const WorkerThreads::StopTest&)
    {
        ranOn = std::this_thread::get_id();
        ++done;
    }));
    EXPECT_TRUE (eventually ([&] { return done.load() == 1; }, 60000));
    EXPECT_TRUE (workers.cancelAll (-1));
    EXPECT_NE (ranOn, std::this_thread::get_id());
}
