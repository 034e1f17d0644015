#pragma once
// Holds chosen threads of this process where they stand, as a starved machine would: each is sent
// a signal whose handler waits until the hold is released. Nothing in the code under test changes,
// so a test can keep a thread from running while its owner is destroyed.
//
//     const auto before = threadIds();
//     ... start the owner, and the thread that will release the hold ...
//     ThreadHold hold;
//     ASSERT_GE (hold.hold (threadIdsSince (before)), 1);
//     ... destroy the owner on this thread while the other releases the hold later ...
//
// A held thread may hold any lock, the allocator's among them: while the hold lasts, the thread
// that releases it must neither allocate nor wait for a lock.

#include <string>
#include <vector>

namespace Kestrunel::Testing
{
class ThreadHold
{
public:
    ThreadHold();
    ~ThreadHold(); // releases

    /** Holds these threads of this process and returns once each one still alive is held; the
        number held. One hold at a time per process. */
    int hold (const std::vector<int>& threadIds);

    /** Lets the held threads go on. */
    void release();

    ThreadHold (const ThreadHold&) = delete;
    ThreadHold& operator= (const ThreadHold&) = delete;
};

/** The kernel's ids of this process's threads. */
std::vector<int> threadIds();

/** The ids of this process's threads that are not among earlier. */
std::vector<int> threadIdsSince (const std::vector<int>& earlier);

/** Whether the thread with this id is still alive. */
bool threadAlive (int id);
} // namespace Kestrunel::Testing
