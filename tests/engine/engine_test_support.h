#pragma once
// Helpers shared by the engine tests: log capture, flush-to-zero, test signals and the test
// synthesis that writes the Hann-windowed analysis frame back.

#include "audio_flow.h"
#include "frame_windows.h"
#include "setup_builder.h"
#include "vocoder.h"
#include "vocoder_log.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>
#include <xmmintrin.h>

namespace engine_test
{
/** Collects every engine log line while alive (in place of standard output). */
class LogCapture
{
public:
    LogCapture()
    {
        vocoder_log_drain(); // earlier reports belong to earlier tests
        vocoder_log_set_sink (&LogCapture::receive, this);
    }
    ~LogCapture()
    {
        vocoder_log_drain();
        vocoder_log_set_sink (nullptr, nullptr);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock (mutex);
        return captured;
    }
    bool contains (const std::string& text)
    {
        for (const std::string& line : lines())
            if (line.find (text) != std::string::npos)
                return true;
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock (mutex);
        captured.clear();
    }

private:
    static void receive (void* user, int32_t, const char* line)
    {
        auto* self = static_cast<LogCapture*> (user);
        std::lock_guard<std::mutex> lock (self->mutex);
        self->captured.emplace_back (line);
    }
    std::mutex mutex;
    std::vector<std::string> captured;
};

/** Flush-to-zero and denormals-are-zero on the calling thread while alive. */
class ScopedFlushToZero
{
public:
    ScopedFlushToZero() : saved (_mm_getcsr()) { _mm_setcsr (saved | 0x8040); }
    ~ScopedFlushToZero() { _mm_setcsr (saved); }

private:
    unsigned int saved;
};

/** Deterministic white noise in [-amplitude, amplitude). */
inline std::vector<float> noise (size_t n, uint32_t seed, float amplitude = 0.5f)
{
    std::vector<float> x (n);
    uint32_t state = seed * 2654435761u + 1u;
    for (float& v : x)
    {
        state = state * 1664525u + 1013904223u;
        v = amplitude * ((float) (state >> 8) / 8388608.0f - 1.0f);
    }
    return x;
}

/** Test synthesis: both channels get the analysis frame times the periodic Hann window, so that
    the overlap-add gives back the input, delayed. */
struct HannRenderer
{
    std::vector<float> window;

    explicit HannRenderer (int32_t frameSize) : window ((size_t) frameSize + 1)
    {
        window_fill_hann (window.data(), frameSize);
    }
    static void render (void* user, const AudioFlowFrame* frame, int32_t, float* left, float* right)
    {
        const auto* self = static_cast<const HannRenderer*> (user);
        const int32_t n = frame->config->frameSize;
        for (int32_t i = 0; i < n; ++i)
            left[i] = right[i] = frame->frame[i] * self->window[(size_t) i];
    }
};

/** Builds a config the way the host does; null when rejected. */
inline VocoderConfig* buildConfig (int32_t rate, int32_t vectorSize, int32_t overlap = 2)
{
    VocoderSetup* setup = setup_builder_new();
    setup_builder_set_overlap (setup, overlap);
    setup_builder_set_sample_rate (setup, rate);
    setup_builder_set_vector_size (setup, vectorSize);
    VocoderConfig* config = setup_builder_build (setup);
    setup_builder_destroy (setup);
    return config;
}

/** An engine built as the host builds it, freed with this object; v is null when the rate or
    vector size is refused. */
struct ScopedEngine
{
    Vocoder* v = nullptr;
    int32_t hop = 0;

    ScopedEngine (int32_t rate, int32_t vectorSize)
    {
        if (VocoderConfig* config = buildConfig (rate, vectorSize))
        {
            hop = config->hop;
            v = vocoder_create (config);
        }
    }
    ~ScopedEngine()
    {
        if (v != nullptr)
            vocoder_free (v);
    }
    ScopedEngine (const ScopedEngine&) = delete;
    ScopedEngine& operator= (const ScopedEngine&) = delete;
};
} // namespace engine_test
