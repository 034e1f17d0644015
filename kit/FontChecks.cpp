#include "FontChecks.h"

#include "services/ServiceSupport.h"

#include FT_OUTLINE_H

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Kestrunel
{
namespace FontChecks
{
namespace
{
    /** FreeType's reads of a font file through a descriptor of ours. */
    unsigned long readFromDescriptor (FT_Stream stream, unsigned long offset, unsigned char* buffer, unsigned long count)
    {
        if (count == 0)
            return offset > stream->size ? 1 : 0; // a seek: non-zero says it failed
        const int fd = (int) stream->descriptor.value;
        return transferWhole (count, [&] (size_t done) { return ::pread (fd, buffer + done, count - done, (off_t) (offset + done)); })
                   ? count
                   : 0;
    }

    /** How many faces fontconfig reads from a font file: each face of a collection, and of a
        variable face each named instance and the face itself once more. FreeType counts them from
        the file's headers without loading a face (a negative face index). Counting stops above
        limit. A file FreeType cannot read counts as one: fontconfig still looks at it. */
    int facesIn (FT_Library library, const std::string& path, int limit)
    {
        // Opened without waiting: a pipe put in the file's place since it was looked at reads as
        // nothing and is no font.
        const int fd = ::open (path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return 1;

        int count = 1;
        struct stat info {};
        if (library != nullptr && ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode))
        {
            FT_StreamRec stream {};
            stream.size = (unsigned long) info.st_size;
            stream.descriptor.value = fd;
            stream.read = readFromDescriptor;
            FT_Open_Args args {};
            args.flags = FT_OPEN_STREAM;
            args.stream = &stream;

            // Index -1 gives the number of faces; -(n + 1) the named instances of face n.
            const auto headerOf = [&] (FT_Long index, long& faces, long& instances)
            {
                FT_Face face = nullptr;
                if (FT_Open_Face (library, &args, index, &face) != 0)
                    return false;
                faces = face->num_faces;
                instances = (face->style_flags >> 16) & 0x7fff;
                FT_Done_Face (face);
                return true;
            };

            long faces = 0, instances = 0;
            if (headerOf (-1, faces, instances))
            {
                count = faces > limit ? limit + 1 : 0;
                for (long n = 0; n < faces && count <= limit; ++n)
                {
                    long unused = 0;
                    instances = 0;
                    headerOf (-(n + 1), unused, instances);
                    count += 1 + (instances > 0 ? (int) std::min<long> (instances + 1, limit) : 0);
                }
                count = std::max (count, 1);
            }
        }
        ::close (fd);
        return count;
    }

    /** Font folders are the user's own: anything may lie in them, a pipe or a device named like a
        font among them, and fontconfig opens every file of a folder it scans, so that a pipe holds
        it (and the thread that asked for a face) for ever. Folders are therefore handed to our
        configuration only when every entry below them is a regular file or a folder (not a link);
        of any other folder its regular files are added one by one and its folders looked at in
        turn. Depth and the entries looked at are bounded; a folder reached twice (a link loop) is
        passed over.

        fontconfig reads every face of every file it is handed, unless its cache of the folder is
        current; the scan runs on the thread that first needs a face the kit lacks, the window's,
        so the faces it may have to read are bounded too (a collection may name 40,000 faces, a
        folder hold 20,000 files). Each file's faces are counted from its headers before it is
        handed over: a folder goes whole while the faces of its uncached folders fit in what is
        left, else its files go one by one while they fit, and a file of more faces than
        maxFacesPerFile is not used at all. The system's folders come first. */
    class FontFolderScan
    {
    public:
        explicit FontFolderScan (FcConfig* c) : config (c)
        {
            if (FT_Init_FreeType (&library) != 0)
                library = nullptr;
        }

        ~FontFolderScan()
        {
            if (library != nullptr)
                FT_Done_FreeType (library);
        }

        void add (const std::string& folder, int depth = 0)
        {
            struct stat info {};
            if (depth > maxDepth || ! spend() || ::stat (folder.c_str(), &info) != 0 || ! S_ISDIR (info.st_mode)
                || ! visited.insert ({ info.st_dev, info.st_ino }).second)
                return;

            if (isPlain (folder, depth))
            {
                const int faces = uncachedFaces (folder, facesLeft);
                if (faces <= facesLeft)
                {
                    facesLeft -= faces;
                    FcConfigAppFontAddDir (config, (const FcChar8*) folder.c_str());
                    return;
                }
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
                    addFile (path);
            }
        }

    private:
        static constexpr int maxDepth = 16;
        static constexpr int maxEntries = 200000;
        /** The most faces fontconfig reads itself in one scan (a second or two of its work) and
            from one file. */
        static constexpr int maxFacesRead = 1000;
        static constexpr int maxFacesPerFile = 256;

        /** Hands a file to fontconfig when its faces fit in what is left. Once one does not, no
            file after it is looked at. */
        void addFile (const std::string& path)
        {
            const int faces = facesLeft > 0 ? facesIn (library, path, maxFacesPerFile) : 0;
            if (faces > maxFacesPerFile)
            {
                juce::Logger::writeToLog ("Zarmik Kestrunel: the font file " + textFromOutsideBytes (path.c_str(), "a font file's name")
                                          + " holds more than " + juce::String (maxFacesPerFile) + " faces and is not used");
                return;
            }
            if (facesLeft <= 0 || faces > facesLeft)
            {
                if (facesLeft > 0 || ! budgetSpentLogged)
                    juce::Logger::writeToLog ("Zarmik Kestrunel: the font folders hold more faces than are read in one go; fonts from "
                                              + textFromOutsideBytes (path.c_str(), "a font file's name") + " on are not used");
                facesLeft = 0;
                budgetSpentLogged = true;
                return;
            }
            facesLeft -= faces;
            FcConfigAppFontAddFile (config, (const FcChar8*) path.c_str());
        }

        /** Whether fontconfig's cache of the folder (not of its folders) is current. */
        bool isCached (const std::string& folder)
        {
            FcCache* cache = FcDirCacheLoad ((const FcChar8*) folder.c_str(), config, nullptr);
            if (cache == nullptr)
                return false;
            FcDirCacheUnload (cache);
            return true;
        }

        /** The faces fontconfig reads itself when handed a plain folder: those of the files of
            each folder below it whose cache is not current. Counting stops above limit. */
        int uncachedFaces (const std::string& folder, int limit)
        {
            const bool cached = isCached (folder);
            int faces = 0;
            for (const auto& name : namesIn (folder))
            {
                const auto path = folder + "/" + name;
                struct stat entry {};
                if (faces > limit || ::lstat (path.c_str(), &entry) != 0)
                    break;
                if (S_ISDIR (entry.st_mode))
                    faces += uncachedFaces (path, limit - faces);
                else if (! cached)
                    faces += facesIn (library, path, limit - faces);
            }
            return faces;
        }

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
        FT_Library library = nullptr;
        std::set<std::pair<dev_t, ino_t>> visited;
        int entriesSeen = 0;
        int facesLeft = maxFacesRead;
        bool budgetSpentLogged = false;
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
