#include "alloc_counter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

TEST (AllocationCounter, SeesEveryRouteToTheHeapOnTheArmedThread)
{
    ASSERT_TRUE (AllocationCounter::isActive());

    AllocationCounter::Scope scope;
    {
        auto p = std::make_unique<int[]> (100);
        void* m = std::malloc (64);
        m = std::realloc (m, 128);
        std::free (m);
        void* c = std::calloc (4, 16);
        std::free (c);
        std::vector<double> v (1000);
    }
    EXPECT_GE (scope.allocations(), 5u);
    EXPECT_GE (scope.frees(), 4u);
    EXPECT_GE (scope.bytes(), 8000u);
}

TEST (AllocationCounter, IgnoresOtherThreadsAndQuietCode)
{
    AllocationCounter::Scope scope;
    std::thread other ([] { std::vector<int> v (1000); (void) v; });
    other.join();
    const auto afterThread = scope.allocations();

    // The thread's own creation may allocate on this thread; nothing after it must.
    float acc = 0.0f;
    for (int i = 0; i < 1000; ++i)
        acc += static_cast<float> (i) * 0.5f;
    EXPECT_GT (acc, 0.0f);
    EXPECT_EQ (scope.allocations(), afterThread);
}

TEST (AllocationCounter, NestedScopesCountIndependently)
{
    AllocationCounter::Scope outer;
    { auto a = std::make_unique<int> (1); }
    {
        AllocationCounter::Scope inner;
        EXPECT_EQ (inner.allocations(), 0u);
        { auto b = std::make_unique<int> (2); }
        EXPECT_EQ (inner.allocations(), 1u);
    }
    EXPECT_EQ (outer.allocations(), 2u);
}
