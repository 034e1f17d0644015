// Forced timing for the lifecycle stress test: preloaded into the host (LD_PRELOAD), it makes a
// thread pause now and then just before it locks a mutex and just after it unlocks one. Two
// threads that hand work to each other through a lock then meet in its narrow windows (between
// setting a flag and signalling an event, between posting a message and reading the answer) far
// more often than they would by chance, so that a race shows within seconds instead of hours.
//
//   KESTRUNEL_LOCK_DELAY_PER_MILLE  how many of a thousand lock and unlock calls pause (default 400)
//   KESTRUNEL_LOCK_DELAY_MAX_US     the longest pause in microseconds (default 400)
//
// It can also stretch what the program's main thread (the host's) does right after it meets
// another thread at that thread's own locks: once the main thread unlocks a mutex that the thread
// named KESTRUNEL_LOCK_DELAY_SPAN_THREAD has locked, its next KESTRUNEL_LOCK_DELAY_SPAN_CALLS lock
// and unlock calls each pause KESTRUNEL_LOCK_DELAY_SPAN_US microseconds (default 5000). With the
// thread "JUCE Timer" named, whatever the host's thread does just after it starts or stops a
// timer lasts longer than a timer's first period: a timer started before the object that owns it
// is whole then ticks, on the message thread, while it is still being built.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static int (*realLock) (pthread_mutex_t*);
static int (*realUnlock) (pthread_mutex_t*);
static unsigned perMille = 400;
static unsigned maxMicroseconds = 400;

static char spanThreadName[16];
static unsigned spanCalls = 0;
static unsigned spanMicroseconds = 5000;
// The mutexes the span thread has locked (the first ones it met).
#define WATCHED_MUTEXES 16
static _Atomic (pthread_mutex_t*) watched[WATCHED_MUTEXES];

__attribute__ ((constructor)) static void setUp (void)
{
    realLock = (int (*) (pthread_mutex_t*)) dlsym (RTLD_NEXT, "pthread_mutex_lock");
    realUnlock = (int (*) (pthread_mutex_t*)) dlsym (RTLD_NEXT, "pthread_mutex_unlock");

    const char* text = getenv ("KESTRUNEL_LOCK_DELAY_PER_MILLE");
    if (text != NULL)
        perMille = (unsigned) strtoul (text, NULL, 10);
    text = getenv ("KESTRUNEL_LOCK_DELAY_MAX_US");
    if (text != NULL)
        maxMicroseconds = (unsigned) strtoul (text, NULL, 10);
    text = getenv ("KESTRUNEL_LOCK_DELAY_SPAN_THREAD");
    if (text != NULL)
        strncpy (spanThreadName, text, sizeof (spanThreadName) - 1);
    text = getenv ("KESTRUNEL_LOCK_DELAY_SPAN_CALLS");
    if (text != NULL)
        spanCalls = (unsigned) strtoul (text, NULL, 10);
    text = getenv ("KESTRUNEL_LOCK_DELAY_SPAN_US");
    if (text != NULL)
        spanMicroseconds = (unsigned) strtoul (text, NULL, 10);
}

static void pauseFor (unsigned microseconds)
{
    const struct timespec pause = { (time_t) (microseconds / 1000000u), (long) (microseconds % 1000000u) * 1000L };
    nanosleep (&pause, NULL);
}

// Whether the calling thread is the span thread: its name is read until it has one (a thread is
// named as it starts), at most a few dozen times.
static int isSpanThread (void)
{
    static __thread int known; // 0 not yet, 1 the span thread, 2 another
    static __thread unsigned looks;

    if (known == 0)
    {
        char name[17] = { 0 };
        prctl (PR_GET_NAME, name, 0, 0, 0);
        if (strcmp (name, spanThreadName) == 0)
            known = 1;
        else if (++looks >= 64)
            known = 2;
    }
    return known == 1;
}

static int isMainThread (void)
{
    static __thread int known; // 0 not yet, 1 main, 2 another
    if (known == 0)
        known = (pid_t) syscall (SYS_gettid) == getpid() ? 1 : 2;
    return known == 1;
}

static int isWatched (pthread_mutex_t* mutex)
{
    for (int i = 0; i < WATCHED_MUTEXES; ++i)
        if (atomic_load (&watched[i]) == mutex)
            return 1;
    return 0;
}

static void watch (pthread_mutex_t* mutex)
{
    if (isWatched (mutex))
        return;
    for (int i = 0; i < WATCHED_MUTEXES; ++i)
    {
        pthread_mutex_t* empty = NULL;
        if (atomic_compare_exchange_strong (&watched[i], &empty, mutex))
            return;
    }
}

// The main thread's calls left in the span it is in.
static __thread unsigned spanLeft;

static void spanBefore (pthread_mutex_t* mutex)
{
    if (spanCalls == 0 || spanThreadName[0] == 0)
        return;
    if (isMainThread())
    {
        if (spanLeft > 0)
        {
            --spanLeft;
            pauseFor (spanMicroseconds);
        }
    }
    else if (isSpanThread())
        watch (mutex);
}

static void spanAfterUnlock (pthread_mutex_t* mutex)
{
    if (spanCalls == 0 || spanThreadName[0] == 0 || ! isMainThread())
        return;
    if (spanLeft > 0)
    {
        --spanLeft;
        pauseFor (spanMicroseconds);
    }
    else if (isWatched (mutex))
        spanLeft = spanCalls;
}

static void maybePause (void)
{
    // Each thread draws from its own generator, seeded from its own address.
    static __thread uint64_t state;
    if (state == 0)
        state = (uint64_t) (uintptr_t) &state | 1;

    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;

    if (perMille == 0 || maxMicroseconds == 0 || (unsigned) (state % 1000) >= perMille)
        return;

    pauseFor ((unsigned) ((state >> 20) % maxMicroseconds) + 1);
}

int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    if (realLock == NULL)
        realLock = (int (*) (pthread_mutex_t*)) dlsym (RTLD_NEXT, "pthread_mutex_lock");

    spanBefore (mutex);
    maybePause();
    return realLock (mutex);
}

int pthread_mutex_unlock (pthread_mutex_t* mutex)
{
    if (realUnlock == NULL)
        realUnlock = (int (*) (pthread_mutex_t*)) dlsym (RTLD_NEXT, "pthread_mutex_unlock");

    const int result = realUnlock (mutex);
    spanAfterUnlock (mutex);
    maybePause();
    return result;
}
