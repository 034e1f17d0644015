// PSOLA synthesis of the glottal voices.
#include "psola_synth.h"

#include "analyzer.h"
#include "biquad.h"
#include "frame_windows.h"
#include "glottal_synth_params.h"
#include "input_statistics.h"
#include "noise_loop.h"
#include "setup_builder.h"
#include "vocoder_random.h"
#include "vocoder_utils.h"

#include <stdlib.h>

PsolaSynth* psola_synth_new (const VocoderConfig* config, VocoderRandom* random)
{
    PsolaSynth* s = (PsolaSynth*) calloc (1, sizeof (PsolaSynth));
    if (s == nullptr)
        return nullptr;
    const int32_t n = config->frameSize, l = config->longFrameSize;
    s->config = config;
    s->windows = frame_windows_new (config);
    s->interpolator = vocoder_utils_sinc_table_new (10);
    s->noiseLoop = noise_loop_new();
    s->noiseFilter = biquad_new();
    float** arrays[] = { &s->source, &s->grain, &s->scratch, &s->envelope, &s->noise };
    bool ok = s->windows != nullptr && s->interpolator != nullptr && s->noiseLoop != nullptr && s->noiseFilter != nullptr;
    for (float** a : arrays)
    {
        *a = (float*) calloc ((size_t) l, sizeof (float));
        ok = ok && *a != nullptr;
    }
    for (float*& o : s->output)
    {
        o = (float*) calloc ((size_t) (3 * n), sizeof (float));
        ok = ok && o != nullptr;
    }
    if (! ok)
    {
        psola_synth_free (s);
        return nullptr;
    }
    biquad_design (s->noiseFilter, BIQUAD_HIGH_PASS, 3500.0f, 0.5f, config->sampleRate);
    VocoderRandom own;
    vocoder_random_seed (&own, 1);
    VocoderRandom* r = random != nullptr ? random : &own;
    for (float& v : s->randomTable)
        v = vocoder_random_unit (r);
    return s;
}

void psola_synth_free (PsolaSynth* s)
{
    if (s == nullptr)
        return;
    if (s->windows != nullptr)
        frame_windows_free (s->windows);
    if (s->interpolator != nullptr)
        vocoder_utils_sinc_table_free (s->interpolator);
    noise_loop_free (s->noiseLoop);
    if (s->noiseFilter != nullptr)
        biquad_free (s->noiseFilter);
    free (s->source);
    free (s->grain);
    free (s->scratch);
    free (s->envelope);
    free (s->noise);
    for (float* o : s->output)
        free (o);
    free (s);
}

void psola_synth_set_input_statistics (PsolaSynth* s, const InputStatistics* statistics)
{
    s->inputStatistics = statistics;
}

int32_t psola_synth (PsolaSynth* s, GlottalSynthParams* params, const FrameAnalysis* analysis)
{
    return 0;
}
