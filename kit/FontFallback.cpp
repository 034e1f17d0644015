#include "FontFallback.h"

#include "FontChecks.h"
#include "TextShaping.h"
#include "Theme.h"
#include "services/FileReading.h"
#include "services/ServiceSupport.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <fontconfig/fontconfig.h>
#include <fontconfig/fcfreetype.h>
#include <fribidi.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Kestrunel
{
namespace FontFallback
{
namespace
{
    // A composite's glyph numbers: the primary face's own numbers (its characters' codes), or a
    // character code with the number of the face that draws it in the bits above.
    constexpr int slotShift = 21;
    constexpr int glyphMask = (1 << slotShift) - 1;
    constexpr int primarySlot = 0;
    constexpr int symbolSlot = 1;
    constexpr int maxSlots = 1 << (31 - slotShift);
    // Above every character code: the clusters of shaped runs, numbered per composite. The first
    // number draws nothing: the characters after the first of a cluster carry it.
    constexpr int clusterBase = 0x110000;
    constexpr int emptyCluster = 0;
    constexpr int maxClusters = 1 << 16;

    /** Em height over the height JUCE scales a face to (ascender minus descender). */
    float heightPerEm (FT_Face face)
    {
        const auto span = (float) (face->ascender - face->descender);
        return face->units_per_EM > 0 && span > 0.0f ? span / (float) face->units_per_EM : 1.0f;
    }

    int weightIndex (int weight)
    {
        return juce::jlimit (0, 4, (weight - 400 + 50) / 100);
    }

    /** The system faces every composite shares: fontconfig's sorted candidates per weight, the
        faces loaded so far and which of them draws each character asked for. */
    class SystemFaces
    {
    public:
        struct Face
        {
            juce::Typeface::Ptr typeface;
            float heightPerEm = 1.0f;
        };

        /** A system face's own FreeType face, kept to check each glyph's outline before the
            framework draws it. */
        struct CheckedFace
        {
            juce::MemoryBlock data;
            FT_Face face = nullptr;
            std::map<juce::uint32, bool> saneGlyphs;
        };

        SystemFaces()
        {
            if (FT_Init_FreeType (&library) != 0)
                library = nullptr;
            faces.resize (2); // the primary and symbol slots are the composite's own
        }

        ~SystemFaces()
        {
            for (auto& checked : checkedFaces)
                if (checked != nullptr && checked->face != nullptr)
                    FT_Done_Face (checked->face);
            for (auto* set : sorted)
                if (set != nullptr)
                    FcFontSetDestroy (set);
            if (config != nullptr)
                FcConfigDestroy (config);
            if (library != nullptr)
                FT_Done_FreeType (library);
        }

        /** The em ratio and the character set of a face's bytes; the set is null when they are no face. */
        std::pair<float, FcCharSet*> describe (const void* data, size_t size)
        {
            const std::lock_guard<std::mutex> guard (lock);
            FT_Face face = nullptr;
            if (library == nullptr || FT_New_Memory_Face (library, (const FT_Byte*) data, (FT_Long) size, 0, &face) != 0)
                return { 1.0f, nullptr };
            const auto result = std::make_pair (heightPerEm (face), FcFreeTypeCharSet (face, nullptr));
            FT_Done_Face (face);
            return result;
        }

        /** The slot of the system face that draws c for a weight, or the primary slot when none does. */
        int slotFor (juce::juce_wchar c, int weight)
        {
            const std::lock_guard<std::mutex> guard (lock);
            const auto key = std::make_pair (weightIndex (weight), (juce::uint32) c);
            if (const auto found = chosen.find (key); found != chosen.end())
                return found->second;

            int slot = primarySlot;
            if (auto* set = sortedFor (key.first, weight))
            {
                for (int i = 0; i < set->nfont && slot == primarySlot; ++i)
                {
                    auto* pattern = set->fonts[i];
                    FcCharSet* chars = nullptr;
                    FcBool outline = FcTrue;
                    int index = 0;
                    FcChar8* file = nullptr;
                    if (FcPatternGetCharSet (pattern, FC_CHARSET, 0, &chars) != FcResultMatch
                        || ! FcCharSetHasChar (chars, (FcChar32) c))
                        continue;
                    FcPatternGetBool (pattern, FC_OUTLINE, 0, &outline);
                    FcPatternGetInteger (pattern, FC_INDEX, 0, &index);
                    // JUCE draws outlines only, and loads the first face of a file.
                    if (outline != FcTrue || index != 0 || FcPatternGetString (pattern, FC_FILE, 0, &file) != FcResultMatch)
                        continue;
                    // A path that is not text cannot be opened by its name: the next face is tried.
                    const auto* path = (const char*) file;
                    if (! isValidUtf8 (path, std::strlen (path)))
                    {
                        textFromOutsideBytes (path, "a font file's name (the face is not used)");
                        continue;
                    }
                    slot = slotOfFile (textFromOutsideBytes (path, "a font file's name"));
                }
            }
            chosen.emplace (key, slot);
            return slot;
        }

        /** Whether the character's glyph in a system slot's face has an outline that may be drawn. */
        bool glyphIsSane (int slot, juce::juce_wchar c)
        {
            const std::lock_guard<std::mutex> guard (lock);
            if (! juce::isPositiveAndBelow (slot, (int) checkedFaces.size()) || checkedFaces[(size_t) slot] == nullptr)
                return true; // the kit's own faces
            auto& checked = *checkedFaces[(size_t) slot];
            if (const auto found = checked.saneGlyphs.find ((juce::uint32) c); found != checked.saneGlyphs.end())
                return found->second;
            const bool sane = FontChecks::hasSaneOutline (checked.face, (FT_ULong) c);
            if (! sane)
                juce::Logger::writeToLog ("Zarmik Kestrunel: the glyph of U+" + juce::String::toHexString ((int) c).toUpperCase()
                                          + " in " + fileOfLocked (slot) + " is too large to draw; a box is shown");
            checked.saneGlyphs.emplace ((juce::uint32) c, sane);
            return sane;
        }

        Face face (int slot)
        {
            const std::lock_guard<std::mutex> guard (lock);
            return juce::isPositiveAndBelow (slot, (int) faces.size()) ? faces[(size_t) slot] : Face {};
        }

        juce::String fileOf (int slot)
        {
            const std::lock_guard<std::mutex> guard (lock);
            return fileOfLocked (slot);
        }

    private:
        juce::String fileOfLocked (int slot) const
        {
            for (const auto& [file, s] : slots)
                if (s == slot)
                    return file;
            return {};
        }

        FcFontSet* sortedFor (int index, int weight)
        {
            if (sortFailed[(size_t) index])
                return nullptr;
            // A configuration of our own: a host that uses fontconfig keeps its own untouched, and
            // ours goes with this object.
            if (config == nullptr)
                config = FontChecks::loadConfigWithCheckedFolders();
            if (sorted[(size_t) index] == nullptr && config != nullptr)
            {
                FcPattern* pattern = FcNameParse ((const FcChar8*) "sans-serif");
                if (pattern != nullptr)
                {
                    FcPatternAddInteger (pattern, FC_WEIGHT, FcWeightFromOpenType (weight));
                    FcPatternAddBool (pattern, FC_SCALABLE, FcTrue);
                    FcConfigSubstitute (config, pattern, FcMatchPattern);
                    FcDefaultSubstitute (pattern);
                    FcResult result = FcResultNoMatch;
                    sorted[(size_t) index] = FcFontSort (config, pattern, FcFalse, nullptr, &result);
                    FcPatternDestroy (pattern);
                }
                sortFailed[(size_t) index] = sorted[(size_t) index] == nullptr;
            }
            return sorted[(size_t) index];
        }

        /** The slot of a face file, loaded on first use; the primary slot when it cannot be used. */
        int slotOfFile (const juce::String& path)
        {
            if (const auto found = slots.find (path); found != slots.end())
                return found->second;

            int slot = primarySlot;
            auto checked = std::make_unique<CheckedFace>();
            if (auto face = load (path, *checked); face.typeface != nullptr && (int) faces.size() < maxSlots)
            {
                slot = (int) faces.size();
                faces.push_back (std::move (face));
                checkedFaces.resize (faces.size());
                checkedFaces.back() = std::move (checked);
            }
            else if (checked->face != nullptr)
            {
                FT_Done_Face (checked->face);
            }
            slots.emplace (path, slot);
            return slot;
        }

        /** A face file read whole (a regular file of bounded size), used only when its metrics are
            sane; JUCE keeps its own copy, checked keeps ours with its FreeType face. */
        Face load (const juce::String& path, CheckedFace& checked)
        {
            auto& data = checked.data;
            if (library == nullptr || readWholeFile (juce::File (path), { (size_t) maxFaceFileBytes }, data) != FileRead::ok
                || data.getSize() == 0)
                return {};

            FT_Face ft = nullptr;
            if (FT_New_Memory_Face (library, (const FT_Byte*) data.getData(), (FT_Long) data.getSize(), 0, &ft) != 0)
                return {};
            checked.face = ft;
            Face face;
            const bool scalable = (ft->face_flags & FT_FACE_FLAG_SCALABLE) != 0;
            if (! scalable)
                return {};
            if (! FontChecks::hasSaneMetrics (ft))
            {
                juce::Logger::writeToLog ("Zarmik Kestrunel: the font " + path + " is not used: its sizes are not those of a usable face");
                return {};
            }
            face.heightPerEm = heightPerEm (ft);
            face.typeface = juce::Typeface::createSystemTypefaceFor (data.getData(), data.getSize());
            return face;
        }

        std::mutex lock;
        FT_Library library = nullptr;
        FcConfig* config = nullptr;
        std::array<FcFontSet*, 5> sorted {};
        std::array<bool, 5> sortFailed {};
        std::map<std::pair<int, juce::uint32>, int> chosen;
        std::map<juce::String, int> slots;
        std::vector<Face> faces;
        std::vector<std::unique_ptr<CheckedFace>> checkedFaces; // per slot; null for the kit's own
    };

    std::shared_ptr<SystemFaces> sharedSystemFaces()
    {
        static std::mutex lock;
        static std::weak_ptr<SystemFaces> instance;
        const std::lock_guard<std::mutex> guard (lock);
        auto faces = instance.lock();
        if (faces == nullptr)
        {
            faces = std::make_shared<SystemFaces>();
            instance = faces;
        }
        return faces;
    }

    class CompositeTypeface : public juce::Typeface
    {
    public:
        CompositeTypeface (juce::Typeface::Ptr primaryFace, const void* data, size_t size, int w, juce::Typeface::Ptr symbol)
            : juce::Typeface (primaryFace->getName(), primaryFace->getStyle()),
              primary (std::move (primaryFace)),
              symbolFace (std::move (symbol)),
              weight (w),
              system (sharedSystemFaces())
        {
            const auto [ratio, chars] = system->describe (data, size);
            primaryHeightPerEm = ratio;
            primaryChars = chars;
        }

        ~CompositeTypeface() override
        {
            if (primaryChars != nullptr)
                FcCharSetDestroy (primaryChars);
        }

        float getAscent() const override { return primary->getAscent(); }
        float getDescent() const override { return primary->getDescent(); }
        float getHeightToPointsFactor() const override { return primary->getHeightToPointsFactor(); }

        float getStringWidth (const juce::String& text) override
        {
            if (allPrimary (text))
                return primary->getStringWidth (text);
            float width = 0.0f;
            forEachRun (text, [&] (const juce::String& run, int slot) {
                if (const auto shaped = shapedRun (run, slot))
                {
                    width += shaped->offsets.back();
                    return;
                }
                const auto face = faceOf (slot);
                width += face.typeface->getStringWidth (run) * face.scale;
            });
            return width;
        }

        void getGlyphPositions (const juce::String& text, juce::Array<int>& glyphs, juce::Array<float>& xOffsets) override
        {
            if (allPrimary (text))
            {
                primary->getGlyphPositions (text, glyphs, xOffsets);
                return;
            }

            xOffsets.add (0.0f);
            float x = 0.0f;
            forEachRun (text, [&] (const juce::String& run, int slot) {
                if (const auto shaped = shapedRun (run, slot))
                {
                    for (size_t i = 0; i < shaped->glyphs.size(); ++i)
                    {
                        glyphs.add (shaped->glyphs[i]);
                        xOffsets.add (x + shaped->offsets[i + 1]);
                    }
                    x += shaped->offsets.back();
                    return;
                }
                const auto face = faceOf (slot);
                juce::Array<int> runGlyphs;
                juce::Array<float> runOffsets;
                face.typeface->getGlyphPositions (run, runGlyphs, runOffsets);
                for (int i = 0; i < runGlyphs.size(); ++i)
                {
                    const int g = runGlyphs.getUnchecked (i);
                    glyphs.add (slot == primarySlot || g < 0 || g > glyphMask ? g : (slot << slotShift) | g);
                    xOffsets.add (x + runOffsets[i + 1] * face.scale);
                }
                x += runOffsets.getLast() * face.scale;
            });
        }

        bool getOutlineForGlyph (int glyph, juce::Path& path) override
        {
            const int slot = slotOfGlyph (glyph);
            if (slot == primarySlot)
                return primary->getOutlineForGlyph (glyph, path);
            const auto face = faceOf (slot);
            if (isCluster (glyph))
            {
                path = clusterOutline (glyph);
                path.applyTransform (juce::AffineTransform::scale (face.scale));
                return ! path.isEmpty();
            }
            if (slot > symbolSlot && ! system->glyphIsSane (slot, glyph & glyphMask))
                path = FontChecks::refusedGlyphBox();
            else if (! face.typeface->getOutlineForGlyph (glyph & glyphMask, path))
                return false;
            path.applyTransform (juce::AffineTransform::scale (face.scale));
            return true;
        }

        juce::EdgeTable* getEdgeTableForGlyph (int glyph, const juce::AffineTransform& transform, float fontHeight) override
        {
            const int slot = slotOfGlyph (glyph);
            if (slot == primarySlot)
                return primary->getEdgeTableForGlyph (glyph, transform, fontHeight);
            const auto face = faceOf (slot);
            const auto scaled = juce::AffineTransform::scale (face.scale).followedBy (transform);
            if (isCluster (glyph))
            {
                auto path = clusterOutline (glyph);
                if (path.isEmpty())
                    return nullptr;
                path.applyTransform (scaled);
                return new juce::EdgeTable (path.getBounds().getSmallestIntegerContainer().expanded (1, 0), path, {});
            }
            if (slot > symbolSlot && ! system->glyphIsSane (slot, glyph & glyphMask))
            {
                const auto box = FontChecks::refusedGlyphBox();
                return new juce::EdgeTable (box.getBoundsTransformed (scaled).getSmallestIntegerContainer().expanded (1, 0), box,
                                            scaled);
            }
            return face.typeface->getEdgeTableForGlyph (glyph & glyphMask, scaled, fontHeight * face.scale);
        }

        bool hasPrimaryGlyph (juce::juce_wchar c) const noexcept
        {
            return c < 0x80 || (primaryChars != nullptr && FcCharSetHasChar (primaryChars, (FcChar32) c));
        }

        int slotFor (juce::juce_wchar c) const
        {
            if (c < 0x20)
                return primarySlot; // line ends and tabs: as the primary face treats them
            if (Theme::needsSymbolFace (c) && symbolFace != nullptr)
                return symbolSlot;
            if (hasPrimaryGlyph (c))
                return primarySlot;
            return system->slotFor (c, weight);
        }

        juce::String fileFor (juce::juce_wchar c) const
        {
            const int slot = slotFor (c);
            return slot > symbolSlot ? system->fileOf (slot) : juce::String();
        }

    private:
        struct RunFace
        {
            juce::Typeface::Ptr typeface;
            float scale = 1.0f;
        };

        static int slotOfGlyph (int glyph) noexcept { return glyph < 0 ? primarySlot : glyph >> slotShift; }
        static bool isCluster (int glyph) noexcept { return glyph >= 0 && (glyph & glyphMask) >= clusterBase; }

        /** A shaped run: per character its glyph number and where the next one starts. */
        struct ShapedRun
        {
            std::vector<int> glyphs;
            std::vector<float> offsets; // one more than glyphs, from 0
        };

        /** What a cluster number draws: glyphs of the face in a slot, at their places. */
        struct ClusterShape
        {
            std::shared_ptr<TextShaping::ShapingFace> face;
            std::vector<TextShaping::PlacedGlyph> glyphs;
            std::optional<juce::Path> outline; // built on first use
        };

        /** The run shaped, when it is one that shaping changes and its face can be shaped; null to
            draw it character by character. Shaped runs are kept, since paint draws the same texts
            again and again. */
        std::shared_ptr<const ShapedRun> shapedRun (const juce::String& run, int slot) const
        {
            if (slot <= symbolSlot)
                return {};
            bool shapes = false;
            for (auto p = run.getCharPointer(); ! p.isEmpty() && ! shapes; ++p)
                shapes = TextShaping::needsShaping (*p) || TextShaping::isInvisibleControl (*p) || TextShaping::isCombiningMark (*p);
            if (! shapes)
                return {};

            const std::lock_guard<std::mutex> guard (shapingLock);
            const auto key = std::make_pair (slot, run);
            if (const auto found = shapedRuns.find (key); found != shapedRuns.end())
                return found->second;

            auto shaped = shapeRun (run, slot);
            if (shapedRuns.size() >= 4096)
                shapedRuns.clear(); // the texts in view come back on their next paint
            shapedRuns.emplace (key, shaped);
            return shaped;
        }

        std::shared_ptr<const ShapedRun> shapeRun (const juce::String& run, int slot) const
        {
            auto& face = shapingFaces[slot];
            if (! face.has_value())
                face = TextShaping::ShapingFace::forFile (system->fileOf (slot));
            if (*face == nullptr)
                return {};
            const auto clustersOfRun = (*face)->shape (run);
            if (clustersOfRun.empty())
                return {};

            const float scale = faceOf (slot).scale;
            auto shaped = std::make_shared<ShapedRun>();
            shaped->offsets.push_back (0.0f);
            float x = 0.0f;
            for (const auto& cluster : clustersOfRun)
            {
                const int number = clusterNumber (*face, cluster.glyphs);
                if (number < 0)
                    return {};
                x += cluster.advance * scale;
                for (int i = 0; i < cluster.numChars; ++i)
                {
                    shaped->glyphs.push_back ((slot << slotShift) | (clusterBase + (i == 0 ? number : emptyCluster)));
                    shaped->offsets.push_back (x);
                }
            }
            return shaped;
        }

        /** The number of a cluster's glyphs, numbered on first sight; -1 when the table is full. */
        int clusterNumber (const std::shared_ptr<TextShaping::ShapingFace>& face, const std::vector<TextShaping::PlacedGlyph>& placed) const
        {
            std::vector<juce::uint32> key { (juce::uint32) (juce::pointer_sized_uint) face.get() };
            for (const auto& g : placed)
            {
                key.push_back (g.index);
                juce::uint32 x = 0, y = 0;
                std::memcpy (&x, &g.x, sizeof (x));
                std::memcpy (&y, &g.y, sizeof (y));
                key.push_back (x);
                key.push_back (y);
            }
            if (const auto found = clusterNumbers.find (key); found != clusterNumbers.end())
                return found->second;
            if (clusters.size() >= (size_t) maxClusters)
                return -1;
            clusters.push_back ({ face, placed, {} });
            const int number = (int) clusters.size(); // 0 is the empty cluster
            clusterNumbers.emplace (std::move (key), number);
            return number;
        }

        /** A cluster's outline in its face's height units. */
        juce::Path clusterOutline (int glyph) const
        {
            const int number = (glyph & glyphMask) - clusterBase;
            const std::lock_guard<std::mutex> guard (shapingLock);
            if (number <= emptyCluster || number > (int) clusters.size())
                return {};
            auto& cluster = clusters[(size_t) number - 1];
            if (! cluster.outline.has_value())
            {
                juce::Path whole;
                for (const auto& g : cluster.glyphs)
                {
                    juce::Path one;
                    if (cluster.face->outline (g.index, one))
                        whole.addPath (one, juce::AffineTransform::translation (g.x, g.y));
                }
                cluster.outline = std::move (whole);
            }
            return *cluster.outline;
        }

        RunFace faceOf (int slot) const
        {
            if (slot == symbolSlot && symbolFace != nullptr)
                return { symbolFace, 1.0f }; // as tall as the text, as the kit has always drawn the signs
            if (slot > symbolSlot)
            {
                const auto face = system->face (slot);
                if (face.typeface != nullptr)
                    return { face.typeface, face.heightPerEm / primaryHeightPerEm }; // the same em as the primary
            }
            return { primary, 1.0f };
        }

        bool allPrimary (const juce::String& text) const
        {
            for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
                if (slotFor (*p) != primarySlot)
                    return false;
            return true;
        }

        template <typename Fn>
        void forEachRun (const juce::String& text, Fn&& fn) const
        {
            auto p = text.getCharPointer();
            auto start = p;
            int runSlot = -1;
            while (! p.isEmpty())
            {
                // A joiner or variation selector steers the character before it: it is shaped in
                // that character's run.
                const int slot = runSlot > symbolSlot && TextShaping::isInvisibleControl (*p) ? runSlot : slotFor (*p);
                if (slot != runSlot && runSlot >= 0)
                {
                    fn (juce::String (start, p), runSlot);
                    start = p;
                }
                runSlot = slot;
                ++p;
            }
            if (runSlot >= 0)
                fn (juce::String (start, p), runSlot);
        }

        juce::Typeface::Ptr primary, symbolFace;
        int weight;
        std::shared_ptr<SystemFaces> system;
        float primaryHeightPerEm = 1.0f;
        FcCharSet* primaryChars = nullptr;

        mutable std::mutex shapingLock;
        mutable std::map<int, std::optional<std::shared_ptr<TextShaping::ShapingFace>>> shapingFaces;
        mutable std::map<std::pair<int, juce::String>, std::shared_ptr<const ShapedRun>> shapedRuns;
        mutable std::map<std::vector<juce::uint32>, int> clusterNumbers;
        mutable std::vector<ClusterShape> clusters;
    };

    /** Longer lines are shown as they are stored: the kit lays out only what it can draw. */
    constexpr int maxLineLength = 65536;

    bool isBidiControl (FriBidiChar c) noexcept
    {
        return c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
    }

    bool isRightToLeftStrong (FriBidiChar c) noexcept
    {
        const auto type = fribidi_get_bidi_type (c);
        return FRIBIDI_IS_STRONG (type) && FRIBIDI_IS_RTL (type);
    }

    bool startsRightToLeft (FriBidiChar c) noexcept
    {
        return isRightToLeftStrong (c) || c == 0x202b || c == 0x202e || c == 0x2067;
    }

    /** Appends one line (no line ends) in display order to shown, and for each character appended
        the index in the line of the character it shows to logicalOf (when given), and the line's
        embedding levels to levels (when given). direction: FRIBIDI_PAR_ON takes that of the first
        strong character. */
    void appendLineInDisplayOrder (const FriBidiChar* line, int length, FriBidiParType direction,
                                   std::vector<juce::juce_wchar>& shown, std::vector<int>* logicalOf,
                                   std::vector<FriBidiLevel>* levels)
    {
        const auto keepAsItIs = [&] {
            for (int i = 0; i < length; ++i)
            {
                shown.push_back ((juce::juce_wchar) line[i]);
                if (logicalOf != nullptr)
                    logicalOf->push_back (i);
            }
            if (levels != nullptr)
                levels->assign ((size_t) length, 0);
        };
        if (length <= 0)
            return;
        if (length > maxLineLength)
            return keepAsItIs();

        std::vector<FriBidiChar> visual ((size_t) length);
        std::vector<FriBidiStrIndex> visualToLogical ((size_t) length);
        std::vector<FriBidiLevel> lineLevels ((size_t) length);
        if (fribidi_log2vis (line, (FriBidiStrIndex) length, &direction, visual.data(), nullptr, visualToLogical.data(),
                             lineLevels.data())
            == 0)
            return keepAsItIs();

        for (int v = 0; v < length; ++v)
        {
            const auto c = visual[(size_t) v];
            if (c == FRIBIDI_CHAR_FILL || isBidiControl (c))
                continue; // a letter joined into the ligature beside it, or a direction mark
            shown.push_back ((juce::juce_wchar) c);
            if (logicalOf != nullptr)
                logicalOf->push_back (juce::jlimit (0, length - 1, (int) visualToLogical[(size_t) v]));
        }
        if (levels != nullptr)
            *levels = std::move (lineLevels);
    }

    juce::String toString (std::vector<juce::juce_wchar>& chars)
    {
        chars.push_back (0);
        return juce::String (juce::CharPointer_UTF32 (chars.data()));
    }
} // namespace

bool hasRightToLeft (const juce::String& text)
{
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        if (startsRightToLeft ((FriBidiChar) *p))
            return true;
    return false;
}

bool paragraphIsRightToLeft (const juce::String& paragraph)
{
    // The first strong character outside isolated stretches decides, as the bidirectional
    // algorithm does; an embedding or override that opens to the right counts as one.
    int isolates = 0;
    for (auto p = paragraph.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = (FriBidiChar) *p;
        if (c == '\n' || c == '\r')
            break;
        if (c >= 0x2066 && c <= 0x2068)
            ++isolates;
        else if (c == 0x2069)
            isolates = std::max (0, isolates - 1);
        else if (isolates == 0)
        {
            if (startsRightToLeft (c))
                return true;
            if (FRIBIDI_IS_STRONG (fribidi_get_bidi_type (c)) || c == 0x202a || c == 0x202d)
                return false;
        }
    }
    return false;
}

ShownLine lineInDisplayOrder (const juce::String& line, bool rightToLeft)
{
    std::vector<FriBidiChar> logical;
    for (auto p = line.getCharPointer(); ! p.isEmpty(); ++p)
        logical.push_back ((FriBidiChar) *p);

    ShownLine result;
    std::vector<juce::juce_wchar> shown;
    shown.reserve (logical.size() + 1);
    std::vector<FriBidiLevel> levels;
    appendLineInDisplayOrder (logical.data(), (int) logical.size(), rightToLeft ? FRIBIDI_PAR_RTL : FRIBIDI_PAR_LTR, shown,
                              &result.logicalOf, &levels);
    result.text = toString (shown);
    result.rightToLeft.reserve (levels.size());
    for (auto level : levels)
        result.rightToLeft.push_back ((level & 1) != 0);
    return result;
}

juce::String isolated (const juce::String& text)
{
    if (! hasRightToLeft (text))
        return text;
    return juce::String::charToString (0x2068) + text + juce::String::charToString (0x2069);
}

juce::Typeface::Ptr makeCompositeTypeface (juce::Typeface::Ptr primary, const void* primaryData, size_t primaryDataSize, int weight,
                                           juce::Typeface::Ptr symbolFace)
{
    if (primary == nullptr)
        return primary;
    return new CompositeTypeface (std::move (primary), primaryData, primaryDataSize, weight, std::move (symbolFace));
}

bool primaryHasGlyph (const juce::Typeface& composite, juce::juce_wchar c)
{
    const auto* typeface = dynamic_cast<const CompositeTypeface*> (&composite);
    return typeface == nullptr || typeface->hasPrimaryGlyph (c);
}

juce::String systemFaceFileFor (const juce::Typeface& composite, juce::juce_wchar c)
{
    const auto* typeface = dynamic_cast<const CompositeTypeface*> (&composite);
    return typeface != nullptr ? typeface->fileFor (c) : juce::String();
}

juce::String displayOrder (const juce::String& text)
{
    if (! hasRightToLeft (text))
        return text;

    // Each line is its own paragraph: nothing moves across a line end. The characters go into
    // buffers sized once; the text is made from them in one step.
    std::vector<FriBidiChar> logical;
    std::vector<juce::juce_wchar> shown;
    logical.reserve ((size_t) text.getNumBytesAsUTF8());
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        logical.push_back ((FriBidiChar) *p);
    shown.reserve (logical.size() + 1);

    size_t start = 0;
    for (size_t i = 0; i <= logical.size(); ++i)
    {
        if (i < logical.size() && logical[i] != '\n' && logical[i] != '\r')
            continue;
        appendLineInDisplayOrder (logical.data() + start, (int) (i - start), FRIBIDI_PAR_ON, shown, nullptr, nullptr);
        if (i < logical.size())
            shown.push_back ((juce::juce_wchar) logical[i]);
        start = i + 1;
    }
    return toString (shown);
}
} // namespace FontFallback
} // namespace Kestrunel
