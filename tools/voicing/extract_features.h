#pragma once
// The voicing features as the engine computes them: a whole engine is fed one hop at a time and the
// frame analyzer's eleven raw features are read after every frame. Shared by the feature extractor
// and the fit of the provisional weights.

#include "analyzer.h"
#include "setup_builder.h"
#include "vocoder.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <xmmintrin.h>

namespace voicing_features
{
struct Frame
{
    int64_t end; // the frame is samples [end - N, end), its long frame [end - 1.5 N, end)
    float values[VOICING_MODEL_FEATURES];
    float f0;    // the analyzer's pitch candidate, Hz, or -1
};

/** Runs x (mono, at rate) through a new engine (overlap 2) and returns the features of every frame
    whose long frame lies inside x: the k-th frame cut (k = 1, 2, ...) ends at k hop. Empty when the
    rate is not one the engine runs at. */
inline std::vector<Frame> extract (const std::vector<float>& x, int32_t rate)
{
    std::vector<Frame> frames;
    VocoderSetup* setup = setup_builder_new();
    setup_builder_set_overlap (setup, 2);
    setup_builder_set_sample_rate (setup, rate);
    setup_builder_set_vector_size (setup, 1024);
    VocoderConfig* config = setup_builder_build (setup);
    setup_builder_destroy (setup);
    if (config == nullptr)
        return frames;
    const int32_t hop = config->hop;
    const int64_t longFrame = config->longFrameSize;
    Vocoder* v = vocoder_create (config);
    if (v == nullptr)
        return frames;
    const unsigned int savedCsr = _mm_getcsr();
    _mm_setcsr (savedCsr | 0x8040); // flush-to-zero and denormals-are-zero, as on the audio thread
    std::vector<float> block ((size_t) hop), left ((size_t) hop), right ((size_t) hop);
    const FrameAnalyzer* analyzer = vocoder_get_frame_analyzer (v);
    for (size_t p = 0; p + (size_t) hop <= x.size(); p += (size_t) hop)
    {
        std::memcpy (block.data(), x.data() + p, sizeof (float) * (size_t) hop);
        vocoder_process (v, block.data(), left.data(), right.data(), hop);
        Frame f;
        f.end = (int64_t) (p + (size_t) hop);
        if (f.end < longFrame)
            continue;
        std::memcpy (f.values, analyzer->features.values, sizeof (f.values));
        f.f0 = analyzer->pitchCandidate;
        frames.push_back (f);
    }
    _mm_setcsr (savedCsr);
    vocoder_free (v);
    return frames;
}

inline uint32_t readU32 (const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t) p[3] << 24); }
inline uint16_t readU16 (const unsigned char* p) { return (uint16_t) (p[0] | (p[1] << 8)); }

/** Reads a PCM 16/24/32-bit or 32-bit float WAV (channels averaged). Returns false with a message
    in error when the file cannot be read. */
inline bool readWav (const std::string& path, std::vector<float>& x, int32_t& rate, std::string& error)
{
    FILE* file = std::fopen (path.c_str(), "rb");
    if (file == nullptr)
    {
        error = "cannot open";
        return false;
    }
    std::vector<unsigned char> raw;
    unsigned char buffer[65536];
    size_t got;
    while ((got = std::fread (buffer, 1, sizeof (buffer), file)) > 0)
        raw.insert (raw.end(), buffer, buffer + got);
    std::fclose (file);
    if (raw.size() < 12 || std::memcmp (raw.data(), "RIFF", 4) != 0 || std::memcmp (raw.data() + 8, "WAVE", 4) != 0)
    {
        error = "not a RIFF/WAVE file";
        return false;
    }
    int32_t tag = -1, channels = 0, bits = 0;
    const unsigned char* data = nullptr;
    size_t dataSize = 0;
    for (size_t pos = 12; pos + 8 <= raw.size();)
    {
        const size_t size = readU32 (&raw[pos + 4]);
        const size_t available = raw.size() - (pos + 8);
        const size_t chunkSize = size < available ? size : available;
        const unsigned char* chunk = &raw[pos + 8];
        if (std::memcmp (&raw[pos], "fmt ", 4) == 0 && chunkSize >= 16)
        {
            tag = readU16 (chunk);
            channels = readU16 (chunk + 2);
            rate = (int32_t) readU32 (chunk + 4);
            bits = readU16 (chunk + 14);
            if (tag == 0xFFFE && chunkSize >= 26)
                tag = readU16 (chunk + 24);
        }
        else if (std::memcmp (&raw[pos], "data", 4) == 0)
        {
            data = chunk;
            dataSize = chunkSize;
        }
        pos += 8 + chunkSize + (chunkSize & 1);
    }
    if (tag < 0 || data == nullptr || channels < 1)
    {
        error = "missing fmt or data chunk";
        return false;
    }
    const int32_t bytes = bits / 8;
    if (! ((tag == 3 && bits == 32) || (tag == 1 && (bits == 16 || bits == 24 || bits == 32))))
    {
        error = "unsupported sample format";
        return false;
    }
    const size_t frames = dataSize / (size_t) (bytes * channels);
    x.assign (frames, 0.0f);
    for (size_t i = 0; i < frames; ++i)
    {
        double sum = 0.0;
        for (int32_t c = 0; c < channels; ++c)
        {
            const unsigned char* s = data + (i * (size_t) channels + (size_t) c) * (size_t) bytes;
            if (tag == 3)
            {
                float f;
                std::memcpy (&f, s, 4);
                sum += f;
            }
            else if (bits == 16)
                sum += (int16_t) readU16 (s) / 32768.0;
            else if (bits == 24)
                sum += (double) ((int32_t) ((uint32_t) s[0] << 8 | (uint32_t) s[1] << 16 | (uint32_t) s[2] << 24) >> 8) / 8388608.0;
            else
                sum += (int32_t) readU32 (s) / 2147483648.0;
        }
        x[i] = (float) (sum / channels);
    }
    return true;
}
/** Splits one CSV line into fields (double quotes enclose fields with commas; "" is a quote). */
inline std::vector<std::string> splitCsv (const std::string& line)
{
    std::vector<std::string> fields (1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i)
    {
        const char c = line[i];
        if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"')
            fields.back() += '"', ++i;
        else if (c == '"')
            quoted = ! quoted;
        else if (c == ',' && ! quoted)
            fields.emplace_back();
        else if (c != '\r' && c != '\n')
            fields.back() += c;
    }
    return fields;
}
} // namespace voicing_features
