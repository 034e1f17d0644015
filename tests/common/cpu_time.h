#pragma once
// Processor time, for tests that bound work rather than waiting: on a loaded machine a thread
// waits longer for its turn, but the work it does takes the same processor time.

#include <ctime>

namespace Kestrunel::Testing
{
/** Processor time the calling thread has used, in milliseconds. */
inline double threadCpuMs()
{
    timespec t {};
    ::clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec * 1000.0 + (double) t.tv_nsec / 1.0e6;
}

/** Processor time all the process's threads have used, in milliseconds. */
inline double processCpuMs()
{
    timespec t {};
    ::clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double) t.tv_sec * 1000.0 + (double) t.tv_nsec / 1.0e6;
}
} // namespace Kestrunel::Testing
