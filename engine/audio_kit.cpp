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

namespace
{
constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kMaxRealSize = 1 << VOCODER_FFT_REAL_MAX_LOG2;
constexpr int32_t kPlanCount = VOCODER_FFT_COMPLEX_MAX_LOG2 + 1;

std::mutex planLock;
std::atomic<int32_t> ready { 0 }; // 1 ready, -1 failed
// In-place interleaved complex plans per log2 size, forward and backward. They run on a work
// buffer on the caller's stack, aligned like the planning buffer, since FFTW's new-array execute
// needs the same alignment (and for split arrays the same real/imaginary distance) as at planning.
fftwf_plan forwardPlans[kPlanCount];
fftwf_plan backwardPlans[kPlanCount];
float twiddleCos[kMaxRealSize / 2]; // cos and -sin of 2 pi k / kMaxRealSize
float twiddleSin[kMaxRealSize / 2];

constexpr size_t kWorkAlignment = 64;
// Measured plans run about twice as fast as estimated ones at the larger sizes; the time limit
// keeps the one-time planning of all sizes short.
constexpr double kPlanSecondsEach = 0.02;
constexpr int32_t kLargestComplex = 1 << VOCODER_FFT_COMPLEX_MAX_LOG2;

bool makePlans()
{
    fftwf_complex* work = fftwf_alloc_complex ((size_t) kLargestComplex);
    if (work == nullptr)
        return false;
    bool ok = true;
    fftwf_set_timelimit (kPlanSecondsEach);
    // FFTW's buffered solvers allocate their buffers on every execution; the audio thread must not.
    const unsigned flags = FFTW_MEASURE | FFTW_NO_BUFFERING;
    for (int32_t l = VOCODER_FFT_COMPLEX_MIN_LOG2; l <= VOCODER_FFT_COMPLEX_MAX_LOG2; ++l)
    {
        forwardPlans[l] = fftwf_plan_dft_1d (1 << l, work, work, FFTW_FORWARD, flags);
        backwardPlans[l] = fftwf_plan_dft_1d (1 << l, work, work, FFTW_BACKWARD, flags);
        ok = ok && forwardPlans[l] != nullptr && backwardPlans[l] != nullptr;
    }
    ok = ok && fftwf_alignment_of ((float*) work) == 0;
    fftwf_free (work);
    for (int32_t k = 0; k < kMaxRealSize / 2; ++k)
    {
        twiddleCos[k] = (float) cos (2.0 * kPi * k / kMaxRealSize);
        twiddleSin[k] = (float) -sin (2.0 * kPi * k / kMaxRealSize);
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
    const float a = hi > 0.0f ? lo / hi : (hi == hi ? 0.0f : hi);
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

bool isReady (const char* what)
{
    if (ready.load (std::memory_order_acquire) == 1)
        return true;
    VOCODER_LOG (4, "%s called before the transforms were prepared", what);
    return false;
}

void complexTransform (float* re, float* im, int32_t log2Size, bool forward);

// The largest size runs as one radix-2 step over two transforms of half the size: the plans FFTW
// measures for it keep a buffer that they allocate on every execution, which the audio thread must
// not do.
void complexTransformByHalves (float* re, float* im, int32_t log2Size, bool forward)
{
    const int32_t n = 1 << log2Size, h = n / 2;
    const int32_t stride = kMaxRealSize / n;
    float evenRe[kLargestComplex / 2], evenIm[kLargestComplex / 2], oddRe[kLargestComplex / 2], oddIm[kLargestComplex / 2];
    for (int32_t i = 0; i < h; ++i)
    {
        evenRe[i] = re[2 * i];
        evenIm[i] = im[2 * i];
        oddRe[i] = re[2 * i + 1];
        oddIm[i] = im[2 * i + 1];
    }
    complexTransform (evenRe, evenIm, log2Size - 1, forward);
    complexTransform (oddRe, oddIm, log2Size - 1, forward);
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
void complexTransform (float* re, float* im, int32_t log2Size, bool forward)
{
    if (log2Size == VOCODER_FFT_COMPLEX_MAX_LOG2)
    {
        complexTransformByHalves (re, im, log2Size, forward);
        return;
    }
    alignas (kWorkAlignment) float work[2 * kLargestComplex];
    const int32_t n = 1 << log2Size;
    for (int32_t i = 0; i < n; ++i)
    {
        work[2 * i] = re[i];
        work[2 * i + 1] = im[i];
    }
    fftwf_complex* buffer = reinterpret_cast<fftwf_complex*> (work);
    fftwf_execute_dft (forward ? forwardPlans[log2Size] : backwardPlans[log2Size], buffer, buffer);
    for (int32_t i = 0; i < n; ++i)
    {
        re[i] = work[2 * i];
        im[i] = work[2 * i + 1];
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

void realForward (float* first, float* second, int32_t log2Size)
{
    const int32_t h = 1 << (log2Size - 1);
    const int32_t stride = kMaxRealSize >> log2Size;
    complexTransform (first, second, log2Size - 1, true);

    const float a = first[0], b = second[0];
    first[0] = 2.0f * (a + b);
    second[0] = 2.0f * (a - b);
    // 2 X[k] = S + W^k (D / j), with S = Zk + conj (Zm), D = Zk - conj (Zm), m = h - k.
    transformBinPairs (first, second, h, [stride] (int32_t index, float pr, float pi, float qr, float qi, float& outR,
                                                  float& outI) {
        const float sr = pr + qr, si = pi - qi;
        const float dr = pi + qi, di = -(pr - qr); // D / j
        const float wr = twiddleCos[index * stride], wi = twiddleSin[index * stride];
        outR = sr + wr * dr - wi * di;
        outI = si + wr * di + wi * dr;
    });
}

void realInverse (float* first, float* second, int32_t log2Size)
{
    const int32_t h = 1 << (log2Size - 1);
    const int32_t stride = kMaxRealSize >> log2Size;

    const float dc = first[0], nyquist = second[0];
    first[0] = dc + nyquist;
    second[0] = dc - nyquist;
    // 2 Z[k] = S + j conj (W^k) D, with S = Yk + conj (Ym), D = Yk - conj (Ym), m = h - k.
    transformBinPairs (first, second, h, [stride] (int32_t index, float pr, float pi, float qr, float qi, float& outR,
                                                  float& outI) {
        const float sr = pr + qr, si = pi - qi;
        const float dr = pr - qr, di = pi + qi;
        const float wr = twiddleCos[index * stride], wi = -twiddleSin[index * stride];
        const float er = wr * dr - wi * di, ei = wr * di + wi * dr; // conj (W^k) D
        outR = sr - ei;                                            // S + j (er + j ei)
        outI = si + er;
    });
    complexTransform (first, second, log2Size - 1, false);
}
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

void vocoder_fft_real (float* first, float* second, int32_t log2Size, int32_t forward)
{
    if (log2Size < VOCODER_FFT_REAL_MIN_LOG2 || log2Size > VOCODER_FFT_REAL_MAX_LOG2 || ! isReady ("vocoder_fft_real"))
        return;
    if (forward)
        realForward (first, second, log2Size);
    else
        realInverse (first, second, log2Size);
}

void vocoder_fft_complex (float* real, float* imaginary, int32_t log2Size, int32_t forward)
{
    if (log2Size < VOCODER_FFT_COMPLEX_MIN_LOG2 || log2Size > VOCODER_FFT_COMPLEX_MAX_LOG2
        || ! isReady ("vocoder_fft_complex"))
        return;
    complexTransform (real, imaginary, log2Size, forward != 0);
}

void vocoder_fft_polar (float* magnitude, float* phase, int32_t log2Size, int32_t forward)
{
    if (log2Size < VOCODER_FFT_REAL_MIN_LOG2 || log2Size > VOCODER_FFT_REAL_MAX_LOG2 || ! isReady ("vocoder_fft_polar"))
        return;
    const int32_t h = 1 << (log2Size - 1);
    if (forward)
    {
        realForward (magnitude, phase, log2Size);
        for (int32_t k = 1; k < h; ++k)
        {
            const float re = magnitude[k], im = phase[k];
            magnitude[k] = re * re + im * im;
            phase[k] = phaseOf (im, re);
        }
        for (int32_t k = 1; k < h; ++k)
            magnitude[k] = sqrtf (magnitude[k]);
    }
    else
    {
        for (int32_t k = 1; k < h; ++k)
        {
            const float mag = magnitude[k], ph = phase[k];
            magnitude[k] = mag * cosf (ph);
            phase[k] = mag * sinf (ph);
        }
        realInverse (magnitude, phase, log2Size);
    }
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
