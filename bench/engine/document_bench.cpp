// Every built-in voice-preset document played as the plug-in plays it (engine, polish chain,
// level adjustment) on a sung phrase at 48 kHz in blocks of 512: the real-time factor of each
// (thread CPU time over audio time, the fastest of three runs),
// and a hash of every output sample, so that a change meant to keep the sound can show it did.
//
//   document_bench [folder [name [rate block]]]   with a folder (not "-"), each document's output
//                             is also written there as raw interleaved 32-bit floats (name.f32),
//                             for comparing two builds; with a name (not "-"), only that
//                             document, run once (for a profiler); rate and block replace 48000
//                             and 512.
#include "preset_level_render.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
/** CPU time of this thread: on a machine shared with other work it counts only the time this
    thread ran. */
double threadSeconds()
{
    timespec t {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
    return (double) t.tv_sec + 1.0e-9 * (double) t.tv_nsec;
}

uint64_t hashSamples (const preset_level::Output& out)
{
    uint64_t h = 1469598103934665603ull; // FNV-1a over the bits of every sample, left then right
    for (const auto* side : { &out.left, &out.right })
        for (float s : *side)
        {
            uint32_t bits;
            std::memcpy (&bits, &s, sizeof (bits));
            for (int b = 0; b < 4; ++b)
            {
                h ^= (bits >> (8 * b)) & 0xffu;
                h *= 1099511628211ull;
            }
        }
    return h;
}
} // namespace

int main (int argc, char** argv)
{
    const char* folder = argc > 1 && std::strcmp (argv[1], "-") != 0 ? argv[1] : nullptr;
    const std::string only = argc > 2 && std::strcmp (argv[2], "-") != 0 ? argv[2] : "";
    const int runs = only.empty() ? 3 : 1;
    const int32_t rate = argc > 4 ? std::atoi (argv[3]) : 48000, block = argc > 4 ? std::atoi (argv[4]) : 512;
    if (folder != nullptr)
    {
        // The folder is made when missing, so that "document_bench NEW" from a fresh tree writes.
        std::error_code error;
        std::filesystem::create_directories (folder, error);
        if (! std::filesystem::is_directory (folder))
        {
            std::fprintf (stderr, "document_bench: cannot make the folder %s\n", folder);
            return 1;
        }
    }
    const auto phrase = preset_level::sungPhrase (rate);
    const double seconds = (double) (phrase.size() / block * block) / rate;
    double total = 0.0;
    for (const auto& name : preset_level::documentNames (KESTRUNEL_PRESET_DOCUMENTS))
    {
        if (! only.empty() && name != only)
            continue;
        std::ifstream file (std::string (KESTRUNEL_PRESET_DOCUMENTS) + "/" + name + ".json");
        std::stringstream text;
        text << file.rdbuf();
        // The fastest of three runs: the others carry the machine's other work.
        // The set-up (engine, chain, document) is timed alone on one block and taken off.
        const std::vector<float> oneBlock (phrase.begin(), phrase.begin() + block);
        auto fastest = [&] (const std::vector<float>& input, preset_level::Output& out)
        {
            double best = 1.0e9;
            for (int run = 0; run < runs; ++run)
            {
                const double start = threadSeconds();
                out = preset_level::render (text.str(), input, rate, block);
                best = std::min (best, threadSeconds() - start);
            }
            return best;
        };
        preset_level::Output out, setUp;
        const double best = std::max (0.0, fastest (phrase, out) - fastest (oneBlock, setUp));
        total += best / seconds;
        std::printf ("%-28s rtf %.4f  hash %016llx%s\n", name.c_str(), best / seconds,
                     (unsigned long long) hashSamples (out), out.loaded ? "" : "  (did not load)");
        if (folder != nullptr)
        {
            std::vector<float> interleaved;
            for (size_t i = 0; i < out.left.size(); ++i)
            {
                interleaved.push_back (out.left[i]);
                interleaved.push_back (out.right[i]);
            }
            std::ofstream raw (std::string (folder) + "/" + name + ".f32", std::ios::binary);
            raw.write ((const char*) interleaved.data(), (std::streamsize) (interleaved.size() * sizeof (float)));
            if (! raw)
            {
                std::fprintf (stderr, "document_bench: cannot write %s/%s.f32\n", folder, name.c_str());
                return 1;
            }
        }
    }
    std::printf ("%-28s rtf %.4f\n", "sum", total);
    return 0;
}
