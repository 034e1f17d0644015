// Polish pipeline.
#include "polish_pipeline.h"

#include "biquad.h"
#include "compressor.h"
#include "de-esser.h"
#include "input_statistics.h"
#include "kit_effects.h"
#include "peak_ceiling.h"
#include "stereo_delay.h"
#include "vocoder_log.h"

#include <cJSON.h>
#include <math.h>
#include <stdlib.h>

namespace
{
// The equaliser's seven band frequencies, followed by a 0 entry.
const float kBandFrequencies[POLISH_EQ_BANDS + 1] = { 200.0f, 500.0f, 1000.0f, 2000.0f, 3000.0f, 4500.0f, 8000.0f, 0.0f };
const float kShelfFrequency = 12000.0f;
const float kShelfSlope = 0.7f;
const float kLowCutQ = 0.6f;
// The high shelf runs only from 44100 Hz up; at 22050 Hz its 12000 Hz corner would lie above the
// 11025 Hz Nyquist limit.
const int32_t kShelfMinimumRate = 44100;

/** The section's choice by index: a factory record copied whole, or the custom values read over
    the chain's record. */
template <typename Record>
void choose (const cJSON* polish, int32_t section, Record* record, Record* const* factory,
             void (*readCustom) (const cJSON*, Record*))
{
    // A custom choice sets the index and reads the custom object over the chain's current record.
    // Fields the object lacks keep their previous values, and a missing object changes only the
    // index. A factory choice copies the whole record, its index included.
    const PolishSectionInfo* info = preset_structs_section_info (section);
    const int32_t index = preset_structs_read_index (polish, info->indexKey, section);
    if (index == POLISH_CUSTOM_PRESET)
    {
        record->index = POLISH_CUSTOM_PRESET;
        const cJSON* custom = cJSON_GetObjectItem (polish, info->customKey);
        if (custom != nullptr)
            readCustom (custom, record);
    }
    else
        *record = *factory[index];
}

// The de-esser's index lives on the stage, where polish_pipeline_to_json reads it back.
void applyDeEsser (PolishPipeline* chain)
{
    chain->deEsserStage->index = chain->deEsser.index;
    de_esser_apply_settings (chain->deEsserStage, &chain->deEsser);
}

bool addSection (cJSON* object, int32_t section, int32_t index, cJSON* (*write) (const void*), const void* record)
{
    const PolishSectionInfo* info = preset_structs_section_info (section);
    // The index is always written, and the custom record only for the custom index. False on any
    // cJSON failure, which makes polish_pipeline_to_json discard the object.
    if (cJSON_AddNumberToObject (object, info->indexKey, (double) index) == nullptr)
        return false;
    if (index != POLISH_CUSTOM_PRESET)
        return true;
    cJSON* custom = write (record);
    return custom != nullptr && cJSON_AddItemToObject (object, info->customKey, custom);
}

// Adapters giving every section's writer the one signature addSection takes.
cJSON* writeCompressor (const void* r) { return preset_structs_compressor_to_json ((const CompressorSettings*) r); }
cJSON* writeEq (const void* r) { return preset_structs_eq_to_json ((const EqSettings*) r); }
cJSON* writeReverb (const void* r) { return preset_structs_reverb_to_json ((const ReverbSettings*) r); }
cJSON* writeDeEsser (const void* r) { return preset_structs_de_esser_to_json ((const DeEsserSettings*) r); }
cJSON* writeDelay (const void* r) { return preset_structs_delay_to_json ((const DelaySettings*) r); }

// A document's custom sections may ask for any gain the format allows; what the chain plays
// stays within the limits (the factory sections lie well inside them).
void boundGains (PolishPipeline* chain)
{
    CompressorSettings& c = chain->compressor;
    // Input gain is at most 24 dB, output at most 12 dB, and their sum at most 20 dB. An input of
    // 18 with an output of 12 leaves the output at 2, and an input of 24 forces the output to -4
    // at most. Cuts pass unchanged.
    c.input_gain = fminf (c.input_gain, POLISH_INPUT_GAIN_LIMIT_DB);
    c.output_gain = fminf (c.output_gain, POLISH_GAIN_LIMIT_DB);
    if (c.input_gain + c.output_gain > POLISH_COMPRESSOR_NET_LIMIT_DB)
        c.output_gain = POLISH_COMPRESSOR_NET_LIMIT_DB - c.input_gain;
    // The EQ's boosts overlap where bands meet: together they add at most the limit.
    EqSettings& e = chain->eq;
    float* const gains[] = { &e.band1_gain, &e.band2_gain, &e.band3_gain, &e.band4_gain,
                             &e.band5_gain, &e.band6_gain, &e.band7_gain, &e.high_shelf_boost };
    // Only boosts count and only boosts are scaled, all by one factor. Band boosts of 6, 6 and 6
    // dB sum to 18, and each becomes 4, a total of 12. Cuts are untouched.
    float boost = 0.0f;
    for (float* g : gains)
        boost += *g > 0.0f ? *g : 0.0f;
    if (boost > POLISH_GAIN_LIMIT_DB)
        for (float* g : gains)
            if (*g > 0.0f)
                *g *= POLISH_GAIN_LIMIT_DB / boost;
    // The echo never louder than the voice, and the voice passed at most at its own level.
    DelaySettings& d = chain->delay;
    // POLISH_DELAY_GAIN_LIMIT_DB is 0 dB, so neither gain can amplify.
    d.dry_db = fminf (d.dry_db, POLISH_DELAY_GAIN_LIMIT_DB);
    d.wet_db = fminf (d.wet_db, POLISH_DELAY_GAIN_LIMIT_DB);
}
} // namespace

PolishPipeline* polish_pipeline_create (int32_t sampleRate, const InputStatistics* statistics)
{
    // The zeroed allocation lets polish_pipeline_free release whatever a failed create had built.
    // Every stage is created before the single check, so one failure frees all of them.
    PolishPipeline* chain = (PolishPipeline*) calloc (1, sizeof (PolishPipeline));
    if (chain == nullptr)
    {
        VOCODER_LOG (3, "malloc failed");
        return nullptr;
    }
    chain->sampleRate = sampleRate;
    bool ok = preset_structs_new_factory (&chain->factory);
    chain->statistics = statistics;
    chain->compressorFx = compressor_new (sampleRate);
    chain->autoThreshold = 0;
    chain->equaliser = kit_effects_eq_new (sampleRate, kBandFrequencies);
    chain->deEsserStage = de_esser_new (sampleRate, POLISH_MAX_DE_ESSER_FRAMES);
    chain->reverbFx = kit_effects_reverb_new (sampleRate, 96000);
    chain->highShelf = kit_effects_shelf_new (KIT_SHELF_HIGH, sampleRate);
    chain->lowCut = biquad_new();
    chain->dcBlocker = biquad_new();
    chain->stereoDelay = stereo_delay_new (sampleRate);
    chain->ceiling = peak_ceiling_new (sampleRate);
    ok = ok && chain->compressorFx != nullptr && chain->equaliser != nullptr && chain->deEsserStage != nullptr
         && chain->reverbFx != nullptr && chain->highShelf != nullptr && chain->lowCut != nullptr
         && chain->dcBlocker != nullptr && chain->stereoDelay != nullptr && chain->ceiling != nullptr;
    if (! ok)
    {
        VOCODER_LOG (4, "polish chain could not be created");
        polish_pipeline_free (chain);
        return nullptr;
    }
    // Stages are configured only once all exist. The shelf starts at 0 dB gain; the set_eq call in
    // apply then gives it the EQ's boost.
    de_esser_set_statistics (chain->deEsserStage, statistics);
    kit_effects_shelf_set_enabled (chain->highShelf, sampleRate >= kShelfMinimumRate);
    kit_effects_shelf_set_frequency (chain->highShelf, kShelfFrequency);
    kit_effects_shelf_set_gain (chain->highShelf, 0.0f);
    kit_effects_shelf_set_slope (chain->highShelf, kShelfSlope);
    // The default sections are copies of fixed factory entries (compressor 1, EQ 2, de-esser 0,
    // delay 0, reverb 3); indexing assumes the table holds these entries.
    chain->compressor = *chain->factory.compressor[1];
    chain->eq = *chain->factory.eq[2];
    chain->deEsser = *chain->factory.deEsser[0];
    chain->delay = *chain->factory.delay[0];
    chain->reverb = *chain->factory.reverb[3];
    // The 80 Hz low cut is redesigned at once by apply, through set_eq, at the EQ record's
    // low_cut_freq.
    biquad_design (chain->lowCut, BIQUAD_HIGH_PASS, 80.0f, kLowCutQ, sampleRate);
    // Butterworth Q 0.7071 at BIQUAD_MIN_HZ; no other code redesigns this filter.
    biquad_design (chain->dcBlocker, BIQUAD_BUTTERWORTH_HIGH_PASS, BIQUAD_MIN_HZ, 0.7071f, sampleRate);
    polish_pipeline_apply (chain);
    return chain;
}

void polish_pipeline_free (PolishPipeline* chain)
{
    // Null is reported and ignored. Each stage is released only if it was created, so a chain that
    // create left partly built is freed without touching null stages.
    if (chain == nullptr)
    {
        VOCODER_LOG (1, "invalid pointer supplied");
        return;
    }
    preset_structs_free_factory (&chain->factory);
    if (chain->compressorFx != nullptr)
        compressor_free (chain->compressorFx);
    if (chain->equaliser != nullptr)
        kit_effects_eq_free (chain->equaliser);
    if (chain->reverbFx != nullptr)
        kit_effects_reverb_free (chain->reverbFx);
    if (chain->highShelf != nullptr)
        kit_effects_shelf_free (chain->highShelf);
    if (chain->lowCut != nullptr)
        biquad_free (chain->lowCut);
    if (chain->dcBlocker != nullptr)
        biquad_free (chain->dcBlocker);
    if (chain->deEsserStage != nullptr)
        de_esser_free (chain->deEsserStage);
    if (chain->stereoDelay != nullptr)
        stereo_delay_destroy (chain->stereoDelay);
    if (chain->ceiling != nullptr)
        peak_ceiling_free (chain->ceiling);
    free (chain);
}

void polish_pipeline_set_compressor (PolishPipeline* chain, const CompressorSettings* s)
{
    if (chain == nullptr || s == nullptr)
        return;
    // apply passes the chain's own record, which is then not copied onto itself. The compressor's
    // enabled flag also switches the de-esser. Its mode turns on the automatic threshold, which
    // process re-sets every block, overriding threshold_db.
    if (s != &chain->compressor)
        chain->compressor = *s;
    const CompressorSettings* c = &chain->compressor;
    chain->compressorIndex = c->index;
    chain->autoThreshold = c->mode;
    chain->autoThresholdDiff = c->auto_threshold_diff;
    compressor_set_enabled (chain->compressorFx, c->enabled != 0);
    de_esser_set_enabled (chain->deEsserStage, c->enabled != 0);
    compressor_set_input_gain (chain->compressorFx, c->input_gain);
    compressor_set_output_gain (chain->compressorFx, c->output_gain);
    compressor_set_wet (chain->compressorFx, c->wet_dry);
    compressor_set_attack (chain->compressorFx, c->attack_sec);
    compressor_set_release (chain->compressorFx, c->release);
    compressor_set_ratio (chain->compressorFx, c->ratio);
    compressor_set_threshold (chain->compressorFx, c->threshold_db);
    compressor_set_hp_cutoff (chain->compressorFx, c->hp_cutoff);
}

void polish_pipeline_set_eq (PolishPipeline* chain, const EqSettings* s)
{
    if (chain == nullptr || s == nullptr)
        return;
    if (s != &chain->eq)
        chain->eq = *s;
    const EqSettings* e = &chain->eq;
    const float gains[POLISH_EQ_BANDS] = { e->band1_gain, e->band2_gain, e->band3_gain, e->band4_gain,
                                           e->band5_gain, e->band6_gain, e->band7_gain };
    chain->eqIndex = e->index;
    kit_effects_eq_set_enabled (chain->equaliser, e->enabled != 0);
    for (int32_t i = 0; i < POLISH_EQ_BANDS; ++i)
        kit_effects_eq_set_band (chain->equaliser, i, gains[i]);
    // The low cut is redesigned at the equaliser's rate. Process runs it, and the shelf, only
    // while the EQ is enabled.
    biquad_design (chain->lowCut, BIQUAD_HIGH_PASS, e->low_cut_freq, kLowCutQ, kit_effects_eq_sample_rate (chain->equaliser));
    kit_effects_shelf_set_gain (chain->highShelf, e->high_shelf_boost);
    kit_effects_shelf_set_slope (chain->highShelf, kShelfSlope);
}

void polish_pipeline_set_reverb (PolishPipeline* chain, const ReverbSettings* s)
{
    if (chain == nullptr || s == nullptr)
        return;
    if (s != &chain->reverb)
        chain->reverb = *s;
    const ReverbSettings* r = &chain->reverb;
    // The index is kept on the chain for polish_pipeline_to_json.
    chain->reverbIndex = r->index;
    kit_effects_reverb_set_enabled (chain->reverbFx, r->enabled != 0);
    kit_effects_reverb_set_mix (chain->reverbFx, r->mix);
    kit_effects_reverb_set_room_size (chain->reverbFx, r->room_size);
    kit_effects_reverb_set_width (chain->reverbFx, r->width);
    kit_effects_reverb_set_damp (chain->reverbFx, r->damp);
    kit_effects_reverb_set_pre_delay (chain->reverbFx, r->pre_delay_ms);
}

void polish_pipeline_set_delay (PolishPipeline* chain, const DelaySettings* s)
{
    if (chain == nullptr)
        return;
    // Unlike the other setters, this one reports a null record. polish_pipeline_to_json reads the
    // delay's index back from the stage.
    if (s == nullptr)
    {
        VOCODER_LOG (3, "delay preset struct pointer is NULL");
        return;
    }
    if (s != &chain->delay)
        chain->delay = *s;
    stereo_delay_apply_settings (chain->stereoDelay, &chain->delay);
}

void polish_pipeline_set_tempo (PolishPipeline* chain, float bpm)
{
    // Tempo goes straight to the delay stage; the delay record is not changed.
    if (chain != nullptr)
        stereo_delay_set_tempo (chain->stereoDelay, bpm);
}

void polish_pipeline_apply (PolishPipeline* chain)
{
    if (chain == nullptr)
        return;
    // set_compressor sets the de-esser's enabled state before applyDeEsser applies the de-esser
    // record.
    polish_pipeline_set_compressor (chain, &chain->compressor);
    polish_pipeline_set_eq (chain, &chain->eq);
    polish_pipeline_set_reverb (chain, &chain->reverb);
    applyDeEsser (chain);
    polish_pipeline_set_delay (chain, &chain->delay);
}

void polish_pipeline_load_json (PolishPipeline* chain, const cJSON* polish)
{
    if (chain == nullptr)
        return;
    PolishFactoryTable* f = &chain->factory;
    // Sections are chosen, then bounded together (boundGains touches only the compressor, EQ and
    // delay), then pushed to the stages.
    choose (polish, POLISH_SECTION_COMPRESSOR, &chain->compressor, f->compressor, preset_structs_read_compressor);
    choose (polish, POLISH_SECTION_DE_ESSER, &chain->deEsser, f->deEsser, preset_structs_read_de_esser);
    choose (polish, POLISH_SECTION_EQ, &chain->eq, f->eq, preset_structs_read_eq);
    choose (polish, POLISH_SECTION_DELAY, &chain->delay, f->delay, preset_structs_read_delay);
    choose (polish, POLISH_SECTION_REVERB, &chain->reverb, f->reverb, preset_structs_read_reverb);
    boundGains (chain);
    polish_pipeline_apply (chain);
}

void polish_pipeline_load_delay_json (PolishPipeline* chain, const cJSON* root)
{
    if (chain == nullptr)
        return;
    const cJSON* polish = cJSON_GetObjectItem (root, "polish");
    // Only the delay record is chosen, and only the delay stage is updated. boundGains leaves
    // records that already keep the limits as they are.
    choose (polish, POLISH_SECTION_DELAY, &chain->delay, chain->factory.delay, preset_structs_read_delay);
    boundGains (chain);
    polish_pipeline_set_delay (chain, &chain->delay);
}

cJSON* polish_pipeline_to_json (const PolishPipeline* chain)
{
    if (chain == nullptr)
        return nullptr;
    cJSON* polish = cJSON_CreateObject();
    if (polish == nullptr)
        return nullptr;
    // Each index comes from where the setters left it: the chain's fields for compressor, EQ and
    // reverb, and the stages for de-esser and delay. The && chain stops at the first failed
    // section, and the partial object is deleted.
    const bool ok = addSection (polish, POLISH_SECTION_COMPRESSOR, chain->compressorIndex, writeCompressor, &chain->compressor)
                    && addSection (polish, POLISH_SECTION_EQ, chain->eqIndex, writeEq, &chain->eq)
                    && addSection (polish, POLISH_SECTION_REVERB, chain->reverbIndex, writeReverb, &chain->reverb)
                    && addSection (polish, POLISH_SECTION_DE_ESSER, chain->deEsserStage->index, writeDeEsser, &chain->deEsser)
                    && addSection (polish, POLISH_SECTION_DELAY, chain->stereoDelay->index, writeDelay, &chain->delay);
    if (! ok)
    {
        cJSON_Delete (polish);
        return nullptr;
    }
    return polish;
}

void polish_pipeline_follow_input (PolishPipeline* chain, const float* input, int32_t frames, float gainAfterDb)
{
    if (chain != nullptr)
        peak_ceiling_follow (chain->ceiling, input, frames, gainAfterDb);
}

void polish_pipeline_process (PolishPipeline* chain, float* buffer, int32_t frames)
{
    if (chain == nullptr || buffer == nullptr || frames <= 0)
        return;
    // The EQ's enabled state gates both the low cut here and the band and shelf stage below.
    const bool eqOn = chain->equaliser->enabled != 0;
    if (eqOn)
        biquad_process_stereo (chain->lowCut, buffer, frames);
    // The automatic threshold is the input level plus the mode's difference, set every block: a
    // level of -30 dB and a difference of 10 give -20 dB.
    if (chain->autoThreshold != 0)
        compressor_set_threshold (chain->compressorFx, input_statistics_level (chain->statistics) + chain->autoThresholdDiff);
    if (chain->compressorFx->enabled)
    {
        // The DC blocker runs only when the compressor has run.
        compressor_process (chain->compressorFx, buffer, frames);
        biquad_process_stereo (chain->dcBlocker, buffer, frames);
    }
    // The de-esser is always called; its enabled state follows the compressor's.
    de_esser_process (chain->deEsserStage, buffer, frames);
    if (eqOn)
        kit_effects_eq_shelf_process (chain->equaliser, chain->highShelf, buffer, frames);
    stereo_delay_process (chain->stereoDelay, buffer, frames);
    kit_effects_reverb_process (chain->reverbFx, buffer, frames);
    // The ceiling comes last, so the echo and reverb are bounded too.
    peak_ceiling_process (chain->ceiling, buffer, frames);
}
