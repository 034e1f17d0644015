#pragma once
// Runs the voice engine on the audio thread: adapts the host's rate to one the engine takes,
// keeps the dry input aligned with the engine's output, applies the output level and records
// the meters. Parsed presets reach the audio thread through a lock-free slot and go back to be
// freed through eight retire slots.

#include "EngineInstance.h"
#include "ring_buffer.h"

#include <atomic>
#include <memory>
#include <vector>

struct Biquad;
struct SincResampler;

namespace Kestrunel
{
class EngineHost
{
public:
    EngineHost();
    ~EngineHost();

    /** How the host hands over its blocks. */
    enum class HostBlocks
    {
        /** Any length up to the prepared size, in any order: a plug-in host (VST3 hosts cut
            blocks short at loop points and automation changes, and some vary every block). */
        mayVary,
        /** The prepared size as a rule: the standalone program's audio device. A device may
            still change its block size while it runs (JACK servers do when another program
            asks) without a new preparation: the first chunk of another size makes the engine
            take blocks of any size from then on, and the latency grows by its hop. */
        fixedSize
    };

    /** Host's thread, while no block runs. Frees the engine and every parked preset. */
    void prepare (double hostRate, int blockSize, int inputChannels, HostBlocks blocks = HostBlocks::mayVary);
    /** While no block runs. Sets the latency. */
    void installEngine (std::unique_ptr<EngineInstance> engine);

    /** Audio thread. */
    void process (juce::AudioBuffer<float>& buffer, const EngineControls& controls, const BeatInfo& beat);
    /** Audio thread, while the host bypasses the plug-in: the input delayed by the latency. */
    void processBypassed (juce::AudioBuffer<float>& buffer);

    /** Any thread but the audio thread: only the newest posted preset reaches the engine. */
    void postPendingPreset (std::unique_ptr<PendingPreset> preset);
    /** Message thread: frees the presets the audio thread has retired. */
    void freeRetiredPresets();

    /** Any thread. Changes only in prepare, installEngine and, once, in the block that makes a
        fixed-size engine take blocks of any size. */
    int getLatency() const noexcept { return latency.load (std::memory_order_relaxed); }
    /** True once after the block path changed the latency (leaves false behind). */
    bool takeLatencyChange() noexcept { return latencyChanged.exchange (false); }
    int getEngineRate() const noexcept { return engineRate.load(); }
    int getEngineBlockSize() const noexcept { return engineBlockSize.load(); }
    int getFactor() const noexcept { return factor; }
    /** The longest run of host samples the block path hands on at once. */
    int getChunkSize() const noexcept { return chunkSize; }

    /** Host blocks are processed in runs of at most this many samples, so that the engine block
        stays within what the engine and the upsampler take at every rate. */
    static constexpr int maxChunkSize = 8192;
    /** Input samples beyond this magnitude (40 dB above full scale) are no audio: like NaN and
        infinity they play as silence, as the voice engine's own input stage treats them, so
        that no filter on the way can overflow. */
    static constexpr float inputLimit = RING_BUFFER_INPUT_LIMIT;
    /** The fixed last resort on every output sample: twice full scale (+6 dBFS), above any
        level a sound is meant to reach; hitting it lights the clip flag. */
    static constexpr float outputCeiling = 2.0f;
    bool hasEngine() const noexcept { return engine != nullptr; }
    EngineInstance* getEngine() const noexcept { return engine.get(); }

    /** The editor takes the meters with an exchange that leaves 0 and false behind. */
    float takeLeftPeak() noexcept { return leftPeak.exchange (0.0f); }
    float takeRightPeak() noexcept { return rightPeak.exchange (0.0f); }
    bool takeClip() noexcept { return clip.exchange (false); }
    float getDetectedPitch() const noexcept { return detectedPitch.load (std::memory_order_relaxed); }

    static constexpr int numRetireSlots = 8;
    /** Presets parked in the retire slots and the overflow slot (for diagnostics and tests;
        only meaningful while no block runs). */
    int countParkedPresets() const noexcept;

private:
    void processChunk (juce::AudioBuffer<float>& buffer, int start, int n);
    void sanitiseInput (juce::AudioBuffer<float>& buffer) const noexcept;
    void writeDry (const juce::AudioBuffer<float>& buffer, int start, int n);
    float readDry (int line, int p0, int i, int delay) const noexcept;
    int latencyFor (int engineLatency) const noexcept;
    void retire (PendingPreset* preset) noexcept;
    void moveOverflowToRetireSlot() noexcept;
    bool parkInRetireSlot (PendingPreset* preset) noexcept;
    void freeParkedPresets();

    double hostRate = 44100.0;
    int blockSize = 512;
    int chunkSize = 512;
    int channels = 2;
    int factor = 1;
    std::atomic<int> engineRate { 0 };
    std::atomic<int> engineBlockSize { 0 };
    std::atomic<int> latency { 0 };
    std::atomic<bool> latencyChanged { false };
    int engineLatency = 0;
    std::unique_ptr<EngineInstance> engine;

    std::atomic<PendingPreset*> pending { nullptr };
    std::atomic<PendingPreset*> retireSlots[numRetireSlots] {};
    PendingPreset* overflow = nullptr;

    Biquad* antiAlias = nullptr;
    SincResampler* resamplers[2] {};
    int decimationPhase = 0;
    std::vector<float> engineInput, engineLeft, engineRight;
    std::vector<float> scratch[2];
    std::vector<float> queue[2];
    int queueFill = 0;

    std::vector<std::vector<float>> dryLines;
    int dryWritePosition = 0;
    float dryMix = 0.0f;
    float dryStep = 0.0f;
    bool jump = true;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> outputGain { 0.0f };

    std::atomic<float> leftPeak { 0.0f }, rightPeak { 0.0f };
    std::atomic<bool> clip { false };
    std::atomic<float> detectedPitch { 0.0f };

    JUCE_DECLARE_NON_COPYABLE (EngineHost)
};
} // namespace Kestrunel
