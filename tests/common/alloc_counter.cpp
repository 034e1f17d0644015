/*
 * Counts heap allocations, frees and requested bytes per thread, but only while a Scope is alive
 * on that thread. The route is chosen at compile time: under the address or thread sanitizer,
 * callbacks go in through the sanitizer runtime's hook interface; otherwise the program defines
 * its own malloc family, which forwards to glibc's __libc_ entry points, and operator new and
 * delete are routed through that family. Both routes feed noteAlloc and noteFree, which touch only
 * thread-local counters. A Scope snapshots the counters when it starts and reports the
 * differences, and hooksLive records whether either route was set up.
 */
#include "alloc_counter.h"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
 #define KESTRUNEL_ALLOC_HOOKS_SANITIZER 1
 // The sanitizer runtimes' allocator hook interface (GCC ships the runtime without its header).
extern "C" int __sanitizer_install_malloc_and_free_hooks (void (*mallocHook) (const volatile void*, size_t),
                                                         void (*freeHook) (const volatile void*));
#else
 #define KESTRUNEL_ALLOC_HOOKS_SANITIZER 0
 #include <malloc.h>
// These glibc entry points let the replacements below reach the real allocator without calling
// themselves again.
extern "C" void* __libc_malloc (size_t);
extern "C" void* __libc_calloc (size_t, size_t);
extern "C" void* __libc_realloc (void*, size_t);
extern "C" void __libc_free (void*);
extern "C" void* __libc_memalign (size_t, size_t);
#endif

namespace
{
// Plain thread-locals in the executable use the local-exec TLS model: reading them never
// allocates, so they are safe inside the allocation functions themselves.
thread_local int armDepth = 0;
// The counters only ever rise, so each Scope reads its own range as a difference, and nested
// scopes need no separate counters.
thread_local std::uint64_t allocCount = 0;
thread_local std::uint64_t freeCount = 0;
thread_local std::uint64_t byteCount = 0;

inline void noteAlloc (size_t size) noexcept
{
    // A depth of 2 from nested scopes still counts each allocation once; both scopes see it
    // through their differences.
    if (armDepth > 0)
    {
        ++allocCount;
        byteCount += size;
    }
}

inline void noteFree (const void* p) noexcept
{
    // free of a null pointer releases nothing, so it is not counted.
    if (p != nullptr && armDepth > 0)
        ++freeCount;
}

bool hooksLive = false;
} // namespace

#if KESTRUNEL_ALLOC_HOOKS_SANITIZER

extern "C" {
static void kestrunelMallocHook (const volatile void*, size_t size) { noteAlloc (size); }
static void kestrunelFreeHook (const volatile void* p) { noteFree ((const void*) p); }
}

namespace
{
struct InstallHooks
{
    // This static object runs before main, so counting works from a test's first line.
    InstallHooks() { hooksLive = __sanitizer_install_malloc_and_free_hooks (kestrunelMallocHook, kestrunelFreeHook) != 0; }
} installHooks;
} // namespace

#else // replace the C allocation functions and operator new/delete

extern "C" {
void* malloc (size_t size)
{
    noteAlloc (size);
    return __libc_malloc (size);
}
void* calloc (size_t n, size_t size)
{
    noteAlloc (n * size);
    return __libc_calloc (n, size);
}
void* realloc (void* p, size_t size)
{
    // A realloc counts as one allocation of the full new size and no free of the old block, so
    // realloc (m, 128) adds one allocation and 128 bytes.
    noteAlloc (size);
    return __libc_realloc (p, size);
}
void free (void* p)
{
    noteFree (p);
    __libc_free (p);
}
void* memalign (size_t alignment, size_t size)
{
    noteAlloc (size);
    return __libc_memalign (alignment, size);
}
void* aligned_alloc (size_t alignment, size_t size)
{
    noteAlloc (size);
    return __libc_memalign (alignment, size);
}
int posix_memalign (void** out, size_t alignment, size_t size)
{
    noteAlloc (size);
    void* p = __libc_memalign (alignment, size);
    if (p == nullptr)
        return 12; // ENOMEM
    *out = p;
    return 0;
}
}

namespace
{
struct MarkLive
{
    MarkLive() { hooksLive = true; }
} markLive;
} // namespace

// operator new and delete forward to the counted malloc and free above.
void* operator new (std::size_t size)
{
    // A zero size is raised to 1, because operator new must return a distinct non-null pointer
    // even for zero bytes.
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (std::size_t size) { return operator new (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { return std::malloc (size == 0 ? 1 : size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { return std::malloc (size == 0 ? 1 : size); }
void* operator new (std::size_t size, std::align_val_t al)
{
    void* p = nullptr;
    // posix_memalign rejects alignments below sizeof (void*), so smaller ones are raised; on a
    // 64-bit target, 4 becomes 8.
    if (posix_memalign (&p, static_cast<size_t> (al) < sizeof (void*) ? sizeof (void*) : static_cast<size_t> (al), size == 0 ? 1 : size) != 0)
        throw std::bad_alloc();
    return p;
}
void* operator new[] (std::size_t size, std::align_val_t al) { return operator new (size, al); }
// Every block came from malloc or memalign, which free releases, so the sized and aligned forms
// ignore their extra arguments.
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

#endif

namespace AllocationCounter
{
Scope::Scope()
    : allocStart (allocCount), freeStart (freeCount), bytesStart (byteCount)
{
    ++armDepth;
}

Scope::~Scope() { --armDepth; }

std::uint64_t Scope::allocations() const { return allocCount - allocStart; }
std::uint64_t Scope::frees() const { return freeCount - freeStart; }
std::uint64_t Scope::bytes() const { return byteCount - bytesStart; }

bool isActive() { return hooksLive; }
} // namespace AllocationCounter
