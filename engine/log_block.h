#pragma once
// Logarithms of whole blocks of samples, for the per-bin spectra of every analysis frame.
//
// Every value is the same to the bit as the C library's log10f / log2f of the same input on the
// same processor: on a processor with AVX2 and FMA (where the C library itself takes its FMA
// code) eight values are worked out side by side with the C library's own reduction, table and
// polynomial, in its order of operations; anywhere else, and for the inputs those functions
// treat apart (zero, negatives, subnormals, infinities, NaN), the C library is called. So a
// block's results never depend on which path worked them out.

#include <stdint.h>

/** out[i] = log10f (in[i]) for i < n; in and out may be the same array. */
void log_block_log10f (const float* in, float* out, int32_t n);

/** out[i] = log2f (in[i]) for i < n; in and out may be the same array. */
void log_block_log2f (const float* in, float* out, int32_t n);

/** Whether the side-by-side path is in use on this processor (for tests and benchmarks). */
int32_t log_block_vectorised (void);
