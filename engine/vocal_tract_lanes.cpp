// The filter response, one bin at a time and eight at a time. Compiled without floating-point
// contraction: every product and sum is rounded on its own in both.
#include "vocal_tract_lanes.h"

#include "vocoder_utils.h"

#include <math.h>

namespace
{
// Pi in double; each derived constant below (1024 / 2 pi, pi / 2) is worked out in double and
// rounded to float once, so the scalar and eight-lane paths multiply by the very same float.
constexpr double kPi = 3.14159265358979323846;

// e^r from the process-wide table (1025 values of e^(16 i / 1024 - 8)), r in [-8, 7.9999].
inline float tableExp (const float* table, float r)
{
    // Table index in points, 64 per unit of r: r = -8 gives x = 0, while r = 7.9999 gives x ≈
    // 1023.99, i = 1023 and a read of table[1024], the last of the 1025 values, so the caller's
    // clamp is what keeps i + 1 inside the table.
    const float x = (r + 8.0f) * 64.0f;
    // A cast truncates toward zero, which here equals floor because the clamp keeps x at 0 or
    // above.
    const int32_t i = (int32_t) x;
    const float f = x - (float) i;
    return table[i] + (table[i + 1] - table[i]) * f;
}

// sin of an angle in radians from the process-wide 1024-point sine table.
inline float tableSine (const float* table, float radians)
{
    float x = radians * (float) (1024.0 / (2.0 * kPi));
    // Removes whole turns with floorf so negative angles land in [0, 1024): x = -1 gives floorf
    // (-1 / 1024) = -1 and x = 1023. Float rounding can still leave x at exactly 1024.
    x -= 1024.0f * floorf (x * (1.0f / 1024.0f));
    int32_t i = (int32_t) x;
    const float f = x - (float) i;
    // The mask comes after f is taken: x = 1024 gives f = 0 and i = 0, the same point a whole turn
    // on.
    i &= 1023;
    return table[i] + (table[(i + 1) & 1023] - table[i]) * f;
}
} // namespace

void vocal_tract_response_one_by_one (const float* re, const float* im, int32_t from, int32_t n, const float* expTable,
                                      const float* sineTable, float* filterRe, float* filterIm)
{
    // cos phi is read as sin (phi + pi / 2), so one sine table yields both parts of the response.
    const float halfPi = (float) (0.5 * kPi);
    for (int32_t j = from; j < n; ++j)
    {
        float r = re[j];
        // Comparisons with a NaN are false, so a NaN passes this clamp unchanged and is caught
        // just below.
        r = r < -8.0f ? -8.0f : (r > 7.9999f ? 7.9999f : r);
        // r == r is false only for a NaN.
        if (! (r == r))
            r = -8.0f;
        // Infinite or NaN phases become 0, which leaves a purely real response of e^r.
        const float phi = isfinite (im[j]) ? im[j] : 0.0f;
        const float magnitude = tableExp (expTable, r);
        filterRe[j] = magnitude * tableSine (sineTable, phi + halfPi);
        filterIm[j] = magnitude * tableSine (sineTable, phi);
    }
}

void vocal_tract_response (const float* re, const float* im, int32_t n, const float* expTable, const float* sineTable,
                           float* filterRe, float* filterIm)
{
    // The lanes cover whole groups of eight and report how many bins they did; the one-by-one loop
    // takes the rest. With n = 21, lanes do bins 0..15 and the loop does 16..20.
    const int32_t done = vocal_tract_lanes_available
                             ? vocal_tract_response_in_lanes (re, im, n, expTable, sineTable, filterRe, filterIm)
                             : 0;
    vocal_tract_response_one_by_one (re, im, done, n, expTable, sineTable, filterRe, filterIm);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include "lane_pairs.h"

namespace
{

// tableSine eight at a time: the angle in table points, less whole turns (floorf is
// roundps toward minus infinity), and the lerp with the next point wrapped.
__attribute__ ((target ("avx2"))) inline __m256 tableSine (const float* table, __m256 radians)
{
    __m256 x = _mm256_mul_ps (radians, _mm256_set1_ps ((float) (1024.0 / (2.0 * kPi))));
    const __m256 turns = _mm256_floor_ps (_mm256_mul_ps (x, _mm256_set1_ps (1.0f / 1024.0f)));
    x = _mm256_sub_ps (x, _mm256_mul_ps (_mm256_set1_ps (1024.0f), turns));
    __m256i i = _mm256_cvttps_epi32 (x);
    const __m256 f = _mm256_sub_ps (x, _mm256_cvtepi32_ps (i));
    const __m256i mask = _mm256_set1_epi32 (1023);
    i = _mm256_and_si256 (i, mask);
    const __m256i next = _mm256_and_si256 (_mm256_add_epi32 (i, _mm256_set1_epi32 (1)), mask);
    const __m256 t0 = _mm256_i32gather_ps (table, i, 4);
    const __m256 t1 = _mm256_i32gather_ps (table, next, 4);
    return _mm256_add_ps (t0, _mm256_mul_ps (_mm256_sub_ps (t1, t0), f));
}
} // namespace

extern const bool vocal_tract_lanes_available = vocoder_utils_cpu_gathers();

__attribute__ ((target ("avx2"))) int32_t vocal_tract_response_in_lanes (const float* re, const float* im, int32_t n,
                                                                          const float* expTable, const float* sineTable,
                                                                          float* filterRe, float* filterIm)
{
    const __m256 low = _mm256_set1_ps (-8.0f), high = _mm256_set1_ps (7.9999f);
    const __m256 halfPi = _mm256_set1_ps ((float) (0.5 * kPi));
    int32_t j = 0;
    for (; j + 8 <= n; j += 8)
    {
        __m256 r = _mm256_loadu_ps (re + j);
        // The NaN mask is taken from the loaded value before the clamp, and the ordered
        // comparisons below are false for NaN lanes, so these lanes become -8 last, just as in the
        // scalar order.
        const __m256 notANumber = _mm256_cmp_ps (r, r, _CMP_UNORD_Q);
        r = _mm256_blendv_ps (r, low, _mm256_cmp_ps (r, low, _CMP_LT_OQ));
        r = _mm256_blendv_ps (r, high, _mm256_cmp_ps (r, high, _CMP_GT_OQ));
        r = _mm256_blendv_ps (r, low, notANumber);
        __m256 phi = _mm256_loadu_ps (im + j);
        // andnot with -0.0 clears the sign bit, giving |phi|; the ordered compare against the
        // largest finite float fails for infinities and NaNs, so the and zeroes exactly the lanes
        // that the scalar path sets to 0.
        phi = _mm256_and_ps (phi, _mm256_cmp_ps (_mm256_andnot_ps (_mm256_set1_ps (-0.0f), phi),
                                                 _mm256_set1_ps (3.402823466e38f), _CMP_LE_OQ));
        // tableExp: e^r at (r + 8) * 64 points.
        const __m256 x = _mm256_mul_ps (_mm256_add_ps (r, _mm256_set1_ps (8.0f)), _mm256_set1_ps (64.0f));
        // cvtt truncates like the scalar (int32_t) cast, so every lane picks the same table point.
        const __m256i xi = _mm256_cvttps_epi32 (x);
        __m256 e0, e1;
        lane_pairs_eight (expTable, xi, 8, &e0, &e1);
        // Same operations in the same order as tableExp, base plus (next minus base) times f, each
        // rounded separately, so each lane matches the scalar result bit for bit.
        const __m256 magnitude = _mm256_add_ps (e0, _mm256_mul_ps (_mm256_sub_ps (e1, e0), _mm256_sub_ps (x, _mm256_cvtepi32_ps (xi))));
        _mm256_storeu_ps (filterRe + j, _mm256_mul_ps (magnitude, tableSine (sineTable, _mm256_add_ps (phi, halfPi))));
        _mm256_storeu_ps (filterIm + j, _mm256_mul_ps (magnitude, tableSine (sineTable, phi)));
    }
    // j is the largest multiple of eight not above n; the caller resumes one by one from here.
    return j;
}

#else

// Outside x86-64 builds with GCC or Clang, the flag is false and vocal_tract_response does every
// bin one by one.
extern const bool vocal_tract_lanes_available = false;

int32_t vocal_tract_response_in_lanes (const float*, const float*, int32_t, const float*, const float*, float*, float*)
{
    // Returning 0 means no bins were done, so a direct call still leaves all of them to the scalar
    // loop.
    return 0;
}

#endif
