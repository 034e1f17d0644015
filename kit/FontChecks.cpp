#include "FontChecks.h"

#include "services/ServiceSupport.h"

#include FT_OUTLINE_H

#include <cstring>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace Kestrunel
{
namespace FontChecks
{
namespace
{
    /** Font folders are the user's own: anything may lie in them, a pipe or a device named like a
        font among them, and fontconfig opens every file of a folder it scans, so that a pipe holds
        it (and the thread that asked for a face) for ever. Folders are therefore handed to our
        configuration only when every entry below them is a regular file or a folder (not a link);
        of any other folder its regular files are added one by one and its folders looked at in
        turn. Depth and the entries looked at are bounded; a folder reached twice (a link loop) is
        passed over. */
    class FontFolderScan
    {
    public:
        explicit FontFolderScan (FcConfig* c) : config (c) {}

        void add (const std::string& folder, int depth = 0)
        {
            struct stat info {};
            if (depth > maxDepth || ! spend() || ::stat (folder.c_str(), &info) != 0 || ! S_ISDIR (info.st_mode)
                || ! visited.insert ({ info.st_dev, info.st_ino }).second)
                return;

            if (isPlain (folder, depth))
            {
                FcConfigAppFontAddDir (config, (const FcChar8*) folder.c_str());
                return;
            }

            for (const auto& name : namesIn (folder))
            {
                const auto path = folder + "/" + name;
                if (! isValidUtf8 (path.data(), path.size()))
                {
                    textFromOutsideBytes (path.c_str(), "a font file's name (the file is not used)");
                    continue;
                }
                struct stat entry {};
                if (! spend() || ::stat (path.c_str(), &entry) != 0)
                    continue;
                if (S_ISDIR (entry.st_mode))
                    add (path, depth + 1);
                else if (S_ISREG (entry.st_mode))
                    FcConfigAppFontAddFile (config, (const FcChar8*) path.c_str());
            }
        }

    private:
        static constexpr int maxDepth = 16;
        static constexpr int maxEntries = 200000;

        bool spend() { return ++entriesSeen <= maxEntries; }

        std::vector<std::string> namesIn (const std::string& folder)
        {
            std::vector<std::string> names;
            if (auto* dir = ::opendir (folder.c_str()))
            {
                while (auto* item = ::readdir (dir))
                    if (std::strcmp (item->d_name, ".") != 0 && std::strcmp (item->d_name, "..") != 0 && spend())
                        names.emplace_back (item->d_name);
                ::closedir (dir);
            }
            return names;
        }

        /** Whether everything below the folder is a regular file or a folder, named as text. */
        bool isPlain (const std::string& folder, int depth)
        {
            if (depth > maxDepth)
                return false;
            for (const auto& name : namesIn (folder))
            {
                const auto path = folder + "/" + name;
                struct stat entry {};
                if (! spend() || ! isValidUtf8 (path.data(), path.size()) || ::lstat (path.c_str(), &entry) != 0)
                    return false;
                if (S_ISDIR (entry.st_mode) ? ! isPlain (path, depth + 1) : ! S_ISREG (entry.st_mode))
                    return false;
            }
            return true;
        }

        FcConfig* config;
        std::set<std::pair<dev_t, ino_t>> visited;
        int entriesSeen = 0;
    };
} // namespace

bool hasSaneMetrics (FT_Face face)
{
    const long em = face->units_per_EM;
    if (em < 16 || em > 16384 || face->ascender <= 0 || face->descender > 0)
        return false;
    // Real faces are 1 to 2.5 ems from ascender to descender; their outlines reach a few ems
    // at most.
    const long span = (long) face->ascender - (long) face->descender;
    const long reach = maxGlyphReachEms * em;
    const auto& box = face->bbox;
    return span >= em / 4 && span <= 4 * em && face->height >= 0 && face->height <= 8 * em
        && box.xMin >= -reach && box.xMax <= reach && box.yMin >= -reach && box.yMax <= reach
        && box.xMin <= box.xMax && box.yMin <= box.yMax;
}

bool hasSaneOutline (FT_Face face, FT_ULong character)
{
    const auto index = FT_Get_Char_Index (face, character);
    if (index == 0)
        return true;
    if (FT_Load_Glyph (face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0)
        return false;
    const auto* glyph = face->glyph;
    if (glyph->format != FT_GLYPH_FORMAT_OUTLINE)
        return glyph->format != FT_GLYPH_FORMAT_COMPOSITE; // unresolved references are not drawn
    const auto& outline = glyph->outline;
    if (outline.n_points > maxGlyphPoints || outline.n_contours > maxGlyphContours)
        return false;
    FT_BBox box {};
    FT_Outline_Get_CBox (&outline, &box);
    const long reach = maxGlyphReachEms * (long) face->units_per_EM;
    return box.xMin >= -reach && box.xMax <= reach && box.yMin >= -reach && box.yMax <= reach
        && std::abs ((long) glyph->metrics.horiAdvance) <= reach;
}

juce::Path refusedGlyphBox()
{
    juce::Path box;
    box.addRectangle (0.08f, -0.7f, 0.45f, 0.7f);
    box.addRectangle (0.14f, -0.64f, 0.33f, 0.58f);
    box.setUsingNonZeroWinding (false);
    return box;
}

FcConfig* loadConfigWithCheckedFolders()
{
    FcConfig* config = FcInitLoadConfig();
    if (config == nullptr)
        return nullptr;

    std::vector<std::string> folders;
    if (auto* list = FcConfigGetFontDirs (config))
    {
        while (auto* folder = FcStrListNext (list))
            folders.emplace_back ((const char*) folder);
        FcStrListDone (list);
    }

    FontFolderScan scan (config);
    for (const auto& folder : folders)
        scan.add (folder);
    return config;
}
} // namespace FontChecks
} // namespace Kestrunel
