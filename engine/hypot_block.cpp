// Compiled without floating-point contraction: the squares and their sum are rounded each on its
// own, as in the C library.
#include "hypot_block.h"

#include "vocoder_utils.h"

#include <math.h>

namespace
{
// The C library's own, one pair after another.
void oneByOne (const float* re, const float* im, float* out, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
        out[i] = hypotf (re[i], im[i]);
}
} // namespace

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

namespace
{
// The lanes need AVX2, which is what the engine's "gathers" check asks.
const bool kLanes = vocoder_utils_cpu_gathers();

// Four pairs: false (nothing written) when any of their values is not finite.
__attribute__ ((target ("avx2"))) inline bool fourPairs (const float* re, const float* im, float* out)
{
    const __m128 x = _mm_loadu_ps (re), y = _mm_loadu_ps (im);
    const __m128 largest = _mm_set1_ps (3.402823466e38f), sign = _mm_set1_ps (-0.0f);
    const __m128 finite = _mm_and_ps (_mm_cmple_ps (_mm_andnot_ps (sign, x), largest), _mm_cmple_ps (_mm_andnot_ps (sign, y), largest));
    if (_mm_movemask_ps (finite) != 0xf)
        return false;
    const __m256d a = _mm256_cvtps_pd (x), b = _mm256_cvtps_pd (y);
    const __m256d sum = _mm256_add_pd (_mm256_mul_pd (a, a), _mm256_mul_pd (b, b));
    _mm_storeu_ps (out, _mm256_cvtpd_ps (_mm256_sqrt_pd (sum)));
    return true;
}

__attribute__ ((target ("avx2"))) void inLanes (const float* re, const float* im, float* out, int32_t n)
{
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
        if (! fourPairs (re + i, im + i, out + i))
            oneByOne (re + i, im + i, out + i, 4);
    oneByOne (re + i, im + i, out + i, n - i);
}
} // namespace

void hypot_block (const float* re, const float* im, float* out, int32_t n)
{
    if (kLanes)
    {
        inLanes (re, im, out, n);
        return;
    }
    oneByOne (re, im, out, n);
}

#else

void hypot_block (const float* re, const float* im, float* out, int32_t n)
{
    oneByOne (re, im, out, n);
}

#endif
