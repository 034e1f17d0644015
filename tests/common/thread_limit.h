#pragma once
// A test program that links thread_limit.cpp stands in for the C library's thread creation (the
// sanitizers' own stays behind it), so that a test can make it fail as the system does when it
// has no thread to give.

#include <atomic>

namespace Kestrunel::Testing
{
/** How many more threads may be made; below zero, any number. */
extern std::atomic<int> threadsLeft;

/** Lets only n more threads be made while it lives. */
struct ThreadLimit
{
    explicit ThreadLimit (int n) { threadsLeft.store (n); }
    ~ThreadLimit() { threadsLeft.store (-1); }
    ThreadLimit (const ThreadLimit&) = delete;
    ThreadLimit& operator= (const ThreadLimit&) = delete;
};
} // namespace Kestrunel::Testing
