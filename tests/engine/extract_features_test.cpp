/*
 * Checks the feature extractor's WAV reader and frame extraction against the engine. A synthetic
 * sung vowel is written to a temporary WAV file, once as mono 32-bit float and once as 16-bit
 * stereo PCM with an extra chunk, then read back. Its extracted frames are compared field by field
 * with an analysis_runner::Engine run on the same samples. A second test covers an unreadable
 * file, a quoted CSV line and an unsupported rate.
 */
#include "analysis_runner.h"
#include "extract_features.h"
#include "voice_signals.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
/** Writes x as a WAV file: 16-bit PCM (stereo, both channels x) or mono 32-bit float. */
std::string writeWav (const std::vector<float>& x, int32_t rate, bool float32)
{
    // mkstemp replaces the six X's with a unique suffix and creates the file; the descriptor is
    // closed at once because the bytes are written later through fopen on the same path.
    char path[] = "/tmp/extract_features_testXXXXXX";
    const int fd = mkstemp (path);
    close (fd);
    const uint16_t channels = float32 ? 1 : 2, bits = float32 ? 32 : 16, tag = float32 ? 3 : 1;
    // Data size in bytes: for 6000 samples as 16-bit stereo, 6000 * 2 * 16 / 8 = 24000.
    const uint32_t bytes = (uint32_t) x.size() * channels * bits / 8;
    std::vector<unsigned char> out;
    auto u32 = [&] (uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back ((unsigned char) (v >> (8 * i))); };
    auto u16 = [&] (uint16_t v) { out.push_back ((unsigned char) v); out.push_back ((unsigned char) (v >> 8)); };
    out.insert (out.end(), { 'R', 'I', 'F', 'F' });
    // The RIFF size counts everything after this field: 4 for WAVE, 24 for the fmt chunk with its
    // header, 8 for the data header and 12 for the LIST chunk, hence 36 + bytes + 12.
    u32 (36 + bytes + 12);
    out.insert (out.end(), { 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ' });
    u32 (16);
    // Format tag 3 is IEEE float and 1 is integer PCM.
    u16 (tag);
    u16 (channels);
    u32 ((uint32_t) rate);
    u32 ((uint32_t) rate * channels * bits / 8);
    u16 ((uint16_t) (channels * bits / 8));
    u16 (bits);
    out.insert (out.end(), { 'L', 'I', 'S', 'T' }); // a chunk the reader skips
    u32 (4);
    out.insert (out.end(), { 'a', 'b', 'c', 'd' });
    out.insert (out.end(), { 'd', 'a', 't', 'a' });
    u32 (bytes);
    for (float v : x)
        for (uint16_t c = 0; c < channels; ++c)
        {
            if (float32)
            {
                uint32_t b;
                // The float's bit pattern is copied into an integer so that it is written byte for
                // byte.
                std::memcpy (&b, &v, 4);
                u32 (b);
            }
            else
                u16 ((uint16_t) (int16_t) std::lround (v * 32767.0f));
        }
    FILE* f = std::fopen (path, "wb");
    std::fwrite (out.data(), 1, out.size(), f);
    std::fclose (f);
    return path;
}
} // namespace

TEST (ExtractFeatures, ReadsWavFilesAndGivesTheEnginesFeaturesPerFrame)
{
    const int32_t rate = 24000;
    const std::vector<float> x = voice_signals::sungVowel (std::vector<double> (6000, 250.0), rate, voice_signals::vowelO());
    for (bool float32 : { true, false })
    {
        const std::string path = writeWav (x, rate, float32);
        std::vector<float> read;
        int32_t readRate = 0;
        std::string error;
        ASSERT_TRUE (voicing_features::readWav (path, read, readRate, error)) << error;
        std::remove (path.c_str());
        EXPECT_EQ (readRate, rate);
        ASSERT_EQ (read.size(), x.size());
        for (size_t i = 0; i < x.size(); i += 97)
            EXPECT_NEAR (read[i], x[i], float32 ? 0.0f : 1.0f / 32767.0f);

        // The extractor's frames are the engine's own, frame for frame.
        const std::vector<voicing_features::Frame> frames = voicing_features::extract (read, readRate);
        analysis_runner::Engine e (rate);
        const std::vector<analysis_runner::FrameRecord> reference = e.run (read);
        // Only frames whose long frame (768 samples, three hops) lies inside the item are kept.
        ASSERT_EQ (frames.size(), reference.size() - 2);
        for (size_t k = 0; k < frames.size(); ++k)
        {
            // The extractor drops the engine's first two frames, so frame k pairs with reference
            // frame k + 2.
            const analysis_runner::FrameRecord& r = reference[k + 2];
            EXPECT_EQ (frames[k].end, (int64_t) r.end);
            // At 24 kHz the hop is 256 samples, so frame 0 ends at 768, the end of the first whole
            // long frame.
            EXPECT_EQ (frames[k].end, (int64_t) (k + 3) * 256);
            EXPECT_EQ (frames[k].f0, r.candidate);
            // Features the engine leaves NaN are skipped, since NaN never compares equal.
            for (int32_t j = 0; j < VOICING_MODEL_FEATURES; ++j)
                if (! std::isnan (r.features.values[j]))
                    EXPECT_EQ (frames[k].values[j], r.features.values[j]) << k << " " << j;
        }
    }
}

TEST (ExtractFeatures, RejectsWhatItCannotRead)
{
    std::vector<float> x;
    int32_t rate = 0;
    std::string error;
    EXPECT_FALSE (voicing_features::readWav ("/nonexistent/file.wav", x, rate, error));
    char path[] = "/tmp/extract_features_testXXXXXX";
    const int fd = mkstemp (path);
    // Sixteen bytes with a RIFF header but no fmt or data chunk after the WAVE tag.
    EXPECT_EQ (write (fd, "RIFF\0\0\0\0WAVEjunk", 16), 16);
    close (fd);
    EXPECT_FALSE (voicing_features::readWav (path, x, rate, error));
    EXPECT_EQ (error, "missing fmt or data chunk");
    std::remove (path);
    // Quoted manifest fields may hold commas.
    const std::vector<std::string> fields = voicing_features::splitCsv ("a,\"b, c\",\"say \"\"hi\"\"\"\r");
    ASSERT_EQ (fields.size(), 3u);
    EXPECT_EQ (fields[1], "b, c");
    // Doubled quotes collapse to one, and the trailing carriage return is not kept in the last
    // field.
    EXPECT_EQ (fields[2], "say \"hi\"");
    // A rate the engine does not run at gives no frames.
    EXPECT_TRUE (voicing_features::extract (std::vector<float> (4000, 0.0f), 12345).empty());
}
