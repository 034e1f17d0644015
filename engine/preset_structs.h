#pragma once
// The preset records. The voice preset: the engine's current voice configuration (a handful of
// top-level values, eight voice slots with their generator records and the two effect groups;
// zarmik_preset_loader.h makes, resets and applies it). The polish chain's section records, their
// factory settings, and the "polish" member of the voice-preset JSON: one index per section and, for a section at POLISH_CUSTOM_PRESET, a custom
// object with the section's values. Also the generic key-table (schema) and tree checks that the
// voice-preset validator shares.

#include <stdint.h>

#include "glottal_synth_params.h"

struct cJSON;

#define VOICE_PRESET_MAX_VOICES 8
#define VOICE_EQ_BANDS 60        // eq and panData hold one more value that repeats an end
#define VOICE_HARM_RATIOS 32
#define VOICE_HARMONIC_EQ 33
#define VOICE_SEQUENCER_STEPS 16
#define VOICE_HARMONY_STEPS 12
#define GROUP_GATE_STEPS 16

struct VoiceParams
{
    int32_t synthesisType;     // 0..4
    int32_t resynthesisGroup;  // 0 or 1
    int32_t maxSinusoids;
    float unvoicedGainDb;
    float hiPassNoiseGainDb;
    float voiceAdjustmentDb;
    float clampFactor;         // the preset's correction strength, 0..1
    float evidenceThreshold;
    float activeClampFactor;   // the strength the pitch correction uses (host's Strength)
    float activeEvidenceThreshold;
    float attackTime;          // s, the preset's correction speed
    float activeAttackTime;    // s, the speed the pitch correction uses (host's Speed)
    int32_t vibratoStrategy;   // 0..2
    float vibratoAmplitude;
    float vibratoState;
    float vibratoFrequency;    // Hz
    float vibratoAttackSec;
    int32_t formantStrategy;   // 0..1
    float formantPivot;        // Hz
    float formantMul;
    float formantConstant;
    int32_t frequencyStrategy; // 0..2
    float stretchCoefficient;
    float harmRatios[VOICE_HARM_RATIOS];
    int32_t harmRatioCount;
    float noiseShiftAmount;
    int32_t skipNoise;
    float sequencer[VOICE_SEQUENCER_STEPS];      // 0..10
    int32_t harmony[VOICE_HARMONY_STEPS];        // scale steps of a presetScaleLength-note scale
    int32_t harmonyScaled[VOICE_HARMONY_STEPS];  // harmony in steps of the current scale
    int32_t useTonicScaleDegree;
    float eqSpeed;
    float eqAmount;
    int32_t spectralEqType;    // 0..3
    float eq[VOICE_EQ_BANDS + 1];      // dB; the last repeats the first
    int32_t panningType;       // 0..4
    float panLfoSpeed;
    float panLfoAmount;
    float panState[2];
    float panStep;
    float panData[VOICE_EQ_BANDS + 1]; // 0..1; the last repeats the one before
    float eqOffset;            // bands
    float eqState;
    float eqStep;
    float harmonicEq[VOICE_HARMONIC_EQ]; // dB
    int32_t lfoType;           // 0..2
    float lfoFreq;
    float lfoOnsetTime;        // s
    GlottalSynthParams* synth; // owned
};

struct GroupParams
{
    float busGain;               // dB
    int32_t distortionOn;
    int32_t distortionFunction;  // 0..8
    float distortionMultiplier;
    float distortionPostGain;
    int32_t chopperOn;
    int32_t gateSequencer[GROUP_GATE_STEPS];
    int32_t gateSequencerLength;
    float stereoDelaySend;
    int32_t stereoDelaySendOn;
    float gateAttackTime;
    float gateHoldTime;
    float gateReleaseTime;
    int32_t vibratoEnabled;
    float vibratoFrequency;      // Hz
    float vibratoDepth;
    int32_t ringModEnabled;
    float ringModF0Mul;
    float ringModUnvoicedFreqMul;
    int32_t chorusEnabled;
    float chorusLfoPeriodBeats;
    float chorusLfoDepthSec;
    float chorusWetMixLeftDb;
    float chorusWetMixRightDb;
    float chorusFbLeftDb;
    float chorusFbRightDb;
    int32_t vtfAlterationAlgo;   // 0..3
    float vtfMultiplier;
    float formantExponential;
    float highFreqSmoothing;     // Hz
    float maxNoiseJitter;
};

struct VoicePreset
{
    int32_t presetSelectionIndex;
    int32_t engineVersion;
    float tempo;                 // BPM stored with the preset; apply does not use it
    int32_t suggestedScaleIdx;
    int32_t presetScaleLength;   // notes per octave that "harmony" steps count in
    int32_t tonicPitchClass;
    int32_t numVoices;           // 1..8
    int32_t hasSynthesisType2;
    int32_t group1Used;
    int32_t group2Used;
    int32_t hasSynthesisType4;
    int32_t usesPitchCorrection;
    int32_t hasGlottalPulseVoice;
    int32_t usesArp;
    int32_t sequencerLength;
    float grooveTiming;
    VoiceParams* voices[VOICE_PRESET_MAX_VOICES]; // owned
    float levelAdjustment;       // dB
    float nrThreshold;           // dB
    float nrRatio;
    GroupParams* group1;         // owned
    GroupParams* group2;         // owned
};

/** The section index meaning "the section holds custom values". */
#define POLISH_CUSTOM_PRESET 42000

enum PolishSection
{
    POLISH_SECTION_COMPRESSOR = 0,
    POLISH_SECTION_DE_ESSER = 1,
    POLISH_SECTION_EQ = 2,
    POLISH_SECTION_DELAY = 3,
    POLISH_SECTION_REVERB = 4,
};
#define POLISH_SECTION_COUNT 5

struct CompressorSettings
{
    int32_t index;
    int32_t enabled;
    int32_t mode;              // 0 fixed threshold; not 0: the threshold follows the input level
    float auto_threshold_diff; // dB added to the input level in that mode
    float input_gain;          // dB
    float output_gain;         // dB
    float wet_dry;             // 0..1
    float attack_sec;
    float release;             // s
    float ratio;
    float threshold_db;        // used when mode is 0
    float hp_cutoff;           // Hz, sidechain high-pass
};

struct DeEsserSettings
{
    int32_t index;
    int32_t enabled;
    int32_t mode; // 1: the threshold follows the input statistics
    float crossover_freq;
    float threshold_db;
    float ratio;
    float attack_time_sec;
    float release_time_sec;
    float voiced_sibilance_diff;
};

struct EqSettings
{
    int32_t index;
    int32_t enabled;
    float band1_gain, band2_gain, band3_gain, band4_gain, band5_gain, band6_gain, band7_gain; // dB
    float high_shelf_boost; // dB
    float high_shelf_freq;  // Hz; stored and written only (the shelf stays at 12000 Hz)
    float low_cut_freq;     // Hz
    float corrective_eq;    // stored and written only
};

struct DelaySettings
{
    int32_t index;
    int32_t enabled;
    int32_t duck;
    float pre_release_time_sec;
    float release_time_sec;
    float attack_time_sec;
    float threshold;        // dB
    int32_t tempo_sync;
    float left_time_param;  // beats when synced, else seconds
    float left_fb_db;
    float right_time_param;
    float right_fb_db;
    float wet_db;
    float dry_db;
    float crossover_db;
};

struct ReverbSettings
{
    int32_t index;
    int32_t enabled;
    float mix, room_size, damp, width; // 0..1
    float pre_delay_ms;
};

#define POLISH_COMPRESSOR_PRESETS 6
#define POLISH_DE_ESSER_PRESETS 6
#define POLISH_EQ_PRESETS 6
#define POLISH_DELAY_PRESETS 6
#define POLISH_REVERB_PRESETS 7

/** The factory records of one chain. De-esser indices 3, 4 and 5 share the record of index 2. */
struct PolishFactoryTable
{
    CompressorSettings* compressor[POLISH_COMPRESSOR_PRESETS];
    EqSettings* eq[POLISH_EQ_PRESETS];
    ReverbSettings* reverb[POLISH_REVERB_PRESETS];
    DelaySettings* delay[POLISH_DELAY_PRESETS];
    DeEsserSettings* deEsser[POLISH_DE_ESSER_PRESETS];
};

// Key tables (also used by the voice-preset validator).
enum PresetKeyKind
{
    PRESET_KEY_NUMBER = 0,
    PRESET_KEY_INTEGER = 1,
    PRESET_KEY_ARRAY = 2,
};

/** One member of a format table; a table ends with an entry whose key is null. */
struct PresetKey
{
    const char* key;
    int32_t kind;
    double minimum, maximum;
    int32_t required;
    int32_t minCount, maxCount; // arrays only
};

struct PolishSectionInfo
{
    const char* indexKey;
    const char* customKey;
    const PresetKey* keys; // the custom object's table
    int32_t count;         // factory indices 0 .. count - 1
    int32_t defaultIndex;
};

/** True when object is a JSON object whose members pass every entry of table, in order: an
    absent key must not be required; a number or integer lies in [minimum, maximum] compared in
    single precision (an integer also equals its floor); an array holds minCount .. maxCount
    numbers in range. Members not in the table are not looked at. */
bool preset_structs_check_schema (const cJSON* object, const PresetKey* table);
/** True for a missing node; false when the node or any of its descendants is a number beyond the
    largest finite float (or not a number), or when the tree holds more than 65535 values. */
bool preset_structs_check_tree (const cJSON* node);

/** Fills table with newly allocated factory records; false (and an empty table) when an
    allocation fails. */
bool preset_structs_new_factory (PolishFactoryTable* table);
/** Frees each distinct record once and clears the table. */
void preset_structs_free_factory (PolishFactoryTable* table);

/** The descriptor of a section (null for an unknown section). */
const PolishSectionInfo* preset_structs_section_info (int32_t section);

bool preset_structs_check_polish (const cJSON* polish);
bool preset_structs_check_index (const cJSON* polish, const char* indexKey, int32_t section);
/** The index member when present and valid, else the section's default index. */
int32_t preset_structs_read_index (const cJSON* polish, const char* indexKey, int32_t section);

// Readers of custom objects: overwrite the record's fields from the members present (index is
// left to the caller); a custom EQ without its optional members gets their defaults.
void preset_structs_read_compressor (const cJSON* object, CompressorSettings* record);
void preset_structs_read_de_esser (const cJSON* object, DeEsserSettings* record);
void preset_structs_read_eq (const cJSON* object, EqSettings* record);
void preset_structs_read_delay (const cJSON* object, DelaySettings* record);
void preset_structs_read_reverb (const cJSON* object, ReverbSettings* record);

// Writers of custom objects: a new JSON object owned by the caller (null for a null record).
cJSON* preset_structs_compressor_to_json (const CompressorSettings* record);
cJSON* preset_structs_de_esser_to_json (const DeEsserSettings* record);
cJSON* preset_structs_eq_to_json (const EqSettings* record);
cJSON* preset_structs_delay_to_json (const DelaySettings* record);
cJSON* preset_structs_reverb_to_json (const ReverbSettings* record);
