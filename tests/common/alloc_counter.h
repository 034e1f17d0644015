#pragma once
// Counts heap allocations and frees made by the calling thread while armed.
//
// Real-time tests arm the counter around the code that runs on the audio thread:
//
//     AllocationCounter::Scope scope;
//     engine_process (...);
//     EXPECT_EQ (scope.allocations(), 0u);
//
// Every route to the heap is seen: operator new and delete in all their forms, malloc, calloc,
// realloc, aligned_alloc, posix_memalign and free. In sanitizer builds the sanitizer's own
// allocator hooks are used; otherwise the test program replaces the allocation functions.
// Only the arming thread is counted, so other threads of a test (message thread, timers)
// never make a real-time test fail.

#include <cstddef>
#include <cstdint>

namespace AllocationCounter
{
/** Starts counting on the calling thread. Scopes may nest; counting stops when the last ends. */
class Scope
{
public:
    Scope();
    ~Scope();
    Scope (const Scope&) = delete;
    Scope& operator= (const Scope&) = delete;

    /** Allocations (including reallocations) made by this thread since the scope began. */
    std::uint64_t allocations() const;
    /** Frees made by this thread since the scope began. */
    std::uint64_t frees() const;
    /** Bytes requested by this thread since the scope began. */
    std::uint64_t bytes() const;

private:
    std::uint64_t allocStart, freeStart, bytesStart;
};

/** True when allocations of this process can be observed (the hooks are linked in and live). */
bool isActive();
} // namespace AllocationCounter
