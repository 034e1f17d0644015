#pragma once
// The engine's FFT and vector routines, in place on 32-bit floats.
//
// Real FFT layout and scale: 2^L real samples go in as even-indexed samples in `first` and
// odd-indexed samples in `second` (2^(L-1) each). Forward leaves 2^(L-1) bins, real parts in
// `first`, imaginary parts in `second`, with the DC bin's real value in first[0] and the Nyquist
// bin's real value in second[0]; every bin (DC and Nyquist included) is twice the plain DFT
// X[k] = sum x[n] e^(-2 pi i k n / 2^L). The inverse takes that layout back and is the
// unnormalised inverse DFT: given the plain DFT of x it returns 2^L x, so forward then inverse
// returns 2^(L+1) x. The complex FFT is unscaled both ways.
//
// The transforms run on plans made once per process by vocoder_fft_prepare, which every engine
// create calls (under one process-wide lock, never on the audio thread); they are freed when the
// program ends or the plug-in's module is unloaded. Running a transform
// allocates nothing, takes no lock and is safe on several threads at once with distinct arrays.
// A size outside the stated range, or a call before any prepare, leaves the arrays unchanged.

#include <stdint.h>

#define VOCODER_FFT_REAL_MIN_LOG2 5
#define VOCODER_FFT_REAL_MAX_LOG2 13
#define VOCODER_FFT_COMPLEX_MIN_LOG2 4
#define VOCODER_FFT_COMPLEX_MAX_LOG2 12

/** Makes the process-wide plans and tables once; later calls return at once. Safe from several
    threads at once. Returns 1 when the transforms are ready, 0 when they could not be made. */
int32_t vocoder_fft_prepare (void);

/** Scratch for the transforms below, sized at creation for the largest of them (about 96 KB):
    whoever runs transforms on the audio thread owns one and passes it to the _with forms, so that
    no large scratch lands on the audio thread's stack. A scratch serves one thread at a time. The
    forms without it keep their scratch on the caller's stack (tools and tests). */
struct VocoderFftScratch;
VocoderFftScratch* vocoder_fft_scratch_new (void);
void vocoder_fft_scratch_free (VocoderFftScratch* scratch);

/** Real FFT of 2^L samples (L 5..13); forward 1, inverse 0. */
void vocoder_fft_real (float* first, float* second, int32_t log2Size, int32_t forward);
/** Unscaled complex FFT of 2^L points (L 4..12). */
void vocoder_fft_complex (float* real, float* imaginary, int32_t log2Size, int32_t forward);
/** The unscaled complex FFT up to twice the largest size above (L 5..13): one radix-2 step over two
    kit transforms of half the size, in the caller's scratch (evenScratch and oddScratch hold 2^L
    floats each), so nothing large lands on the stack. */
void vocoder_fft_complex_by_halves (float* real, float* imaginary, int32_t log2Size, int32_t forward,
                                    float* evenScratch, float* oddScratch);
/** The real FFT with the bins as magnitude (same scale) and phase in radians (L 5..13). The DC and
    Nyquist bins keep the real layout: their signed real values sit in magnitude[0] and phase[0]. */
void vocoder_fft_polar (float* magnitude, float* phase, int32_t log2Size, int32_t forward);

/** first[i] = interleaved[2i], second[i] = interleaved[2i + 1] for i < n. */
void vocoder_deinterleave (const float* interleaved, float* first, float* second, int32_t n);
/** interleaved[2i] = first[i], interleaved[2i + 1] = second[i] for i < n. */
void vocoder_interleave (const float* first, const float* second, float* interleaved, int32_t n);
/** Sum of a[i] b[i] for i < n. */
float vocoder_dot_product (const float* a, const float* b, int32_t n);

/** The transforms above with the scratch given (null: on the caller's stack). */
void vocoder_fft_real_with (VocoderFftScratch* scratch, float* first, float* second, int32_t log2Size, int32_t forward);
void vocoder_fft_complex_with (VocoderFftScratch* scratch, float* real, float* imaginary, int32_t log2Size, int32_t forward);
void vocoder_fft_complex_by_halves_with (VocoderFftScratch* scratch, float* real, float* imaginary, int32_t log2Size,
                                         int32_t forward, float* evenScratch, float* oddScratch);
void vocoder_fft_polar_with (VocoderFftScratch* scratch, float* magnitude, float* phase, int32_t log2Size, int32_t forward);
/** The forward real transform of 2^L samples given in time order (samples[2i] is the even
    sample, samples[2i + 1] the odd one): exactly vocoder_fft_real after deinterleaving them into
    first and second, which receive the bins. */
void vocoder_fft_real_forward_from_with (VocoderFftScratch* scratch, const float* samples, float* first, float* second,
                                         int32_t log2Size);
/** The inverse real transform with its samples in time order, each times scale: out[i] = scale
    x[i] for i < count (held within 0 .. 2^L), where x is the signal the inverse of
    vocoder_fft_real leaves as x[2i] = first[i], x[2i + 1] = second[i]; the same values to the
    bit as that inverse followed by the scaling. first and second are used as scratch. */
void vocoder_fft_real_inverse_scaled_with (VocoderFftScratch* scratch, float* first, float* second, int32_t log2Size,
                                           float scale, float* out, int32_t count);
