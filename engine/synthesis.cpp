// The synthesis stage and the voice shaping.
#include "synthesis.h"

#include "analyzer.h"
#include "audio_flow.h"
#include "audio_kit.h"
#include "frame_windows.h"
#include "glottal_synth.h"
#include "input_statistics.h"
#include "noise_lanes.h"
#include "inverse_fft_synthesis.h"
#include "pan.h"
#include "pitch_correction.h"
#include "resampling_voice.h"
#include "setup_builder.h"
#include "vocoder_log.h"
#include "vocoder_utils.h"
#include "preset_structs.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

namespace
{
// A full turn in radians, used for phase wrapping, the vibrato and pan LFOs, and the phase lookup.
constexpr float kTwoPi = 6.283185307179586f;
// Stands in for the analyser's voiced limit whenever that limit is not positive.
constexpr float kDefaultVoicedLimitHz = 6000.0f;

int32_t roundHalfAway (float x)
{
    return (int32_t) (x >= 0.0f ? x + 0.5f : x - 0.5f);
}

// Maps a frequency to the band scale that the equaliser and band panning index: 0 Hz gives band 0
// and 700 Hz gives 40 * log10 (2), about 12.04. The bandTable built in synthesis_new uses the same
// formula per frame bin.
float bandOf (float hz)
{
    return 40.0f * log10f (1.0f + hz / 700.0f);
}

// Into [0, 60): the 60 bands of the equaliser and the pan map wrap around.
float wrapBands (float b)
{
    // NaN and infinities go to band 0 rather than through fmodf.
    if (! isfinite (b))
        return 0.0f;
    // Values already in range are returned untouched, so fmodf runs only for out-of-range input.
    if (b >= 60.0f || b < 0.0f)
    {
        b = fmodf (b, 60.0f);
        // fmodf keeps the sign of its first argument, so a negative remainder is lifted by 60: -5
        // becomes 55, -65 becomes -5 and then 55.
        if (b < 0.0f)
            b += 60.0f;
        // Adding 60 to a tiny negative remainder can round to exactly 60 in float; that case is
        // folded to 0 so the result stays below 60.
        if (b >= 60.0f)
            b = 0.0f;
    }
    return b;
}

float clampUnit (float p)
{
    // Written as a negated comparison so that NaN, as well as any negative value, gives 0.
    if (! (p >= 0.0f))
        return 0.0f;
    return p > 1.0f ? 1.0f : p;
}

// The envelope (N/2 bins of width rate / N) at a bin index held inside it.
float envelopeAt (const FrameAnalysis* analysis, int32_t k, int32_t n)
{
    // Out-of-range bins read the nearest edge bin (0 or n/2 - 1) instead of going past the
    // envelope.
    if (k < 0)
        k = 0;
    if (k > n / 2 - 1)
        k = n / 2 - 1;
    return analysis->envelope[k];
}

// A null preset counts as no voices; the count is clamped to [0, VOICE_PRESET_MAX_VOICES] so
// callers can index preset->voices with it.
int32_t voicesInUse (const VoicePreset* preset)
{
    if (preset == nullptr)
        return 0;
    const int32_t v = preset->numVoices;
    return v < 0 ? 0 : (v > VOICE_PRESET_MAX_VOICES ? VOICE_PRESET_MAX_VOICES : v);
}

// The flag is sticky: once one allocation fails it stays false, so synthesis_new can allocate
// everything and test once. Each pointer, null or not, is stored so synthesis_destroy frees
// whatever was obtained.
float* zeroed (size_t n, bool& ok)
{
    float* p = (float*) calloc (n, sizeof (float));
    ok = ok && p != nullptr;
    return p;
}

// The noise part of one voice: the frame's own spectrum from a start bin up, re-panned and
// re-levelled, into the M-point noise spectra.
void renderNoise (Synthesis* s, const FrameAnalysis* analysis, const VoiceParams* voice, int32_t voiced)
{
    const VocoderConfig* c = s->config;
    const int32_t n = c->frameSize, m = c->fftSize, half = m / 2;
    const float rate = (float) c->sampleRate;
    float gl = 0.0f, gr = 0.0f;
    // The voice's single pan position, panData[0], gives the gains every bin uses unless band
    // panning replaces them per bin.
    pan_lookup (s->panTable, clampUnit (voice->panData[0]), &gl, &gr);
    // The shift in Hz becomes whole frame bins of width rate / n, truncated toward zero: at 48000
    // Hz with n = 1024 a bin is 46.875 Hz, so 100 Hz shifts by 2 bins.
    const int32_t shift = voice->noiseShiftAmount != 0.0f ? (int32_t) (voice->noiseShiftAmount / (rate / (float) n)) : 0;

    // Frequency from which a voiced frame keeps its noise: type 0 the voiced limit, type 1 forty
    // times the pitch, type 4 the voiced limit but never under 4000 Hz, any other type the whole
    // spectrum.
    float start = 0.0f;
    switch (voice->synthesisType)
    {
        case 0: start = synthesis_voiced_limit (analysis); break;
        case 1: start = 40.0f * analysis->pitch; break;
        case 4: start = fmaxf (synthesis_voiced_limit (analysis), 4000.0f); break;
        default: start = 0.0f; break;
    }
    int32_t b0 = 0;
    // Unvoiced frames render noise from bin 0. Voiced ones start at the start frequency in M-point
    // bins of width rate / m, capped at half: 6000 Hz at 48000 Hz with m = 2048 gives bin 256.
    if (voiced)
    {
        const float bin = start / (rate / (float) m);
        b0 = bin > (float) half ? half : (int32_t) bin;
    }
    // The base level in dB added to every bin: the analysis window's gain, the voice adjustment,
    // and the high-pass noise gain on voiced frames or the unvoiced gain otherwise.
    const float base = frame_windows_hann_gain_db (s->analysisWindows) + voice->voiceAdjustmentDb
                       + (voiced ? voice->hiPassNoiseGainDb : voice->unvoicedGainDb);
    const float panOffset = voice->panState[1];
    const SineTable* table = s->sineTable;
    const int32_t size = table->size;
    // Capping at half keeps both the one-bin and eight-bin paths below M/2, the part of the
    // spectra that render_group clears.
    int32_t bins = c->binsInBand;
    if (bins > half)
        bins = half;
    // The four spectra in order: left real, left imaginary, right real, right imaginary; the
    // inverse transform later pairs 0 with 1 and 2 with 3.
    float* lr = s->noiseSpectra[0];
    float* li = s->noiseSpectra[1];
    float* rr = s->noiseSpectra[2];
    float* ri = s->noiseSpectra[3];

    auto oneBin = [&] (int32_t k)
    {
        // A shift can push bins off either end of the spectrum; those bins are dropped, not
        // wrapped.
        const int32_t target = k + shift;
        if (target < 0 || target >= half)
            return;
        float a = analysis->magnitude[k];
        const float phi = analysis->phase[k];
        // Formant strategy 1 moves a bin's frequency above the pivot to (fk - pivot) * mul +
        // constant + pivot, then keeps the bin's distance from its own envelope and applies it to
        // the envelope at the moved frequency. With pivot 1000, mul 1.2 and constant 0, a 2000 Hz
        // bin reads the envelope at 2200 Hz.
        if (voice->formantStrategy == 1)
        {
            const float fk = (float) k * rate / (float) m;
            const float fs = fk > voice->formantPivot
                                 ? (fk - voice->formantPivot) * voice->formantMul + voice->formantConstant + voice->formantPivot
                                 : fk;
            const float jf = fs * (float) n / rate + 0.5f;
            // A moved frequency past the last envelope bin, or NaN, drops the bin.
            if (! (jf <= (float) (n / 2 - 1)))
                return;
            const int32_t j = (int32_t) jf;
            a = envelopeAt (analysis, j, n) - (envelopeAt (analysis, (int32_t) (fk * (float) n / rate + 0.5f), n) - a);
        }
        else if (voice->formantStrategy != 0)
            VOCODER_LOG (4, "Error in formant processing: %d", voice->formantStrategy);

        float left = gl, right = gr;
        // Band panning (types 1 to 4): the bin's band from bandTable plus the voice's pan offset,
        // rounded by +0.5 and truncation, wrapped into 0..59, picks the pan position panData[q].
        if (voice->panningType >= 1 && voice->panningType <= 4)
        {
            const float qf = s->bandTable[k] + panOffset + 0.5f;
            int32_t q = isfinite (qf) ? (int32_t) fmodf (qf, 60.0f) : 0;
            if (q < 0)
                q += 60;
            if (q > 59)
                q = 59;
            pan_lookup (s->panTable, clampUnit (voice->panData[q]), &left, &right);
        }
        // Fade-in above the start bin: bins below b0 are silent, and when b0 is above 10 the next
        // ten bins rise as 0, 0.1, ... 0.9. A start at or below bin 10 gets no ramp.
        float w = 1.0f;
        if (k < b0)
            w = 0.0f;
        else if (b0 > 10 && k < b0 + 10)
            w = (float) (k - b0) / 10.0f;
        // The magnitude and base are in dB and converted to linear here before the weight scales
        // them.
        const float amplitude = w * vocoder_utils_db_to_gain_fast (a + base);
        // Negative phases are moved up by a full turn so the table position is non-negative; a NaN
        // or infinite position is then forced to entry 0.
        float ph = phi < 0.0f ? phi + kTwoPi : phi;
        float pos = ph * table->pointsPerRadian;
        if (! (pos >= 0.0f) || ! isfinite (pos))
            pos = 0.0f;
        const int32_t i0 = (int32_t) pos;
        const float frac = pos - (float) i0;
        // Phases already inside one turn index the table directly; only a larger position pays for
        // the modulo.
        const int32_t i = i0 < size ? i0 : i0 % size; // i0 >= 0; a wrapped phase needs no division
        // Cosine and sine are linearly interpolated between neighbouring table entries using the
        // fractional position.
        const float co = table->cosine[i] + (table->cosine[i + 1] - table->cosine[i]) * frac;
        const float si = table->sine[i] + (table->sine[i + 1] - table->sine[i]) * frac;
        // Bins are added, not stored, so every voice of the group sums into the same spectra;
        // render_group clears them at the start of each call.
        lr[target] += amplitude * co * left;
        li[target] += amplitude * si * left;
        rr[target] += amplitude * co * right;
        ri[target] += amplitude * si * right;
    };

    // Past the fade-in, a voice without formant shift or band panning treats every bin alike:
    // eight at a time where the processor can (the same operations per bin), else one by one.
    NoiseLanes lanes {};
    // The lanes path needs no formant shift, no band panning and an available dB table. The table
    // is fetched only when the earlier conditions hold, because && stops at the first false one,
    // and a null table turns the path off.
    const bool plain = noise_lanes_available && voice->formantStrategy == 0
                       && ! (voice->panningType >= 1 && voice->panningType <= 4)
                       && (lanes.dbTable = vocoder_utils_db_table (&lanes.dbLow, &lanes.dbHigh, &lanes.dbPointsPerDb)) != nullptr;
    if (plain)
    {
        lanes.magnitude = analysis->magnitude;
        lanes.phase = analysis->phase;
        lanes.base = base;
        lanes.left = gl;
        lanes.right = gr;
        lanes.shift = shift;
        lanes.cosine = table->cosine;
        lanes.sine = table->sine;
        lanes.pointsPerRadian = table->pointsPerRadian;
        lanes.size = size;
        lanes.spectra[0] = lr;
        lanes.spectra[1] = li;
        lanes.spectra[2] = rr;
        lanes.spectra[3] = ri;
    }
    // The eight-bin path applies no fade weight, so it starts only after the ramp: at b0 + 10 when
    // b0 exceeds 10, else at b0.
    const int32_t fadeEnd = b0 > 10 ? b0 + 10 : b0;
    for (int32_t k = b0; k < bins;)
    {
        // Eight bins go together only when all eight source bins lie below bins and all eight
        // shifted targets lie inside the spectrum. If noise_lanes_eight_bins declines, the same k
        // falls through to the one-bin path.
        if (plain && k >= fadeEnd && k + 8 <= bins && k + shift >= 0 && k + 8 + shift <= half
            && noise_lanes_eight_bins (&lanes, k))
        {
            k += 8;
            continue;
        }
        oneBin (k);
        ++k;
    }
}

// Inverse real transform of a packed spectrum (size points) into a frame, scaled by 0.5 / size.
void inverseTransform (VocoderFftScratch* scratch, float* re, float* im, float* out, int32_t size, int32_t log2Size)
{
    // The output length 2 * (size / 2) equals size for the even transform sizes this is used with.
    vocoder_fft_real_inverse_scaled_with (scratch, re, im, log2Size, 0.5f / (float) size, out, 2 * (size / 2));
}
} // namespace

float synthesis_step_gain_db (float step)
{
    // A step level of 1 plays the voice as it is and lower levels soften it; a level above 1
    // adds nothing, so that no sequencer value can raise a voice above its own level.
    const float level = step < 1.0f ? step : 1.0f;
    return isfinite (level) ? 16.0f * (level - 1.0f) : 0.0f;
}

float synthesis_voiced_limit (const FrameAnalysis* analysis)
{
    // A voiced limit of zero or below, or NaN, means none was found, and the default is used.
    return analysis->voicedLimit > 0.0f ? analysis->voicedLimit : kDefaultVoicedLimitHz;
}

Synthesis* synthesis_new (const VocoderConfig* config, PitchCorrection* pitchCorrection, const FrameWindows* analysisWindows)
{
    // pitchCorrection may be null; synthesis_pitch_ratio then skips correction and keeps the
    // analysed note.
    if (config == nullptr || analysisWindows == nullptr)
    {
        VOCODER_LOG (4, "invalid pointer supplied");
        return nullptr;
    }
    Synthesis* s = (Synthesis*) calloc (1, sizeof (Synthesis));
    if (s == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    s->config = config;
    s->pitchCorrection = pitchCorrection;
    s->analysisWindows = analysisWindows;
    const int32_t n = config->frameSize, m = config->fftSize;
    bool ok = true;
    // Sinusoid spectra are frame-sized (n points) and noise spectra fft-sized (m points);
    // renderNoise and the inverse transforms rely on these lengths.
    for (int32_t i = 0; i < 4; ++i)
    {
        s->sinusoidSpectra[i] = zeroed ((size_t) n, ok);
        s->noiseSpectra[i] = zeroed ((size_t) m, ok);
    }
    for (int32_t i = 0; i < 2; ++i)
    {
        s->sinusoidFrames[i] = zeroed ((size_t) n, ok);
        s->noiseFrames[i] = zeroed ((size_t) m, ok);
        s->bus[i] = zeroed ((size_t) n, ok);
    }
    s->bandTable = zeroed ((size_t) n, ok);
    s->panTable = pan_new (config);
    s->sineTable = vocoder_utils_sine_table_new();
    ok = ok && s->panTable != nullptr && s->sineTable != nullptr;
    // The inverse-FFT synthesiser is handed the pan table, so it is made only once the table
    // exists.
    if (ok)
        s->inverseFftSynthesis = inverse_fft_synthesis_new (config, s->panTable);
    ok = ok && s->inverseFftSynthesis != nullptr;
    // Stops at the first voice that fails; later slots stay null from calloc, and
    // synthesis_destroy skips null voices.
    for (int32_t i = 0; ok && i < SYNTHESIS_VOICES; ++i)
    {
        s->resamplingVoices[i] = resampling_voice_new (config);
        ok = s->resamplingVoices[i] != nullptr;
    }
    if (ok)
        s->glottal = glottal_synth_new (config);
    ok = ok && s->glottal != nullptr;
    // Any failure tears down whatever was built, because calloc left every unallocated pointer
    // null.
    if (! ok)
    {
        VOCODER_LOG (3, "malloc failed");
        synthesis_destroy (s);
        return nullptr;
    }
    // bandTable holds the band of each frame bin, using the configured bin width; renderNoise
    // reads it for band panning.
    for (int32_t k = 0; k < n; ++k)
        s->bandTable[k] = 40.0f * log10f (1.0f + ((float) k * config->binWidth) / 700.0f);
    // Weights for the first ten bands under spectral EQ types 1 and 2: bands 0 and 1 get no EQ,
    // and the effect rises to 0.75 by band 9.
    const float weights[10] = { 0.0f, 0.0f, 0.05f, 0.08f, 0.15f, 0.2f, 0.3f, 0.4f, 0.5f, 0.75f };
    memcpy (s->lowBandWeights, weights, sizeof (weights));
    // Defaults: a sixteen-step sequencer and an output slope of -6, which render_group uses to
    // lower weakly voiced input.
    s->sequencerLength = 16;
    s->outputSlope = -6.0f;
    // Sets up the dB lookup over -120 to 0 dB before any frame is rendered.
    vocoder_utils_init_db_table (-120.0f, 0.0f);
    return s;
}

void synthesis_destroy (Synthesis* s)
{
    // A null pointer is logged and ignored.
    if (s == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    for (int32_t i = 0; i < 4; ++i)
    {
        free (s->sinusoidSpectra[i]);
        free (s->noiseSpectra[i]);
    }
    for (int32_t i = 0; i < 2; ++i)
    {
        free (s->sinusoidFrames[i]);
        free (s->noiseFrames[i]);
        free (s->bus[i]);
    }
    free (s->bandTable);
    for (ResamplingVoice* rv : s->resamplingVoices)
        if (rv != nullptr)
            resampling_voice_free (rv);
    if (s->inverseFftSynthesis != nullptr)
        inverse_fft_synthesis_destroy (s->inverseFftSynthesis);
    glottal_synth_free (s->glottal);
    if (s->panTable != nullptr)
        pan_destroy (s->panTable);
    if (s->sineTable != nullptr)
        vocoder_utils_sine_table_free (s->sineTable);
    free (s);
}

// The same statistics go to the glottal synthesiser. With none set, render_group treats the input
// as fully voiced and applies no level drop.
void synthesis_set_input_statistics (Synthesis* s, InputStatistics* statistics)
{
    s->inputStatistics = statistics;
    glottal_synth_set_input_statistics (s->glottal, statistics);
}

void synthesis_set_sequencer_length (Synthesis* s, int32_t length)
{
    // Clamped to 1..16, the range synthesis_set_beat works within.
    s->sequencerLength = length < 1 ? 1 : (length > 16 ? 16 : length);
}

// Splits each beat into four sixteenth steps from the position hundredths / 100 within the beat.
// The boundaries are 0.25 + groove / 8, 0.5 and 0.75 + groove / 8, so groove delays the off
// sixteenths: groove 1 moves them to 0.375 and 0.875.
void synthesis_set_beat (Synthesis* s, int32_t beat, int32_t hundredths)
{
    s->beat = beat;
    s->hundredths = hundredths;
    const float groove = s->preset != nullptr ? s->preset->grooveTiming : 0.0f;
    const float t[3] = { groove / 8.0f + 0.25f, 0.5f, groove / 8.0f + 0.75f };
    const float position = (float) hundredths / 100.0f;
    // The step within the beat is the highest boundary reached. With no groove, position 0.6
    // passes 0.5 but not 0.75, so c = 2; beat 5 then gives step 4 * 1 + 2 = 6.
    int32_t c = 0;
    for (int32_t i = 3; i >= 1; --i)
        if (t[i - 1] <= position)
        {
            c = i;
            break;
        }
    const int32_t length = s->sequencerLength < 1 ? 1 : s->sequencerLength;
    int32_t step = (4 * (beat % 4) + c) % length;
    // beat % 4 is negative for a negative beat in C++, so a negative result is lifted back into
    // [0, length).
    if (step < 0)
        step += length;
    s->sequencerStep = step;
}

// Gives the factor from analysed pitch to target pitch: the analysed note, optionally corrected,
// plus vibrato in semitones, converted back to Hz and divided by the input pitch. Pitch 220 Hz is
// note 57; a target of 69 gives 440 / 220 = 2. Unvoiced frames return -1.
float synthesis_pitch_ratio (Synthesis* s, const FrameAnalysis* analysis, VoiceParams* voice, int32_t voiceIndex)
{
    if (! analysis->voiced)
        return -1.0f;
    const float note = vocoder_utils_hz_to_midi (analysis->pitch);
    float target = note;
    if (s->pitchCorrection != nullptr)
    {
        CorrectionRequest request;
        request.inputNote = note;
        request.attackTime = voice->activeAttackTime;
        request.clampFactor = voice->activeClampFactor;
        request.degreeOffset = 0;
        request.semitoneOffset = 0;
        request.voiceIndex = voiceIndex;
        // The voice's scaled harmony steps, from synthesis_scale_harmony, are the step map handed
        // to pitch correction.
        for (int32_t k = 0; k < PITCH_CORRECTION_MAX_SCALE; ++k)
            request.stepMap[k] = voice->harmonyScaled[k];
        target = pitch_correction_target (s->pitchCorrection, &request);
    }
    // An out-of-range strategy is written back as 0, so it stays off on later frames.
    if (voice->vibratoStrategy < 0 || voice->vibratoStrategy > 2)
        voice->vibratoStrategy = 0;
    if (voice->vibratoStrategy == 1 || voice->vibratoStrategy == 2)
    {
        // Strategy 1 restarts the vibrato at each voiced onset; strategy 2 keeps its phase running
        // across phrases.
        if (analysis->voicedOnset && voice->vibratoStrategy == 1)
            voice->vibratoState = 0.0f;
        const float t = voice->vibratoState;
        float v = voice->vibratoAmplitude * sinf (kTwoPi * voice->vibratoFrequency * t);
        // The depth rises linearly over the attack time. The clock advances one hop in seconds per
        // call, so it runs only on the frames where this function is called for the voice.
        if (t < voice->vibratoAttackSec)
            v *= t / voice->vibratoAttackSec;
        target += v;
        voice->vibratoState = t + (float) s->config->hop / (float) s->config->sampleRate;
    }
    return (440.0f * powf (2.0f, (target - 69.0f) / 12.0f)) / analysis->pitch;
}

// Fills the partial rows as frequency, level, harmonic number and phase. The level is stored as
// the envelope at the partial's bin minus its amplitude; synthesis_apply_formants later subtracts
// this from the envelope at the (possibly moved) bin, re-levelling the partial against the shifted
// envelope.
int32_t synthesis_prepare_analysed_partials (Synthesis* s, VoiceParams* voice, const FrameAnalysis* analysis, float ratio)
{
    const VocoderConfig* c = s->config;
    const int32_t n = c->frameSize;
    const float rate = (float) c->sampleRate;
    const float limit = fminf (fminf (0.45f * rate, 17000.0f), synthesis_voiced_limit (analysis));
    int32_t count = analysis->partialCount;
    if (count > SYNTHESIS_MAX_PARTIALS)
        count = SYNTHESIS_MAX_PARTIALS;
    if (count < 0)
        count = 0;
    // Partials above the limit get a growing cut of -2, -4, -6 dB and so on, counted over all of
    // them. Adding the cut to the amplitude lowers the partial by that much once apply_formants
    // re-levels it.
    float penalty = 0.0f;
    for (int32_t i = 0; i < count; ++i)
    {
        const Partial& p = analysis->partials[i];
        float cut = 0.0f;
        if (p.frequency > limit)
        {
            penalty -= 2.0f;
            cut = penalty;
        }
        s->partials[i][0] = p.frequency;
        s->partials[i][1] = envelopeAt (analysis, roundHalfAway (p.frequency * (float) n / rate), n) - (p.amplitude + cut);
        s->partials[i][2] = p.harmonicNumber;
        s->partials[i][3] = p.phase;
    }
    // A voice with no sinusoid budget keeps the analysed frequencies untransposed.
    if (voice->maxSinusoids == 0)
        ratio = 1.0f;
    // Shaping can shorten the list, and every later stage works only on the count it returns.
    count = synthesis_shape_frequencies (s, voice, ratio, analysis->pitch, synthesis_voiced_limit (analysis), count);
    synthesis_apply_formants (s, analysis, voice, count);
    synthesis_apply_spectral_eq (s, voice, count);
    synthesis_apply_harmonic_eq (s, voice, count);
    synthesis_pan_partials (s, voice, count);
    return count;
}

// Makes harmonics of the pitch 1, 2, ... up to one below the budget of min (127, maxSinusoids, 512
// / voices). It stops after the first harmonic at or above the top frequency, and that harmonic is
// kept. At 200 Hz and 48000 Hz the top is 17000 Hz, so harmonic 85 ends the list if the budget
// allows. A budget of 1 or less gives 0.
int32_t synthesis_generate_harmonics (Synthesis* s, VoiceParams* voice, const FrameAnalysis* analysis)
{
    const VocoderConfig* c = s->config;
    const int32_t n = c->frameSize;
    const float rate = (float) c->sampleRate;
    const int32_t voices = voicesInUse (s->preset) > 0 ? voicesInUse (s->preset) : 1;
    float budget = 127.0f;
    if ((float) voice->maxSinusoids < budget)
        budget = (float) voice->maxSinusoids;
    if ((float) (512 / voices) < budget)
        budget = (float) (512 / voices);
    const int32_t k = (int32_t) budget;
    const float top = fminf (0.45f * rate, 17000.0f);
    const float pitch = analysis->pitch;
    int32_t count = 0;
    for (int32_t j = 1; j < k; ++j)
    {
        const float f = (float) j * pitch;
        s->partials[j - 1][0] = f;
        // Generated partials take the raw envelope level at their bin and phase 0; apply_formants
        // reads the envelope again for synthesis type 1 instead of re-levelling.
        s->partials[j - 1][1] = envelopeAt (analysis, (int32_t) (f * (float) n / rate + 0.5f), n);
        s->partials[j - 1][2] = (float) j;
        s->partials[j - 1][3] = 0.0f;
        count = j;
        if (f >= top)
            break;
    }
    return count;
}

// Sets each partial's frequency: strategy 1 stretches the harmonic number by a power, strategy 2
// uses the listed harmonic ratios for the first partials, and anything else just scales by the
// ratio.
int32_t synthesis_shape_frequencies (Synthesis* s, VoiceParams* voice, float ratio, float pitch, float voicedLimit,
                                     int32_t count)
{
    const float rate = (float) s->config->sampleRate;
    // The limit is min (0.45 * rate, 17000, 15 * pitch + x), with x forty times the pitch for type
    // 1 and the voiced limit otherwise: at 200 Hz, type 1 gives 15 * 200 + 8000 = 11000 Hz.
    const float x = voice->synthesisType == 1 ? 40.0f * pitch : voicedLimit;
    const float limit = fminf (fminf (0.45f * rate, 17000.0f), 15.0f * pitch + x);
    for (int32_t i = 0; i < count; ++i)
    {
        float* p = s->partials[i];
        float f = p[0];
        if (voice->frequencyStrategy == 1)
            f = powf (p[2], voice->stretchCoefficient) * pitch * ratio;
        else if (voice->frequencyStrategy == 2 && i < voice->harmRatioCount && i < VOICE_HARM_RATIOS)
            f = pitch * voice->harmRatios[i] * ratio;
        else
            f = ratio * f;
        p[0] = f;
        // Stops at the first partial above the limit and returns its index, so it and every later
        // partial are dropped even if a later one would have been lower.
        if (f > limit)
            return i;
    }
    return count;
}

// Sets each partial's level from the envelope at its bin, or under strategy 1 at the bin its
// frequency moves to above the pivot. Type 1 takes the envelope directly. Other types subtract the
// stored offset from prepare_analysed_partials, keeping the partial's own distance from the
// envelope.
void synthesis_apply_formants (Synthesis* s, const FrameAnalysis* analysis, VoiceParams* voice, int32_t count)
{
    const int32_t n = s->config->frameSize;
    const float rate = (float) s->config->sampleRate;
    for (int32_t i = 0; i < count; ++i)
    {
        float* p = s->partials[i];
        const float f = p[0];
        // Partials above 17000 Hz, or with a NaN frequency, keep their level unchanged.
        if (! (f <= 17000.0f))
            continue;
        const int32_t k0 = (int32_t) (f * (float) n / rate + 0.5f);
        int32_t k = k0;
        if (voice->formantStrategy == 1)
        {
            if (f >= voice->formantPivot)
            {
                const float kf = ((f - voice->formantPivot) * voice->formantMul + voice->formantConstant + voice->formantPivot)
                                     * (float) n / rate + 0.5f;
                // A moved bin beyond the last envelope bin is ignored, and the partial uses its
                // own bin.
                if (kf <= (float) (n / 2 - 1) && kf > -2.0e9f)
                    k = (int32_t) kf;
            }
        }
        else if (voice->formantStrategy != 0)
        {
            // Any other non-zero strategy is logged and the partial's level is left as it was.
            VOCODER_LOG (4, "Error in formant processing %d", voice->formantStrategy);
            continue;
        }
        p[1] = envelopeAt (analysis, k, n) - (voice->synthesisType == 1 ? 0.0f : p[1]);
    }
}

// Adds the spectral EQ in dB to each partial's level. The partial's band plus the per-frame
// eqOffset from synthesis_begin_frame is wrapped into 0..60 and interpolated between eq[q] and
// eq[q + 1]: band 12.3 lies 30% of the way from eq[12] to eq[13].
void synthesis_apply_spectral_eq (Synthesis* s, VoiceParams* voice, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
    {
        float* p = s->partials[i];
        const float b = wrapBands (bandOf (p[0]) + voice->eqOffset);
        int32_t q = (int32_t) b;
        if (q > VOICE_EQ_BANDS - 1)
            q = VOICE_EQ_BANDS - 1;
        float value = voice->eq[q] + (voice->eq[q + 1] - voice->eq[q]) * (b - (float) q);
        // For modulated EQ types 1 and 2, bands below 10 are scaled by lowBandWeights, so the
        // lowest bands move least.
        if (b < 10.0f && (voice->spectralEqType == 1 || voice->spectralEqType == 2))
            value *= s->lowBandWeights[q];
        p[1] += value;
    }
}

// Adds a per-harmonic EQ in dB to at most the first 32 partials. It stops at the first harmonic
// number of 32.5 or more, or NaN, and uses the rounded number as the index; negative numbers are
// skipped.
void synthesis_apply_harmonic_eq (Synthesis* s, VoiceParams* voice, int32_t count)
{
    const int32_t last = count < 32 ? count : 32;
    for (int32_t i = 0; i < last; ++i)
    {
        float* p = s->partials[i];
        const float hf = p[2];
        if (! (hf < 32.5f))
            break;
        const int32_t h = roundHalfAway (hf);
        if (h < 0)
            continue;
        p[1] += voice->harmonicEq[h];
    }
}

// Replaces column 2, the harmonic number, with a pan position. It must therefore come after
// shaping and harmonic EQ, which read that column, as both callers arrange.
void synthesis_pan_partials (Synthesis* s, VoiceParams* voice, int32_t count)
{
    for (int32_t i = 0; i < count; ++i)
    {
        float* p = s->partials[i];
        if (voice->panningType >= 1 && voice->panningType <= 4)
        {
            const float b = wrapBands (bandOf (p[0]) + voice->panState[1]);
            int32_t q = (int32_t) b;
            if (q > VOICE_EQ_BANDS - 1)
                q = VOICE_EQ_BANDS - 1;
            // Band panning interpolates panData between neighbouring bands at the partial's band
            // plus the pan offset; without it, every partial takes the voice's single position.
            p[2] = voice->panData[q] + (voice->panData[q + 1] - voice->panData[q]) * (b - (float) q);
        }
        else
            p[2] = voice->panData[0];
    }
}

void synthesis_set_scale_length (Synthesis* s, int32_t length)
{
    // Without a preset there is nothing to rescale.
    if (s->preset == nullptr)
        return;
    synthesis_scale_harmony (s->preset, length);
}

// Rescales each voice's harmony steps in proportion to the new scale length, rounded to nearest:
// with a preset scale of 7 and a length of 5, step 4 becomes roundf (2.857) = 3. Non-positive
// lengths leave the scaled steps as they were.
void synthesis_scale_harmony (VoicePreset* preset, int32_t length)
{
    if (preset->presetScaleLength <= 0 || length <= 0)
        return;
    const int32_t voices = voicesInUse (preset);
    const float ratio = (float) length / (float) preset->presetScaleLength;
    for (int32_t i = 0; i < voices; ++i)
    {
        VoiceParams* v = preset->voices[i];
        for (int32_t k = 0; k < VOICE_HARMONY_STEPS; ++k)
            v->harmonyScaled[k] = (int32_t) roundf ((float) v->harmony[k] * ratio);
    }
}

void synthesis_apply_preset (Synthesis* s, VoicePreset* preset)
{
    // A null preset is stored too, and render_group then renders no voices.
    s->preset = preset;
    if (preset == nullptr)
        return;
    // x is 1.16 times the frame rate (rate / hop), turning speeds into per-frame steps: at 48000
    // Hz with a hop of 512 the frame rate is 93.75, so x = 108.75.
    const float x = 1.16f * (float) s->config->sampleRate / (float) s->config->hop;
    const int32_t voices = voicesInUse (preset);
    for (int32_t i = 0; i < voices; ++i)
    {
        VoiceParams* v = preset->voices[i];
        v->eqStep = fabsf (v->eqSpeed) / x;
        // EQ type 2 sweeps the bands downward, so its step is negative.
        if (v->spectralEqType == 2)
            v->eqStep = -v->eqStep;
        v->panStep = v->panLfoSpeed / x;
        // Pan type 4 is a sine LFO whose phase is in radians, so its step is scaled by a full
        // turn; types 2 and 3 step in bands.
        if (v->panningType == 4)
            v->panStep *= kTwoPi;
        glottal_synth_set_lfo (s->glottal, i, v->lfoType, v->lfoFreq, v->lfoOnsetTime);
        // An FM voice takes its routing now, so that a preset chosen mid-phrase sounds at once
        // (unvoiced frames take it again, as before).
        if (v->synthesisType == 4 && v->synth != nullptr)
        {
            v->synth->voiceIndex = i;
            glottal_synth_update_fm_architecture (s->glottal, v->synth);
        }
    }
}

// Advances every voice's EQ and pan modulation by one frame; the offsets written here are what the
// spectral EQ, pan and noise stages read for this frame.
void synthesis_begin_frame (Synthesis* s)
{
    const int32_t voices = voicesInUse (s->preset);
    for (int32_t i = 0; i < voices; ++i)
    {
        VoiceParams* v = s->preset->voices[i];
        switch (v->spectralEqType)
        {
            case 1:
                // Type 1 moves a sine phase and sets the band offset to eqAmount * sin (phase); a
                // NaN phase restarts at 0.
                v->eqState = fmodf (v->eqState + v->eqStep, kTwoPi);
                if (isnan (v->eqState))
                    v->eqState = 0.0f;
                v->eqOffset = v->eqAmount * sinf (v->eqState);
                break;
            case 2:
            case 3:
                // Types 2 and 3 sweep the offset through the bands. fmodf keeps the sign, so a
                // negative step leaves negative states, which wrapBands and the bin band wrap fold
                // back.
                v->eqState = fmodf (v->eqState + v->eqStep, 60.0f);
                if (isnan (v->eqState))
                    v->eqState = 0.0f;
                v->eqOffset = v->eqState;
                break;
            default:
                v->eqOffset = 0.0f;
                break;
        }
        switch (v->panningType)
        {
            case 2:
            {
                // Wrapped in both directions: a negative step moves the phase upward.
                float phase = fmodf (v->panState[0] - v->panStep, 60.0f);
                if (phase < 0.0f)
                    phase += 60.0f;
                // Adding 60 to a tiny negative remainder can round to 60; that is folded to 0 to
                // stay in [0, 60).
                if (phase >= 60.0f)
                    phase = 0.0f;
                v->panState[0] = phase;
                v->panState[1] = phase;
                break;
            }
            case 3:
                // Type 3 moves the pan offset upward by the step, and both state slots carry the
                // same band.
                v->panState[0] = fmodf (v->panState[0] + v->panStep, 60.0f);
                v->panState[1] = v->panState[0];
                break;
            case 4:
                // Type 4 keeps an LFO phase in slot 0 and uses panLfoAmount * sin (phase) as the
                // band offset in slot 1.
                v->panState[0] = fmodf (v->panState[0] + v->panStep, kTwoPi);
                v->panState[1] = v->panLfoAmount * sinf (v->panState[0]);
                break;
            default:
                // Without modulation both slots are zeroed, so band lookups use no offset.
                v->panState[0] = 0.0f;
                v->panState[1] = 0.0f;
                break;
        }
    }
}

namespace
{
// A glottal voice on a voiced frame: its control values, then its source block into its ring
// (twice on a voiced onset, the second time as a continuation, so the ring receives N + hop).
void renderGlottalVoice (Synthesis* s, const FrameAnalysis* analysis, VoiceParams* voice, int32_t i, float g, float r)
{
    GlottalSynthParams* p = voice->synth;
    p->voiceIndex = i;
    // The source plays at the corrected pitch, the ratio times the analysed pitch. Non-FM types
    // take their level from the step gain plus the frame's level in dB.
    p->f0 = r * analysis->pitch;
    p->onset = analysis->voicedOnset;
    p->rd = analysis->rd;
    // An FM voice plays at a fixed level (softened by its step): the vocal-tract filter after it
    // imposes the singer's level with the envelope, so the frame's level is not counted again.
    p->level = glottal_synth_is_fm_type (p->glottalSynthType) ? GLOTTAL_FM_LEVEL_DB : g + analysis->level;
    p->gainOffset = g;
    glottal_synth_set_lfo_speed (s->glottal, i, voice->lfoFreq);
    glottal_synth_render_voice (s->glottal, p, analysis);
    // The onset frame is copied and marked as a continuation for the second render, so the
    // caller's analysis is left unchanged.
    if (analysis->voicedOnset)
    {
        FrameAnalysis continued = *analysis;
        continued.voicedOnset = 0;
        p->onset = 0;
        glottal_synth_render_voice (s->glottal, p, &continued);
    }
}

// The group's glottal voices read from their rings, summed, through the vocal-tract filter and
// onto both sides of the time-domain bus at the centre.
void renderGlottalGroup (Synthesis* s, const FrameAnalysis* analysis, const NoiseReduction* noiseReduction, int32_t group)
{
    const VoicePreset* preset = s->preset;
    const int32_t voices = voicesInUse (preset);
    GlottalSynth* gs = s->glottal;
    const VocoderConfig* c = s->config;
    const int32_t n = c->frameSize;
    float* sum = gs->sourceSum;
    memset (sum, 0, sizeof (float) * (size_t) c->fftSize);
    // A voiced onset runs two passes: the first reads each ring one hop earlier after clearing the
    // filter ring, then the frame itself is read.
    const int32_t passes = analysis->voicedOnset ? 2 : 1;
    for (int32_t pass = 0; pass < passes; ++pass)
    {
        const int32_t offset = passes == 2 && pass == 0 ? -c->hop : 0;
        if (passes == 2 && pass == 0)
            glottal_synth_clear_filter_ring (gs);
        int32_t any = 0, tilt = 0;
        for (int32_t i = 0; i < voices; ++i)
        {
            const VoiceParams* voice = preset->voices[i];
            if (voice->resynthesisGroup != group || voice->synthesisType != 4)
                continue;
            any = 1;
            float* out = gs->voiceOutput[i];
            glottal_synth_read_voice (&gs->rings[i], out, n, offset);
            const float d = vocoder_utils_db_to_gain (voice->voiceAdjustmentDb);
            for (int32_t k = 0; k < n; ++k)
                sum[k] += d * out[k];
            const int32_t type = voice->synth->glottalSynthType;
            // The tilt flag is set if any glottal voice in the group uses type 0, 8 or 9, and is
            // handed to the group filter.
            tilt |= type == 0 || type == 8 || type == 9;
        }
        // A group without glottal voices leaves the bus untouched.
        if (! any)
            return;
        // Group 0 filters with the preset's group1 settings, and every other group with group2.
        glottal_synth_filter_group (gs, analysis, noiseReduction, sum, group == 0 ? preset->group1 : preset->group2, tilt);
    }
    float gl = 0.0f, gr = 0.0f;
    // The glottal sum is placed at the centre, pan position 0.5, on both sides.
    pan_lookup (s->panTable, 0.5f, &gl, &gr);
    for (int32_t k = 0; k < n; ++k)
    {
        s->bus[0][k] += gl * sum[k];
        s->bus[1][k] += gr * sum[k];
    }
}
} // namespace

int32_t synthesis_render_group (Synthesis* s, const FrameAnalysis* analysis, const NoiseReduction* noiseReduction,
                                float* left, float* right, int32_t group)
{
    const VocoderConfig* c = s->config;
    const int32_t n = c->frameSize, m = c->fftSize;
    const int32_t voiced = analysis->voiced;
    // Cleared only where something accumulates or is read unwritten: the noise spectra's M/2 bins
    // that exist, and the sinusoid frames of an unvoiced frame (a voiced one's are transformed
    // into them whole, as the noise frames always are).
    for (int32_t i = 0; i < 4; ++i)
    {
        memset (s->sinusoidSpectra[i], 0, sizeof (float) * (size_t) n);
        memset (s->noiseSpectra[i], 0, sizeof (float) * (size_t) (m / 2));
    }
    for (int32_t i = 0; i < 2; ++i)
    {
        if (! voiced)
            memset (s->sinusoidFrames[i], 0, sizeof (float) * (size_t) n);
        memset (s->bus[i], 0, sizeof (float) * (size_t) n);
    }
    const VoicePreset* preset = s->preset;
    const int32_t voices = voicesInUse (preset);
    // The step is used as an index, so anything out of range falls back to step 0.
    const int32_t step = s->sequencerStep >= 0 && s->sequencerStep < VOICE_SEQUENCER_STEPS ? s->sequencerStep : 0;
    // Marks the resampling voices that rendered this frame, so their frames are mixed in after the
    // loop.
    int32_t resampled[SYNTHESIS_VOICES] = {};

    for (int32_t i = 0; i < voices; ++i)
    {
        VoiceParams* voice = preset->voices[i];
        const float seq = voice->sequencer[step];
        if (voice->resynthesisGroup != group)
            continue;
        const int32_t type = voice->synthesisType;
        // Steps at or below 0.05 mute a voice only on voiced frames; unvoiced frames ignore the
        // sequencer. A muted voice renders neither noise nor partials.
        if (voiced && ! (seq > 0.05f))
        {
            // A muted step is silent: a glottal voice's ring is cleared as on an unvoiced frame,
            // so that the group's read does not play its last frame again.
            if (type == 4)
                glottal_synth_silence_voice (&s->glottal->rings[i], 2 * c->hop);
            continue;
        }
        if (type < 0 || type > 4)
            continue;
        // Noise is rendered on both voiced and unvoiced frames for every type except 2, unless the
        // voice skips it; type 3 gets noise alone.
        if (! voice->skipNoise && type != 2)
            renderNoise (s, analysis, voice, voiced);
        if (type == 2)
        {
            float target = 0.0f;
            // On an unvoiced frame the resampler gets a target of 0 instead of a pitch.
            if (voiced)
                target = synthesis_pitch_ratio (s, analysis, voice, i) * analysis->pitch;
            resampling_voice_process (s->resamplingVoices[i], analysis, target, voice->unvoicedGainDb);
            resampled[i] = 1;
            continue;
        }
        // On unvoiced frames an FM voice refreshes its routing, and every voice of types 0, 1, 3
        // and 4 silences its ring for two hops.
        if (! voiced)
        {
            if (type == 4)
                glottal_synth_update_fm_architecture (s->glottal, voice->synth);
            glottal_synth_silence_voice (&s->glottal->rings[i], 2 * c->hop);
            continue;
        }
        if (type == 3)
            continue;
        const float g = synthesis_step_gain_db (seq);
        float r = synthesis_pitch_ratio (s, analysis, voice, i);
        // A NaN ratio falls back to 1, leaving the pitch unchanged.
        if (isnan (r))
            r = 1.0f;
        if (type == 4)
        {
            renderGlottalVoice (s, analysis, voice, i, g, r);
            continue;
        }
        int32_t count = 0;
        float level = 0.0f;
        // Type 0 plays analysed partials at step gain plus voice adjustment.
        if (type == 0)
        {
            count = synthesis_prepare_analysed_partials (s, voice, analysis, r);
            level = g + voice->voiceAdjustmentDb;
        }
        else
        {
            const float note = vocoder_utils_hz_to_midi (analysis->pitch);
            // Type 1 starts 12 dB up and gains 4 dB per octave from note 60, plus 4 dB per octave
            // above note 52: at note 64 that is 12 + 1.33 + 4 = 17.33 dB before step gain and
            // adjustment.
            level = g + 12.0f + 4.0f * (note - 60.0f) / 12.0f + voice->voiceAdjustmentDb;
            if (note > 52.0f)
                level += 4.0f * (note - 52.0f) / 12.0f;
            count = synthesis_generate_harmonics (s, voice, analysis);
            count = synthesis_shape_frequencies (s, voice, r, analysis->pitch, synthesis_voiced_limit (analysis), count);
            synthesis_apply_formants (s, analysis, voice, count);
            synthesis_apply_spectral_eq (s, voice, count);
            synthesis_apply_harmonic_eq (s, voice, count);
            synthesis_pan_partials (s, voice, count);
        }
        // Each voice's partials are added into the frame-sized sinusoid spectra. Its index, the
        // onset flag and the played pitch go along with them.
        inverse_fft_synthesis_render (s->inverseFftSynthesis, &s->partials[0][0], count, s->sinusoidSpectra[0],
                                      s->sinusoidSpectra[1], s->sinusoidSpectra[2], s->sinusoidSpectra[3], level, i,
                                      analysis->voicedOnset, r * analysis->pitch);
    }

    // Resampling voices of this group that rendered this frame.
    for (int32_t i = 0; i < voices; ++i)
    {
        if (! resampled[i])
            continue;
        const VoiceParams* voice = preset->voices[i];
        const float d = vocoder_utils_db_to_gain (voice->voiceAdjustmentDb);
        float gl = 0.0f, gr = 0.0f;
        // Resampled frames are mixed straight into the time-domain bus with the voice adjustment
        // and its single pan position.
        pan_lookup (s->panTable, clampUnit (voice->panData[0]), &gl, &gr);
        const float* frame = s->resamplingVoices[i]->frame;
        for (int32_t k = 0; k < n; ++k)
        {
            s->bus[0][k] += d * gl * frame[k];
            s->bus[1][k] += d * gr * frame[k];
        }
    }

    if (voiced)
        renderGlottalGroup (s, analysis, noiseReduction, group);

    if (voiced)
    {
        // Only voiced frames transform the sinusoid spectra; unvoiced ones use the frames cleared
        // at the top.
        for (int32_t ch = 0; ch < 2; ++ch)
        {
            float* out = s->sinusoidFrames[ch];
            inverseTransform (c->fftScratch, s->sinusoidSpectra[2 * ch], s->sinusoidSpectra[2 * ch + 1], out, n, c->log2FrameSize);
            // Subtracts the average of the first and last samples from the whole frame, so the
            // edges meet near zero: ends of 0.02 and 0.04 shift every sample down by 0.03.
            const float mean = 0.5f * (out[0] + out[n - 1]);
            for (int32_t k = 0; k < n; ++k)
                out[k] -= mean;
        }
    }
    for (int32_t ch = 0; ch < 2; ++ch)
    {
        float* out = s->noiseFrames[ch];
        inverseTransform (c->fftScratch, s->noiseSpectra[2 * ch], s->noiseSpectra[2 * ch + 1], out, m, c->log2FftSize);
        // The noise frame is m points, but only its first n samples are mixed. Those n samples get
        // zero end points and a 0.1 to 0.9 ramp over the nine samples inside each end.
        out[0] = 0.0f;
        out[n - 1] = 0.0f;
        for (int32_t k = 1; k <= 9; ++k)
        {
            out[k] *= 0.1f * (float) k;
            out[n - 1 - k] *= 0.1f * (float) k;
        }
    }

    // Weakly voiced input is lowered by -outputSlope * (v - 0.7) dB: with the default slope of -6,
    // voicing 0.2 gives -3 dB. Without statistics the voicing counts as 1.
    const float v = s->inputStatistics != nullptr ? input_statistics_voicing (s->inputStatistics) : 1.0f;
    const float levelDb = v > 0.7f ? 0.0f : -s->outputSlope * (v - 0.7f);
    const float gain = vocoder_utils_db_to_gain (levelDb);
    for (int32_t ch = 0; ch < 2; ++ch)
    {
        const float* __restrict bus = s->bus[ch];
        const float* __restrict sinusoids = s->sinusoidFrames[ch];
        const float* __restrict noise = s->noiseFrames[ch];
        float* __restrict out = ch == 0 ? left : right;
        // The outputs are overwritten, not added to, and __restrict assumes left and right share
        // no memory with the stage's buffers.
        for (int32_t k = 0; k < n; ++k)
            out[k] = (bus[k] + sinusoids[k] + noise[k]) * gain;
    }
    // Every path through this function returns 0.
    return 0;
}

void synthesis_attach (Synthesis* s, AudioFlow* flow)
{
    s->flow = flow;
    // The same callback and user pointer are registered for every group, so synthesis_flow_render
    // tells the groups apart by the group argument.
    for (int32_t g = 0; g < AUDIO_FLOW_GROUPS; ++g)
        audio_flow_set_group_renderer (flow, g, &synthesis_flow_render, s);
}

void synthesis_flow_render (void* user, const AudioFlowFrame* frame, int32_t group, float* left, float* right)
{
    Synthesis* s = static_cast<Synthesis*> (user);
    // The per-frame steps run before the first group this stage renders in a frame.
    bool first = group == 0;
    // A later group counts as the first of the frame when group 0 is unused, or is rendered by
    // another callback or another stage.
    if (! first && s->flow != nullptr)
        first = ! s->flow->groupUsed[0] || s->flow->renderers[0].render != &synthesis_flow_render
                || s->flow->renderers[0].user != user;
    if (first)
    {
        // The inverse-FFT synthesiser is advanced before every frame except the very first.
        if (s->framesRendered > 0)
            inverse_fft_synthesis_next_frame (s->inverseFftSynthesis);
        synthesis_set_beat (s, frame->beat, frame->hundredths);
        synthesis_begin_frame (s);
        // The FM voices' LFOs take one step per frame, whichever groups render.
        glottal_synth_update_lfos (s->glottal, s->beat, s->hundredths, s->config->hop);
        ++s->framesRendered;
    }
    // The flow path passes no noise reduction to the glottal filter.
    synthesis_render_group (s, frame->analysis, nullptr, left, right, group);
}
