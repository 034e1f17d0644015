// The job threads when the system cannot make as many threads as asked for (a process at its
// limit of threads, a host that has used them all): the workers carry on with fewer, or run the
// job on the caller's thread, and never end the process.
//
// This program stands in for the C library's thread creation (the sanitizers' own stays behind
// it), so that a test can make it fail as the system does when it has no thread to give.
#include "services/WorkerThreads.h"

#include "../common/eventually.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <set>

namespace
{
/** How many more threads may be made; below zero, any number. */
std::atomic<int> threadsLeft { -1 };

struct ThreadLimit
{
    explicit ThreadLimit (int n) { threadsLeft.store (n); }
    ~ThreadLimit() { threadsLeft.store (-1); }
};
} // namespace

extern "C" int pthread_create (pthread_t* thread, const pthread_attr_t* attributes, void* (*start) (void*), void* argument)
{
    using Create = int (*) (pthread_t*, const pthread_attr_t*, void* (*) (void*), void*);
    static const auto next = reinterpret_cast<Create> (::dlsym (RTLD_NEXT, "pthread_create"));

    for (int left = threadsLeft.load(); left >= 0;)
    {
        if (left == 0)
            return EAGAIN;
        if (threadsLeft.compare_exchange_weak (left, left - 1))
            break;
    }
    return next (thread, attributes, start, argument);
}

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
            EXPECT_TRUE (eventually ([&] { return done.load() == 12; }, 20000));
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
    EXPECT_TRUE (eventually ([&] { return done.load() == 2; }, 20000));
    EXPECT_TRUE (workers.cancelAll (-1));
    EXPECT_NE (ranOn, std::this_thread::get_id());
}
