// The pitch-mark tracker.
#include "pitch_mark_tracker.h"

#include "analyzer.h"
#include "biquad.h"
#include "setup_builder.h"

#include <stdlib.h>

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

void pitch_mark_track (PitchMarkTracker* t, const float* signal, FrameAnalysis* analysis) {}

int32_t pitch_mark_find (const float* y, int32_t length, int32_t a, int32_t b, float w)
{
    return -1;
}
