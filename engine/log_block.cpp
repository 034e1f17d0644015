// Logarithms of whole blocks. This file is compiled without floating-point contraction: every
// fused multiply-add below is written out, and every other product and sum must stay rounded on
// its own, as in the C library's code it reproduces.
#include "log_block.h"

#include <math.h>

// Only x86-64: the table code below is what the C library runs there (its 32-bit code differs).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define LOG_BLOCK_X86 1
#include <immintrin.h>
#else
#define LOG_BLOCK_X86 0
#endif

namespace
{
float scalarLog2 (float x)
{
    return log2f (x);
}

float scalarLog10 (float x)
{
    return log10f (x);
}

#if LOG_BLOCK_X86
// The C library's logf and log2f (x86-64 builds with FMA) split x = 2^k z with z near 1 in one of
// 16 intervals, take log (c) of the interval's centre from a table and a short polynomial in
// r = z / c - 1, in double precision. These are its table and coefficients: {1 / c, log (c)} and
// {1 / c, log2 (c)}.
alignas (32) const double kLogTable[16][2] = {
    { 0x1.661ec79f8f3bep+0, -0x1.57bf7808caadep-2 }, { 0x1.571ed4aaf883dp+0, -0x1.2bef0a7c06ddbp-2 },
    { 0x1.49539f0f010b0p+0, -0x1.01eae7f513a67p-2 }, { 0x1.3c995b0b80385p+0, -0x1.b31d8a68224e9p-3 },
    { 0x1.30d190c8864a5p+0, -0x1.6574f0ac07758p-3 }, { 0x1.25e227b0b8ea0p+0, -0x1.1aa2bc79c8100p-3 },
    { 0x1.1bb4a4a1a343fp+0, -0x1.a4e76ce8c0e5ep-4 }, { 0x1.12358f08ae5bap+0, -0x1.1973c5a611cccp-4 },
    { 0x1.0953f419900a7p+0, -0x1.252f438e10c1ep-5 }, { 0x1.0000000000000p+0, 0x0.0p+0 },
    { 0x1.e608cfd9a47acp-1, 0x1.aa5aa5df25984p-5 },  { 0x1.ca4b31f026aa0p-1, 0x1.c5e53aa362eb4p-4 },
    { 0x1.b2036576afce6p-1, 0x1.526e57720db08p-3 },  { 0x1.9c2d163a1aa2dp-1, 0x1.bc2860d224770p-3 },
    { 0x1.886e6037841edp-1, 0x1.1058bc8a07ee1p-2 },  { 0x1.767dcf5534862p-1, 0x1.4043057b6ee09p-2 },
};
constexpr double kLn2 = 0x1.62e42fefa39efp-1;
constexpr double kLogPoly[3] = { -0x1.00ea348b88334p-2, 0x1.5575b0be00b6ap-2, -0x1.ffffef20a4123p-2 };

alignas (32) const double kLog2Table[16][2] = {
    { 0x1.661ec79f8f3bep+0, -0x1.efec65b963019p-2 }, { 0x1.571ed4aaf883dp+0, -0x1.b0b6832d4fca4p-2 },
    { 0x1.49539f0f010b0p+0, -0x1.7418b0a1fb77bp-2 }, { 0x1.3c995b0b80385p+0, -0x1.39de91a6dcf7bp-2 },
    { 0x1.30d190c8864a5p+0, -0x1.01d9bf3f2b631p-2 }, { 0x1.25e227b0b8ea0p+0, -0x1.97c1d1b3b7af0p-3 },
    { 0x1.1bb4a4a1a343fp+0, -0x1.2f9e393af3c9fp-3 }, { 0x1.12358f08ae5bap+0, -0x1.960cbbf788d5cp-4 },
    { 0x1.0953f419900a7p+0, -0x1.a6f9db6475fcep-5 }, { 0x1.0000000000000p+0, 0x0.0p+0 },
    { 0x1.e608cfd9a47acp-1, 0x1.338ca9f24f53dp-4 },  { 0x1.ca4b31f026aa0p-1, 0x1.476a9543891bap-3 },
    { 0x1.b2036576afce6p-1, 0x1.e840b4ac4e4d2p-3 },  { 0x1.9c2d163a1aa2dp-1, 0x1.40645f0c6651cp-2 },
    { 0x1.886e6037841edp-1, 0x1.88e9c2c1b9ff8p-2 },  { 0x1.767dcf5534862p-1, 0x1.ce0a44eb17bccp-2 },
};
constexpr double kLog2Poly[4] = { -0x1.712b6f70a7e4dp-2, 0x1.ecabf496832e0p-2, -0x1.715479ffae3dep-1, 0x1.715475f35c8b8p+0 };

// log10f works in single precision around the natural logarithm of x's mantissa.
constexpr float kInvLn10 = 0x1.bcb7b2p-2f; // 4.3429449201e-01
constexpr float kLog10Of2High = 0x1.3441p-2f; // 3.0102920532e-01
constexpr float kLog10Of2Low = 0x1.a84fb6p-21f; // 7.9034151668e-07

bool detectVector()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
}

const bool kVector = detectVector();

/** The pieces both logarithms share for four of the eight lanes: the table entries (gathered),
    z as a double and k as a double. */
struct Reduced
{
    __m256d invc, logc, z, k;
};

__attribute__ ((target ("avx2,fma"))) inline Reduced reduce (__m128i ix, const double (*table)[2])
{
    const __m128i tmp = _mm_sub_epi32 (ix, _mm_set1_epi32 (0x3f330000));
    const __m128i i = _mm_and_si128 (_mm_srli_epi32 (tmp, 19), _mm_set1_epi32 (15));
    const __m128i k = _mm_srai_epi32 (tmp, 23);
    const __m128i iz = _mm_sub_epi32 (ix, _mm_and_si128 (tmp, _mm_set1_epi32 ((int) 0xff800000u)));
    const __m128i at = _mm_slli_epi32 (i, 1);
    Reduced r;
    const __m256d zero = _mm256_setzero_pd(), all = _mm256_castsi256_pd (_mm256_set1_epi64x (-1));
    r.invc = _mm256_mask_i32gather_pd (zero, &table[0][0], at, all, 8);
    r.logc = _mm256_mask_i32gather_pd (zero, &table[0][1], at, all, 8);
    r.z = _mm256_cvtps_pd (_mm_castsi128_ps (iz));
    r.k = _mm256_cvtepi32_pd (k);
    return r;
}

// logf of four positive normal inputs (x = 1, which the library returns early, comes out +0 here too).
__attribute__ ((target ("avx2,fma"))) inline __m128 logf4 (__m128i ix)
{
    const Reduced d = reduce (ix, kLogTable);
    const __m256d r = _mm256_fmadd_pd (d.z, d.invc, _mm256_set1_pd (-1.0));
    const __m256d y0 = _mm256_fmadd_pd (d.k, _mm256_set1_pd (kLn2), d.logc);
    const __m256d r2 = _mm256_mul_pd (r, r);
    __m256d y = _mm256_fmadd_pd (r, _mm256_set1_pd (kLogPoly[1]), _mm256_set1_pd (kLogPoly[2]));
    y = _mm256_fmadd_pd (r2, _mm256_set1_pd (kLogPoly[0]), y);
    y = _mm256_fmadd_pd (r2, y, _mm256_add_pd (r, y0));
    return _mm256_cvtpd_ps (y);
}

__attribute__ ((target ("avx2,fma"))) inline __m128 log2f4 (__m128i ix)
{
    const Reduced d = reduce (ix, kLog2Table);
    const __m256d r = _mm256_fmadd_pd (d.z, d.invc, _mm256_set1_pd (-1.0));
    const __m256d y0 = _mm256_add_pd (d.logc, d.k);
    const __m256d r2 = _mm256_mul_pd (r, r);
    __m256d y = _mm256_fmadd_pd (r, _mm256_set1_pd (kLog2Poly[1]), _mm256_set1_pd (kLog2Poly[2]));
    const __m256d p = _mm256_fmadd_pd (r, _mm256_set1_pd (kLog2Poly[3]), y0);
    y = _mm256_fmadd_pd (r2, _mm256_set1_pd (kLog2Poly[0]), y);
    y = _mm256_fmadd_pd (r2, y, p);
    return _mm256_cvtpd_ps (y);
}

/** All-ones in the lanes holding a positive normal float. */
__attribute__ ((target ("avx2,fma"))) inline __m256i normalPositive (__m256i ix)
{
    // ix - 0x00800000 < 0x7f000000 as unsigned: the signed compare after flipping the top bit.
    const __m256i shifted = _mm256_xor_si256 (_mm256_sub_epi32 (ix, _mm256_set1_epi32 (0x00800000)),
                                              _mm256_set1_epi32 ((int) 0x80000000u));
    return _mm256_cmpgt_epi32 (_mm256_set1_epi32 ((int) (0x7f000000u ^ 0x80000000u)), shifted);
}

__attribute__ ((target ("avx2,fma"))) inline __m256 log2Eight (__m256i ix)
{
    return _mm256_set_m128 (log2f4 (_mm256_extracti128_si256 (ix, 1)), log2f4 (_mm256_castsi256_si128 (ix)));
}

__attribute__ ((target ("avx2,fma"))) inline __m256 log10Eight (__m256i ix)
{
    // x = 2^e m with m in [1, 2); when e < 0, 2^(e + 1) (m / 2) instead, so that the natural
    // logarithm is taken of a mantissa in [0.5, 1) and nothing cancels.
    const __m256i e = _mm256_sub_epi32 (_mm256_srli_epi32 (ix, 23), _mm256_set1_epi32 (127));
    const __m256i negative = _mm256_srli_epi32 (e, 31);
    const __m256i mantissa = _mm256_or_si256 (_mm256_and_si256 (ix, _mm256_set1_epi32 (0x007fffff)),
                                              _mm256_slli_epi32 (_mm256_sub_epi32 (_mm256_set1_epi32 (0x7f), negative), 23));
    const __m256 y = _mm256_cvtepi32_ps (_mm256_add_epi32 (e, negative));
    const __m256 l = _mm256_set_m128 (logf4 (_mm256_extracti128_si256 (mantissa, 1)), logf4 (_mm256_castsi256_si128 (mantissa)));
    const __m256 low = _mm256_mul_ps (y, _mm256_set1_ps (kLog10Of2Low));
    const __m256 sum = _mm256_add_ps (_mm256_mul_ps (l, _mm256_set1_ps (kInvLn10)), low);
    return _mm256_add_ps (sum, _mm256_mul_ps (y, _mm256_set1_ps (kLog10Of2High)));
}

/** Eight at a time where all eight are positive normal numbers, the C library elsewhere. */
template <float (*Scalar) (float), __m256 (*Eight) (__m256i)>
__attribute__ ((target ("avx2,fma"))) void run (const float* in, float* out, int32_t n)
{
    int32_t i = 0;
    for (; i + 8 <= n; i += 8)
    {
        const __m256i ix = _mm256_loadu_si256 ((const __m256i*) (in + i));
        if (_mm256_movemask_ps (_mm256_castsi256_ps (normalPositive (ix))) != 0xff)
        {
            for (int32_t j = i; j < i + 8; ++j)
                out[j] = Scalar (in[j]);
            continue;
        }
        _mm256_storeu_ps (out + i, Eight (ix));
    }
    for (; i < n; ++i)
        out[i] = Scalar (in[i]);
}
#endif

/** The block through the side-by-side form of Scalar (Ten: log10f, else log2f) where there is
    one, else Scalar one value at a time. */
template <float (*Scalar) (float), bool Ten>
void logBlock (const float* in, float* out, int32_t n)
{
#if LOG_BLOCK_X86
    if (kVector)
    {
        if (Ten)
            run<Scalar, log10Eight> (in, out, n);
        else
            run<Scalar, log2Eight> (in, out, n);
        return;
    }
#endif
    for (int32_t i = 0; i < n; ++i)
        out[i] = Scalar (in[i]);
}
} // namespace

void log_block_log10f (const float* in, float* out, int32_t n)
{
    logBlock<scalarLog10, true> (in, out, n);
}

void log_block_log2f (const float* in, float* out, int32_t n)
{
    logBlock<scalarLog2, false> (in, out, n);
}

int32_t log_block_vectorised (void)
{
#if LOG_BLOCK_X86
    return kVector ? 1 : 0;
#else
    return 0;
#endif
}
