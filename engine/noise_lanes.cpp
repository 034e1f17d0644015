// The noise bins eight at a time. Compiled without floating-point contraction: every product and
// sum is rounded on its own, as in the one-by-one loop.
#include "noise_lanes.h"

#include "vocoder_utils.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include "lane_pairs.h"

namespace
{
constexpr float kTwoPi = 6.283185307179586f;

// table[i] + (table[i + 1] - table[i]) * frac, as the scalar lookups do.
__attribute__ ((target ("avx2"))) inline __m256 lerp (const float* table, __m256i i, __m256 frac)
{
    __m256 t0, t1;
    lane_pairs_eight (table, i, 8, &t0, &t1);
    return _mm256_add_ps (t0, _mm256_mul_ps (_mm256_sub_ps (t1, t0), frac));
}

__attribute__ ((target ("avx2"))) inline void accumulate (float* spectrum, __m256 value)
{
    _mm256_storeu_ps (spectrum, _mm256_add_ps (_mm256_loadu_ps (spectrum), value));
}
} // namespace

extern const bool noise_lanes_available = vocoder_utils_cpu_gathers();

__attribute__ ((target ("avx2"))) bool noise_lanes_eight_bins (const NoiseLanes* l, int32_t k)
{
    // The gain: the dB table's lerp where low < dB < high - 1 (else the scalar form's powf).
    const __m256 db = _mm256_add_ps (_mm256_loadu_ps (l->magnitude + k), _mm256_set1_ps (l->base));
    const __m256 inTable = _mm256_and_ps (_mm256_cmp_ps (db, _mm256_set1_ps (l->dbLow), _CMP_GT_OQ),
                                          _mm256_cmp_ps (db, _mm256_set1_ps (l->dbHigh - 1.0f), _CMP_LT_OQ));
    // The phase, one turn up where negative; a position not at least 0 or not finite reads the
    // table's start; a position past the table's end (a phase just short of a turn rounded up)
    // goes one by one.
    const __m256 phi = _mm256_loadu_ps (l->phase + k);
    const __m256 ph = _mm256_blendv_ps (phi, _mm256_add_ps (phi, _mm256_set1_ps (kTwoPi)),
                                        _mm256_cmp_ps (phi, _mm256_setzero_ps(), _CMP_LT_OQ));
    __m256 pos = _mm256_mul_ps (ph, _mm256_set1_ps (l->pointsPerRadian));
    const __m256 usable = _mm256_and_ps (_mm256_cmp_ps (pos, _mm256_setzero_ps(), _CMP_GE_OQ),
                                         _mm256_cmp_ps (pos, _mm256_set1_ps (3.402823466e38f), _CMP_LE_OQ));
    pos = _mm256_and_ps (pos, usable);
    const __m256 inTurn = _mm256_cmp_ps (pos, _mm256_set1_ps ((float) l->size), _CMP_LT_OQ);
    if (_mm256_movemask_ps (_mm256_and_ps (inTable, inTurn)) != 0xff)
        return false;

    const __m256 x = _mm256_mul_ps (_mm256_sub_ps (db, _mm256_set1_ps (l->dbLow)), _mm256_set1_ps (l->dbPointsPerDb));
    const __m256i xi = _mm256_cvttps_epi32 (x);
    const __m256 amplitude = lerp (l->dbTable, xi, _mm256_sub_ps (x, _mm256_cvtepi32_ps (xi)));

    const __m256i i = _mm256_cvttps_epi32 (pos);
    const __m256 frac = _mm256_sub_ps (pos, _mm256_cvtepi32_ps (i));
    const __m256 co = _mm256_mul_ps (amplitude, lerp (l->cosine, i, frac));
    const __m256 si = _mm256_mul_ps (amplitude, lerp (l->sine, i, frac));
    const __m256 left = _mm256_set1_ps (l->left), right = _mm256_set1_ps (l->right);
    const int32_t t = k + l->shift;
    accumulate (l->spectra[0] + t, _mm256_mul_ps (co, left));
    accumulate (l->spectra[1] + t, _mm256_mul_ps (si, left));
    accumulate (l->spectra[2] + t, _mm256_mul_ps (co, right));
    accumulate (l->spectra[3] + t, _mm256_mul_ps (si, right));
    return true;
}

#else

extern const bool noise_lanes_available = false;

bool noise_lanes_eight_bins (const NoiseLanes*, int32_t)
{
    return false;
}

#endif
