#pragma once
// The vocal-tract filter's response from its cepstrum's transform (see vocal_tract_filter.cpp):
// per bin, e^r from the exponent table and the sine table's cosine and sine of phi. Where the
// processor gathers eight floats at once, eight bins side by side, each lane with the one-by-one
// operations, so the response is the same to the bit either way.

#include <stdint.h>

/** filterRe[j] = e^r cos phi and filterIm[j] = e^r sin phi for bins from <= j < n, r = re[j] held
    to [-8, 7.9999] (-8 where not a number), phi = im[j] (0 where not finite); expTable is the
    process-wide e^x table, sineTable the 1024-point sine table. */
void vocal_tract_response_one_by_one (const float* re, const float* im, int32_t from, int32_t n, const float* expTable,
                                      const float* sineTable, float* filterRe, float* filterIm);

/** The same for bins 0 .. n - 1, eight at a time where the processor can. */
void vocal_tract_response (const float* re, const float* im, int32_t n, const float* expTable, const float* sineTable,
                           float* filterRe, float* filterIm);

/** True where the processor gathers eight floats at once (x86-64 with AVX2). */
extern const bool vocal_tract_lanes_available;

/** Bins 0 .. n rounded down to eight, eight at a time (only where vocal_tract_lanes_available);
    returns the bins done. */
int32_t vocal_tract_response_in_lanes (const float* re, const float* im, int32_t n, const float* expTable,
                                       const float* sineTable, float* filterRe, float* filterIm);
