// Numeric helpers shared by the engine's stages.
#include "vocoder_utils.h"

#include "log_block.h"
#include "vocoder_log.h"

#include <cJSON.h>
#include <atomic>
#include <math.h>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace
{
constexpr double kPi = 3.14159265358979323846;

// 1 / (i + 1) rounded to six decimal places, for the moving average's shortened windows.
struct ReciprocalTable
{
    float values[256];
    constexpr ReciprocalTable() : values()
    {
        for (int i = 0; i < 256; ++i)
            values[i] = (float) ((double) (long long) (1.0e6 / (i + 1) + 0.5) / 1.0e6);
    }
};
constexpr ReciprocalTable reciprocals;

// Process-wide tables: filled once under tableLock, read without locks afterwards (an engine only
// reaches its processing thread after the create that filled them).
std::mutex tableLock;
std::atomic<bool> expSineReady { false };
std::atomic<bool> dbReady { false };
std::atomic<bool> lifterReady { false };
float expTable[1025];
float sine1024Table[1024];
float dbTable[2049];
float dbLow = 0.0f, dbHigh = 0.0f, dbPointsPerDb = 0.0f;
float lifterTable[1025];

// Into [0, 1). A tiny negative phase would round to exactly 1 (one past the table's wrap point);
// it is 0 instead, as is a phase that is not a finite number.
float wrapPhase (float p)
{
    const float w = p - floorf (p);
    return w >= 0.0f && w < 1.0f ? w : 0.0f;
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Conversions

float vocoder_utils_hz_to_midi (float hz)
{
    return 69.0f - logf (440.0f / hz) * 12.0f * 1.442695f;
}

float vocoder_utils_midi_to_hz (float midi)
{
    return (float) (440.0 * pow (2.0, ((double) midi - 69.0) / 12.0));
}

float vocoder_utils_hz_to_mel (float hz)
{
    return 2595.0f * log10f (1.0f + hz * 0.0014285714f);
}

float vocoder_utils_mel_to_hz (float mel)
{
    return 700.0f * (powf (10.0f, mel / 2595.0f) - 1.0f);
}

float vocoder_utils_db_to_gain (float db)
{
    return powf (10.0f, db * 0.05f);
}

float vocoder_utils_db_to_gain_fast (float db)
{
    if (dbReady.load (std::memory_order_acquire) && db > dbLow && db < dbHigh - 1.0f)
        return vocoder_utils_interpolate (dbTable, (db - dbLow) * dbPointsPerDb);
    return powf (10.0f, db * 0.05f);
}

const float* vocoder_utils_db_table (float* low, float* high, float* pointsPerDb)
{
    if (! dbReady.load (std::memory_order_acquire))
        return nullptr;
    *low = dbLow;
    *high = dbHigh;
    *pointsPerDb = dbPointsPerDb;
    return dbTable;
}

namespace
{
constexpr float kDbPerOctave = 20.0f * 0.30103f;
} // namespace

float vocoder_utils_amplitude_to_db (float amplitude)
{
    if (amplitude == 0.0f)
        return -120.0f;
    return kDbPerOctave * log2f (amplitude);
}

void vocoder_utils_amplitude_to_db_block (const float* in, float* out, int32_t n, float offsetDb)
{
    // A zero's logarithm, and only a zero's, is minus infinity: it becomes -120 as in the single form
    // (read from out, which may be in).
    log_block_log2f (in, out, n);
    for (int32_t i = 0; i < n; ++i)
        out[i] = (out[i] == -INFINITY ? -120.0f : kDbPerOctave * out[i]) - offsetDb;
}

float vocoder_utils_rms_db (const float* x, int32_t n)
{
    if (n <= 0)
        return -120.0f;
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i)
        sum += (double) x[i] * x[i];
    if (sum == 0.0)
        return -120.0f;
    float db = vocoder_utils_amplitude_to_db ((float) sqrt (sum / n));
    return db < -120.0f ? -120.0f : db;
}

float vocoder_utils_semitones_to_ratio (float semitones)
{
    return powf (2.0f, semitones / 12.0f);
}

double vocoder_utils_erb_bandwidth (double hz)
{
    return (0.00437 * hz + 1.0) * 24.7;
}

int32_t vocoder_utils_log2_size (int32_t n)
{
    for (int32_t l = 6; l <= 13; ++l)
        if (n == (1 << l))
            return l;
    return 1024;
}

// ---------------------------------------------------------------------------------------------
// Lookups and interpolation

float vocoder_utils_interpolate (const float* table, float x)
{
    const int32_t i = (int32_t) x;
    return table[i] + (table[i + 1] - table[i]) * (x - (float) i);
}

float vocoder_utils_lerp (float t, float a, float b)
{
    return a + (b - a) * t;
}

float vocoder_utils_breakpoint_lookup (const float* points, int32_t n, float x)
{
    if (n <= 0)
        return 0.0f;
    if (x <= points[0])
        return points[1];
    if (x >= points[2 * (n - 1)])
        return points[2 * (n - 1) + 1];
    for (int32_t i = 1; i < n; ++i)
    {
        const float x1 = points[2 * i];
        if (x <= x1)
        {
            const float x0 = points[2 * (i - 1)], y0 = points[2 * (i - 1) + 1], y1 = points[2 * i + 1];
            return x1 > x0 ? y0 + (y1 - y0) * (x - x0) / (x1 - x0) : y1;
        }
    }
    return points[2 * (n - 1) + 1];
}

float vocoder_utils_sine_table_lookup (const SineTable* table, float phase)
{
    return vocoder_utils_interpolate (table->cosine, (float) table->size * wrapPhase (phase));
}

float vocoder_utils_sine_table_lookup_1024 (const SineTable* table, float phase)
{
    const float position = 1024.0f * wrapPhase (phase);
    const float whole = truncf (position);
    const int32_t i = ((int32_t) whole) % 1024;
    return table->cosine[i] + (table->cosine[i + 1] - table->cosine[i]) * (position - whole);
}

// ---------------------------------------------------------------------------------------------
// Tables and records

namespace
{
constexpr int32_t kSineTablePoints = 1024;

// Fills a table over the arrays given (kSineTablePoints + 1 values each).
SineTable fillSineTable (float* cosine, float* sine)
{
    for (int32_t i = 0; i <= kSineTablePoints; ++i)
    {
        const float angle = (float) i * 6.2831855f * 0.0009765625f;
        cosine[i] = (float) cos ((double) angle);
        sine[i] = (float) sin ((double) angle);
    }
    SineTable table {};
    table.cosine = cosine;
    table.sine = sine;
    table.size = kSineTablePoints;
    table.pointsPerRadian = 162.97466f;
    return table;
}
} // namespace

SineTable* vocoder_utils_sine_table_new (void)
{
    SineTable* table = (SineTable*) calloc (1, sizeof (SineTable));
    float* cosine = (float*) malloc (sizeof (float) * (kSineTablePoints + 1));
    float* sine = (float*) malloc (sizeof (float) * (kSineTablePoints + 1));
    if (table == nullptr || cosine == nullptr || sine == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        free (table);
        free (cosine);
        free (sine);
        return nullptr;
    }
    *table = fillSineTable (cosine, sine);
    return table;
}

SineTable* vocoder_utils_shared_sine_table (void)
{
    // Held in the library's own storage rather than on the heap: a plug-in module that a host
    // unloads takes the table with it and leaves nothing allocated behind.
    static float cosine[kSineTablePoints + 1];
    static float sine[kSineTablePoints + 1];
    static SineTable shared = fillSineTable (cosine, sine); // thread-safe one-time creation
    return &shared;
}

void vocoder_utils_sine_table_free (SineTable* table)
{
    if (table == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    free (table->cosine);
    free (table->sine);
    free (table);
}

SincTable* vocoder_utils_sinc_table_new (int32_t taps)
{
    if (taps < 2 || taps > VOCODER_UTILS_SINC_MAX_TAPS)
    {
        VOCODER_LOG (4, "invalid sinc taps: %d", taps);
        return nullptr;
    }
    const int32_t points = 4096;
    SincTable* table = (SincTable*) calloc (1, sizeof (SincTable));
    // One point past the end repeats the last: where h divides the points, the outermost weight of a
    // whole position lands on the last point, and the lerp there reads its neighbour (times zero).
    float* kernel = (float*) malloc (sizeof (float) * (points + 2));
    if (table == nullptr || kernel == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        free (table);
        free (kernel);
        return nullptr;
    }
    const int32_t h = taps / 2;
    for (int32_t i = 0; i <= points; ++i)
    {
        const double window = 0.5 - 0.5 * cos (kPi * i / points + kPi);
        const double a = (double) i * h * kPi / points;
        const double value = i == 0 ? 1.0 : sin (a) / a;
        kernel[i] = (float) (value * window);
    }
    const int32_t d = points / h;
    int32_t positions[2 * VOCODER_UTILS_SINC_MAX_TAPS];
    for (int32_t g = 0; g < d; ++g)
    {
        float sum = 0.0f;
        for (int32_t j = 0; j < h; ++j)
        {
            positions[j] = g + j * d;
            positions[h + j] = (j + 1) * d - g;
        }
        for (int32_t j = 0; j < 2 * h; ++j)
            sum += kernel[positions[j]];
        const float scale = 1.0f / sum;
        for (int32_t j = 0; j < 2 * h; ++j)
            kernel[positions[j]] *= scale;
    }
    kernel[points + 1] = kernel[points];
    table->kernel = kernel;
    table->points = points;
    table->pointsPerSample = (float) d;
    table->taps = taps;
    // Weight h - 1 - j sits j whole samples past the fraction, weight h + j j samples past its far
    // side; lanes beyond the weights read the kernel's start and are never stored.
    for (int32_t m = 0; m < VOCODER_UTILS_SINC_LANE_TAPS; ++m)
    {
        table->laneSteps[m] = m < h ? (float) (h - 1 - m) * table->pointsPerSample
                                    : (m < 2 * h ? (float) (m - h) * table->pointsPerSample : 0.0f);
        table->laneFarSide[m] = m >= h && m < 2 * h ? -1 : 0;
    }
    return table;
}

void vocoder_utils_sinc_table_free (SincTable* table)
{
    if (table == nullptr)
        return;
    free (table->kernel);
    free (table);
}

void vocoder_utils_init_exp_sine_tables (void)
{
    if (expSineReady.load (std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock (tableLock);
    if (expSineReady.load (std::memory_order_relaxed))
        return;
    for (int i = 0; i <= 1024; ++i)
        expTable[i] = (float) exp (16.0 * i / 1024.0 - 8.0);
    for (int i = 0; i < 1024; ++i)
        sine1024Table[i] = (float) sin (2.0 * kPi * i / 1024.0);
    expSineReady.store (true, std::memory_order_release);
}

void vocoder_utils_init_db_table (float low, float high)
{
    if (dbReady.load (std::memory_order_acquire))
    {
        if (low != dbLow || high != dbHigh)
            VOCODER_LOG (3, "dB table already filled for %f to %f", dbLow, dbHigh);
        return;
    }
    std::lock_guard<std::mutex> lock (tableLock);
    if (dbReady.load (std::memory_order_relaxed))
        return;
    if (! (high > low))
    {
        VOCODER_LOG (4, "invalid dB table range: %f to %f", low, high);
        return;
    }
    dbLow = low;
    dbHigh = high;
    dbPointsPerDb = 2048.0f / (high - low);
    for (int i = 0; i <= 2048; ++i)
        dbTable[i] = (float) pow (10.0, ((double) i / dbPointsPerDb + low) * 0.05);
    dbReady.store (true, std::memory_order_release);
}

void vocoder_utils_init_lifter_table (const SineTable* sineTable)
{
    if (lifterReady.load (std::memory_order_acquire) || sineTable == nullptr)
        return;
    std::lock_guard<std::mutex> lock (tableLock);
    if (lifterReady.load (std::memory_order_relaxed))
        return;
    lifterTable[0] = 1.0f;
    for (int i = 1; i <= 1024; ++i)
    {
        const float a = 0.0030679328f * (float) i;
        const double s = sin ((double) a) / (double) a;
        const double c = vocoder_utils_sine_table_lookup (sineTable, 0.0009765533f * (float) i);
        lifterTable[i] = (float) (s * (1.18 - 0.18 * c));
    }
    lifterReady.store (true, std::memory_order_release);
}

const float* vocoder_utils_exp_table (void)
{
    return expTable;
}

const float* vocoder_utils_sine_1024_table (void)
{
    return sine1024Table;
}

const float* vocoder_utils_lifter_table (void)
{
    return lifterTable;
}

// ---------------------------------------------------------------------------------------------
// Vector functions

void vocoder_utils_fill (float* x, float value, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        x[i] = value;
}

void vocoder_utils_scale (float* x, int32_t n, float gain)
{
    for (int32_t i = 0; i < n; ++i)
        x[i] *= gain;
}

void vocoder_utils_copy_range (const float* src, int32_t srcOffset, float* dst, int32_t dstOffset, int32_t n)
{
    for (int32_t k = 0; k < n; ++k)
        dst[dstOffset + k] = src[srcOffset + k];
}

float vocoder_utils_min (const float* x, int32_t n)
{
    float m = 1e8f;
    int32_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // Four lanes, each keeping the smaller of its share (NaNs pass unseen), then the lanes: the
    // same smallest number whatever the grouping, but for which of +0 and -0 a tie at zero keeps
    // (the first one in order); a minimum of zero is therefore looked for again in order.
    if (n >= 8)
    {
        __m128 lanes = _mm_set1_ps (m);
        for (; i + 4 <= n; i += 4)
            lanes = _mm_min_ps (_mm_loadu_ps (x + i), lanes); // the second operand where either is NaN
        alignas (16) float part[4];
        _mm_store_ps (part, lanes);
        for (float p : part)
            if (p < m)
                m = p;
        for (; i < n; ++i)
            if (x[i] < m)
                m = x[i];
        if (m != 0.0f)
            return m;
        m = 1e8f;
        i = 0;
    }
#endif
    for (; i < n; ++i)
        if (x[i] < m)
            m = x[i];
    return m;
}

float vocoder_utils_peak (const float* x, int32_t n)
{
    float m = 0.0f;
    for (int32_t i = 0; i < n; ++i)
        if (fabsf (x[i]) > m)
            m = fabsf (x[i]);
    return m;
}

int32_t vocoder_utils_has_invalid_samples (const float* x, int32_t n, float limit)
{
    for (int32_t i = 0; i < n; ++i)
        if (! isfinite (x[i]) || fabsf (x[i]) > limit)
            return 1;
    return 0;
}

int32_t vocoder_utils_check_sum (const float* x, int32_t n)
{
#if defined(__SSE2__) || defined(_M_X64)
    // When no value is beyond +-1000, no partial sum in order can be beyond 1000 times its count
    // (each is rounded from a value within that bound, which a double holds exactly), so the sum
    // passes; only otherwise is it worked out.
    {
        const __m128 limit = _mm_set1_ps (1000.0f), magnitude = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
        __m128 within = _mm_castsi128_ps (_mm_set1_epi32 (-1));
        int32_t i = 0;
        for (; i + 4 <= n; i += 4)
            within = _mm_and_ps (within, _mm_cmple_ps (_mm_and_ps (_mm_loadu_ps (x + i), magnitude), limit)); // false for NaN
        bool small = _mm_movemask_ps (within) == 0xf;
        for (; i < n && small; ++i)
            small = fabsf (x[i]) <= 1000.0f;
        if (small)
            return 0;
    }
#endif
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i)
        sum += x[i];
    if (isfinite (sum) && fabs (sum) <= 1000.0 * n)
        return 0;
    if (vocoder_log_in_realtime())
    {
        // The value dump is console I/O; a real-time caller gets one queued report instead.
        VOCODER_LOG (3, "check sum failed over %d values: %f", n, sum);
        return 1;
    }
    printf ("*******************\n");
    for (int32_t i = 0; i < n; ++i)
    {
        printf ("%d %f\n", i + 1, x[i]);
        if ((i + 1) % 20 == 0)
            printf ("\n");
    }
    fflush (stdout);
    return 1;
}

void vocoder_utils_moving_average (const float* in, int32_t n, float* out, int32_t w)
{
    if (n <= 0 || w <= 0)
        return;
    if (w > n)
        w = n;
    const int32_t b = (w - 1) / 2;
    const bool useTable = b < 256;
    auto mean = [useTable] (double sum, int32_t count) {
        return useTable && count <= 256 ? (float) (sum * reciprocals.values[count - 1]) : (float) (sum / count);
    };
    double sum = 0.0;
    for (int32_t i = 0; i < w; ++i)
    {
        sum += in[i];
        out[i / 2] = mean (sum, i + 1);
    }
    const float inverseW = 1.0f / (float) w;
    for (int32_t i = b + 1; i < n; ++i)
    {
        const int32_t entering = i - b + w - 1;
        if (entering < n)
            sum += in[entering];
        sum -= in[i - b - 1];
        const int32_t count = (entering < n ? w : n - (i - b));
        out[i] = count == w ? (float) (sum * inverseW) : mean (sum, count);
    }
}

void vocoder_utils_lifter (float* c, int32_t n, float f0, float rate)
{
    // The pitch period must be at least one sample: a zero, negative or non-finite pitch would
    // make it infinite or undefined, so the coefficients are left alone; a pitch at or above the
    // rate gives a period below one sample, which clears every coefficient.
    if (n <= 0 || ! (f0 > 0.0f) || ! isfinite (f0) || ! (rate > 0.0f))
        return;
    float period = (float) n / (f0 / (rate / (float) n));
    if (! (period < (float) n))
        period = (float) n;
    int32_t last = (int32_t) period;
    if (last > n)
        last = n;
    last -= 1;
    if (last < 0)
        last = 0;
    for (int32_t i = last; i < n; ++i)
        c[i] = 0.0f;
    if (last > 0)
    {
        const float step = 1024.0f / (float) last;
        for (int32_t i = 0; i < last; ++i)
            c[i] *= vocoder_utils_interpolate (lifterTable, step * (float) i);
    }
}

void vocoder_utils_print_values (const float* x, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        printf ("%f, ", x[i]);
    printf ("\n");
    fflush (stdout);
}

int32_t vocoder_utils_clamp_int (int32_t v, int32_t low, int32_t high)
{
    if (v < low)
        return low;
    if (v > high)
        return high;
    return v;
}

float vocoder_utils_clampf (float v, float low, float high)
{
    if (! (v >= low)) // NaN too
        return low;
    return v > high ? high : v;
}

int32_t vocoder_utils_wrap_index (int32_t i, int32_t n)
{
    if (i < 0)
        return i + n;
    if (i < n)
        return i;
    return i % n;
}

// ---------------------------------------------------------------------------------------------
// JSON helpers

void vocoder_utils_json_add_number (cJSON* object, const char* name, double value)
{
    cJSON_AddNumberToObject (object, name, value);
}

void vocoder_utils_json_add_int (cJSON* object, const char* name, int32_t value)
{
    cJSON_AddNumberToObject (object, name, (double) value);
}

namespace
{
template <typename T>
void addNumberArray (cJSON* object, const char* name, const T* values, int32_t n)
{
    cJSON* array = cJSON_AddArrayToObject (object, name);
    if (array == nullptr)
        return;
    for (int32_t i = 0; i < n; ++i)
        cJSON_AddItemToArray (array, cJSON_CreateNumber ((double) values[i]));
}
} // namespace

void vocoder_utils_json_add_float_array (cJSON* object, const char* name, const float* values, int32_t n)
{
    addNumberArray (object, name, values, n);
}

void vocoder_utils_json_add_int_array (cJSON* object, const char* name, const int32_t* values, int32_t n)
{
    addNumberArray (object, name, values, n);
}

double vocoder_utils_json_get_number (const cJSON* object, const char* name, double defaultValue)
{
    const cJSON* item = cJSON_GetObjectItem (object, name);
    return item != nullptr ? item->valuedouble : defaultValue;
}
