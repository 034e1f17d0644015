#pragma once
// The frame analyzer's spectral modelling steps: a smooth spectral envelope in dB from the frame's
// noise-reduced dB magnitude (band peaks fill the valleys, the harmonic partials draw the voiced
// part, cepstral liftering at the pitch period smooths the result); the glottal source shape (the
// LF model's Rd) fitted to the tilt-corrected harmonic levels; and the split of the envelope into
// the fitted source spectrum and a vocal-tract envelope.
//
// They run inside frame_analyzer_process on the audio thread and allocate nothing; the band table,
// the smoothing width and the tilt array are set up by frame_analyzer_new.

#include <stdint.h>

struct FrameAnalyzer;
struct FrameAnalysis;

/** The tilt curve W(f) in dB (17 points from 40 Hz to 24 kHz), constant beyond its ends. */
float frame_analyzer_tilt (float hz);

/** Fills the band table, the smoothing width and the tilt at the N-point bins (at creation). */
void frame_analyzer_init_envelope (FrameAnalyzer* analyzer);

/** The whole envelope: band floor, the partials on voiced frames, cepstral smoothing at the pitch
    (500 Hz on unvoiced frames). Writes the analysis envelope. */
void frame_analyzer_envelope (FrameAnalyzer* analyzer, FrameAnalysis* analysis);
/** Band maxima and valley filling into the envelope work array. */
void frame_analyzer_band_floor_envelope (FrameAnalyzer* analyzer, const FrameAnalysis* analysis);
/** The voiced part drawn through the partials into the envelope work array; nothing without
    partials. */
void frame_analyzer_partial_envelope (FrameAnalyzer* analyzer, const FrameAnalysis* analysis);

/** Fits the source templates to the frame's harmonic levels (voiced frames, after the envelope):
    Rd on the 0.01 grid from 0.30 to 2.69 and the source gain in dB. Without partials both keep
    their values. */
void frame_analyzer_fit_rd (FrameAnalyzer* analyzer, const FrameAnalysis* analysis, float* rdEstimate, float* sourceGain);
/** Mean residual of template row r with offset x over the first n harmonic levels, against the
    first harmonic's level c. */
float frame_analyzer_template_distance (const FrameAnalyzer* analyzer, int32_t r, float x, int32_t n, float c);

/** Splits the envelope into the source envelope and the vocal-tract envelope (with the formant
    analysis flag, on voiced frames, after the Rd fit). */
void frame_analyzer_split_source_filter (FrameAnalyzer* analyzer, FrameAnalysis* analysis);
