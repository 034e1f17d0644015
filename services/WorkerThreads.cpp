#include "services/WorkerThreads.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace Kestrunel
{
void stopAndWait (juce::Thread& thread)
{
    thread.signalThreadShouldExit();
    thread.notify();
    thread.waitForThreadToExit (-1);
}

WorkerThreads::WorkerThreads (juce::String threadName, int numThreads) : name (std::move (threadName))
{
    threads.reserve ((size_t) juce::jmax (0, numThreads));
    for (int i = 0; i < numThreads; ++i)
        if (! startThreadLocked())
            break; // the system has no thread to spare now: the ones made do the work
}

bool WorkerThreads::startThreadLocked()
{
    // A thread that cannot be made throws before it exists; the threads made so far stay
    // joinable in the vector, which the destructor joins.
    try
    {
        threads.emplace_back ([this] { work(); });
        return true;
    }
    catch (const std::system_error&)
    {
        return false;
    }
}

WorkerThreads::~WorkerThreads()
{
    {
        const std::lock_guard<std::mutex> l (mutex);
        stopping = true;
        queue.clear();
        for (auto& stop : runningStops)
            stop->store (true);
    }
    jobAdded.notify_all();

    for (auto& t : threads)
        t.join();
}

void WorkerThreads::add (Job job)
{
    if (! queueIfThreadAvailable (job))
        runOnCaller (std::move (job));
}

bool WorkerThreads::addIfThreadAvailable (Job job)
{
    return queueIfThreadAvailable (job);
}

bool WorkerThreads::queueIfThreadAvailable (Job& job)
{
    const std::lock_guard<std::mutex> l (mutex);
    if (stopping)
        return true; // dropped, as every job added from now on
    // Without a single thread (none could be made so far) one more is tried; the new thread
    // takes the job once this lock is released.
    if (threads.empty() && ! startThreadLocked())
        return false;

    queue.push_back (std::move (job));
    jobAdded.notify_one();
    return true;
}

void WorkerThreads::runOnCaller (Job job)
{
    // The system has no thread for us at all: the job runs here, counted as running, so that
    // cancelling asks it to stop and waits for it as for any other.
    auto stop = std::make_shared<std::atomic<bool>> (false);
    {
        const std::lock_guard<std::mutex> l (mutex);
        if (stopping)
            return;
        runningStops.push_back (stop);
    }

    job ([stop] { return stop->load(); });
    job = nullptr;

    const std::lock_guard<std::mutex> l (mutex);
    runningStops.erase (std::find (runningStops.begin(), runningStops.end(), stop));
    jobFinished.notify_all();
}

bool WorkerThreads::cancelAll (int timeoutMs)
{
    std::unique_lock<std::mutex> l (mutex);
    queue.clear();
    for (auto& stop : runningStops)
        stop->store (true);

    const auto idle = [this] { return runningStops.empty(); };
    if (timeoutMs < 0)
    {
        jobFinished.wait (l, idle);
        return true;
    }
    return jobFinished.wait_for (l, std::chrono::milliseconds (timeoutMs), idle);
}

int WorkerThreads::getNumJobs() const
{
    const std::lock_guard<std::mutex> l (mutex);
    return (int) (queue.size() + runningStops.size());
}

void WorkerThreads::work()
{
    bool named = false;
    std::unique_lock<std::mutex> l (mutex);

    for (;;)
    {
        jobAdded.wait (l, [this] { return stopping || ! queue.empty(); });
        if (stopping)
            return;

        auto job = std::move (queue.front());
        queue.pop_front();
        auto stop = std::make_shared<std::atomic<bool>> (false);
        runningStops.push_back (stop);
        l.unlock();

        if (! named)
        {
            named = true;
            juce::Thread::setCurrentThreadName (name.substring (0, 15));
        }

        job ([stop] { return stop->load(); });
        job = nullptr; // what the job holds goes before it counts as finished

        l.lock();
        runningStops.erase (std::find (runningStops.begin(), runningStops.end(), stop));
        jobFinished.notify_all();
    }
}
} // namespace Kestrunel
