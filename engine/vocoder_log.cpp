// The engine log and its real-time queue.
#include "vocoder_log.h"

#include <atomic>
#include <stdio.h>
#include <string.h>
#include <time.h>

namespace
{
// The slot index is pos & (kQueueSize - 1), which matches pos modulo the size only when the size
// is a power of two.
constexpr int kQueueSize = 128; // a power of two
constexpr int kFileChars = 64;
constexpr int kMessageChars = 256;

// Cell i's sequence number is stored minus i, so that the zero-initialised queue starts in
// its empty state without any set-up.
struct QueuedReport
{
    // Stored minus the cell's index. After adding the index back, a value equal to a producer's
    // pos means the cell is free for it, and pos + 1 means it holds a report for the consumer at
    // pos.
    std::atomic<uint32_t> sequence;
    int32_t level;
    int32_t line;
    struct timespec when;
    char file[kFileChars];
    char message[kMessageChars];
};

// Bounded multi-producer multi-consumer queue (sequence numbers per cell): several engines may
// report from several audio threads while several threads drain.
QueuedReport queue[kQueueSize];
std::atomic<uint32_t> enqueuePos { 0 };
std::atomic<uint32_t> dequeuePos { 0 };
// Reports refused because the queue was full; it only grows.
std::atomic<uint64_t> dropped { 0 };
// How much of dropped a drain has already reported; the next drain prints the difference.
std::atomic<uint64_t> droppedPrinted { 0 };

std::atomic<VocoderLogSink> sinkFunction { nullptr };
std::atomic<void*> sinkUser { nullptr };

// Initial-exec keeps the first access of a thread from allocating when the engine lives in a
// shared library loaded at run time.
__thread int realtimeDepth __attribute__ ((tls_model ("initial-exec"))) = 0;

// Returns the text after the last '/', so "engine/vocoder_log.cpp" gives "vocoder_log.cpp". A null
// file gives an empty string.
const char* baseName (const char* file)
{
    if (file == nullptr)
        return "";
    const char* slash = strrchr (file, '/');
    return slash != nullptr ? slash + 1 : file;
}

// Builds one local-time line, truncated to the buffer, and sends it to the sink if one is set,
// otherwise to standard output.
void emitLine (int32_t level, const struct timespec& when, const char* file, int32_t line, const char* message)
{
    struct tm local;
    time_t seconds = when.tv_sec;
    localtime_r (&seconds, &local);
    char text[kMessageChars + kFileChars + 64];
    snprintf (text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%d %s:%d : %s\n", local.tm_year + 1900,
              local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
              (int) (when.tv_nsec / 1000), file, (int) line, message);
    VocoderLogSink sink = sinkFunction.load (std::memory_order_acquire);
    if (sink != nullptr)
    {
        sink (sinkUser.load (std::memory_order_acquire), level, text);
        return;
    }
    fputs (text, stdout);
    fflush (stdout);
}

// At start every cell reads 0, so pos 0 sees seq 0 + 0 = 0, a diff of 0, and claims the cell. A
// negative diff means the cell still holds a report from one lap back, so the queue is full. A
// positive diff means another producer moved on, so pos is reloaded.
bool enqueue (int32_t level, const struct timespec& when, const char* file, int32_t line, const char* format,
              va_list args)
{
    uint32_t pos = enqueuePos.load (std::memory_order_relaxed);
    for (;;)
    {
        const uint32_t index = pos & (kQueueSize - 1);
        QueuedReport& cell = queue[index];
        uint32_t seq = cell.sequence.load (std::memory_order_acquire) + index;
        int32_t diff = (int32_t) (seq - pos);
        if (diff == 0)
        {
            if (enqueuePos.compare_exchange_weak (pos, pos + 1, std::memory_order_relaxed))
            {
                cell.level = level;
                cell.line = line;
                cell.when = when;
                snprintf (cell.file, sizeof cell.file, "%s", file);
                vsnprintf (cell.message, sizeof cell.message, format, args);
                // For pos 0 this stores 1, which reads back as pos + 1 and publishes the report to
                // consumers only after every field is written.
                cell.sequence.store (pos + 1 - index, std::memory_order_release);
                return true;
            }
        }
        else if (diff < 0)
            return false; // full
        else
            pos = enqueuePos.load (std::memory_order_relaxed);
    }
}

bool dequeueAndEmit()
{
    uint32_t pos = dequeuePos.load (std::memory_order_relaxed);
    for (;;)
    {
        const uint32_t index = pos & (kQueueSize - 1);
        QueuedReport& cell = queue[index];
        uint32_t seq = cell.sequence.load (std::memory_order_acquire) + index;
        // A cell is ready when it reads pos + 1. A negative diff means no producer has finished
        // this slot, so the queue is empty.
        int32_t diff = (int32_t) (seq - (pos + 1));
        if (diff == 0)
        {
            if (dequeuePos.compare_exchange_weak (pos, pos + 1, std::memory_order_relaxed))
            {
                // Copy out, free the cell, then print outside the queue.
                int32_t level = cell.level, line = cell.line;
                struct timespec when = cell.when;
                char file[kFileChars], message[kMessageChars];
                memcpy (file, cell.file, sizeof file);
                memcpy (message, cell.message, sizeof message);
                // For pos 0 this stores 128, which is the pos of the producer one lap later, so
                // that producer sees a free cell.
                cell.sequence.store (pos + kQueueSize - index, std::memory_order_release);
                emitLine (level, when, file, line, message);
                return true;
            }
        }
        else if (diff < 0)
            return false; // empty
        else
            pos = dequeuePos.load (std::memory_order_relaxed);
    }
}
} // namespace

void vocoder_log_v (int32_t level, const char* file, int32_t line, const char* format, va_list args)
{
    if (level < VOCODER_LOG_THRESHOLD || format == nullptr)
        return;
    struct timespec when;
    clock_gettime (CLOCK_REALTIME, &when);
    const char* name = baseName (file);

    // On a real-time thread nothing is printed here; a full queue only increments dropped.
    if (realtimeDepth > 0)
    {
        if (! enqueue (level, when, name, line, format, args))
            dropped.fetch_add (1, std::memory_order_relaxed);
        return;
    }

    vocoder_log_drain(); // keep earlier real-time reports ahead of this one
    char message[kMessageChars];
    vsnprintf (message, sizeof message, format, args);
    emitLine (level, when, name, line, message);
}

void vocoder_log (int32_t level, const char* file, int32_t line, const char* format, ...)
{
    va_list args;
    va_start (args, format);
    vocoder_log_v (level, file, line, format, args);
    va_end (args);
}

void vocoder_log_begin_realtime (void)
{
    ++realtimeDepth;
}

// Calls beyond the matching begins leave the depth at zero.
void vocoder_log_end_realtime (void)
{
    if (realtimeDepth > 0)
        --realtimeDepth;
}

int vocoder_log_in_realtime (void)
{
    return realtimeDepth > 0 ? 1 : 0;
}

// Returns 0 on a real-time thread without touching the queue. The compare-exchange lets only one
// concurrent drainer report a given batch of drops.
int vocoder_log_drain (void)
{
    if (realtimeDepth > 0)
        return 0;
    int lines = 0;
    while (dequeueAndEmit())
        ++lines;
    uint64_t total = dropped.load (std::memory_order_relaxed);
    uint64_t printed = droppedPrinted.load (std::memory_order_relaxed);
    if (total > printed && droppedPrinted.compare_exchange_strong (printed, total))
    {
        struct timespec when;
        clock_gettime (CLOCK_REALTIME, &when);
        char message[96];
        snprintf (message, sizeof message, "%llu engine reports dropped (queue full)",
                  (unsigned long long) (total - printed));
        emitLine (3, when, baseName (__FILE__), __LINE__, message);
        ++lines;
    }
    return lines;
}

uint64_t vocoder_log_dropped_count (void)
{
    return dropped.load (std::memory_order_relaxed);
}

void vocoder_log_set_sink (VocoderLogSink sink, void* user)
{
    // The user pointer is stored before the function. A reader that acquires the new function then
    // also sees its user.
    sinkUser.store (user, std::memory_order_release);
    sinkFunction.store (sink, std::memory_order_release);
}
