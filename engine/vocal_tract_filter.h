#pragma once
// The vocal-tract filter's state lives in the GlottalSynth (glottal_synth.h), which also declares
// the filter's entry point glottal_synth_filter_group. These two make and release that state.

struct GlottalSynth;

/** Allocates the filter's arrays and evaluates its curves at every bin; false when memory runs
    out (what was made is released by vocal_tract_filter_free). */
bool vocal_tract_filter_init (GlottalSynth* synth);
void vocal_tract_filter_free (GlottalSynth* synth);
