#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Kestrunel
{
/** Stops a thread of ours: asks it to exit, wakes it and waits for it to end, however long that
    takes. A stop with a time limit kills the thread when the limit runs out, and the kill's
    unwind ends the whole process (a host with it); so the thread's own work carries the
    deadlines, and its owner waits. */
void stopAndWait (juce::Thread& thread);

/** A few threads that run queued jobs in the order they were added. Unlike the framework's pool,
    nothing here ever kills a thread: cancelling and destroying ask the running jobs to stop and
    wait for them, so every job must end by itself within its own deadlines, and sooner once its
    stop test says so.

    The threads start with the object; each takes the given name when it runs its first job (the
    kernel keeps 15 bytes of it). When the system cannot make them all, the object carries on
    with the threads it has; with none at all, each add tries once more to make one, and when
    that fails too add runs the job on the caller's thread before it returns, while
    addIfThreadAvailable runs nothing and says so. */
class WorkerThreads
{
public:
    /** True once the job's work is no longer wanted (cancelled, or the workers are stopping). */
    using StopTest = std::function<bool()>;
    using Job = std::function<void (const StopTest& shouldStop)>;

    WorkerThreads (juce::String threadName, int numThreads);

    /** Cancels everything and waits for the threads to end. */
    ~WorkerThreads();

    /** Queues a job; once the workers are stopping, it is dropped. Runs it on the calling thread
        when no worker thread exists or can be made. */
    void add (Job job);

    /** For a job that may block (network, disk), which must never run on the calling thread (the
        message thread, say): queues it as add does, but when no worker thread exists or can be
        made it runs nothing and returns false, so that the caller fails the job its own way.
        True when the job is queued, or dropped because the workers are stopping. */
    bool addIfThreadAvailable (Job job);

    /** Drops the queued jobs, asks the running ones to stop and waits until none runs, at most
        timeoutMs (-1: without limit). True when none runs any more. A job still running after
        the time goes on to its end on its thread. */
    bool cancelAll (int timeoutMs = -1);

    /** The jobs queued or running. */
    int getNumJobs() const;

    WorkerThreads (const WorkerThreads&) = delete;
    WorkerThreads& operator= (const WorkerThreads&) = delete;

private:
    void work();
    bool startThreadLocked(); // mutex held (or in the constructor); false when none can be made
    bool queueIfThreadAvailable (Job& job); // false, leaving the job, when no thread exists or can be made
    void runOnCaller (Job job);

    const juce::String name;
    mutable std::mutex mutex;
    std::condition_variable jobAdded, jobFinished;
    std::deque<Job> queue;
    std::vector<std::shared_ptr<std::atomic<bool>>> runningStops; // one per running job
    bool stopping = false;
    std::vector<std::thread> threads;
};
} // namespace Kestrunel
