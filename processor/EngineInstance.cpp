/*
 * Wraps one voice engine (the vocoder) and its polish chain for a fixed sample rate and vector
 * size. create builds and initialises an instance. applyPendingPreset loads a parsed preset into
 * both parts and derives base knob values from the voices. Each block, applyControls maps key,
 * scale, knobs, effect switches and the host's beat onto them. process then runs the vocoder,
 * crossfades with a delayed dry line while FX is off, runs the polish chain and applies the
 * engine's level adjustment. stateJson writes the current state back as preset JSON and records
 * switches that differ from the preset.
 */
#include "EngineInstance.h"
#include "PresetInfo.h"

#include "input_statistics.h"
#include "polish_pipeline.h"
#include "preset_io.h"
#include "preset_structs.h"
#include "setup_builder.h"
#include "zarmik_preset_loader.h"
#include "vocoder.h"
#include "vocoder_utils.h"

#include <cJSON.h>
#include <cmath>

namespace Kestrunel
{
PendingPreset::~PendingPreset() { cJSON_Delete (tree); }

// Validation comes before parsing, and a nonzero status returns null with check holding the
// reason. The parsed tree belongs to the PendingPreset and is deleted with it.
std::unique_ptr<PendingPreset> parsePendingPreset (const juce::String& presetJson, PresetCheck& check)
{
    check = validatePreset (presetJson);
    if (check.status != 0)
        return {};

    auto pending = std::make_unique<PendingPreset>();
    pending->tree = cJSON_Parse (presetJson.toRawUTF8());
    if (pending->tree == nullptr)
    {
        // The text passed validation but cJSON could not parse it; this is still reported as a
        // failure.
        check.status = 1;
        check.message = "The engine couldn't read the preset";
        return {};
    }

    const cJSON* kestrunel = cJSON_GetObjectItem (pending->tree, "kestrunel");
    // The flag counts only when the member is an object and fx_bypassed is literally true.
    pending->fxBypassed = cJSON_IsObject (kestrunel) && cJSON_IsTrue (cJSON_GetObjectItem (kestrunel, "fx_bypassed"));

    const auto root = parsePresetJson (presetJson);
    const auto strength = root["pitch_correction_strength"];
    // A numeric strength is clamped to 0..1, so 1.4 becomes 1. Anything else gives -1, meaning the
    // preset names no strength.
    pending->presetStrength = (strength.isDouble() || strength.isInt() || strength.isInt64())
                                  ? juce::jlimit (0.0f, 1.0f, (float) (double) strength)
                                  : -1.0f;
    return pending;
}

EngineInstance::EngineInstance (int rate, int block) : sampleRate (rate), blockSize (block) {}

EngineInstance::~EngineInstance()
{
    polish_pipeline_free (polish);
    vocoder_free (vocoder);
}

std::unique_ptr<EngineInstance> EngineInstance::create (int rate, int block)
{
    std::unique_ptr<EngineInstance> instance (new EngineInstance (rate, block));
    if (! instance->initialise())
        return {};
    return instance;
}

namespace
{
/** Every engine runs two frames over each stretch of input. */
constexpr int engineOverlap = 2;
} // namespace

int EngineInstance::hopAt (int rate) noexcept
{
    // The hop is half the frame size listed for the rate in the builder's table. For example, a
    // frame of 1024 gives a hop of 512. A rate missing from the table gives 0.
    for (const VocoderRateRow& row : setup_builder_rate_table)
        if (row.sampleRate == rate)
            return row.frameSize / engineOverlap;
    return 0;
}

bool EngineInstance::initialise()
{
    // Each failing step returns false, leaving create to return null. The builder is destroyed
    // whether or not build succeeds.
    VocoderSetup* setup = setup_builder_new();
    if (setup == nullptr)
        return false;
    setup_builder_set_overlap (setup, engineOverlap);
    setup_builder_set_sample_rate (setup, sampleRate);
    setup_builder_set_vector_size (setup, blockSize);
    VocoderConfig* config = setup_builder_build (setup);
    setup_builder_destroy (setup);
    if (config == nullptr)
        return false;

    vocoder = vocoder_create (config); // takes the config, also on failure
    if (vocoder == nullptr)
        return false;
    InputStatistics* statistics = vocoder_get_input_statistics (vocoder);
    input_statistics_set_mode (statistics, 2);
    polish = polish_pipeline_create (sampleRate, statistics);
    if (polish == nullptr)
        return false;
    interleaved.assign ((size_t) blockSize * 2, 0.0f);
    polish_pipeline_apply (polish);
    vocoder_set_free_running (vocoder, 1);

    // The harmony voices of a new engine are quieter in their noise and correct more gently
    // than the lead voice.
    if (VoicePreset* preset = vocoder_get_voice_preset (vocoder))
        for (int i = 1; i < VOICE_PRESET_MAX_VOICES; ++i)
            if (VoiceParams* voice = preset->voices[i])
            {
                voice->unvoicedGainDb = -16.0f;
                voice->hiPassNoiseGainDb = -16.0f;
                voice->clampFactor = voice->activeClampFactor = 0.8f;
                voice->evidenceThreshold = voice->activeEvidenceThreshold = 2.0f;
            }

    // The vocoder's latency times the rate, truncated to whole samples.
    latency = (int) (vocoder_get_latency (vocoder) * sampleRate);
    hop = hopAt (sampleRate);
    // Blocks of any size start at once when there is no hop or the vector is no multiple of it.
    // With a hop of 512, a vector of 1025 starts that way; 1024 waits for a block of another size.
    anySize = hop <= 0 || blockSize % hop != 0;
    // The line has room for the hop that blocks of any size add to the latency.
    dryLine.assign ((size_t) juce::jmax (getLatencyForAnyBlocks(), 1), 0.0f);
    dryIndex = 0;
    // A delay of at least 1 is needed because tap reads before the current slot is overwritten, so
    // a delay of 0 would read the oldest sample. A sinceDelayChange of -1 means no delay change is
    // being faded.
    dryDelay = oldDryDelay = juce::jmax (latency, 1);
    sinceDelayChange = -1;
    delayFade = juce::jmax (1, hop / 4);
    // The FX crossfade takes 20 ms: at 48000 Hz the step per sample is 1/960.
    fxStep = 1.0f / (0.02f * (float) sampleRate);
    return true;
}

void EngineInstance::applyPendingPreset (const PendingPreset& preset)
{
    // The last frame renders with the voices it was cut with.
    vocoder_finish_frame (vocoder);
    // With no tree the voices stay as they are, but the polish chain is reapplied and the knobs
    // are recomputed.
    if (preset.tree != nullptr)
    {
        preset_io_load_preset (vocoder, preset.tree); // an invalid document leaves the voices as they were
        if (const cJSON* polishMember = cJSON_GetObjectItem (preset.tree, "polish"); cJSON_IsObject (polishMember))
        {
            polish_pipeline_load_delay_json (polish, preset.tree);
            polish_pipeline_load_json (polish, polishMember);
        }
    }
    polish_pipeline_apply (polish);

    // The knob values the preset implies: the middle of its voices' strengths and speeds.
    numVoiceBases = 0;
    // The starting values make an empty voice list give strength (1+0)/2 = 0.5 and attack 0.5,
    // which attackToSpeed maps to a speed of about 0.21. With clamps of 0.6 and 0.9, the base
    // strength is 0.75.
    float smallestClamp = 1.0f, largestClamp = 0.0f, smallestAttack = 1.0f, largestAttack = 0.0f;
    if (const VoicePreset* voices = vocoder_get_voice_preset (vocoder))
        for (int i = 0; i < voices->numVoices && i < (int) voiceBases.size(); ++i)
            if (const VoiceParams* voice = voices->voices[i])
            {
                voiceBases[(size_t) numVoiceBases++] = { voice->activeClampFactor, voice->activeAttackTime };
                smallestClamp = juce::jmin (smallestClamp, voice->activeClampFactor);
                largestClamp = juce::jmax (largestClamp, voice->activeClampFactor);
                smallestAttack = juce::jmin (smallestAttack, voice->activeAttackTime);
                largestAttack = juce::jmax (largestAttack, voice->activeAttackTime);
            }
    baseStrength = juce::jlimit (0.0f, 1.0f, (smallestClamp + largestClamp) / 2.0f);
    baseSpeed = attackToSpeed ((smallestAttack + largestAttack) / 2.0f);
    // lastStrength and lastSpeed equal the base, so the base is what setStrengthAndSpeed measures
    // later offsets from.
    lastStrength = knobSnapshot.strength = baseStrength;
    lastSpeed = knobSnapshot.speed = baseSpeed;

    knobSnapshot.enabled = { ! preset.fxBypassed, polish->compressor.enabled != 0, polish->eq.enabled != 0,
                             polish->delay.enabled != 0, polish->reverb.enabled != 0 };
    // A preset strength sets both the strength and the speed knob to that one value.
    if (preset.presetStrength >= 0.0f)
        knobSnapshot.strength = knobSnapshot.speed = preset.presetStrength;
    // Setting the switches to the preset's values means setEffectEnabled changes nothing until the
    // controls differ from them.
    switches = knobSnapshot.enabled;
    fxMix = switches[slotFx] ? 1.0f : 0.0f; // a preset change never crossfades

    // The user's key and scale survive a preset change.
    const int keptKey = key, keptScale = scale;
    // Resetting to -1 forces the kept values to be applied again. A kept value out of range stays
    // -1, so the next applyControls sets whatever key or scale arrives.
    key = scale = -1;
    if (juce::isPositiveAndBelow (keptKey, (int) KEY_COUNT))
    {
        vocoder_set_key (vocoder, &vocoder_key_table[keptKey]);
        key = keptKey;
    }
    if (juce::isPositiveAndBelow (keptScale, (int) SCALE_COUNT))
    {
        vocoder_set_scale (vocoder, &vocoder_scale_table[keptScale]);
        scale = keptScale;
    }
}

PresetCheck EngineInstance::loadPresetJson (const juce::String& presetJson)
{
    PresetCheck check;
    if (auto pending = parsePendingPreset (presetJson, check))
        applyPendingPreset (*pending);
    return check;
}

float EngineInstance::speedToAttack (float speed)
{
    // The curve is piecewise linear in b = 1 - speed, with breaks at b 0.33 (attack 0.05) and 0.66
    // (attack 0.2). Speed 1 gives attack 0 and speed 0 gives 1. Example: speed 0.5 gives b 0.5, so
    // (0.17/0.33)*0.15+0.05 ≈ 0.127.
    const float b = 1.0f - juce::jlimit (0.0f, 1.0f, speed);
    if (b <= 0.33f)
        return b / 0.33f * 0.05f;
    if (b <= 0.66f)
        return (b - 0.33f) / 0.33f * 0.15f + 0.05f;
    return (b - 0.66f) / 0.34f * 0.8f + 0.2f;
}

float EngineInstance::attackToSpeed (float attack)
{
    // This is the inverse of speedToAttack. A negative attack gives speed 1, and attacks above 1
    // count as 1.
    if (attack < 0.0f)
        return 1.0f;
    const float x = juce::jmin (attack, 1.0f);
    float l;
    if (x <= 0.05f)
        l = x / 0.05f * 0.33f;
    else if (x <= 0.2f)
        l = (x - 0.05f) / 0.15f * 0.33f + 0.33f;
    else
        l = (x - 0.2f) / 0.8f * 0.34f + 0.66f;
    return 1.0f - l;
}

void EngineInstance::setStrengthAndSpeed (float strength, float speed)
{
    // Changes smaller than 1e-4 on both knobs are skipped.
    if (std::abs (strength - lastStrength) < 1.0e-4f && std::abs (speed - lastSpeed) < 1.0e-4f)
        return;
    lastStrength = strength;
    lastSpeed = speed;

    // The knobs move every voice by an offset from the preset's base, not to an absolute value.
    // Example: base 0.75, strength 0.85 and a voice clamp of 0.6 give 0.7. Speed is offset in
    // attack time.
    float ds = strength - baseStrength;
    if (std::abs (ds) < 1.0e-4f)
        ds = 0.0f;
    const float da = std::abs (speed - baseSpeed) < 1.0e-4f ? 0.0f : speedToAttack (speed) - speedToAttack (baseSpeed);

    VoicePreset* voices = vocoder_get_voice_preset (vocoder);
    if (voices == nullptr)
        return;
    // Finishes the frame before editing voices, as applyPendingPreset does.
    vocoder_finish_frame (vocoder);
    for (int i = 0; i < voices->numVoices && i < numVoiceBases; ++i)
        if (VoiceParams* voice = voices->voices[i])
        {
            voice->activeClampFactor = juce::jlimit (0.0f, 1.0f, voiceBases[(size_t) i].clampFactor + ds);
            voice->activeAttackTime = juce::jlimit (0.0f, 1.0f, voiceBases[(size_t) i].attackTime + da);
        }
}

juce::String EngineInstance::stateJson() const
{
    // Returns the empty text if the tree or its printing fails.
    cJSON* tree = preset_io_write_preset (vocoder, polish);
    if (tree == nullptr)
        return {};

    if (cJSON* polishMember = cJSON_GetObjectItem (tree, "polish"); cJSON_IsObject (polishMember))
    {
        // Slots switched against the preset are written as custom sections, appended at the end.
        const auto replace = [polishMember] (const char* indexKey, const char* customKey, cJSON* custom)
        {
            cJSON_DeleteItemFromObject (polishMember, indexKey);
            cJSON_AddNumberToObject (polishMember, indexKey, POLISH_CUSTOM_PRESET);
            cJSON_DeleteItemFromObject (polishMember, customKey);
            cJSON_AddItemToObject (polishMember, customKey, custom);
        };
        // A compressor switched against the preset also writes the de-esser as custom, with the
        // compressor's on/off state.
        if (switches[slotComp] != knobSnapshot.enabled[slotComp])
        {
            replace ("compressor_preset", "custom_compressor_preset", preset_structs_compressor_to_json (&polish->compressor));
            auto deEsser = polish->deEsser;
            deEsser.enabled = polish->compressor.enabled;
            replace ("de_esser_preset", "custom_de_esser_preset", preset_structs_de_esser_to_json (&deEsser));
        }
        if (switches[slotEq] != knobSnapshot.enabled[slotEq])
            replace ("eq_preset", "custom_eq_preset", preset_structs_eq_to_json (&polish->eq));
        if (switches[slotEcho] != knobSnapshot.enabled[slotEcho])
            replace ("delay_preset", "custom_delay_preset", preset_structs_delay_to_json (&polish->delay));
        if (switches[slotReverb] != knobSnapshot.enabled[slotReverb])
            replace ("reverb_preset", "custom_reverb_preset", preset_structs_reverb_to_json (&polish->reverb));
    }

    // FX off is written under the same member and flag that parsePendingPreset reads back.
    if (! switches[slotFx])
    {
        cJSON* kestrunel = cJSON_CreateObject();
        cJSON_AddBoolToObject (kestrunel, "fx_bypassed", true);
        cJSON_AddItemToObject (tree, "kestrunel", kestrunel);
    }

    // cJSON_Print allocates the text, which is copied into a String and then released with
    // cJSON_free.
    char* printed = cJSON_Print (tree);
    cJSON_Delete (tree);
    if (printed == nullptr)
        return {};
    juce::String text = juce::String::fromUTF8 (printed);
    cJSON_free (printed);
    return text;
}

bool EngineInstance::wrapBeatPosition (double position, float& wrapped)
{
    if (! std::isfinite (position))
        return false;
    // Negative positions move up by whole bars of four beats; positive ones are reduced to the
    // engine's 32-beat cycle in double first, so that the float keeps its precision.
    double p = position < 0.0 ? std::fmod (position, 4.0) : std::fmod (position, 32.0);
    if (p < 0.0)
        p += 4.0;
    wrapped = (float) p;
    return true;
}

int EngineInstance::wholeTempo (double bpm)
{
    // Below half a beat per minute the tempo rounds to 0, which leaves the engine's tempo as it is.
    if (! std::isfinite (bpm) || bpm < 0.5)
        return 0;
    // Tempos round to the nearest whole number, capped at 999: 119.6 gives 120 and 1500 gives 999.
    return (int) (juce::jmin (999.0, bpm) + 0.5);
}

void EngineInstance::applyControls (const EngineControls& controls, const BeatInfo& beat)
{
    // Out-of-range keys and scales are ignored, so the previous one stays.
    if (controls.key != key && juce::isPositiveAndBelow (controls.key, (int) KEY_COUNT))
    {
        vocoder_set_key (vocoder, &vocoder_key_table[controls.key]);
        key = controls.key;
    }
    if (controls.scale != scale && juce::isPositiveAndBelow (controls.scale, (int) SCALE_COUNT))
    {
        vocoder_set_scale (vocoder, &vocoder_scale_table[controls.scale]);
        scale = controls.scale;
    }

    setStrengthAndSpeed (controls.strength, controls.speed);
    for (int slot = 0; slot < numEffectSlots; ++slot)
        setEffectEnabled (slot, controls.enabled[(size_t) slot]);

    float p = 0.0f;
    // Without a valid, finite beat, the free-running state and the tempo stay as they were.
    if (beat.valid && wrapBeatPosition (beat.positionBeats, p))
    {
        // A position that stands still lets the engine run its own clock; a moving one drives it.
        vocoder_set_free_running (vocoder, p == lastBeat ? 1 : 0);
        lastBeat = p;

        const int t = wholeTempo (beat.tempo);
        // The comparison is with the engine's tempo truncated to a whole number, so a fractional
        // engine tempo is replaced even when it rounds to the same value.
        if (t > 0 && t != (int) vocoder_get_tempo (vocoder))
        {
            vocoder_set_tempo (vocoder, (float) t);
            polish_pipeline_set_tempo (polish, (float) t);
        }
        if (! vocoder_is_free_running (vocoder))
            vocoder_set_beat_position (vocoder, p);
    }
}

void EngineInstance::setEffectEnabled (int slot, bool on)
{
    // An unknown slot or an unchanged switch does nothing. For the polish slots, a copy of the
    // current settings with only the flag changed is handed back.
    if (! juce::isPositiveAndBelow (slot, (int) numEffectSlots) || switches[(size_t) slot] == on)
        return;
    switches[(size_t) slot] = on;
    const int32_t enabled = on ? 1 : 0;
    switch (slot)
    {
        case slotComp: { auto s = polish->compressor; s.enabled = enabled; polish_pipeline_set_compressor (polish, &s); break; }
        case slotEq:   { auto s = polish->eq; s.enabled = enabled; polish_pipeline_set_eq (polish, &s); break; }
        case slotEcho: { auto s = polish->delay; s.enabled = enabled; polish_pipeline_set_delay (polish, &s); break; }
        case slotReverb: { auto s = polish->reverb; s.enabled = enabled; polish_pipeline_set_reverb (polish, &s); break; }
        default: break; // FX: process() follows the switch with its crossfade
    }
}

void EngineInstance::takeBlocksOfAnySize() noexcept
{
    // This happens at most once per instance, since process calls it only while anySize is false.
    // The latency grows by one hop, the dry delay is kept within the line, and the fade in
    // nextDrySample begins.
    anySize = true;
    latency += hop;
    oldDryDelay = dryDelay;
    dryDelay = juce::jmin (juce::jmax (latency, 1), (int) dryLine.size());
    sinceDelayChange = 0;
}

float EngineInstance::nextDrySample (float input) noexcept
{
    const int lineLength = (int) dryLine.size();
    // Reads delay samples behind the write position, wrapping around the line.
    const auto tap = [&] (int delay) { return dryLine[(size_t) (dryIndex >= delay ? dryIndex - delay : dryIndex - delay + lineLength)]; };
    float d = 0.0f;
    if (sinceDelayChange < 0)
    {
        d = tap (dryDelay);
    }
    else
    {
        // The voice engine leaves one hop of silence where its frames move a hop later and then
        // goes on where it stopped; so does the dry voice.
        const int j = sinceDelayChange++;
        // Example with delayFade 4 and hop 16 (step 1/5): j 0..3 fade the old tap out, j 4..15 are
        // silent, j 16..19 fade the new tap in, and j 20 ends the fade.
        const float step = 1.0f / (float) (delayFade + 1);
        if (j < delayFade)
            d = tap (oldDryDelay) * (1.0f - (float) (j + 1) * step);
        else if (j >= hop && j < hop + delayFade)
            d = tap (dryDelay) * (float) (j - hop + 1) * step;
        else if (j >= hop + delayFade)
        {
            d = tap (dryDelay);
            sinceDelayChange = -1;
        }
    }
    dryLine[(size_t) dryIndex] = input;
    if (++dryIndex >= lineLength)
        dryIndex = 0;
    return d;
}

void EngineInstance::process (float* input, float* left, float* right, int n)
{
    // The first block whose clamped length differs from the vector size switches to blocks of any
    // size for good.
    n = juce::jlimit (0, blockSize, n);
    if (! anySize && n != blockSize)
        takeBlocksOfAnySize();
    if (anySize && n == blockSize && n >= 2 && hop > 0 && blockSize % hop == 0)
    {
        // A whole block in two halves keeps the voice engine's frames where blocks of any size
        // put them.
        const int half = n / 2;
        vocoder_process (vocoder, input, left, right, half);
        vocoder_process (vocoder, input + half, left + half, right + half, n - half);
    }
    else
    {
        vocoder_process (vocoder, input, left, right, n);
    }

    // The FX switch crossfades the engine's output with the input delayed by the engine's
    // latency; the dry voice still passes the polish chain.
    const float target = switches[slotFx] ? 1.0f : 0.0f;
    for (int k = 0; k < n; ++k)
    {
        const float d = nextDrySample (input[k]);
        // The mix moves toward the switch by fxStep each sample. Once at 1 the engine output
        // passes untouched.
        fxMix = fxMix < target ? juce::jmin (target, fxMix + fxStep) : juce::jmax (target, fxMix - fxStep);
        if (fxMix < 1.0f)
        {
            left[k] = (1.0f - fxMix) * d + fxMix * left[k];
            right[k] = (1.0f - fxMix) * d + fxMix * right[k];
        }
    }

    // The polish chain works on interleaved stereo in place.
    for (int k = 0; k < n; ++k)
    {
        interleaved[(size_t) (2 * k)] = left[k];
        interleaved[(size_t) (2 * k + 1)] = right[k];
    }
    const float levelDb = vocoder_get_level_adjustment (vocoder);
    polish_pipeline_follow_input (polish, input, n, levelDb);
    polish_pipeline_process (polish, interleaved.data(), n);
    detectedPitch = vocoder_get_input_pitch_midi (vocoder);

    // The vocoder's level adjustment is in dB: the polish chain follows the input with it, and it
    // is then applied as a gain on the polished output.
    const float gain = vocoder_utils_db_to_gain (levelDb);
    for (int k = 0; k < n; ++k)
    {
        left[k] = gain * interleaved[(size_t) (2 * k)];
        right[k] = gain * interleaved[(size_t) (2 * k + 1)];
    }
}
} // namespace Kestrunel
