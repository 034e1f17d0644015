// De-esser.
#include "de-esser.h"

#include "biquad.h"
#include "compressor.h"
#include "input_statistics.h"
#include "preset_structs.h"
#include "vocoder_log.h"
#include "vocoder_utils.h"

#include <stdlib.h>

namespace
{
// Splits the piece into bands, measures each band's RMS, sets the threshold from those levels,
// then compresses the whole piece in place with the high band as the sidechain. The band buffers
// hold 2 x maxFrames samples, so frames must not exceed maxFrames.
void processPiece (DeEsser* de, float* buffer, int32_t frames)
{
    const size_t samples = (size_t) frames * 2;
    biquad_process_stereo_pair (de->lowBand, de->highBand, buffer, de->lowBuffer, de->highBuffer, frames);
    for (size_t i = 0; i < samples; ++i)
        de->highBuffer[i] = -de->highBuffer[i];
    const float highDb = vocoder_utils_rms_db (de->highBuffer, (int32_t) samples);
    const float lowDb = vocoder_utils_rms_db (de->lowBuffer, (int32_t) samples);
    de->lastThresholdDb = de_esser_threshold (de, lowDb, highDb);
    // The threshold is set before processing, so each piece is compressed against the threshold
    // taken from its own band levels.
    compressor_sidechain_set_threshold (de->compressor, de->lastThresholdDb);
    compressor_sidechain_process (de->compressor, buffer, de->highBuffer, buffer, frames);
}
} // namespace

DeEsser* de_esser_new (int32_t sampleRate, int32_t maxFrames)
{
    DeEsser* de = (DeEsser*) calloc (1, sizeof (DeEsser));
    if (de == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    de->sampleRate = sampleRate;
    // Keeping maxFrames at least 1 makes the piece loop in de_esser_process advance on every pass.
    de->maxFrames = maxFrames > 0 ? maxFrames : 1;
    de->compressor = compressor_sidechain_new (sampleRate);
    de->lowBand = biquad_new();
    de->highBand = biquad_new();
    de->lowBuffer = (float*) calloc ((size_t) de->maxFrames * 2, sizeof (float));
    de->highBuffer = (float*) calloc ((size_t) de->maxFrames * 2, sizeof (float));
    // calloc zeroed the record, so de_esser_free can release a partly built de-esser; it skips the
    // members that are still null.
    if (de->compressor == nullptr || de->lowBand == nullptr || de->highBand == nullptr || de->lowBuffer == nullptr
        || de->highBuffer == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        de_esser_free (de);
        return nullptr;
    }
    return de;
}

void de_esser_set_statistics (DeEsser* de, const InputStatistics* statistics)
{
    if (de != nullptr)
        de->statistics = statistics;
}

void de_esser_apply_settings (DeEsser* de, const DeEsserSettings* s)
{
    if (de == nullptr || s == nullptr)
        return;
    // Both bands share one crossover frequency, so the low band and the high band meet there.
    biquad_design (de->highBand, BIQUAD_LINKWITZ_RILEY_HIGH_PASS, s->crossover_freq, 1.0f, de->sampleRate);
    biquad_design (de->lowBand, BIQUAD_LINKWITZ_RILEY_LOW_PASS, s->crossover_freq, 1.0f, de->sampleRate);
    compressor_sidechain_set_enabled (de->compressor, s->enabled != 0);
    compressor_sidechain_set_attack (de->compressor, s->attack_time_sec);
    compressor_sidechain_set_release (de->compressor, s->release_time_sec);
    compressor_sidechain_set_ratio (de->compressor, s->ratio);
    // The threshold is only stored here; de_esser_threshold turns it into a per-piece threshold,
    // and processPiece passes that to the compressor.
    de->thresholdDb = s->threshold_db;
    de->voicedSibilanceDiff = s->voiced_sibilance_diff;
    de->mode = s->mode;
}

void de_esser_set_enabled (DeEsser* de, int32_t enabled)
{
    if (de != nullptr)
        compressor_sidechain_set_enabled (de->compressor, enabled);
}

int32_t de_esser_is_enabled (const DeEsser* de)
{
    // Reads the compressor's enabled flag directly, so a de-esser must come from a successful
    // de_esser_new.
    return de != nullptr && de->compressor->enabled;
}

float de_esser_threshold (const DeEsser* de, float lowDb, float highDb)
{
    // The threshold rises with the low band's lead over the high band, but falls at most 6 dB when
    // the high band leads. For example, lowDb -20 and highDb -10 give d = -10, clamped to -6, so
    // in mode 0 a 0 dB setting gives -6. In mode 1, voicing 0 lowers the threshold by a further 6
    // dB.
    float d = lowDb - highDb;
    if (d < -6.0f)
        d = -6.0f;
    if (de->mode == 1 && de->statistics != nullptr)
        return input_statistics_level (de->statistics) + de->voicedSibilanceDiff + d
               - 6.0f * (1.0f - input_statistics_voicing (de->statistics));
    return de->thresholdDb + d;
}

void de_esser_process (DeEsser* de, float* buffer, int32_t frames)
{
    if (de == nullptr || buffer == nullptr || ! de->compressor->enabled)
        return;
    // A host block longer than the band buffers is de-essed piece by piece rather than skipped.
    for (int32_t done = 0; done < frames; done += de->maxFrames)
    {
        // For example, 1000 frames with maxFrames 256 are processed as pieces of 256, 256, 256 and
        // 232 frames.
        const int32_t n = frames - done < de->maxFrames ? frames - done : de->maxFrames;
        processPiece (de, buffer + 2 * (size_t) done, n);
    }
}

void de_esser_free (DeEsser* de)
{
    if (de == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    if (de->compressor != nullptr)
        compressor_sidechain_free (de->compressor);
    if (de->lowBand != nullptr)
        biquad_free (de->lowBand);
    if (de->highBand != nullptr)
        biquad_free (de->highBand);
    free (de->lowBuffer);
    free (de->highBuffer);
    free (de);
}
