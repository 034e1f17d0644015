// Writes the engine's eleven raw voicing features for every analysis frame of WAV files, as CSV:
//
//   item,rate,frame,f1,...,f11
//
// item is the file's name without folder and extension, rate its sample rate, frame the frame
// number k (the frame holds the newest samples before sample (k + 1) hop, hop = N / 2 with the
// engine's frame size N: 256 at 22050 and 24000 Hz, 512 at 32000, 44100 and 48000 Hz), f1 .. f11
// the features in the network's input order. Files at rates the engine does not run at are
// reported on standard error and skipped.
//
//   extract_features [-o out.csv] file.wav ...
#include "extract_features.h"

#include <cstdio>
#include <string>

int main (int argc, char** argv)
{
    FILE* out = stdout;
    int first = 1;
    if (argc >= 3 && std::string (argv[1]) == "-o")
    {
        out = std::fopen (argv[2], "w");
        if (out == nullptr)
        {
            std::fprintf (stderr, "extract_features: cannot write %s\n", argv[2]);
            return 2;
        }
        first = 3;
    }
    if (first >= argc)
    {
        std::fprintf (stderr, "usage: extract_features [-o out.csv] file.wav ...\n");
        return 2;
    }
    std::fprintf (out, "item,rate,frame");
    for (int i = 1; i <= VOICING_MODEL_FEATURES; ++i)
        std::fprintf (out, ",f%d", i);
    std::fprintf (out, "\n");

    int failures = 0;
    for (int a = first; a < argc; ++a)
    {
        const std::string path = argv[a];
        std::vector<float> x;
        int32_t rate = 0;
        std::string error;
        if (! voicing_features::readWav (path, x, rate, error))
        {
            std::fprintf (stderr, "extract_features: %s: %s\n", path.c_str(), error.c_str());
            ++failures;
            continue;
        }
        const std::vector<voicing_features::Frame> frames = voicing_features::extract (x, rate);
        if (frames.empty() && x.size() > 0)
        {
            std::fprintf (stderr, "extract_features: %s: rate %d not supported or file too short\n", path.c_str(), rate);
            ++failures;
            continue;
        }
        std::string item = path.substr (path.find_last_of ('/') == std::string::npos ? 0 : path.find_last_of ('/') + 1);
        item = item.substr (0, item.find_last_of ('.'));
        for (const voicing_features::Frame& f : frames)
        {
            std::fprintf (out, "%s,%d,%lld", item.c_str(), rate, (long long) f.index);
            for (float v : f.values)
                std::fprintf (out, ",%.9g", (double) v);
            std::fprintf (out, "\n");
        }
    }
    if (out != stdout)
        std::fclose (out);
    return failures > 0 ? 1 : 0;
}
