#include "thread_hold.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

namespace Kestrunel::Testing
{
namespace
{
    std::atomic<bool> holding { false };
    std::atomic<int> held { 0 };

    int holdSignal() { return SIGRTMIN + 4; }

    void waitWhileHeld (int)
    {
        const int savedErrno = errno;
        held.fetch_add (1);
        while (holding.load())
        {
            const timespec pause { 0, 1000000 };
            nanosleep (&pause, nullptr);
        }
        held.fetch_sub (1);
        errno = savedErrno;
    }
} // namespace

std::vector<int> threadIds()
{
    std::vector<int> ids;
    if (auto* dir = opendir ("/proc/self/task"))
    {
        while (auto* entry = readdir (dir))
            if (entry->d_name[0] != '.')
                ids.push_back (std::atoi (entry->d_name));
        closedir (dir);
    }
    return ids;
}

std::vector<int> threadIdsSince (const std::vector<int>& earlier)
{
    std::vector<int> ids;
    for (const int id : threadIds())
        if (std::find (earlier.begin(), earlier.end(), id) == earlier.end())
            ids.push_back (id);
    return ids;
}

bool threadAlive (int id)
{
    // No allocation: a held thread may hold the allocator's lock.
    char path[64];
    std::snprintf (path, sizeof (path), "/proc/self/task/%d", id);
    return access (path, F_OK) == 0;
}

ThreadHold::ThreadHold()
{
    struct sigaction action {};
    action.sa_handler = waitWhileHeld;
    sigemptyset (&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction (holdSignal(), &action, nullptr);
}

ThreadHold::~ThreadHold()
{
    release();
}

int ThreadHold::hold (const std::vector<int>& ids)
{
    // Nothing here allocates once the first thread is held: it may hold the allocator's lock.
    std::vector<int> sent;
    sent.reserve (ids.size());
    holding.store (true);
    for (const int id : ids)
        if (syscall (SYS_tgkill, getpid(), id, holdSignal()) == 0)
            sent.push_back (id);

    // Each thread enters the handler when the kernel next runs it (a loaded machine only makes
    // this take longer); one that ended meanwhile never does, and under ThreadSanitizer one that
    // sleeps in a call the sanitizer does not wrap takes it only when it wakes.
    const auto allHeld = [&] {
        int alive = 0;
        for (const int id : sent)
            alive += threadAlive (id) ? 1 : 0;
        return held.load() >= alive;
    };
    // Polled by hand, not through the tests' condition wait, whose std::function may allocate.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (! allHeld() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    return held.load();
}

void ThreadHold::release()
{
    holding.store (false);
    // A thread killed while held never leaves the handler.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while (held.load() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}
} // namespace Kestrunel::Testing
