/*
 * Checks the counter with gtest on three points: every allocation route on the armed thread is
 * seen, another thread's allocations and allocation-free code add nothing, and nested scopes
 * report separate counts.
 */
#include "alloc_counter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace
{
// Keeps the optimiser from removing an allocation together with its free.
void escape (void* p) { asm volatile ("" : : "g"(p) : "memory"); }
} // namespace

TEST (AllocationCounter, SeesEveryRouteToTheHeapOnTheArmedThread)
{
    ASSERT_TRUE (AllocationCounter::isActive());

    AllocationCounter::Scope scope;
    {
        auto p = std::make_unique<int[]> (100);
        escape (p.get());
        void* m = std::malloc (64);
        escape (m);
        m = std::realloc (m, 128);
        escape (m);
        std::free (m);
        void* c = std::calloc (4, 16);
        escape (c);
        std::free (c);
        std::vector<double> v (1000);
        escape (v.data());
    }
    // There is one allocation each for make_unique, malloc, realloc, calloc and the vector, which
    // makes 5. The frees of m, c, the vector and the array make 4. The vector alone requests 1000
    // × 8 = 8000 bytes. The checks use lower bounds because library code may allocate too.
    EXPECT_GE (scope.allocations(), 5u);
    EXPECT_GE (scope.frees(), 4u);
    EXPECT_GE (scope.bytes(), 8000u);
}

TEST (AllocationCounter, IgnoresOtherThreadsAndQuietCode)
{
    AllocationCounter::Scope scope;
    std::thread other ([] { std::vector<int> v (1000); escape (v.data()); });
    other.join();
    // Reading the count after join leaves out whatever starting the thread allocated on this
    // thread.
    const auto afterThread = scope.allocations();

    // The thread's own creation may allocate on this thread; nothing after it must.
    float acc = 0.0f;
    for (int i = 0; i < 1000; ++i)
        acc += static_cast<float> (i) * 0.5f;
    const auto atEnd = scope.allocations();
    EXPECT_GT (acc, 0.0f);
    EXPECT_EQ (atEnd, afterThread);
}

TEST (AllocationCounter, NestedScopesCountIndependently)
{
    // Assertions allocate, so the counts are read first and checked afterwards.
    std::uint64_t innerAtStart = 0, innerAtEnd = 0, outerAtEnd = 0;
    {
        AllocationCounter::Scope outer;
        { auto a = std::make_unique<int> (1); escape (a.get()); }
        {
            AllocationCounter::Scope inner;
            innerAtStart = inner.allocations();
            { auto b = std::make_unique<int> (2); escape (b.get()); }
            innerAtEnd = inner.allocations();
        }
        outerAtEnd = outer.allocations();
    }
    // Only b falls inside inner, so inner counts 1; outer sees both a and b, so it counts 2.
    EXPECT_EQ (innerAtStart, 0u);
    EXPECT_EQ (innerAtEnd, 1u);
    EXPECT_EQ (outerAtEnd, 2u);
}
