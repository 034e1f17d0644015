#pragma once
// Small numeric helpers shared by every engine stage: unit conversions, interpolated table
// lookups, the process-wide lookup tables, a windowed-sinc interpolator, a moving average,
// vector functions and JSON number helpers. None of the non-create functions allocates.

#include <math.h>
#include <stdint.h>

struct cJSON;

/** One period of cosine and sine, size + 1 points each (the last repeats the first). */
struct SineTable
{
    float* cosine;
    float* sine;
    float pointsPerRadian;
    int32_t size;
};

#define VOCODER_UTILS_SINC_MAX_TAPS 20
#define VOCODER_UTILS_SINC_LANE_TAPS 16

/** Windowed-sinc interpolation kernel. */
struct SincTable
{
    float* kernel;
    int32_t points;
    float pointsPerSample;
    int32_t taps;
    // For the weights in vector lanes (taps up to 16): per weight, the whole samples of its kernel
    // position, and -1 where the position counts from the fraction's far side, else 0.
    float laneSteps[VOCODER_UTILS_SINC_LANE_TAPS];
    int32_t laneFarSide[VOCODER_UTILS_SINC_LANE_TAPS];
};

// Conversions.
float vocoder_utils_hz_to_midi (float hz);
float vocoder_utils_midi_to_hz (float midi);
float vocoder_utils_hz_to_mel (float hz);
float vocoder_utils_mel_to_hz (float mel);
float vocoder_utils_db_to_gain (float db);
float vocoder_utils_db_to_gain_fast (float db);
/** gains[i] = vocoder_utils_db_to_gain (db[i]) for i < n, to the bit; db and gains may be the same
    array. */
void vocoder_utils_db_to_gain_block (const float* db, float* gains, int32_t n);
float vocoder_utils_amplitude_to_db (float amplitude);
/** out[i] = vocoder_utils_amplitude_to_db (in[i]) - offsetDb for i < n, to the bit; in and out
    may be the same array. */
void vocoder_utils_amplitude_to_db_block (const float* in, float* out, int32_t n, float offsetDb);
float vocoder_utils_rms_db (const float* x, int32_t n);
float vocoder_utils_semitones_to_ratio (float semitones);
double vocoder_utils_erb_bandwidth (double hz);
int32_t vocoder_utils_log2_size (int32_t n);

// Lookups and interpolation.
float vocoder_utils_interpolate (const float* table, float x);
float vocoder_utils_lerp (float t, float a, float b);
float vocoder_utils_breakpoint_lookup (const float* points, int32_t n, float x);
float vocoder_utils_sine_table_lookup (const SineTable* table, float phase);
float vocoder_utils_sine_table_lookup_1024 (const SineTable* table, float phase);
/** Lerp of a 1025-point table at x wrapped into [0, 1024); inline: the chorus reads it twice per
    sample. */
inline float vocoder_utils_lookup_wrapped_1024 (const float* table, float x)
{
    // From 0 up to 2^24 the whole part is exact as an integer, and its remainder by 1024 is its
    // low ten bits: the index the general form below finds, without the division.
    if (x >= 0.0f && x < 16777216.0f)
    {
        const int32_t whole = (int32_t) x;
        const int32_t i = whole & 1023;
        return table[i] + (table[i + 1] - table[i]) * (x - (float) whole);
    }
    const float whole = truncf (x);
    const int32_t i = (int32_t) fmodf (whole, 1024.0f);
    return table[i] + (table[i + 1] - table[i]) * (x - whole);
}
/** Whether this processor gathers eight floats at once (x86-64 with AVX2), for the stages that
    then work eight values side by side. */
bool vocoder_utils_cpu_gathers (void);

/** True where the processor gathers eight floats at once (x86-64 with AVX2): the weights are then
    worked out side by side, with the same operations as vocoder_utils_sinc_weights_one_by_one and
    so the same bits. */
extern const bool vocoder_utils_sinc_in_lanes;
/** The weights side by side (only where vocoder_utils_sinc_in_lanes, for up to 16 taps); writes
    exactly the 2 * (taps / 2) weights. */
void vocoder_utils_sinc_weights_in_lanes (const SincTable* table, float* weights, float x);

/** The taps weights of the windowed sinc for the fraction of x, one after the other. */
inline void vocoder_utils_sinc_weights_one_by_one (const SincTable* table, float* weights, float x)
{
    const float f = x - truncf (x);
    const int32_t h = table->taps / 2;
    const float d = table->pointsPerSample;
    const float* kernel = table->kernel;
    auto k = [kernel] (float y) {
        const int32_t i = (int32_t) y;
        return kernel[i] + (kernel[i + 1] - kernel[i]) * (y - (float) i);
    };
    for (int32_t j = 0; j < h; ++j)
    {
        weights[h - 1 - j] = k (f * d + (float) j * d);
        weights[h + j] = k ((1.0f - f) * d + (float) j * d);
    }
}

/** Whether the table's weights and interpolations are worked side by side: where the processor
    can, for up to VOCODER_UTILS_SINC_LANE_TAPS taps. */
inline bool vocoder_utils_sinc_uses_lanes (const SincTable* table)
{
    return vocoder_utils_sinc_in_lanes && table->taps <= VOCODER_UTILS_SINC_LANE_TAPS;
}

/** The taps weights of the windowed sinc for the fraction of x (inline: it runs per output sample). */
inline void vocoder_utils_sinc_weights (const SincTable* table, float* weights, float x)
{
    if (vocoder_utils_sinc_uses_lanes (table))
        vocoder_utils_sinc_weights_in_lanes (table, weights, x);
    else
        vocoder_utils_sinc_weights_one_by_one (table, weights, x);
}

/** samples[0 .. taps - 1] weighted by the sinc at the fraction of x, summed in order. */
inline float vocoder_utils_sinc_interpolate_one_by_one (const SincTable* table, const float* samples, float x)
{
    float weights[VOCODER_UTILS_SINC_MAX_TAPS];
    vocoder_utils_sinc_weights_one_by_one (table, weights, x);
    const int32_t taps = 2 * (table->taps / 2);
    float sum = 0.0f;
    for (int32_t k = 0; k < taps; ++k)
        sum += weights[k] * samples[k];
    return sum;
}

/** The same with the weights and products side by side (only where vocoder_utils_sinc_in_lanes,
    for up to 16 taps), summed in the same order: the same bits. */
float vocoder_utils_sinc_interpolate_in_lanes (const SincTable* table, const float* samples, float x);

/** samples[0 .. taps - 1] weighted by the sinc at the fraction of x, summed in order. */
inline float vocoder_utils_sinc_interpolate (const SincTable* table, const float* samples, float x)
{
    if (vocoder_utils_sinc_uses_lanes (table))
        return vocoder_utils_sinc_interpolate_in_lanes (table, samples, x);
    return vocoder_utils_sinc_interpolate_one_by_one (table, samples, x);
}
/** The taps samples of a ring of size entries from index first on (wrapped into the ring, first
    may be negative): the ring itself where they lie in one piece, else copied into copy. */
inline const float* vocoder_utils_ring_window (const float* ring, int32_t size, int32_t first, int32_t taps, float* copy)
{
    if (first >= 0 && first + taps <= size)
        return ring + first;
    for (int32_t k = 0; k < taps; ++k)
    {
        int32_t index = (first + k) % size;
        if (index < 0)
            index += size;
        copy[k] = ring[index];
    }
    return copy;
}
/** The same interpolation over the taps samples of a ring of size entries that start at index
    first (wrapped into the ring, first may be negative). Inline: it runs per output sample. */
inline float vocoder_utils_sinc_interpolate_ring (const SincTable* table, const float* ring, int32_t size, int32_t first, float x)
{
    float copy[VOCODER_UTILS_SINC_MAX_TAPS];
    return vocoder_utils_sinc_interpolate (table, vocoder_utils_ring_window (ring, size, first, 2 * (table->taps / 2), copy), x);
}

/** Two interpolations of the same table at once, each as vocoder_utils_sinc_interpolate_in_lanes
    (only where vocoder_utils_sinc_in_lanes): the same bits, the two worked on side by side. */
void vocoder_utils_sinc_interpolate_two_in_lanes (const SincTable* table, const float* a, float xa, const float* b, float xb,
                                                  float* outA, float* outB);
/** vocoder_utils_sinc_interpolate_ring for two rings of the same size at once. */
inline void vocoder_utils_sinc_interpolate_two_rings (const SincTable* table, const float* ringA, int32_t firstA, float xA,
                                                      const float* ringB, int32_t firstB, float xB, int32_t size,
                                                      float* outA, float* outB)
{
    const int32_t taps = 2 * (table->taps / 2);
    float copyA[VOCODER_UTILS_SINC_MAX_TAPS], copyB[VOCODER_UTILS_SINC_MAX_TAPS];
    const float* a = vocoder_utils_ring_window (ringA, size, firstA, taps, copyA);
    const float* b = vocoder_utils_ring_window (ringB, size, firstB, taps, copyB);
    if (vocoder_utils_sinc_uses_lanes (table))
        vocoder_utils_sinc_interpolate_two_in_lanes (table, a, xA, b, xB, outA, outB);
    else
    {
        *outA = vocoder_utils_sinc_interpolate_one_by_one (table, a, xA);
        *outB = vocoder_utils_sinc_interpolate_one_by_one (table, b, xB);
    }
}

// Tables and records.
SineTable* vocoder_utils_sine_table_new (void);
SineTable* vocoder_utils_shared_sine_table (void);
void vocoder_utils_sine_table_free (SineTable* table);
SincTable* vocoder_utils_sinc_table_new (int32_t taps);
void vocoder_utils_sinc_table_free (SincTable* table);

/** Process-wide tables. Each init fills its table once per process (later calls return at once),
    so engines may be created on several threads while others run. */
void vocoder_utils_init_exp_sine_tables (void);
void vocoder_utils_init_db_table (float low, float high);
/** The dB table once filled (else nullptr), its range and its points per dB: the fast dB to gain
    is its lerp at (dB - low) * pointsPerDb for low < dB < high - 1. */
const float* vocoder_utils_db_table (float* low, float* high, float* pointsPerDb);
void vocoder_utils_init_lifter_table (const SineTable* sineTable);
/** e^x for x from -8 to 8 in steps of 1/64 (1025 points). */
const float* vocoder_utils_exp_table (void);
/** sin(2 pi i / 1024), 1024 points. */
const float* vocoder_utils_sine_1024_table (void);
/** The cepstral lifter's taper, 1025 points. */
const float* vocoder_utils_lifter_table (void);

// Vector functions.
void vocoder_utils_fill (float* x, float value, int32_t n);
void vocoder_utils_scale (float* x, int32_t n, float gain);
void vocoder_utils_copy_range (const float* src, int32_t srcOffset, float* dst, int32_t dstOffset, int32_t n);
float vocoder_utils_min (const float* x, int32_t n);
float vocoder_utils_peak (const float* x, int32_t n);
int32_t vocoder_utils_has_invalid_samples (const float* x, int32_t n, float limit);
int32_t vocoder_utils_check_sum (const float* x, int32_t n);
void vocoder_utils_moving_average (const float* in, int32_t n, float* out, int32_t w);
void vocoder_utils_lifter (float* c, int32_t n, float f0, float rate);
void vocoder_utils_print_values (const float* x, int32_t n);
int32_t vocoder_utils_clamp_int (int32_t v, int32_t low, int32_t high);
/** v held to low..high; a value that is not a number gives low. */
float vocoder_utils_clampf (float v, float low, float high);
int32_t vocoder_utils_wrap_index (int32_t i, int32_t n);

// JSON helpers on cJSON trees.
void vocoder_utils_json_add_number (cJSON* object, const char* name, double value);
void vocoder_utils_json_add_int (cJSON* object, const char* name, int32_t value);
void vocoder_utils_json_add_float_array (cJSON* object, const char* name, const float* values, int32_t n);
void vocoder_utils_json_add_int_array (cJSON* object, const char* name, const int32_t* values, int32_t n);
double vocoder_utils_json_get_number (const cJSON* object, const char* name, double defaultValue);
