#pragma once
// The magnitudes of a block of complex bins.
//
// Every value is the same to the bit as the C library's hypotf of the same pair: for two finite
// values that is the double-precision square root of the exact sum of their squares (each square
// of a float is exact in double), rounded once to float, which four lanes at a time reproduce where
// the processor has AVX2. Pairs with an infinity or a not-a-number go to the C library.

#include <stdint.h>

/** out[i] = hypotf (re[i], im[i]) for i < n; out may be re or im. */
void hypot_block (const float* re, const float* im, float* out, int32_t n);
