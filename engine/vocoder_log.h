#pragma once
// The engine log: one report function with a level, the reporting file and line, and a
// printf-style message. Reports below level 2 are dropped; the rest become one timestamped line
// on standard output.
//
// A report raised on a real-time thread (between vocoder_log_begin_realtime and
// vocoder_log_end_realtime, which vocoder_process brackets itself with) never blocks: it is
// formatted into a preallocated lock-free queue and printed later by vocoder_log_drain, which
// every non-real-time engine entry point calls and which a host may call from a timer. When the
// queue is full the report is dropped and counted; the next drain prints the count.

#include <stdarg.h>
#include <stdint.h>

/** Lowest level that reaches the output. */
#define VOCODER_LOG_THRESHOLD 2

/** Reports from engine code: the file and line are filled in. */
#define VOCODER_LOG(level, ...) vocoder_log ((level), __FILE__, __LINE__, __VA_ARGS__)

/** Writes one report (see above); file may be a full path, only its last component is shown. */
void vocoder_log (int32_t level, const char* file, int32_t line, const char* format, ...)
    __attribute__ ((format (printf, 4, 5)));
void vocoder_log_v (int32_t level, const char* file, int32_t line, const char* format, va_list args);

/** Marks the calling thread as real-time (nests). Reports it raises are queued, not printed. */
void vocoder_log_begin_realtime (void);
void vocoder_log_end_realtime (void);
/** 1 when the calling thread is inside a real-time section. */
int vocoder_log_in_realtime (void);

/** Prints the queued reports and the count of dropped ones; does nothing on a real-time thread.
    Returns the number of lines written. */
int vocoder_log_drain (void);

/** Reports dropped because the queue was full, since the process started. */
uint64_t vocoder_log_dropped_count (void);

/** Receives each finished line (timestamp, file, line and message, ending in a newline) in place
    of standard output. A null sink restores standard output. Set it while no engine reports. */
typedef void (*VocoderLogSink) (void* user, int32_t level, const char* line);
void vocoder_log_set_sink (VocoderLogSink sink, void* user);
