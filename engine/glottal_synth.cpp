// The glottal voices' sources and their rings.
#include "glottal_synth.h"

#include "analyzer.h"
#include "fm_synth.h"
#include "frame_windows.h"
#include "glottal_synth_params.h"
#include "lf_pulse.h"
#include "psola_synth.h"
#include "vocal_tract_filter.h"
#include "setup_builder.h"
#include "vocoder_log.h"
#include "vocoder_random.h"
#include "vocoder_utils.h"

#include <atomic>
#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace
{
constexpr float kTwoPi = 6.283185307179586f;
constexpr float kTestToneStep = 2513.2742f; // 400 Hz in radians per second
constexpr float kTestToneAmplitude = 0.1f;
// The one FM type whose voices take the record's fmArchType; types 1 to 7 keep their own routing.
constexpr int32_t kFmGeneratorType = 12;

// The test tone's phase: one value per process, shared by every voice and engine.
std::atomic<float> testTonePhase { 0.0f };

bool isFmType (int32_t type)
{
    return glottal_synth_is_fm_type (type) != 0;
}

// Writes n samples from the write position and wraps at size. Rings are 2 * frameSize long and
// blocks are at most frameSize, so one append never laps itself.
void appendToRing (SampleRing* ring, const float* x, int32_t n)
{
    int32_t w = ring->writePosition;
    for (int32_t i = 0; i < n; ++i)
    {
        ring->data[w] = x[i];
        if (++w == ring->size)
            w = 0;
    }
    ring->writePosition = w;
}

// Continues from the shared phase, so consecutive blocks join without a jump. For example, at
// 48000 Hz the step is about 0.0524 rad and one cycle takes 120 samples. The phase grows through
// the block and is brought back into 0 to 2 pi only when the block ends.
void renderTestTone (float* out, int32_t n, int32_t rate)
{
    float phi = testTonePhase.load (std::memory_order_relaxed);
    const float step = kTestToneStep / (float) rate;
    for (int32_t i = 0; i < n; ++i)
    {
        out[i] = cosf (phi) * kTestToneAmplitude;
        phi += step;
    }
    while (phi > kTwoPi)
        phi -= kTwoPi;
    testTonePhase.store (phi, std::memory_order_relaxed);
}

// The LF pulse train of one frame (type 0) into the voice output.
void renderPulseTrain (GlottalSynth* s, LfPulseGenerator* g, const GlottalSynthParams* params, const FrameAnalysis* frame,
                       float* out)
{
    const VocoderConfig* c = s->config;
    const int32_t n = c->frameSize;
    // A voiced onset renders the whole frame, and other frames only the new hop. a becomes the
    // first index of the excitation's minimum; with no excitation it stays 0.
    const int32_t count = frame->voicedOnset ? n : c->hop;
    int32_t a = 0;
    if (frame->excitation != nullptr)
        for (int32_t i = 1; i < n; ++i)
            if (frame->excitation[i] < frame->excitation[a])
                a = i;
    const float f = params->f0;
    // This return leaves the generator's phase and previousGain untouched.
    if (! (f > 0.0f) || ! isfinite (f))
        return; // the voice output stays silent
    // The period is in samples, and e is the minimum's offset reduced into it. At 48000 Hz and f0
    // = 200 the period is 240, so a minimum at 500 gives e = 20.
    const float period = (float) c->sampleRate / f;
    float e = (float) a;
    while (e > period)
        e -= period;
    lf_pulse_set_rd (g, frame->rd);
    if (frame->voicedOnset)
    {
        // The pulse's closure falls on the excitation's minimum.
        float phase = g->te - e / period;
        if (phase < 0.0f)
            phase += 1.0f;
        g->phase = phase - floorf (phase);
    }
    const int32_t k = lf_pulse_render (g, params, out, count, s->random);
    // The train has a fixed level, softened by the voice's sequencer step: the vocal-tract
    // filter that follows imposes the singer's own spectral envelope, level included, so the
    // singer's level is counted there once.
    const float gain = vocoder_utils_db_to_gain (GLOTTAL_SOURCE_LEVEL_DB + params->gainOffset - lf_pulse_level_db (frame->rd));
    // k is where the generator's new cycle starts. The samples before it keep last frame's gain
    // and the rest take the new gain; a negative k keeps the old gain for the whole block. On a
    // voiced onset the new gain applies from sample 0.
    const int32_t sw = frame->voicedOnset ? 0 : (k < 0 ? count : k);
    const float before = params->onset ? gain : g->previousGain;
    for (int32_t i = 0; i < sw; ++i)
        out[i] *= before;
    for (int32_t i = sw; i < count; ++i)
        out[i] *= gain;
    // Stored so the next frame's samples before k continue at this level.
    g->previousGain = gain;
}
} // namespace

GlottalSynth* glottal_synth_new (const VocoderConfig* config)
{
    if (config == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return nullptr;
    }
    GlottalSynth* s = (GlottalSynth*) calloc (1, sizeof (GlottalSynth));
    if (s == nullptr)
        return nullptr;
    s->config = config;
    const size_t n = (size_t) config->frameSize;
    bool ok = true;
    // A failed allocation only clears ok, and the loop goes on. Because calloc zeroed the struct,
    // every member is either built or null when glottal_synth_free tears down a partial synth.
    auto zeroed = [&ok] (size_t count) {
        float* p = (float*) calloc (count, sizeof (float));
        ok = ok && p != nullptr;
        return p;
    };
    for (int32_t v = 0; v < GLOTTAL_SYNTH_VOICES; ++v)
    {
        s->voiceOutput[v] = zeroed (n);
        // Two frames of room let glottal_synth_read_voice reach back a full frame plus an offset
        // of -hop.
        s->rings[v].size = (int32_t) (2 * n);
        s->rings[v].data = zeroed (2 * n);
        s->pulses[v] = lf_pulse_new (config->sampleRate);
        s->fm[v] = fm_synth_new (config->sampleRate, config->frameSize);
        ok = ok && s->pulses[v] != nullptr && s->fm[v] != nullptr;
    }
    // Seeded with 1, so renders repeat exactly until the engine lends its own generator.
    s->ownRandom = (VocoderRandom*) calloc (1, sizeof (VocoderRandom));
    ok = ok && s->ownRandom != nullptr;
    if (s->ownRandom != nullptr)
        vocoder_random_seed (s->ownRandom, 1);
    s->random = s->ownRandom;
    s->psola = psola_synth_new (config, nullptr);
    ok = ok && s->psola != nullptr;
    // The multiplier and the exponent start at 1; vtfAlgorithm and noiseJitter stay 0 from calloc.
    s->vtfMultiplier = 1.0f;
    s->formantExponential = 1.0f;
    ok = ok && vocal_tract_filter_init (s);
    if (! ok)
    {
        VOCODER_LOG (3, "malloc failed");
        glottal_synth_free (s);
        return nullptr;
    }
    return s;
}

void glottal_synth_free (GlottalSynth* s)
{
    if (s == nullptr)
        return;
    for (int32_t v = 0; v < GLOTTAL_SYNTH_VOICES; ++v)
    {
        free (s->voiceOutput[v]);
        free (s->rings[v].data);
        lf_pulse_free (s->pulses[v]);
        fm_synth_free (s->fm[v]);
    }
    if (s->psola != nullptr)
        psola_synth_free (s->psola);
    free (s->ownRandom);
    vocal_tract_filter_free (s);
    free (s);
}

void glottal_synth_set_random (GlottalSynth* s, VocoderRandom* random)
{
    // A null generator restores the synth's own. A lent generator is never freed here.
    if (s != nullptr)
        s->random = random != nullptr ? random : s->ownRandom;
}

void glottal_synth_render_voice (GlottalSynth* s, GlottalSynthParams* params, const FrameAnalysis* frame)
{
    if (s == nullptr || params == nullptr || frame == nullptr)
        return;
    const int32_t voice = params->voiceIndex;
    if (voice < 0 || voice >= GLOTTAL_SYNTH_VOICES)
        return;
    const VocoderConfig* c = s->config;
    // n is fixed from the caller's onset before the FM path overwrites that flag. The whole frame
    // is cleared, so silent types and hop-long blocks leave zeros behind.
    const int32_t n = params->onset ? c->frameSize : c->hop;
    float* out = s->voiceOutput[voice];
    memset (out, 0, sizeof (float) * (size_t) c->frameSize);
    const int32_t type = params->glottalSynthType;
    if (type == 0)
        renderPulseTrain (s, s->pulses[voice], params, frame, out);
    else if (isFmType (type))
    {
        // The FM voice takes the frame's voiced onset rather than the caller's value.
        params->onset = frame->voicedOnset;
        fm_synth_render (s->fm[voice], params, out, n);
    }
    else if (type == 9)
    {
        psola_synth (s->psola, params, frame);
        const float* source = s->psola->output[voice];
        // A hop-long block takes the PSOLA output from sample hop onward. With frameSize 1024 and
        // hop 256 that is samples 256 to 511.
        memcpy (out, source + (n == c->hop ? c->hop : 0), sizeof (float) * (size_t) n);
    }
    else if (type == 11)
    {
        if (frame->excitation != nullptr)
            memcpy (out, frame->excitation + (n == c->hop ? c->hop : 0), sizeof (float) * (size_t) n);
    }
    else if (type == 13)
        renderTestTone (out, n, c->sampleRate);
    // 8 (the noise loop holds no table), 10 and any other value: silence.
    appendToRing (&s->rings[voice], out, n);
}

int32_t glottal_synth_is_fm_type (int32_t type)
{
    return (type >= 1 && type <= 7) || type == kFmGeneratorType ? 1 : 0;
}

void glottal_synth_silence_voice (SampleRing* ring, int32_t n)
{
    if (ring == nullptr || ring->data == nullptr)
        return;
    int32_t w = ring->writePosition;
    for (int32_t i = 0; i < n; ++i)
    {
        ring->data[w] = 0.0f;
        if (++w == ring->size)
            w = 0;
    }
    ring->writePosition = w;
}

void glottal_synth_read_voice (const SampleRing* ring, float* destination, int32_t n, int32_t offset)
{
    if (ring == nullptr || ring->data == nullptr || destination == nullptr || n <= 0)
        return;
    const int32_t size = ring->size;
    // C's % keeps the sign, so a negative start is moved up by one size. For size 2048, write
    // position 100, n = 1024 and offset -256: 100 - 1280 = -1180, which becomes 868, and samples
    // 868 to 1891 are read. One correction suffices only while n - offset is at most size.
    int32_t r = (ring->writePosition - n + offset) % size;
    if (r < 0)
        r += size;
    for (int32_t i = 0; i < n; ++i)
    {
        destination[i] = ring->data[r];
        if (++r == size)
            r = 0;
    }
}

void glottal_synth_update_fm_architecture (GlottalSynth* s, GlottalSynthParams* params)
{
    // FM types 1 to 7 never take the record's fmArchType; only the FM generator type does.
    if (s == nullptr || params == nullptr || params->glottalSynthType != kFmGeneratorType)
        return;
    const int32_t voice = params->voiceIndex;
    if (voice >= 0 && voice < GLOTTAL_SYNTH_VOICES)
        fm_synth_set_architecture (s->fm[voice], params);
}

void glottal_synth_update_lfos (GlottalSynth* s, int32_t beat, int32_t centibeat, int32_t hop)
{
    if (s == nullptr)
        return;
    // All eight LFOs advance whatever each voice's synthesis type, so they keep time while a voice
    // plays another source.
    for (FmSynth* fm : s->fm)
        fm_synth_update_lfo (fm, beat, centibeat, hop);
}

void glottal_synth_set_lfo (GlottalSynth* s, int32_t voice, int32_t waveform, float speed, float fadeInTime)
{
    if (s != nullptr && voice >= 0 && voice < GLOTTAL_SYNTH_VOICES)
        fm_synth_set_lfo (s->fm[voice], waveform, speed, fadeInTime);
}

void glottal_synth_set_lfo_speed (GlottalSynth* s, int32_t voice, float speed)
{
    if (s != nullptr && voice >= 0 && voice < GLOTTAL_SYNTH_VOICES)
        fm_synth_set_lfo_speed (s->fm[voice], speed);
}

void glottal_synth_set_vtf_multiplier (GlottalSynth* s, float value)
{
    if (s != nullptr)
        s->vtfMultiplier = value;
}

void glottal_synth_set_vtf_algorithm (GlottalSynth* s, int32_t value)
{
    if (s != nullptr)
        s->vtfAlgorithm = value;
}

void glottal_synth_set_formant_exponential (GlottalSynth* s, float value)
{
    if (s != nullptr)
        s->formantExponential = value;
}

void glottal_synth_set_noise_jitter (GlottalSynth* s, float value)
{
    if (s != nullptr)
        s->noiseJitter = value;
}

void glottal_synth_set_input_statistics (GlottalSynth* s, const InputStatistics* statistics)
{
    // Forwarded only when the PSOLA stage exists; otherwise the statistics are dropped.
    if (s != nullptr && s->psola != nullptr)
        psola_synth_set_input_statistics (s->psola, statistics);
}
