// Forced timing for the lifecycle stress test: preloaded into the host (LD_PRELOAD), it makes a
// thread pause now and then just before it locks a mutex and just after it unlocks one. Two
// threads that hand work to each other through a lock then meet in its narrow windows (between
// setting a flag and signalling an event, between posting a message and reading the answer) far
// more often than they would by chance, so that a race shows within seconds instead of hours.
//
//   KESTRUNEL_LOCK_DELAY_PER_MILLE  how many of a thousand lock and unlock calls pause (default 400)
//   KESTRUNEL_LOCK_DELAY_MAX_US     the longest pause in microseconds (default 400)

#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

static int (*realLock) (pthread_mutex_t*);
static int (*realUnlock) (pthread_mutex_t*);
static unsigned perMille = 400;
static unsigned maxMicroseconds = 400;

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

    const unsigned microseconds = (unsigned) ((state >> 20) % maxMicroseconds) + 1;
    const struct timespec pause = { 0, (long) microseconds * 1000L };
    nanosleep (&pause, NULL);
}

int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    if (realLock == NULL)
        realLock = (int (*) (pthread_mutex_t*)) dlsym (RTLD_NEXT, "pthread_mutex_lock");

    maybePause();
    return realLock (mutex);
}

int pthread_mutex_unlock (pthread_mutex_t* mutex)
{
    if (realUnlock == NULL)
        realUnlock = (int (*) (pthread_mutex_t*)) dlsym (RTLD_NEXT, "pthread_mutex_unlock");

    const int result = realUnlock (mutex);
    maybePause();
    return result;
}
