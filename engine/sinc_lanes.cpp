// The windowed-sinc weights side by side: every weight is a lerp between two adjacent kernel
// points, read as one pair per weight. Each lane does what the one-by-one form does
// for its weight, operation for operation, so the weights are the same to the bit. This file is
// compiled without floating-point contraction so that no product is fused with a sum.
#include "vocoder_utils.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include "lane_pairs.h"

namespace
{
// Eight weights: y = base + step (base the fraction's or its far side's kernel offset), then the
// kernel's lerp at y. Only the lanes below count are looked up (in fours); the others are zero.
__attribute__ ((target ("avx2"))) inline __m256 eightWeights (const SincTable* table, __m256 nearBase, __m256 farBase, int32_t from, int32_t count)
{
    const __m256 steps = _mm256_loadu_ps (table->laneSteps + from);
    const __m256 far = _mm256_castsi256_ps (_mm256_loadu_si256 ((const __m256i*) (table->laneFarSide + from)));
    const __m256 y = _mm256_add_ps (_mm256_blendv_ps (nearBase, farBase, far), steps);
    const __m256i i = _mm256_cvttps_epi32 (y);
    __m256 k0, k1;
    lane_pairs_eight (table->kernel, i, count - from, &k0, &k1);
    return _mm256_add_ps (k0, _mm256_mul_ps (_mm256_sub_ps (k1, k0), _mm256_sub_ps (y, _mm256_cvtepi32_ps (i))));
}

__attribute__ ((target ("avx2"))) inline __m256i storeMask (int32_t from, int32_t count)
{
    const __m256i lane = _mm256_setr_epi32 (0, 1, 2, 3, 4, 5, 6, 7);
    return _mm256_cmpgt_epi32 (_mm256_set1_epi32 (count - from), lane);
}
} // namespace

bool vocoder_utils_cpu_gathers (void)
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2");
}

extern const bool vocoder_utils_sinc_in_lanes = vocoder_utils_cpu_gathers();

__attribute__ ((target ("avx2"))) void vocoder_utils_sinc_weights_in_lanes (const SincTable* table, float* weights, float x)
{
    const float f = x - truncf (x);
    const float d = table->pointsPerSample;
    const __m256 nearBase = _mm256_set1_ps (f * d);
    const __m256 farBase = _mm256_set1_ps ((1.0f - f) * d);
    const int32_t count = 2 * (table->taps / 2);
    _mm256_maskstore_ps (weights, storeMask (0, count), eightWeights (table, nearBase, farBase, 0, count));
    if (count > 8)
        _mm256_maskstore_ps (weights + 8, storeMask (8, count), eightWeights (table, nearBase, farBase, 8, count));
}

// The engine's ten taps with the count known here: the samples read without masks (eight, then
// two), the sum unrolled. The same operations as below.
__attribute__ ((target ("avx2"))) inline float interpolateTen (const SincTable* table, const float* samples, float x)
{
    const float f = x - truncf (x);
    const float d = table->pointsPerSample;
    const __m256 nearBase = _mm256_set1_ps (f * d);
    const __m256 farBase = _mm256_set1_ps ((1.0f - f) * d);
    alignas (32) float products[VOCODER_UTILS_SINC_LANE_TAPS];
    _mm256_store_ps (products, _mm256_mul_ps (eightWeights (table, nearBase, farBase, 0, 10), _mm256_loadu_ps (samples)));
    const __m256 lastTwo = _mm256_zextps128_ps256 (_mm_castsi128_ps (_mm_loadl_epi64 ((const __m128i*) (samples + 8))));
    _mm256_store_ps (products + 8, _mm256_mul_ps (eightWeights (table, nearBase, farBase, 8, 10), lastTwo));
    float sum = 0.0f;
    for (int32_t k = 0; k < 10; ++k)
        sum += products[k];
    return sum;
}

// Two ten-tap reads: each read's first eight weights as above, the last two of both reads in one
// set of four lanes (a's taps 8 and 9, then b's), each lane with the same operations as in
// eightWeights; the sums in order. The same bits as two interpolateTen.
__attribute__ ((target ("avx2"))) inline void interpolateTenTwo (const SincTable* table, const float* a, float xa, const float* b, float xb, float* outA, float* outB)
{
    const float fa = xa - truncf (xa), fb = xb - truncf (xb);
    const float d = table->pointsPerSample;
    const float nearA = fa * d, farA = (1.0f - fa) * d, nearB = fb * d, farB = (1.0f - fb) * d;
    alignas (32) float productsA[8], productsB[8], lastProducts[4];
    _mm256_store_ps (productsA, _mm256_mul_ps (eightWeights (table, _mm256_set1_ps (nearA), _mm256_set1_ps (farA), 0, 8), _mm256_loadu_ps (a)));
    _mm256_store_ps (productsB, _mm256_mul_ps (eightWeights (table, _mm256_set1_ps (nearB), _mm256_set1_ps (farB), 0, 8), _mm256_loadu_ps (b)));
    const __m128 steps = _mm_setr_ps (table->laneSteps[8], table->laneSteps[9], table->laneSteps[8], table->laneSteps[9]);
    const __m128 far = _mm_castsi128_ps (_mm_setr_epi32 (table->laneFarSide[8], table->laneFarSide[9], table->laneFarSide[8], table->laneFarSide[9]));
    const __m128 y = _mm_add_ps (_mm_blendv_ps (_mm_setr_ps (nearA, nearA, nearB, nearB), _mm_setr_ps (farA, farA, farB, farB), far), steps);
    alignas (16) int32_t index[4];
    const __m128i i = _mm_cvttps_epi32 (y);
    _mm_store_si128 ((__m128i*) index, i);
    __m128 k0, k1;
    lane_pairs_four (table->kernel, index, &k0, &k1);
    const __m128 lastWeights = _mm_add_ps (k0, _mm_mul_ps (_mm_sub_ps (k1, k0), _mm_sub_ps (y, _mm_cvtepi32_ps (i))));
    const __m128 lastSamples = _mm_loadh_pi (_mm_castsi128_ps (_mm_loadl_epi64 ((const __m128i*) (a + 8))), (const __m64*) (b + 8));
    _mm_store_ps (lastProducts, _mm_mul_ps (lastWeights, lastSamples));
    float sumA = 0.0f, sumB = 0.0f;
    for (int32_t k = 0; k < 8; ++k)
    {
        sumA += productsA[k];
        sumB += productsB[k];
    }
    *outA = (sumA + lastProducts[0]) + lastProducts[1];
    *outB = (sumB + lastProducts[2]) + lastProducts[3];
}

__attribute__ ((target ("avx2"))) float vocoder_utils_sinc_interpolate_in_lanes (const SincTable* table, const float* samples, float x)
{
    if (table->taps / 2 == 5)
        return interpolateTen (table, samples, x);
    // The products side by side (each rounded on its own, as in the sum one by one), then summed
    // in order.
    const float f = x - truncf (x);
    const float d = table->pointsPerSample;
    const __m256 nearBase = _mm256_set1_ps (f * d);
    const __m256 farBase = _mm256_set1_ps ((1.0f - f) * d);
    const int32_t count = 2 * (table->taps / 2);
    alignas (32) float products[VOCODER_UTILS_SINC_LANE_TAPS];
    const __m256i lowMask = storeMask (0, count);
    _mm256_store_ps (products, _mm256_mul_ps (eightWeights (table, nearBase, farBase, 0, count), _mm256_maskload_ps (samples, lowMask)));
    if (count > 8)
    {
        const __m256i highMask = storeMask (8, count);
        _mm256_store_ps (products + 8, _mm256_mul_ps (eightWeights (table, nearBase, farBase, 8, count), _mm256_maskload_ps (samples + 8, highMask)));
    }
    float sum = 0.0f;
    for (int32_t k = 0; k < count; ++k)
        sum += products[k];
    return sum;
}

__attribute__ ((target ("avx2"))) void vocoder_utils_sinc_interpolate_two_in_lanes (const SincTable* table, const float* a, float xa, const float* b, float xb, float* outA, float* outB)
{
    if (table->taps / 2 == 5)
    {
        interpolateTenTwo (table, a, xa, b, xb, outA, outB);
        return;
    }
    *outA = vocoder_utils_sinc_interpolate_in_lanes (table, a, xa);
    *outB = vocoder_utils_sinc_interpolate_in_lanes (table, b, xb);
}

#else

bool vocoder_utils_cpu_gathers (void)
{
    return false;
}

extern const bool vocoder_utils_sinc_in_lanes = false;

void vocoder_utils_sinc_weights_in_lanes (const SincTable* table, float* weights, float x)
{
    vocoder_utils_sinc_weights_one_by_one (table, weights, x);
}

float vocoder_utils_sinc_interpolate_in_lanes (const SincTable* table, const float* samples, float x)
{
    return vocoder_utils_sinc_interpolate_one_by_one (table, samples, x);
}

void vocoder_utils_sinc_interpolate_two_in_lanes (const SincTable* table, const float* a, float xa, const float* b, float xb, float* outA, float* outB)
{
    *outA = vocoder_utils_sinc_interpolate_one_by_one (table, a, xa);
    *outB = vocoder_utils_sinc_interpolate_one_by_one (table, b, xb);
}

#endif
