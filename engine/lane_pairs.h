#pragma once
// Lerped table lookups for vector lanes: each lane needs two adjacent points of a table, which are
// read as one 8-byte pair per lane and then split into the lanes' first and next points. On some
// processors this is much quicker than gathering eight scattered floats twice; the values are the
// same. Only for the AVX2 stages (their functions are compiled for it where the processor has it).

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#include <stdint.h>

/** table[i[k]] into first and table[i[k] + 1] into next, for the four lanes k = 0 .. 3. */
__attribute__ ((target ("avx2"))) inline void lane_pairs_four (const float* table, const int32_t* i, __m128* first, __m128* next)
{
    const __m128 a = _mm_loadh_pi (_mm_castsi128_ps (_mm_loadl_epi64 ((const __m128i*) (table + i[0]))), (const __m64*) (table + i[1]));
    const __m128 b = _mm_loadh_pi (_mm_castsi128_ps (_mm_loadl_epi64 ((const __m128i*) (table + i[2]))), (const __m64*) (table + i[3]));
    *first = _mm_shuffle_ps (a, b, _MM_SHUFFLE (2, 0, 2, 0));
    *next = _mm_shuffle_ps (a, b, _MM_SHUFFLE (3, 1, 3, 1));
}

/** The same for eight lanes, read in fours: lanes 0 to 3 are always read, lanes 4 to 7 only when
    used (1 to 8) is above 4, else they come out zero. So every index of lanes 0 to 3, and of all
    eight when used is above 4, must point into the table, counted or not (`SincTable` fills its
    lanes beyond the weights with offsets into its kernel). */
__attribute__ ((target ("avx2"))) inline void lane_pairs_eight (const float* table, __m256i i, int32_t used, __m256* first, __m256* next)
{
    alignas (32) int32_t index[8];
    _mm256_store_si256 ((__m256i*) index, i);
    __m128 low0, low1, high0 = _mm_setzero_ps(), high1 = _mm_setzero_ps();
    lane_pairs_four (table, index, &low0, &low1);
    if (used > 4)
        lane_pairs_four (table, index + 4, &high0, &high1);
    *first = _mm256_set_m128 (high0, low0);
    *next = _mm256_set_m128 (high1, low1);
}
#endif
