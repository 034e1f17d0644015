/*
 * Stands in for pthread_create: each call takes one from threadsLeft, failing with EAGAIN at zero,
 * then forwards to the definition found next after this one.
 */
#include "thread_limit.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

namespace Kestrunel::Testing
{
std::atomic<int> threadsLeft { -1 };
} // namespace Kestrunel::Testing

extern "C" int pthread_create (pthread_t* thread, const pthread_attr_t* attributes, void* (*start) (void*), void* argument)
{
    using Create = int (*) (pthread_t*, const pthread_attr_t*, void* (*) (void*), void*);
    static const auto next = reinterpret_cast<Create> (::dlsym (RTLD_NEXT, "pthread_create"));
    auto& left = Kestrunel::Testing::threadsLeft;

    for (int n = left.load(); n >= 0;)
    {
        if (n == 0)
            return EAGAIN;
        // On failure n is reloaded, so two threads racing for the last slot never both take it.
        if (left.compare_exchange_weak (n, n - 1))
            break;
    }
    return next (thread, attributes, start, argument);
}
