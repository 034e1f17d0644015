#pragma once
// The pitch-mark tracker: places glottal-closure marks (one per pitch period) in the frame signal
// (the excitation, or the long frame without one), continuing the last frame's marks when it can
// and searching afresh on a voiced onset, a pitch jump or when continuing fails. A frame in which
// a fresh search finds no mark becomes unvoiced. Audio thread only; tracking allocates nothing.
#include <stdint.h>

struct VocoderConfig;
struct FrameAnalysis;
struct Biquad;

/** Index of the mark a full search anchors. */
#define PITCH_MARK_ANCHOR 64

struct PitchMarkTracker
{
    const VocoderConfig* config; // not owned
    Biquad* lowPass;             // 1000 Hz, Q 1, at the engine rate
    float* filtered;             // 1.5 N: the low-passed signal
    float timeSinceSearch;       // seconds since the last full search
};

PitchMarkTracker* pitch_mark_tracker_new (const VocoderConfig* config);
void pitch_mark_tracker_free (PitchMarkTracker* tracker);
/** Tracks the marks of a voiced frame into the analysis (marks, first and last mark); signal holds
    1.5 N samples. Nothing happens on an unvoiced frame; a full search that finds nothing sets the
    analysis's voiced flag to 0. */
void pitch_mark_track (PitchMarkTracker* tracker, const float* signal, FrameAnalysis* analysis);
/** One mark between positions a and b of the filtered signal y (length samples) with centre
    weight w: the position where the winning negative lobe has gathered half its area; -1 when
    nothing is found. */
int32_t pitch_mark_find (const float* y, int32_t length, int32_t a, int32_t b, float w);
