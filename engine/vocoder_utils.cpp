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
#include <string.h>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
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

namespace
{
// 2^(j/64), j = 0..63, each rounded to the nearest double.
const double kExp2Sixtyfourths[64] = {
    0x1.0000000000000p+0, 0x1.02c9a3e778061p+0, 0x1.059b0d3158574p+0, 0x1.0874518759bc8p+0,
    0x1.0b5586cf9890fp+0, 0x1.0e3ec32d3d1a2p+0, 0x1.11301d0125b51p+0, 0x1.1429aaea92de0p+0,
    0x1.172b83c7d517bp+0, 0x1.1a35beb6fcb75p+0, 0x1.1d4873168b9aap+0, 0x1.2063b88628cd6p+0,
    0x1.2387a6e756238p+0, 0x1.26b4565e27cddp+0, 0x1.29e9df51fdee1p+0, 0x1.2d285a6e4030bp+0,
    0x1.306fe0a31b715p+0, 0x1.33c08b26416ffp+0, 0x1.371a7373aa9cbp+0, 0x1.3a7db34e59ff7p+0,
    0x1.3dea64c123422p+0, 0x1.4160a21f72e2ap+0, 0x1.44e086061892dp+0, 0x1.486a2b5c13cd0p+0,
    0x1.4bfdad5362a27p+0, 0x1.4f9b2769d2ca7p+0, 0x1.5342b569d4f82p+0, 0x1.56f4736b527dap+0,
    0x1.5ab07dd485429p+0, 0x1.5e76f15ad2148p+0, 0x1.6247eb03a5585p+0, 0x1.6623882552225p+0,
    0x1.6a09e667f3bcdp+0, 0x1.6dfb23c651a2fp+0, 0x1.71f75e8ec5f74p+0, 0x1.75feb564267c9p+0,
    0x1.7a11473eb0187p+0, 0x1.7e2f336cf4e62p+0, 0x1.82589994cce13p+0, 0x1.868d99b4492edp+0,
    0x1.8ace5422aa0dbp+0, 0x1.8f1ae99157736p+0, 0x1.93737b0cdc5e5p+0, 0x1.97d829fde4e50p+0,
    0x1.9c49182a3f090p+0, 0x1.a0c667b5de565p+0, 0x1.a5503b23e255dp+0, 0x1.a9e6b5579fdbfp+0,
    0x1.ae89f995ad3adp+0, 0x1.b33a2b84f15fbp+0, 0x1.b7f76f2fb5e47p+0, 0x1.bcc1e904bc1d2p+0,
    0x1.c199bdd85529cp+0, 0x1.c67f12e57d14bp+0, 0x1.cb720dcef9069p+0, 0x1.d072d4a07897cp+0,
    0x1.d5818dcfba487p+0, 0x1.da9e603db3285p+0, 0x1.dfc97337b9b5fp+0, 0x1.e502ee78b3ff6p+0,
    0x1.ea4afa2a490dap+0, 0x1.efa1bee615a27p+0, 0x1.f50765b6e4540p+0, 0x1.fa7c1819e90d8p+0,
};

/** 10^y in double, within a few units of the last place of the exact value, for |y| <= 30:
    y log2 10 = n/64 + r with |r| <= 1/128 (log2 10 split so that y times its first part is exact),
    2^(n/64) from the table and 2^r from its Taylor series. */
inline double exp10Accurate (float y)
{
    const double log2TenHigh = 0x1.a934f0ap+1;          // 29 significant bits: y times it is exact
    const double log2TenLow = -0x1.0cb91d406db50p-28;   // the rest of log2 10
    const double shift = 0x1.8p52;                       // adding it rounds to a whole number
    const double t = (double) y * log2TenHigh;
    const double shifted = t * 64.0 + shift;
    const double n = shifted - shift;
    int64_t bits;
    memcpy (&bits, &shifted, sizeof (bits));
    const int64_t k = (int64_t) (int32_t) (uint32_t) bits; // n as an integer (|n| < 2^31)
    const double r = (t - n * (1.0 / 64.0)) + (double) y * log2TenLow;
    const double p = 1.0 + r * (0x1.62e42fefa39efp-1 + r * (0x1.ebfbdff82c58fp-3 + r * (0x1.c6b08d704a0c0p-5
                           + r * (0x1.3b2ab6fba4e77p-7 + r * (0x1.5d87fe78a6731p-10 + r * 0x1.430912f86c787p-13)))));
    double v = kExp2Sixtyfourths[k & 63] * p;
    int64_t vb;
    memcpy (&vb, &v, sizeof (vb));
    vb += (k >> 6) * ((int64_t) 1 << 52); // times 2^floor(n/64)
    memcpy (&v, &vb, sizeof (v));
    return v;
}

// The C library's powf comes within a small fraction of a unit of the last place of the exact
// value, as exp10Accurate does: where every value within 2^-30 of exp10Accurate's (far more than
// either error) rounds to the same float, that float is powf's too. Only values that lie that
// close to halfway between two floats (about one in forty), or outside the range worked out here,
// are left to powf itself. (Checked for every float input against the C library of Debian 12.)
constexpr double kGainMargin = 0x1p-30;
constexpr float kGainRange = 30.0f;

float gainOf (float db)
{
    const float y = db * 0.05f;
    if (! (fabsf (y) <= kGainRange))
        return powf (10.0f, y);
    const double v = exp10Accurate (y);
    if ((float) (v * (1.0 - kGainMargin)) != (float) (v * (1.0 + kGainMargin)))
        return powf (10.0f, y);
    return (float) v;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VOCODER_UTILS_GAIN_X86 1
bool detectGainVector()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
}
const bool kGainVector = detectGainVector();

/** exp10Accurate's steps four values at a time (the fused operations only make them more
    accurate), then the same test of the margin; a lane that fails it, or a group with a value out
    of range, goes through gainOf. */
__attribute__ ((target ("avx2,fma"))) void gainsFourAtATime (const float* db, float* gains, int32_t n)
{
    const __m256d high = _mm256_set1_pd (0x1.a934f0ap+1), low = _mm256_set1_pd (-0x1.0cb91d406db50p-28);
    const __m256d shift = _mm256_set1_pd (0x1.8p52);
    const __m256i shiftBits = _mm256_castpd_si256 (shift);
    const __m256d below = _mm256_set1_pd (1.0 - kGainMargin), above = _mm256_set1_pd (1.0 + kGainMargin);
    const __m128 range = _mm_set1_ps (kGainRange), sign = _mm_set1_ps (-0.0f);
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        const __m128 y = _mm_mul_ps (_mm_loadu_ps (db + i), _mm_set1_ps (0.05f));
        if (_mm_movemask_ps (_mm_cmple_ps (_mm_andnot_ps (sign, y), range)) != 0xf)
        {
            for (int32_t j = i; j < i + 4; ++j)
                gains[j] = gainOf (db[j]);
            continue;
        }
        const __m256d yd = _mm256_cvtps_pd (y);
        const __m256d t = _mm256_mul_pd (yd, high);
        const __m256d shifted = _mm256_fmadd_pd (t, _mm256_set1_pd (64.0), shift);
        const __m256d whole = _mm256_sub_pd (shifted, shift);
        const __m256d r = _mm256_fmadd_pd (yd, low, _mm256_fnmadd_pd (whole, _mm256_set1_pd (1.0 / 64.0), t));
        __m256d p = _mm256_fmadd_pd (r, _mm256_set1_pd (0x1.430912f86c787p-13), _mm256_set1_pd (0x1.5d87fe78a6731p-10));
        p = _mm256_fmadd_pd (r, p, _mm256_set1_pd (0x1.3b2ab6fba4e77p-7));
        p = _mm256_fmadd_pd (r, p, _mm256_set1_pd (0x1.c6b08d704a0c0p-5));
        p = _mm256_fmadd_pd (r, p, _mm256_set1_pd (0x1.ebfbdff82c58fp-3));
        p = _mm256_fmadd_pd (r, p, _mm256_set1_pd (0x1.62e42fefa39efp-1));
        p = _mm256_fmadd_pd (r, p, _mm256_set1_pd (1.0));
        const __m256i k = _mm256_sub_epi64 (_mm256_castpd_si256 (shifted), shiftBits);
        const __m256d table = _mm256_i64gather_pd (kExp2Sixtyfourths, _mm256_and_si256 (k, _mm256_set1_epi64x (63)), 8);
        // Times 2^floor(k / 64): (k with its low six bits cleared) times 2^46 is floor(k / 64) 2^52.
        const __m256i scale = _mm256_slli_epi64 (_mm256_andnot_si256 (_mm256_set1_epi64x (63), k), 46);
        const __m256d v = _mm256_castsi256_pd (_mm256_add_epi64 (_mm256_castpd_si256 (_mm256_mul_pd (table, p)), scale));
        const __m128 g = _mm256_cvtpd_ps (v);
        const __m128 same = _mm_cmpeq_ps (_mm256_cvtpd_ps (_mm256_mul_pd (v, below)), _mm256_cvtpd_ps (_mm256_mul_pd (v, above)));
        const int32_t lanes = _mm_movemask_ps (same);
        if (lanes != 0xf)
        {
            float ys[4]; // db and gains may be the same array
            _mm_storeu_ps (ys, y);
            _mm_storeu_ps (gains + i, g);
            for (int32_t j = 0; j < 4; ++j)
                if (! (lanes & (1 << j)))
                    gains[i + j] = powf (10.0f, ys[j]);
        }
        else
            _mm_storeu_ps (gains + i, g);
    }
    for (; i < n; ++i)
        gains[i] = gainOf (db[i]);
}
#else
#define VOCODER_UTILS_GAIN_X86 0
#endif
} // namespace

void vocoder_utils_db_to_gain_block (const float* db, float* gains, int32_t n)
{
#if VOCODER_UTILS_GAIN_X86
    if (kGainVector)
    {
        gainsFourAtATime (db, gains, n);
        return;
    }
#endif
    for (int32_t i = 0; i < n; ++i)
        gains[i] = gainOf (db[i]);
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
