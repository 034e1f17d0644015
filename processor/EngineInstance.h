#pragma once
// One prepared voice engine at one sample rate and block size: the voice engine and its polish
// chain, driven by the processor's controls.

#include "EngineControls.h"
#include "PresetValidator.h"

#include <array>
#include <memory>
#include <vector>

struct Vocoder;
struct PolishPipeline;
struct cJSON;

namespace Kestrunel
{
/** A preset parsed off the audio thread on its way to the engine. Whoever holds it frees it. */
struct PendingPreset
{
    PendingPreset() = default;
    ~PendingPreset();
    PendingPreset (const PendingPreset&) = delete;
    PendingPreset& operator= (const PendingPreset&) = delete;

    cJSON* tree = nullptr;
    bool fxBypassed = false;
    float presetStrength = -1.0f;
};

/** A preset text parsed for the audio thread, or null with the reason in check: the validator's
    verdict, or status 1 "The engine couldn't read the preset" for text cJSON cannot read. */
std::unique_ptr<PendingPreset> parsePendingPreset (const juce::String& presetJson, PresetCheck& check);

class EngineInstance
{
public:
    /** A new instance, or null when the voice engine cannot run at this rate and block size. */
    static std::unique_ptr<EngineInstance> create (int sampleRate, int blockSize);
    /** The hop, in samples, of an engine at this rate; 0 when the voice engine does not take it. */
    static int hopAt (int sampleRate) noexcept;
    ~EngineInstance();

    /** Puts a parsed preset into the engine (audio thread): its polish sections now; the voices
        once the voice engine reads voice presets. The preset's switches become the snapshot. */
    void applyPendingPreset (const PendingPreset& preset);
    /** Parses and applies a preset text (off the audio thread); the check says why it failed. */
    PresetCheck loadPresetJson (const juce::String& presetJson);

    /** Key, scale, effect switches, tempo and beat position of one block (audio thread). */
    void applyControls (const EngineControls& controls, const BeatInfo& beat);
    /** Moves every voice's working correction strength and speed by the knobs' distance from
        the values the preset itself implies. */
    void setStrengthAndSpeed (float strength, float speed);
    /** The engine's current state as preset JSON text (empty when it cannot be written); effect
        slots switched against the preset are written as custom sections. */
    juce::String stateJson() const;
    void setEffectEnabled (int slot, bool on);

    /** One engine block: mono input (sanitised in place) to stereo output. A block of another
        length than the block size, in an engine whose block size is a whole number of hops,
        makes it take blocks of any size from then on (below). */
    void process (float* input, float* left, float* right, int n);

    /** The latency once the engine takes blocks of any size. The voice engine lands its frames
        half a hop behind the input only while every block is the block size, a whole number of
        hops; any other block puts them a hop later. An engine whose block size is no whole
        number of hops counts that hop from the start. One whose block size is, and that gets a
        block of another size, counts it from then on: it never hands the voice engine a whole
        block in one go again, so that the frames stay a hop later even when the blocks come
        back to the block size, and the latency and the FX switch's dry line take the hop. */
    int getLatencyForAnyBlocks() const noexcept { return latency + (anySize ? 0 : hop); }

    int getLatency() const noexcept { return latency; }
    float getDetectedPitch() const noexcept { return detectedPitch; }
    const KnobSnapshot& getKnobSnapshot() const noexcept { return knobSnapshot; }
    int getSampleRate() const noexcept { return sampleRate; }
    int getBlockSize() const noexcept { return blockSize; }
    Vocoder* getVoiceEngine() const noexcept { return vocoder; }
    PolishPipeline* getPolishChain() const noexcept { return polish; }

    /** The beat position the engine takes: a non-finite position is no position; a negative one
        moves up by whole four-beat bars; a positive one is reduced to the engine's 32-beat cycle. */
    static bool wrapBeatPosition (double position, float& wrapped);
    /** The whole beats per minute of a host tempo (at most 999); 0, which changes nothing, for a
        tempo that is not finite or rounds to 0. */
    static int wholeTempo (double bpm);

    /** The correction attack time of a Speed value (1: 0 s, 0: 1 s, knees at 0.05 and 0.2 s)
        and its inverse. */
    static float speedToAttack (float speed);
    static float attackToSpeed (float attack);

private:
    EngineInstance (int sampleRate, int blockSize);
    bool initialise();
    void takeBlocksOfAnySize() noexcept;
    float nextDrySample (float input) noexcept;

    int sampleRate;
    int blockSize;
    Vocoder* vocoder = nullptr;
    PolishPipeline* polish = nullptr;
    std::vector<float> interleaved;
    int latency = 0;
    struct VoiceBase
    {
        float clampFactor = 0.0f;
        float attackTime = 0.0f;
    };
    std::array<VoiceBase, 8> voiceBases {};
    int numVoiceBases = 0;
    float baseStrength = 1.0f;
    float baseSpeed = 1.0f;
    float lastStrength = -1.0f;
    float lastSpeed = -1.0f;
    KnobSnapshot knobSnapshot;
    int key = -1, scale = -1;
    std::array<bool, numEffectSlots> switches { true, true, true, true, true };
    int hop = 0;
    bool anySize = true;
    std::vector<float> dryLine;
    int dryIndex = 0;
    /** The dry line's delay: the latency. When it grows by a hop the dry voice does as the
        voice engine does: a hop of silence (with short fades at the old and the new delay). */
    int dryDelay = 1;
    int oldDryDelay = 1;
    int sinceDelayChange = -1;
    int delayFade = 1;
    float fxMix = 1.0f;
    float fxStep = 0.0f;
    float lastBeat = -1.0f;
    float detectedPitch = 0.0f;

    JUCE_DECLARE_NON_COPYABLE (EngineInstance)
};
} // namespace Kestrunel
