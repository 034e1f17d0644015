#include "EngineHost.h"

#include "biquad.h"
#include "sinc_resampler.h"

#include <cmath>

namespace Kestrunel
{
namespace
{
/** The rate the engine runs at for a host rate, and the decimation factor; rate 0: no engine. */
void engineRateFor (double hostRate, int& factor, int& rate)
{
    const auto r = (int) std::lround (hostRate);
    factor = 1;
    switch (r)
    {
        case 88200: factor = 2; rate = 44100; return;
        case 96000: factor = 2; rate = 48000; return;
        case 176400: factor = 4; rate = 44100; return;
        case 192000: factor = 4; rate = 48000; return;
        default: rate = (r >= 22050 && r <= 48000) ? r : 0; return;
    }
}

constexpr float antiAliasHz = 16000.0f;

/** The last resort on the output: NaN becomes silence, anything beyond the ceiling the ceiling. */
inline float limitToCeiling (float x) noexcept
{
    if (std::abs (x) <= EngineHost::outputCeiling)
        return x;
    return std::isnan (x) ? 0.0f : std::copysign (EngineHost::outputCeiling, x);
}
} // namespace

EngineHost::EngineHost() = default;

EngineHost::~EngineHost()
{
    freeParkedPresets();
    delete overflow;
    biquad_free (antiAlias);
    for (auto* r : resamplers)
        sinc_resampler_free (r);
}

void EngineHost::freeParkedPresets()
{
    delete pending.exchange (nullptr);
    freeRetiredPresets();
}

void EngineHost::prepare (double rate, int block, int inputChannels, HostBlocks blocks)
{
    engine.reset();
    freeParkedPresets();

    hostRate = rate;
    blockSize = juce::jmax (block, 1);
    // A block longer than the engine or the upsampler takes in one go runs in pieces.
    chunkSize = juce::jmin (blockSize, maxChunkSize);
    channels = juce::jmax (inputChannels, 1);

    int newRate = 0;
    engineRateFor (hostRate, factor, newRate);
    engineRate = newRate;
    int newBlockSize = chunkSize / factor + (factor > 1 ? 2 : 0);
    // The engine plays half a hop behind its input only while every block it gets is a whole
    // number of hops that starts on a hop boundary and fills its vector; after any other block
    // its frames land one hop later. A host whose blocks may vary gets an engine whose vector
    // size is no multiple of its hop: it counts that hop in the latency it reports and lands
    // every frame a hop later from the start, so that its delay is the same whatever blocks
    // come. Chunks that are the prepared size at the host rate fill the vector and keep the
    // half-hop latency until a chunk of another size comes; the engine then takes blocks of any
    // size from there on, and the latency follows it.
    const bool chunksFillTheVector = blocks == HostBlocks::fixedSize && factor == 1 && blockSize % chunkSize == 0;
    const int hop = EngineInstance::hopAt (newRate);
    if (! chunksFillTheVector && hop > 0 && newBlockSize % hop == 0)
        ++newBlockSize;
    engineBlockSize = newBlockSize;

    if (antiAlias == nullptr)
        antiAlias = biquad_new();
    if (antiAlias != nullptr)
    {
        biquad_design (antiAlias, BIQUAD_LOW_PASS, antiAliasHz, 1.0f, (int32_t) std::lround (hostRate));
        biquad_reset (antiAlias);
    }
    for (auto*& r : resamplers)
    {
        sinc_resampler_free (r);
        r = sinc_resampler_new();
    }
    decimationPhase = 0;
    queueFill = 0;

    const auto engineBuffer = (size_t) juce::jmax (engineBlockSize.load(), chunkSize);
    engineInput.assign (engineBuffer, 0.0f);
    engineLeft.assign (engineBuffer, 0.0f);
    engineRight.assign (engineBuffer, 0.0f);
    for (int side = 0; side < 2; ++side)
    {
        scratch[side].assign ((size_t) ((engineBlockSize + 1) * factor), 0.0f);
        queue[side].assign ((size_t) ((engineBlockSize + 1) * factor + chunkSize), 0.0f);
    }

    outputGain.reset ((int) std::floor (0.02 * hostRate));
    outputGain.setCurrentAndTargetValue (outputGain.getTargetValue());
    dryStep = (float) (1.0 / (0.02 * hostRate));
    latency = 0;
    engineLatency = 0;
    latencyChanged = false;
    jump = true;

    dryLines.assign ((size_t) channels, std::vector<float> ((size_t) chunkSize + 1, 0.0f));
    dryWritePosition = 0;
}

void EngineHost::installEngine (std::unique_ptr<EngineInstance> newEngine)
{
    delete pending.exchange (nullptr);
    engine = std::move (newEngine);

    engineLatency = engine != nullptr ? engine->getLatency() : 0;
    latency = latencyFor (engineLatency);
    // The lines have room for the latency the engine comes to should it take blocks of any size.
    const int longest = engine != nullptr ? latencyFor (engine->getLatencyForAnyBlocks()) : 0;
    for (auto& line : dryLines)
        line.assign ((size_t) (longest + chunkSize + 1), 0.0f);
    dryWritePosition = 0;
}

int EngineHost::latencyFor (int engineSamples) const noexcept
{
    if (engine == nullptr)
        return 0;
    return engineSamples * factor + (factor >= 2 ? 13 * factor / 2 : 0);
}

void EngineHost::postPendingPreset (std::unique_ptr<PendingPreset> preset)
{
    delete pending.exchange (preset.release());
}

void EngineHost::freeRetiredPresets()
{
    for (auto& slot : retireSlots)
        delete slot.exchange (nullptr);
}

int EngineHost::countParkedPresets() const noexcept
{
    int count = overflow != nullptr ? 1 : 0;
    for (const auto& slot : retireSlots)
        count += slot.load() != nullptr ? 1 : 0;
    return count;
}

bool EngineHost::parkInRetireSlot (PendingPreset* preset) noexcept
{
    for (auto& slot : retireSlots)
    {
        PendingPreset* expected = nullptr;
        if (slot.compare_exchange_strong (expected, preset))
            return true;
    }
    return false;
}

void EngineHost::moveOverflowToRetireSlot() noexcept
{
    if (overflow != nullptr && parkInRetireSlot (overflow))
        overflow = nullptr;
}

void EngineHost::retire (PendingPreset* preset) noexcept
{
    if (parkInRetireSlot (preset))
        return;
    if (overflow == nullptr)
    {
        overflow = preset;
        return;
    }
    // Every slot is taken because the message thread has not emptied them: the only case in
    // which the audio thread frees a preset itself.
    delete preset;
}

void EngineHost::process (juce::AudioBuffer<float>& buffer, const EngineControls& controls, const BeatInfo& beat)
{
    moveOverflowToRetireSlot();

    if (auto* taken = pending.exchange (nullptr))
    {
        if (engine != nullptr)
            engine->applyPendingPreset (*taken);
        moveOverflowToRetireSlot();
        retire (taken);
    }

    if (engine != nullptr)
        engine->applyControls (controls, beat);

    outputGain.setTargetValue (decibelsToOutputGain (controls.output));

    sanitiseInput (buffer);
    const int total = buffer.getNumSamples();
    for (int start = 0; start < total; start += chunkSize)
        processChunk (buffer, start, juce::jmin (chunkSize, total - start));
}

void EngineHost::sanitiseInput (juce::AudioBuffer<float>& buffer) const noexcept
{
    // A NaN or infinite sample from the host would stay in the filters and delay lines for good,
    // and a finite one near the float maximum overflows the anti-alias filter to infinity: each
    // becomes silence before anything keeps it.
    const int n = buffer.getNumSamples();
    for (int ch = 0; ch < juce::jmin (channels, buffer.getNumChannels()); ++ch)
    {
        float* d = buffer.getWritePointer (ch);
        for (int i = 0; i < n; ++i)
            if (! (std::abs (d[i]) <= inputLimit))
                d[i] = 0.0f;
    }
}

void EngineHost::writeDry (const juce::AudioBuffer<float>& buffer, int start, int n)
{
    const int length = (int) dryLines[0].size();
    for (int line = 0; line < channels; ++line)
    {
        const int source = line < buffer.getNumChannels() ? line : 0;
        const float* in = buffer.getReadPointer (source, start);
        auto& dry = dryLines[(size_t) line];
        int p = dryWritePosition;
        for (int k = 0; k < n; ++k)
        {
            dry[(size_t) p] = in[k];
            if (++p >= length)
                p = 0;
        }
    }
    dryWritePosition = (dryWritePosition + n) % length;
}

float EngineHost::readDry (int line, int p0, int i, int delay) const noexcept
{
    const auto& dry = dryLines[(size_t) line];
    const int length = (int) dry.size();
    int p = (p0 + i - delay) % length;
    if (p < 0)
        p += length;
    return dry[(size_t) p];
}

void EngineHost::processChunk (juce::AudioBuffer<float>& buffer, int start, int n)
{
    const int p0 = dryWritePosition;
    writeDry (buffer, start, n);

    const float* wetLeft = nullptr;
    const float* wetRight = nullptr;
    if (engineRate.load (std::memory_order_relaxed) > 0 && engine != nullptr)
    {
        const float* in = buffer.getReadPointer (0, start);
        int m = n;
        if (factor == 1)
        {
            std::copy (in, in + n, engineInput.begin());
        }
        else
        {
            float* s = scratch[0].data();
            std::copy (in, in + n, s);
            biquad_process (antiAlias, s, n);
            m = 0;
            int i = decimationPhase;
            for (; i < n; i += factor)
                engineInput[(size_t) m++] = s[i];
            decimationPhase = i - n;
        }

        engine->process (engineInput.data(), engineLeft.data(), engineRight.data(), m);
        detectedPitch.store (engine->getDetectedPitch(), std::memory_order_relaxed);
        if (engine->getLatency() != engineLatency)
        {
            engineLatency = engine->getLatency();
            latency.store (latencyFor (engineLatency), std::memory_order_relaxed);
            latencyChanged.store (true);
        }

        if (factor == 1)
        {
            wetLeft = engineLeft.data();
            wetRight = engineRight.data();
        }
        else
        {
            const int rate = engineRate.load (std::memory_order_relaxed);
            const float* engineOut[2] = { engineLeft.data(), engineRight.data() };
            int produced = 0;
            for (int side = 0; side < 2; ++side)
            {
                float* s = scratch[side].data();
                std::copy (engineOut[side], engineOut[side] + m, s);
                produced = sinc_resampler_process (resamplers[side], rate, rate * factor, s, m);
                std::copy (s, s + produced, queue[side].begin() + queueFill);
            }
            queueFill += produced;
            // The chunk size keeps every run within the upsampler's reach, so the queue always
            // holds the chunk; should it ever fall short, the gap plays as silence.
            if (queueFill < n)
            {
                for (auto& q : queue)
                    std::fill (q.begin() + queueFill, q.begin() + n, 0.0f);
                queueFill = n;
            }
            wetLeft = queue[0].data();
            wetRight = queue[1].data();
        }
    }

    const float target = wetLeft != nullptr ? 0.0f : 1.0f;
    if (jump)
    {
        dryMix = target;
        jump = false;
    }

    float* outLeft = buffer.getWritePointer (0, start);
    float* outRight = buffer.getNumChannels() > 1 ? buffer.getWritePointer (1, start) : nullptr;
    const int rightLine = channels >= 2 ? 1 : 0;
    float peakLeft = 0.0f, peakRight = 0.0f;
    bool ceilingHit = false;
    const int delay = latency.load (std::memory_order_relaxed);
    for (int i = 0; i < n; ++i)
    {
        dryMix = dryMix < target ? juce::jmin (target, dryMix + dryStep) : juce::jmax (target, dryMix - dryStep);
        const float dryLeft = readDry (0, p0, i, delay);
        const float dryRight = readDry (rightLine, p0, i, delay);
        float left = dryLeft, right = dryRight;
        if (wetLeft != nullptr)
        {
            left = (1.0f - dryMix) * wetLeft[i] + dryMix * dryLeft;
            right = (1.0f - dryMix) * wetRight[i] + dryMix * dryRight;
        }
        const float g = outputGain.getNextValue();
        left *= g;
        right *= g;
        if (! (std::abs (left) <= outputCeiling && std::abs (right) <= outputCeiling))
        {
            left = limitToCeiling (left);
            right = limitToCeiling (right);
            ceilingHit = true;
        }
        outLeft[i] = left;
        if (outRight != nullptr)
            outRight[i] = right;
        peakLeft = juce::jmax (peakLeft, std::abs (left));
        peakRight = juce::jmax (peakRight, std::abs (right));
    }

    if (wetLeft != nullptr && factor > 1)
    {
        queueFill -= n;
        for (auto& q : queue)
            std::copy (q.begin() + n, q.begin() + n + queueFill, q.begin());
    }

    for (int ch = 2; ch < buffer.getNumChannels(); ++ch)
        buffer.clear (ch, start, n);

    if (outRight == nullptr)
        peakRight = peakLeft;
    if (ceilingHit || peakLeft > 1.0f || peakRight > 1.0f)
        clip.store (true, std::memory_order_relaxed);
    if (peakLeft > leftPeak.load (std::memory_order_relaxed))
        leftPeak.store (peakLeft, std::memory_order_relaxed);
    if (peakRight > rightPeak.load (std::memory_order_relaxed))
        rightPeak.store (peakRight, std::memory_order_relaxed);
}

void EngineHost::processBypassed (juce::AudioBuffer<float>& buffer)
{
    sanitiseInput (buffer);
    const int total = buffer.getNumSamples();
    for (int start = 0; start < total; start += chunkSize)
    {
        const int n = juce::jmin (chunkSize, total - start);
        const int p0 = dryWritePosition;
        const int delay = latency.load (std::memory_order_relaxed);
        writeDry (buffer, start, n);
        for (int c = 0; c < juce::jmin (2, buffer.getNumChannels()); ++c)
        {
            float* out = buffer.getWritePointer (c, start);
            const int line = juce::jmin (c, channels - 1);
            for (int i = 0; i < n; ++i)
                out[i] = readDry (line, p0, i, delay);
        }
    }
}
} // namespace Kestrunel
