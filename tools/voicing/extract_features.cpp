// Writes the engine's eleven raw voicing features for every analysis frame, as CSV (the contract in
// tools/voicing/README.md):
//
//   item,rate,end,level,centroid,clarity,best_score,subharmonic_ratio,correlation_peaks,flatness,
//   low_band_ratio,voice_band_ratio,level_change,cepstral_peak_prominence,f0
//
// Every item runs through a fresh engine at its own rate (overlap 2), fed from its first sample;
// the k-th frame ends at end = k hop and is written when its long frame lies inside the item
// (end >= 1.5 N). f0 is the analyzer's pitch candidate (-1 for none). Numbers are printed with %.9g.
//
//   extract_features [-o out.csv] --corpus DIR      every row of DIR/manifest.csv
//   extract_features [-o out.csv] file.wav ...      items named after the files
#include "extract_features.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace
{
struct Item
{
    std::string name;
    std::string path;
};

bool readManifest (const std::string& dir, std::vector<Item>& items)
{
    std::ifstream in (dir + "/manifest.csv");
    if (! in)
        return false;
    std::string line;
    if (! std::getline (in, line))
        return false;
    const std::vector<std::string> header = voicing_features::splitCsv (line);
    size_t itemColumn = header.size(), wavColumn = header.size();
    for (size_t i = 0; i < header.size(); ++i)
    {
        if (header[i] == "item")
            itemColumn = i;
        if (header[i] == "wav")
            wavColumn = i;
    }
    if (itemColumn == header.size() || wavColumn == header.size())
        return false;
    while (std::getline (in, line))
    {
        const std::vector<std::string> fields = voicing_features::splitCsv (line);
        if (fields.size() > itemColumn && fields.size() > wavColumn)
            items.push_back ({ fields[itemColumn], dir + "/" + fields[wavColumn] });
    }
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    FILE* out = stdout;
    std::vector<Item> items;
    for (int a = 1; a < argc; ++a)
    {
        const std::string arg = argv[a];
        if (arg == "-o" && a + 1 < argc)
        {
            out = std::fopen (argv[++a], "w");
            if (out == nullptr)
            {
                std::fprintf (stderr, "extract_features: cannot write %s\n", argv[a]);
                return 2;
            }
        }
        else if (arg == "--corpus" && a + 1 < argc)
        {
            if (! readManifest (argv[++a], items))
            {
                std::fprintf (stderr, "extract_features: cannot read %s/manifest.csv\n", argv[a]);
                return 2;
            }
        }
        else
        {
            std::string name = arg.substr (arg.find_last_of ('/') == std::string::npos ? 0 : arg.find_last_of ('/') + 1);
            items.push_back ({ name.substr (0, name.find_last_of ('.')), arg });
        }
    }
    if (items.empty())
    {
        std::fprintf (stderr, "usage: extract_features [-o out.csv] (--corpus DIR | file.wav ...)\n");
        return 2;
    }
    std::fprintf (out, "item,rate,end,level,centroid,clarity,best_score,subharmonic_ratio,correlation_peaks,flatness,"
                       "low_band_ratio,voice_band_ratio,level_change,cepstral_peak_prominence,f0\n");
    int failures = 0;
    for (const Item& item : items)
    {
        std::vector<float> x;
        int32_t rate = 0;
        std::string error;
        if (! voicing_features::readWav (item.path, x, rate, error))
        {
            std::fprintf (stderr, "extract_features: %s: %s\n", item.path.c_str(), error.c_str());
            ++failures;
            continue;
        }
        const std::vector<voicing_features::Frame> frames = voicing_features::extract (x, rate);
        if (frames.empty())
            std::fprintf (stderr, "extract_features: %s: no frames (rate %d not supported, or too short)\n",
                          item.path.c_str(), rate);
        for (const voicing_features::Frame& f : frames)
        {
            std::fprintf (out, "%s,%d,%lld", item.name.c_str(), rate, (long long) f.end);
            for (float v : f.values)
                std::fprintf (out, ",%.9g", (double) v);
            std::fprintf (out, ",%.9g\n", (double) f.f0);
        }
    }
    if (out != stdout)
        std::fclose (out);
    return failures > 0 ? 1 : 0;
}
