// FFT and vector routines over FFTW (single precision).
//
// The real transform of n = 2^L samples runs as a complex transform of n/2 points on
// z[i] = x[2i] + j x[2i + 1], which is exactly the even/odd split layout the callers use,
// followed by the usual untangling step with a twiddle table.
#include "audio_kit.h"

#include "vocoder_log.h"

#include <fftw3.h>
#include <atomic>
#include <math.h>
#include <mutex>
#include <stdlib.h>
#include <string.h>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kMaxRealSize = 1 << VOCODER_FFT_REAL_MAX_LOG2;
constexpr int32_t kPlanCount = VOCODER_FFT_COMPLEX_MAX_LOG2 + 1;

std::mutex planLock;
std::atomic<int32_t> ready { 0 }; // 1 ready, -1 failed
// Out-of-place interleaved complex plans per log2 size, forward and backward (out of place they
// need no transposition steps). They run from one work buffer on the caller's stack into another,
// both aligned like the planning buffers, since FFTW's new-array execute needs the same alignment
// (and for split arrays the same real/imaginary distance) as at planning.
fftwf_plan forwardPlans[kPlanCount];
fftwf_plan backwardPlans[kPlanCount];
float twiddleCos[kMaxRealSize / 2]; // cos and -sin of 2 pi k / kMaxRealSize
float twiddleSin[kMaxRealSize / 2];
// The same values laid out per real size: the h = n / 2 twiddles of size n start at index h.
float sizeTwiddleCos[kMaxRealSize];
float sizeTwiddleSin[kMaxRealSize];

constexpr size_t kWorkAlignment = 64;
// Measured plans run about twice as fast as estimated ones at the larger sizes; the time limit
// keeps the one-time planning of all sizes short.
constexpr double kPlanSecondsEach = 0.02;
constexpr int32_t kLargestComplex = 1 << VOCODER_FFT_COMPLEX_MAX_LOG2;

bool makePlans()
{
    fftwf_complex* work = fftwf_alloc_complex ((size_t) kLargestComplex);
    fftwf_complex* result = fftwf_alloc_complex ((size_t) kLargestComplex);
    if (work == nullptr || result == nullptr)
    {
        fftwf_free (work);
        fftwf_free (result);
        return false;
    }
    bool ok = true;
    fftwf_set_timelimit (kPlanSecondsEach);
    // FFTW's buffered solvers allocate their buffers on every execution; the audio thread must not.
    const unsigned flags = FFTW_MEASURE | FFTW_NO_BUFFERING;
    for (int32_t l = VOCODER_FFT_COMPLEX_MIN_LOG2; l <= VOCODER_FFT_COMPLEX_MAX_LOG2; ++l)
    {
        forwardPlans[l] = fftwf_plan_dft_1d (1 << l, work, result, FFTW_FORWARD, flags);
        backwardPlans[l] = fftwf_plan_dft_1d (1 << l, work, result, FFTW_BACKWARD, flags);
        ok = ok && forwardPlans[l] != nullptr && backwardPlans[l] != nullptr;
    }
    ok = ok && fftwf_alignment_of ((float*) work) == 0 && fftwf_alignment_of ((float*) result) == 0;
    fftwf_free (work);
    fftwf_free (result);
    for (int32_t k = 0; k < kMaxRealSize / 2; ++k)
    {
        twiddleCos[k] = (float) cos (2.0 * kPi * k / kMaxRealSize);
        twiddleSin[k] = (float) -sin (2.0 * kPi * k / kMaxRealSize);
    }
    for (int32_t h = 1; h < kMaxRealSize; h *= 2)
        for (int32_t k = 0; k < h; ++k)
        {
            sizeTwiddleCos[h + k] = twiddleCos[k * (kMaxRealSize / (2 * h))];
            sizeTwiddleSin[h + k] = twiddleSin[k * (kMaxRealSize / (2 * h))];
        }
    return ok;
}

// atan2 (y, x) to float rounding: a minimax polynomial for atan on [0, 1] after folding the
// ratio of the smaller to the larger magnitude, then the octant restored. Zeros keep atan2's
// signs (pi for a negative zero x, the sign of y on the result). Branch-free, so that a loop
// of them vectorises.
inline float phaseOf (float y, float x)
{
    const float ax = fabsf (x), ay = fabsf (y);
    const bool steep = ay > ax;
    const float hi = steep ? ay : ax, lo = steep ? ax : ay;
    const float a = (hi > 0.0f ? lo : hi) / (hi > 0.0f ? hi : 1.0f); // 0 at the origin, NaN stays NaN
    const float t = a * a;
    float p = -0.0017011701f;
    p = p * t + 0.010487650f;
    p = p * t - 0.030351864f;
    p = p * t + 0.057089556f;
    p = p * t - 0.083497249f;
    p = p * t + 0.10932341f;
    p = p * t - 0.14260016f;
    p = p * t + 0.19998075f;
    p = p * t - 0.33333278f;
    p = p * t + 1.0f;
    float r = a * p;
    r = steep ? 1.57079637f - r : r;
    r = signbit (x) ? 3.14159274f - r : r;
    return copysignf (r, y);
}

// phase[i] = phaseOf (im[i], re[i]) and the squared magnitude into re[i], four bins at a time
// with the same operations in the same order as phaseOf.
void polarBins (float* re, float* im, int32_t n)
{
    int32_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    const __m128 sign = _mm_set1_ps (-0.0f), zero = _mm_setzero_ps(), one = _mm_set1_ps (1.0f);
    const __m128 halfPi = _mm_set1_ps (1.57079637f), pi = _mm_set1_ps (3.14159274f);
    auto select = [] (__m128 mask, __m128 a, __m128 b) { return _mm_or_ps (_mm_and_ps (mask, a), _mm_andnot_ps (mask, b)); };
    for (; i + 4 <= n; i += 4)
    {
        const __m128 x = _mm_loadu_ps (re + i), y = _mm_loadu_ps (im + i);
        const __m128 ax = _mm_andnot_ps (sign, x), ay = _mm_andnot_ps (sign, y);
        const __m128 steep = _mm_cmpgt_ps (ay, ax);
        const __m128 hi = select (steep, ay, ax), lo = select (steep, ax, ay);
        const __m128 positive = _mm_cmpgt_ps (hi, zero);
        const __m128 a = _mm_div_ps (select (positive, lo, hi), select (positive, hi, one));
        const __m128 t = _mm_mul_ps (a, a);
        __m128 p = _mm_set1_ps (-0.0017011701f);
        p = _mm_add_ps (_mm_mul_ps (p, t), _mm_set1_ps (0.010487650f));
        p = _mm_sub_ps (_mm_mul_ps (p, t), _mm_set1_ps (0.030351864f));
        p = _mm_add_ps (_mm_mul_ps (p, t), _mm_set1_ps (0.057089556f));
        p = _mm_sub_ps (_mm_mul_ps (p, t), _mm_set1_ps (0.083497249f));
        p = _mm_add_ps (_mm_mul_ps (p, t), _mm_set1_ps (0.10932341f));
        p = _mm_sub_ps (_mm_mul_ps (p, t), _mm_set1_ps (0.14260016f));
        p = _mm_add_ps (_mm_mul_ps (p, t), _mm_set1_ps (0.19998075f));
        p = _mm_sub_ps (_mm_mul_ps (p, t), _mm_set1_ps (0.33333278f));
        p = _mm_add_ps (_mm_mul_ps (p, t), one);
        __m128 r = _mm_mul_ps (a, p);
        r = select (steep, _mm_sub_ps (halfPi, r), r);
        const __m128 negativeX = _mm_castsi128_ps (_mm_srai_epi32 (_mm_castps_si128 (x), 31));
        r = select (negativeX, _mm_sub_ps (pi, r), r);
        _mm_storeu_ps (im + i, _mm_or_ps (_mm_andnot_ps (sign, r), _mm_and_ps (sign, y)));
        _mm_storeu_ps (re + i, _mm_add_ps (_mm_mul_ps (x, x), _mm_mul_ps (y, y)));
    }
#endif
    for (; i < n; ++i)
    {
        const float x = re[i], y = im[i];
        re[i] = x * x + y * y;
        im[i] = phaseOf (y, x);
    }
}

// x[i] = sqrt (x[i]) for non-negative x (correctly rounded either way; the vector form spares
// the per-value errno check that keeps sqrtf from vectorising).
void squareRoots (float* x, int32_t n)
{
    int32_t i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    for (; i + 4 <= n; i += 4)
        _mm_storeu_ps (x + i, _mm_sqrt_ps (_mm_loadu_ps (x + i)));
#endif
    for (; i < n; ++i)
        x[i] = sqrtf (x[i]);
}

bool isReady (const char* what)
{
    if (ready.load (std::memory_order_acquire) == 1)
        return true;
    VOCODER_LOG (4, "%s called before the transforms were prepared", what);
    return false;
}

} // namespace

// Scratch for the transforms: two interleaved work arrays for the plans and two halves for the
// largest complex size, made once and owned by whoever runs the transforms.
struct VocoderFftScratch
{
    float* work;   // 2 x kLargestComplex, aligned like the planning buffers
    float* result; // 2 x kLargestComplex, aligned
    float* even;   // kLargestComplex
    float* odd;    // kLargestComplex
};

namespace
{
void complexTransform (float* re, float* im, int32_t log2Size, bool forward, const VocoderFftScratch& scratch);

// The largest size runs as one radix-2 step over two transforms of half the size: the plans FFTW
// measures for it keep a buffer that they allocate on every execution, which the audio thread must
// not do.
void complexTransformByHalves (float* re, float* im, int32_t log2Size, bool forward, float* evenScratch, float* oddScratch,
                               const VocoderFftScratch& scratch)
{
    const int32_t n = 1 << log2Size, h = n / 2;
    const int32_t stride = kMaxRealSize / n;
    float* evenRe = evenScratch;
    float* evenIm = evenScratch + h;
    float* oddRe = oddScratch;
    float* oddIm = oddScratch + h;
    for (int32_t i = 0; i < h; ++i)
    {
        evenRe[i] = re[2 * i];
        evenIm[i] = im[2 * i];
        oddRe[i] = re[2 * i + 1];
        oddIm[i] = im[2 * i + 1];
    }
    complexTransform (evenRe, evenIm, log2Size - 1, forward, scratch);
    complexTransform (oddRe, oddIm, log2Size - 1, forward, scratch);
    for (int32_t k = 0; k < h; ++k)
    {
        const float wr = twiddleCos[k * stride];
        const float wi = forward ? twiddleSin[k * stride] : -twiddleSin[k * stride]; // e^(-+ j 2 pi k / n)
        const float tr = wr * oddRe[k] - wi * oddIm[k];
        const float ti = wr * oddIm[k] + wi * oddRe[k];
        re[k] = evenRe[k] + tr;
        im[k] = evenIm[k] + ti;
        re[k + h] = evenRe[k] - tr;
        im[k + h] = evenIm[k] - ti;
    }
}

// In place on split arrays, unscaled; forward uses e^(-j...), inverse e^(+j...).
void complexTransform (float* re, float* im, int32_t log2Size, bool forward, const VocoderFftScratch& scratch)
{
    if (log2Size == VOCODER_FFT_COMPLEX_MAX_LOG2)
    {
        complexTransformByHalves (re, im, log2Size, forward, scratch.even, scratch.odd, scratch);
        return;
    }
    float* work = scratch.work;
    float* result = scratch.result;
    const int32_t n = 1 << log2Size;
    for (int32_t i = 0; i < n; ++i)
    {
        work[2 * i] = re[i];
        work[2 * i + 1] = im[i];
    }
    fftwf_execute_dft (forward ? forwardPlans[log2Size] : backwardPlans[log2Size], reinterpret_cast<fftwf_complex*> (work),
                       reinterpret_cast<fftwf_complex*> (result));
    for (int32_t i = 0; i < n; ++i)
    {
        re[i] = result[2 * i];
        im[i] = result[2 * i + 1];
    }
}

// Visits the bins in pairs k and h - k (each needs the other's value) and replaces both with
// bin (index, value at index, value at the partner index).
template <typename Bin>
void transformBinPairs (float* first, float* second, int32_t h, Bin bin)
{
    for (int32_t k = 1; k <= h / 2; ++k)
    {
        const int32_t m = h - k;
        const float kr = first[k], ki = second[k], mr = first[m], mi = second[m];
        bin (k, kr, ki, mr, mi, first[k], second[k]);
        bin (m, mr, mi, kr, ki, first[m], second[m]);
    }
}

// 2 X[k] = S + W^k (D / j), with S = Zk + conj (Zm), D = Zk - conj (Zm), m = h - k.
inline void forwardBin (int32_t index, int32_t stride, float pr, float pi, float qr, float qi, float& outR, float& outI)
{
    const float sr = pr + qr, si = pi - qi;
    const float dr = pi + qi, di = -(pr - qr); // D / j
    const float wr = twiddleCos[index * stride], wi = twiddleSin[index * stride];
    outR = sr + wr * dr - wi * di;
    outI = si + wr * di + wi * dr;
}

// 2 Z[k] = S + j conj (W^k) D, with S = Yk + conj (Ym), D = Yk - conj (Ym), m = h - k.
inline void inverseBin (int32_t index, int32_t stride, float pr, float pi, float qr, float qi, float& outR, float& outI)
{
    const float sr = pr + qr, si = pi - qi;
    const float dr = pr - qr, di = pi + qi;
    const float wr = twiddleCos[index * stride], wi = -twiddleSin[index * stride];
    const float er = wr * dr - wi * di, ei = wr * di + wi * dr; // conj (W^k) D
    outR = sr - ei;                                            // S + j (er + j ei)
    outI = si + er;
}

// The forward transform of 2^L samples given in time order (null: split in first and second),
// its bins into first and second.
void realForward (const float* samples, float* first, float* second, int32_t log2Size, const VocoderFftScratch& scratch)
{
    const int32_t h = 1 << (log2Size - 1);
    const int32_t stride = kMaxRealSize >> log2Size;
    if (log2Size - 1 == VOCODER_FFT_COMPLEX_MAX_LOG2)
    {
        if (samples != nullptr)
            vocoder_deinterleave (samples, first, second, h);
        complexTransform (first, second, log2Size - 1, true, scratch);
        const float a = first[0], b = second[0];
        first[0] = 2.0f * (a + b);
        second[0] = 2.0f * (a - b);
        transformBinPairs (first, second, h, [stride] (int32_t index, float pr, float pi, float qr, float qi, float& outR,
                                                      float& outI) { forwardBin (index, stride, pr, pi, qr, qi, outR, outI); });
        return;
    }
    // The transform runs on an interleaved copy (the samples in time order are just that); the
    // untangling reads the result into the halves, every bin from its own value and its
    // partner's, four at a time.
    float* work = scratch.work;
    if (samples != nullptr)
        memcpy (work, samples, sizeof (float) * 2 * (size_t) h);
    else
        vocoder_interleave (first, second, work, h);
    float* result = scratch.result;
    fftwf_execute_dft (forwardPlans[log2Size - 1], reinterpret_cast<fftwf_complex*> (work),
                       reinterpret_cast<fftwf_complex*> (result));
    // The untangling reads the interleaved result in place: bin k at result[2k], result[2k + 1].
    const float* z = result;
    const float a = z[0], b = z[1];
    first[0] = 2.0f * (a + b);
    second[0] = 2.0f * (a - b);
    const float* wc = sizeTwiddleCos + h;
    const float* ws = sizeTwiddleSin + h;
    int32_t k = 1;
#if defined(__SSE2__)
    // Four bins at a time, their partners read backwards and reversed; the same operations in
    // the same order as the scalar loop below, so the result is the same to the bit.
    const __m128 sign = _mm_set1_ps (-0.0f);
    for (; k + 3 < h; k += 4)
    {
        const int32_t m = h - k - 3;
        const __m128 p0 = _mm_loadu_ps (z + 2 * k), p1 = _mm_loadu_ps (z + 2 * k + 4);
        const __m128 q0 = _mm_loadu_ps (z + 2 * m), q1 = _mm_loadu_ps (z + 2 * m + 4);
        const __m128 pr = _mm_shuffle_ps (p0, p1, _MM_SHUFFLE (2, 0, 2, 0)), pi = _mm_shuffle_ps (p0, p1, _MM_SHUFFLE (3, 1, 3, 1));
        const __m128 qr = _mm_shuffle_ps (q1, q0, _MM_SHUFFLE (0, 2, 0, 2)), qi = _mm_shuffle_ps (q1, q0, _MM_SHUFFLE (1, 3, 1, 3));
        const __m128 sr = _mm_add_ps (pr, qr), si = _mm_sub_ps (pi, qi);
        const __m128 dr = _mm_add_ps (pi, qi), di = _mm_xor_ps (_mm_sub_ps (pr, qr), sign);
        const __m128 wr = _mm_loadu_ps (wc + k), wi = _mm_loadu_ps (ws + k);
        _mm_storeu_ps (first + k, _mm_sub_ps (_mm_add_ps (sr, _mm_mul_ps (wr, dr)), _mm_mul_ps (wi, di)));
        _mm_storeu_ps (second + k, _mm_add_ps (_mm_add_ps (si, _mm_mul_ps (wr, di)), _mm_mul_ps (wi, dr)));
    }
#endif
    for (; k < h; ++k)
    {
        const int32_t m = h - k;
        const float pr = z[2 * k], pi = z[2 * k + 1], qr = z[2 * m], qi = z[2 * m + 1];
        const float sr = pr + qr, si = pi - qi;
        const float dr = pi + qi, di = -(pr - qr);
        const float wr = wc[k], wi = ws[k];
        first[k] = sr + wr * dr - wi * di;
        second[k] = si + wr * di + wi * dr;
    }
}

// The inverse transform; returns the time samples interleaved (x[2i] + j x[2i + 1] at [2i],
// [2i + 1]) in the scratch's result, or null at the largest size, whose samples it leaves split
// in first and second.
const float* realInverseInterleaved (float* first, float* second, int32_t log2Size, const VocoderFftScratch& scratch)
{
    const int32_t h = 1 << (log2Size - 1);
    const int32_t stride = kMaxRealSize >> log2Size;
    const float dc = first[0], nyquist = second[0];
    if (log2Size - 1 == VOCODER_FFT_COMPLEX_MAX_LOG2)
    {
        first[0] = dc + nyquist;
        second[0] = dc - nyquist;
        transformBinPairs (first, second, h, [stride] (int32_t index, float pr, float pi, float qr, float qi, float& outR,
                                                      float& outI) { inverseBin (index, stride, pr, pi, qr, qi, outR, outI); });
        complexTransform (first, second, log2Size - 1, false, scratch);
        return nullptr;
    }
    // The untangling writes the interleaved copy the transform runs on, every bin from its own
    // value and its partner's, in one loop that vectorises.
    float* work = scratch.work;
    work[0] = dc + nyquist;
    work[1] = dc - nyquist;
    const float* wc = sizeTwiddleCos + h;
    const float* ws = sizeTwiddleSin + h;
    for (int32_t k = 1; k < h; ++k)
    {
        const int32_t m = h - k;
        const float pr = first[k], pi = second[k], qr = first[m], qi = second[m];
        const float sr = pr + qr, si = pi - qi;
        const float dr = pr - qr, di = pi + qi;
        const float wr = wc[k], wi = -ws[k];
        const float er = wr * dr - wi * di, ei = wr * di + wi * dr;
        work[2 * k] = sr - ei;
        work[2 * k + 1] = si + er;
    }
    float* result = scratch.result;
    fftwf_execute_dft (backwardPlans[log2Size - 1], reinterpret_cast<fftwf_complex*> (work),
                       reinterpret_cast<fftwf_complex*> (result));
    return result;
}

void realInverse (float* first, float* second, int32_t log2Size, const VocoderFftScratch& scratch)
{
    if (const float* result = realInverseInterleaved (first, second, log2Size, scratch))
        vocoder_deinterleave (result, first, second, 1 << (log2Size - 1));
}

// out[i] = x[i] scale for i < count, from the time samples interleaved (or, with null, split in
// first and second).
void scaledSamples (const float* interleaved, const float* first, const float* second, float scale, float* out, int32_t count)
{
    if (interleaved != nullptr)
    {
        for (int32_t i = 0; i < count; ++i)
            out[i] = interleaved[i] * scale;
        return;
    }
    for (int32_t i = 0; i < count; ++i)
        out[i] = ((i & 1) != 0 ? second[i / 2] : first[i / 2]) * scale;
}
} // namespace

namespace
{
// What the transforms keep for the process goes when the program ends or the plug-in's module is
// unloaded (this object's destructor runs then): the plans, then FFTW's own planner state. That
// state is ours alone, since the engine links a private copy of FFTW (see engine/CMakeLists.txt);
// in a shared copy, which a host may use itself, cleaning up would undo the host's plans. By then
// no engine exists; a later prepare in the same process would make everything afresh.
struct ProcessPlans
{
    ~ProcessPlans()
    {
        std::lock_guard<std::mutex> lock (planLock);
        if (ready.exchange (0, std::memory_order_acq_rel) == 0)
            return;
        for (int32_t l = VOCODER_FFT_COMPLEX_MIN_LOG2; l <= VOCODER_FFT_COMPLEX_MAX_LOG2; ++l)
            for (fftwf_plan* plan : { &forwardPlans[l], &backwardPlans[l] })
                if (*plan != nullptr)
                {
                    fftwf_destroy_plan (*plan);
                    *plan = nullptr;
                }
        fftwf_cleanup();
    }
} processPlans;
} // namespace

int32_t vocoder_fft_prepare (void)
{
    const int32_t state = ready.load (std::memory_order_acquire);
    if (state != 0)
        return state == 1 ? 1 : 0;
    std::lock_guard<std::mutex> lock (planLock);
    if (ready.load (std::memory_order_relaxed) == 0)
    {
        const bool ok = makePlans();
        if (! ok)
            VOCODER_LOG (4, "FFT plans could not be made");
        ready.store (ok ? 1 : -1, std::memory_order_release);
    }
    return ready.load (std::memory_order_relaxed) == 1 ? 1 : 0;
}

namespace
{
// Scratch on the caller's stack, for the callers that have no record of their own (tools and
// tests; the engine's stages pass the scratch of their configuration).
struct StackScratch
{
    alignas (kWorkAlignment) float work[2 * kLargestComplex];
    alignas (kWorkAlignment) float result[2 * kLargestComplex];
    float even[kLargestComplex];
    float odd[kLargestComplex];
    VocoderFftScratch view() { return { work, result, even, odd }; }
};

void realTransform (float* first, float* second, int32_t log2Size, int32_t forward, const VocoderFftScratch& scratch)
{
    if (forward)
        realForward (nullptr, first, second, log2Size, scratch);
    else
        realInverse (first, second, log2Size, scratch);
}

void polarTransform (float* magnitude, float* phase, int32_t log2Size, int32_t forward, const VocoderFftScratch& scratch)
{
    const int32_t h = 1 << (log2Size - 1);
    if (forward)
    {
        realForward (nullptr, magnitude, phase, log2Size, scratch);
        polarBins (magnitude + 1, phase + 1, h - 1);
        squareRoots (magnitude + 1, h - 1);
    }
    else
    {
        for (int32_t k = 1; k < h; ++k)
        {
            const float mag = magnitude[k], ph = phase[k];
            magnitude[k] = mag * cosf (ph);
            phase[k] = mag * sinf (ph);
        }
        realInverse (magnitude, phase, log2Size, scratch);
    }
}

// Runs run (scratch) in the scratch given, or in one on the stack when there is none.
template <typename Run>
void inScratch (VocoderFftScratch* scratch, Run run)
{
    if (scratch != nullptr)
    {
        run (*scratch);
        return;
    }
    StackScratch own;
    run (own.view());
}

bool realSizeOk (int32_t log2Size, const char* what)
{
    return log2Size >= VOCODER_FFT_REAL_MIN_LOG2 && log2Size <= VOCODER_FFT_REAL_MAX_LOG2 && isReady (what);
}

bool complexSizeOk (int32_t log2Size, const char* what)
{
    return log2Size >= VOCODER_FFT_COMPLEX_MIN_LOG2 && log2Size <= VOCODER_FFT_COMPLEX_MAX_LOG2 && isReady (what);
}
} // namespace

VocoderFftScratch* vocoder_fft_scratch_new (void)
{
    VocoderFftScratch* s = (VocoderFftScratch*) calloc (1, sizeof (VocoderFftScratch));
    if (s == nullptr)
        return nullptr;
    s->work = fftwf_alloc_real (2 * (size_t) kLargestComplex);
    s->result = fftwf_alloc_real (2 * (size_t) kLargestComplex);
    s->even = fftwf_alloc_real ((size_t) kLargestComplex);
    s->odd = fftwf_alloc_real ((size_t) kLargestComplex);
    if (s->work == nullptr || s->result == nullptr || s->even == nullptr || s->odd == nullptr
        || fftwf_alignment_of (s->work) != 0 || fftwf_alignment_of (s->result) != 0)
    {
        VOCODER_LOG (3, "malloc failed");
        vocoder_fft_scratch_free (s);
        return nullptr;
    }
    return s;
}

void vocoder_fft_scratch_free (VocoderFftScratch* scratch)
{
    if (scratch == nullptr)
        return;
    fftwf_free (scratch->work);
    fftwf_free (scratch->result);
    fftwf_free (scratch->even);
    fftwf_free (scratch->odd);
    free (scratch);
}

void vocoder_fft_real (float* first, float* second, int32_t log2Size, int32_t forward)
{
    vocoder_fft_real_with (nullptr, first, second, log2Size, forward);
}

void vocoder_fft_real_with (VocoderFftScratch* scratch, float* first, float* second, int32_t log2Size, int32_t forward)
{
    if (! realSizeOk (log2Size, "vocoder_fft_real"))
        return;
    inScratch (scratch, [&] (const VocoderFftScratch& use) { realTransform (first, second, log2Size, forward, use); });
}

void vocoder_fft_real_forward_from_with (VocoderFftScratch* scratch, const float* samples, float* first, float* second,
                                         int32_t log2Size)
{
    if (! realSizeOk (log2Size, "vocoder_fft_real_forward_from"))
        return;
    inScratch (scratch, [&] (const VocoderFftScratch& use) { realForward (samples, first, second, log2Size, use); });
}

void vocoder_fft_real_inverse_scaled_with (VocoderFftScratch* scratch, float* first, float* second, int32_t log2Size,
                                           float scale, float* out, int32_t count)
{
    if (! realSizeOk (log2Size, "vocoder_fft_real_inverse_scaled"))
        return;
    count = count < 0 ? 0 : (count > (1 << log2Size) ? 1 << log2Size : count);
    inScratch (scratch, [&] (const VocoderFftScratch& use) {
        scaledSamples (realInverseInterleaved (first, second, log2Size, use), first, second, scale, out, count);
    });
}

void vocoder_fft_complex (float* real, float* imaginary, int32_t log2Size, int32_t forward)
{
    vocoder_fft_complex_with (nullptr, real, imaginary, log2Size, forward);
}

void vocoder_fft_complex_with (VocoderFftScratch* scratch, float* real, float* imaginary, int32_t log2Size, int32_t forward)
{
    if (! complexSizeOk (log2Size, "vocoder_fft_complex"))
        return;
    inScratch (scratch, [&] (const VocoderFftScratch& use) {
        complexTransform (real, imaginary, log2Size, forward != 0, use);
    });
}

void vocoder_fft_complex_by_halves (float* real, float* imaginary, int32_t log2Size, int32_t forward,
                                    float* evenScratch, float* oddScratch)
{
    vocoder_fft_complex_by_halves_with (nullptr, real, imaginary, log2Size, forward, evenScratch, oddScratch);
}

void vocoder_fft_complex_by_halves_with (VocoderFftScratch* scratch, float* real, float* imaginary, int32_t log2Size,
                                         int32_t forward, float* evenScratch, float* oddScratch)
{
    if (log2Size <= VOCODER_FFT_COMPLEX_MIN_LOG2 || log2Size > VOCODER_FFT_REAL_MAX_LOG2
        || ! isReady ("vocoder_fft_complex_by_halves"))
        return;
    inScratch (scratch, [&] (const VocoderFftScratch& use) {
        complexTransformByHalves (real, imaginary, log2Size, forward != 0, evenScratch, oddScratch, use);
    });
}

void vocoder_fft_polar (float* magnitude, float* phase, int32_t log2Size, int32_t forward)
{
    vocoder_fft_polar_with (nullptr, magnitude, phase, log2Size, forward);
}

void vocoder_fft_polar_with (VocoderFftScratch* scratch, float* magnitude, float* phase, int32_t log2Size, int32_t forward)
{
    if (! realSizeOk (log2Size, "vocoder_fft_polar"))
        return;
    inScratch (scratch, [&] (const VocoderFftScratch& use) { polarTransform (magnitude, phase, log2Size, forward, use); });
}

void vocoder_deinterleave (const float* interleaved, float* first, float* second, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
    {
        first[i] = interleaved[2 * i];
        second[i] = interleaved[2 * i + 1];
    }
}

void vocoder_interleave (const float* first, const float* second, float* interleaved, int32_t n)
{
    for (int32_t i = 0; i < n; ++i)
    {
        interleaved[2 * i] = first[i];
        interleaved[2 * i + 1] = second[i];
    }
}

float vocoder_dot_product (const float* a, const float* b, int32_t n)
{
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i)
        sum += a[i] * b[i];
    return sum;
}
