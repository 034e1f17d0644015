// The pitch-mark tracker.
#include "pitch_mark_tracker.h"

#include "analyzer.h"
#include "biquad.h"
#include "setup_builder.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

// The zeroed allocation lets pitch_mark_tracker_free undo a half-built tracker.
PitchMarkTracker* pitch_mark_tracker_new (const VocoderConfig* config)
{
    PitchMarkTracker* t = (PitchMarkTracker*) calloc (1, sizeof (PitchMarkTracker));
    if (t == nullptr)
        return nullptr;
    t->config = config;
    t->lowPass = biquad_new();
    t->filtered = (float*) calloc ((size_t) config->longFrameSize, sizeof (float));
    if (t->lowPass == nullptr || t->filtered == nullptr)
    {
        pitch_mark_tracker_free (t);
        return nullptr;
    }
    biquad_design (t->lowPass, BIQUAD_LOW_PASS, 1000.0f, 1.0f, config->sampleRate);
    return t;
}

void pitch_mark_tracker_free (PitchMarkTracker* t)
{
    if (t == nullptr)
        return;
    if (t->lowPass != nullptr)
        biquad_free (t->lowPass);
    free (t->filtered);
    free (t);
}

namespace
{
constexpr int32_t kMaxMark = FRAME_ANALYSIS_MAX_MARKS - 1;
constexpr float kSearchWidth = 0.49f; // of a period, either side of the expected mark

// Marks forward from index `index` (position p) one period at a time; returns the last index
// reached.
int32_t extendForward (const float* y, int32_t length, FrameAnalysis* a, int32_t index, float t, float w)
{
    // Each next mark is searched within 0.49 periods either side of p + t, rounded: p = 100 and t
    // = 200 give 202 to 398. The walk stops past the signal's end, at a full mark array, or when
    // nothing is found.
    float p = a->marks[index];
    while (p + t >= 0.0f)
    {
        int32_t lo = (int32_t) (p + t - kSearchWidth * t + 0.5f);
        const int32_t hi = (int32_t) (p + t + kSearchWidth * t + 0.5f);
        if (lo < 0)
            lo = 0;
        if (hi > length || index + 1 > kMaxMark)
            break;
        const int32_t found = pitch_mark_find (y, length, lo, hi, w);
        if (found < 0)
            break;
        a->marks[++index] = (float) found;
        p = (float) found;
    }
    return index;
}

bool continueMarks (PitchMarkTracker* tracker, const float* y, int32_t length, FrameAnalysis* a, float t)
{
    const VocoderConfig* config = tracker->config;
    const int32_t hop = config->hop;
    int32_t first = a->firstMark, last = a->lastMark;
    if (first < 0 || first > kMaxMark || last < 0 || last > kMaxMark)
        return false;
    // Marks ascend, so the d marks before hop are the first d; the survivors move down d slots and
    // back one hop: with hop 256, marks 100, 300, 500 become 44, 244.
    int32_t d = 0;
    for (int32_t k = first; k <= last; ++k)
        if ((int32_t) a->marks[k] < hop)
            ++d;
    for (int32_t k = first; k <= last - d; ++k)
        a->marks[k] = a->marks[k + d] - (float) hop;
    last -= d;
    if (last < first)
        return false;
    // The centre weight grows by 2 per second since the last full search, capped at 0.5: with hop
    // 256 at 48000 Hz it rises about 0.0107 per frame and is capped after 47 frames.
    tracker->timeSinceSearch += (float) hop / (float) config->sampleRate;
    const float w = fminf (2.0f * tracker->timeSinceSearch, 0.5f);
    a->lastMark = extendForward (y, length, a, last, t, w);
    return true;
}
} // namespace

void pitch_mark_track (PitchMarkTracker* tracker, const float* signal, FrameAnalysis* a)
{
    if (! a->voiced)
        return;
    const VocoderConfig* config = tracker->config;
    const int32_t length = config->longFrameSize, hop = config->hop;
    float* y = tracker->filtered;
    biquad_reset (tracker->lowPass);
    memcpy (y, signal, sizeof (float) * (size_t) length);
    biquad_process (tracker->lowPass, y, length);
    // Period in samples (48000 / 200 Hz = 240); a zero, negative or non-finite pitch leaves the
    // marks untouched.
    const float t = (float) config->sampleRate / a->pitch;
    if (! (t > 0.0f) || ! isfinite (t))
        return;

    // A failed continuation falls through to the full search.
    if (! a->voicedOnset && ! a->pitchJump && continueMarks (tracker, y, length, a, t))
        return;

    // Full search: the best lobe of the whole signal anchors the marks.
    tracker->timeSinceSearch = 0.0f;
    const int32_t anchor = pitch_mark_find (y, length, 0, length, 0.0f);
    if (anchor < 0)
    {
        a->voiced = 0;
        return;
    }
    // Index 64 leaves room below for the backward walk.
    a->marks[PITCH_MARK_ANCHOR] = (float) anchor;
    a->firstMark = a->lastMark = PITCH_MARK_ANCHOR;
    const float w = a->voicedOnset ? 0.0f : 0.1f;
    a->lastMark = extendForward (y, length, a, PITCH_MARK_ANCHOR, t, w);

    int32_t index = PITCH_MARK_ANCHOR;
    float p = (float) anchor;
    const float anchorValue = y[anchor];
    // Backward walk, mirroring extendForward. It stops at index 1, on an onset at a mark whose
    // sample exceeds 0.65 times the anchor's, and at a mark more than one period before hop, below
    // which continueMarks drops marks.
    while (p - t >= 0.0f)
    {
        int32_t lo = (int32_t) (p - t - kSearchWidth * t + 0.5f);
        int32_t hi = (int32_t) (p - t + kSearchWidth * t + 0.5f);
        if (lo < 0)
            lo = 0;
        if (hi > length)
            hi = length;
        const int32_t found = pitch_mark_find (y, length, lo, hi, w);
        if (found < 0 || index - 1 < 1)
            break;
        if (a->voicedOnset && y[found] > 0.65f * anchorValue)
            break;
        if ((float) found + t < (float) hop)
            break;
        a->marks[--index] = (float) found;
        p = (float) found;
    }
    a->firstMark = index;
}

int32_t pitch_mark_find (const float* y, int32_t length, int32_t a, int32_t b, float w)
{
    if (a < 0)
        a = 0;
    if (b > length)
        b = length;
    if (b - a < 3)
        return -1;
    const int32_t c = (int32_t) ((float) (b - a) * 0.5f + (float) a);
    const float span = (float) (b - a);
    float runningMax = -1.0f, depthBar = 1.0f, bestScore = 0.0f;
    int32_t best = -1;
    // Candidates are negative strict local minima, each deeper than the last accepted. The score
    // is w times a centre term (w/2 at the middle c, 0 at the edges), plus 0.6 times the drop from
    // the running maximum, plus 0.4 times the depth: at the centre with w = 0.1, maximum 0.5 and
    // minimum -0.3 it is 0.05 + 0.48 + 0.12 = 0.65. Only a positive score can win.
    for (int32_t k = a + 1; k <= b - 2; ++k)
    {
        // The running maximum of the samples before k since the last upward zero crossing.
        const float before = y[k - 1];
        if (k - 2 >= 0 && before > 0.0f && y[k - 2] <= 0.0f)
            runningMax = -1.0f;
        runningMax = fmaxf (runningMax, before);
        const float v = y[k];
        if (! (v < 0.0f && v < y[k - 1] && v < y[k + 1] && v < depthBar))
            continue;
        depthBar = v;
        const float score = (0.5f - fabsf ((float) (k - c)) / span) * w + 0.6f * (runningMax - v) - 0.4f * v;
        if (score > bestScore)
        {
            bestScore = score;
            best = k;
        }
    }
    if (best < 0)
        return -1;

    // The negative lobe around the winning minimum and the point where it has gathered half its area.
    int32_t start = best - 1;
    // The lobe spans from the last positive sample before the minimum to the first positive sample
    // after it; a lobe reaching either end of the signal gives -1.
    while (start >= 0 && ! (y[start] > 0.0f))
        --start;
    if (start < 1)
        return -1;
    int32_t end = best + 1;
    while (end < length && ! (y[end] > 0.0f))
        ++end;
    if (end >= length)
        return -1;
    float area = 0.0f;
    for (int32_t j = start; j < end; ++j)
        if (y[j] < 0.0f)
            area += y[j];
    // The sum includes the positive start sample. For 0.1, -0.2, -0.4, -0.2 the area is -0.8, the
    // sums run 0.1, -0.1, -0.5, and the mark is start + 3.
    float sum = 0.0f;
    for (int32_t j = start; j < length; ++j)
    {
        sum += y[j];
        if (sum <= 0.5f * area)
            return j + 1 < length ? j + 1 : -1;
    }
    return -1;
}
