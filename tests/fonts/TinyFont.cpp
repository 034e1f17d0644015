/*
 * Builds a TrueType font in memory from the fields of TinyFont. Each table is written big-endian
 * into its own buffer and kept in a map, so the tables come out in tag order behind a directory
 * giving each one's offset and length. The outline, header bounds, character map and names all
 * come from the struct's fields, so a test can set every number, even to values that disagree.
 * collectionBytes() reuses bytes() and shifts the directory's offsets to wrap the same face in a
 * collection header.
 */
#include "TinyFont.h"

#include <algorithm>
#include <map>

namespace Kestrunel::Testing
{
namespace
{
    // Appends big-endian integers. u16 keeps only the low 16 bits, so negative values come out in
    // two's complement: -200 is written as FF 38.
    struct Writer
    {
        std::string out;
        void u8 (int v) { out.push_back ((char) (v & 0xff)); }
        void u16 (int v) { u8 (v >> 8); u8 (v); }
        void u32 (uint32_t v) { u16 ((int) (v >> 16)); u16 ((int) (v & 0xffff)); }
        void pad() { while (out.size() % 4 != 0) out.push_back (0); }
    };

    // Puts a zero high byte before each character, which is UTF-16BE only for ASCII text.
    std::string utf16be (const std::string& ascii)
    {
        std::string s;
        for (char c : ascii)
        {
            s.push_back (0);
            s.push_back (c);
        }
        return s;
    }
} // namespace

std::vector<std::pair<int, int>> TinyFont::zigzag (int points, int height, int width)
{
    std::vector<std::pair<int, int>> p;
    for (int i = 0; i < points; ++i)
        p.emplace_back ((i % 2) * width, (int) ((long long) i * height / std::max (1, points - 1)));
    return p;
}

std::string TinyFont::bytes() const
{
    int xMin = headXMin, yMin = headYMin, xMax = headXMax, yMax = headYMax;
    int gxMin = 0, gyMin = 0, gxMax = 0, gyMax = 0;
    // The outline's bounds, seeded from its first point; an empty outline leaves them all 0.
    for (size_t i = 0; i < outline.size(); ++i)
    {
        const auto [x, y] = outline[i];
        gxMin = i == 0 ? x : std::min (gxMin, x);
        gxMax = i == 0 ? x : std::max (gxMax, x);
        gyMin = i == 0 ? y : std::min (gyMin, y);
        gyMax = i == 0 ? y : std::max (gyMax, y);
    }
    // The header bounds then cover the outline, the origin, the advance and both vertical metrics.
    // Otherwise the test's headXMin to headYMax go in unchecked.
    if (headBoundsFromOutline)
    {
        xMin = std::min (0, gxMin);
        yMin = std::min (descender, gyMin);
        xMax = std::max (advance, gxMax);
        yMax = std::max (ascender, gyMax);
    }

    std::map<std::string, std::string> tables;

    Writer head;
    head.u32 (0x00010000); head.u32 (0x00010000); head.u32 (0); head.u32 (0x5F0F3CF5);
    head.u16 (0x000B); head.u16 (unitsPerEm);
    for (int i = 0; i < 4; ++i) head.u32 (0); // created, modified
    head.u16 (xMin); head.u16 (yMin); head.u16 (xMax); head.u16 (yMax);
    head.u16 (0); head.u16 (8); head.u16 (2); head.u16 (1); head.u16 (0);
    tables["head"] = head.out;

    Writer hhea;
    hhea.u32 (0x00010000); hhea.u16 (ascender); hhea.u16 (descender); hhea.u16 (0);
    hhea.u16 (advance); hhea.u16 (0); hhea.u16 (0); hhea.u16 (xMax); hhea.u16 (1); hhea.u16 (0); hhea.u16 (0);
    for (int i = 0; i < 4; ++i) hhea.u16 (0);
    // The last field is the number of horizontal metrics, matching the two entries written to
    // hmtx.
    hhea.u16 (0); hhea.u16 (2);
    tables["hhea"] = hhea.out;

    Writer maxp;
    // Two glyphs; the largest point count is the outline's and there is one contour, matching the
    // glyf table below.
    maxp.u32 (0x00010000); maxp.u16 (2); maxp.u16 ((int) outline.size()); maxp.u16 (1);
    maxp.u16 (0); maxp.u16 (0); maxp.u16 (2);
    for (int i = 0; i < 7; ++i) maxp.u16 (0);
    maxp.u16 (0);
    tables["maxp"] = maxp.out;

    Writer hmtx;
    hmtx.u16 (advance); hmtx.u16 (0);
    // Glyph 1's left side bearing is the outline's left edge.
    hmtx.u16 (advance); hmtx.u16 (gxMin);
    tables["hmtx"] = hmtx.out;

    // Glyph 0 is empty; glyph 1 is the outline, one contour of on-curve points, 16-bit deltas.
    Writer glyf;
    glyf.u16 (1); glyf.u16 (gxMin); glyf.u16 (gyMin); glyf.u16 (gxMax); glyf.u16 (gyMax);
    // The single contour ends at the last point index and has no instructions. Coordinates are
    // deltas from the previous point, starting at 0: (50,0) then (50,700) gives x deltas 50, 0 and
    // y deltas 0, 700.
    glyf.u16 ((int) outline.size() - 1); glyf.u16 (0);
    for (size_t i = 0; i < outline.size(); ++i) glyf.u8 (0x01);
    int last = 0;
    for (const auto& p : outline) { glyf.u16 (p.first - last); last = p.first; }
    last = 0;
    for (const auto& p : outline) { glyf.u16 (p.second - last); last = p.second; }
    glyf.pad();
    tables["glyf"] = glyf.out;

    Writer loca;
    // Offsets are 32-bit. Glyph 0 runs from 0 to 0, so it is empty, and glyph 1 spans the whole
    // padded glyf table.
    loca.u32 (0); loca.u32 (0); loca.u32 ((uint32_t) glyf.out.size());
    tables["loca"] = loca.out;

    // Format 4: one segment per character, then the closing one.
    auto chars = characters;
    std::sort (chars.begin(), chars.end());
    const int segments = (int) chars.size() + 1;
    Writer cmap;
    // There is one encoding record, Windows Unicode, and its subtable starts 12 bytes in.
    cmap.u16 (0); cmap.u16 (1); cmap.u16 (3); cmap.u16 (1); cmap.u32 (12);
    cmap.u16 (4); cmap.u16 (16 + 8 * segments); cmap.u16 (0); cmap.u16 (2 * segments);
    // The search fields come from the largest power of two not above the segment count: three
    // characters make 4 segments, so 8, 2 and 0 are written.
    int power = 1, log2 = 0;
    while (power * 2 <= segments) { power *= 2; ++log2; }
    cmap.u16 (2 * power); cmap.u16 (log2); cmap.u16 (2 * segments - 2 * power);
    for (auto c : chars) cmap.u16 ((int) c);
    cmap.u16 (0xffff); cmap.u16 (0);
    for (auto c : chars) cmap.u16 ((int) c);
    cmap.u16 (0xffff);
    // Each segment covers a single code, and its delta 1 - c maps that code to glyph 1 modulo
    // 65536. The closing segment's delta of 1 maps 0xFFFF to glyph 0.
    for (auto c : chars) cmap.u16 ((1 - (int) c) & 0xffff);
    cmap.u16 (1);
    for (int i = 0; i < segments; ++i) cmap.u16 (0);
    tables["cmap"] = cmap.out;

    const std::pair<int, std::string> names[] = { { 1, family }, { 2, "Regular" }, { 4, family + " Regular" },
                                                  { 6, "KestrunelTest-Regular" } };
    Writer name;
    // Four 12-byte records follow the 6-byte header, so the strings start at byte 54. Each
    // record's offset is the length of the strings written before it.
    name.u16 (0); name.u16 (4); name.u16 (6 + 12 * 4);
    std::string strings;
    for (const auto& [id, text] : names)
    {
        const auto s = utf16be (text);
        name.u16 (3); name.u16 (1); name.u16 (0x409); name.u16 (id); name.u16 ((int) s.size()); name.u16 ((int) strings.size());
        strings += s;
    }
    name.out += strings;
    tables["name"] = name.out;

    Writer post;
    // Version 3 carries no glyph names, only the zeroed fixed fields.
    post.u32 (0x00030000);
    for (int i = 0; i < 7; ++i) post.u32 (0);
    tables["post"] = post.out;

    // The table directory, tables in tag order, each on a four-byte boundary.
    const int count = (int) tables.size();
    Writer font;
    font.u32 (0x00010000); font.u16 (count);
    int power2 = 1, log = 0;
    while (power2 * 2 <= count) { power2 *= 2; ++log; }
    font.u16 (16 * power2); font.u16 (log); font.u16 (16 * count - 16 * power2);
    // Tables start after the 12-byte header and one 16-byte entry per table. Checksums are left 0,
    // and each length is the unpadded size, while the body is padded so the next offset stays on
    // four bytes.
    uint32_t offset = (uint32_t) (12 + 16 * count);
    std::string body;
    for (const auto& [tag, data] : tables)
    {
        font.out += tag;
        font.u32 (0);
        font.u32 (offset + (uint32_t) body.size());
        font.u32 ((uint32_t) data.size());
        body += data;
        while (body.size() % 4 != 0) body.push_back (0);
    }
    return font.out + body;
}

std::string TinyFont::collectionBytes (int numFaces) const
{
    // The header and its offsets come first: each table offset of the face, counted from the
    // start of the file, moves by their size.
    const auto face = bytes();
    // Every face offset points at the one directory right after the header; with two faces that is
    // 20 bytes in.
    const auto headerSize = (uint32_t) (12 + 4 * numFaces);
    Writer file;
    file.out += "ttcf";
    file.u32 (0x00010000);
    file.u32 ((uint32_t) numFaces);
    for (int i = 0; i < numFaces; ++i)
        file.u32 (headerSize);

    auto moved = face;
    // Reads the table count back from the face's directory, then rewrites each entry's offset
    // field, 8 bytes into its 16-byte record. With two faces, a table at 156 moves to 176.
    const int tables = ((unsigned char) face[4] << 8) | (unsigned char) face[5];
    for (int i = 0; i < tables; ++i)
    {
        const size_t at = 12 + 16 * (size_t) i + 8;
        uint32_t offset = 0;
        for (size_t k = 0; k < 4; ++k)
            offset = (offset << 8) | (unsigned char) face[at + k];
        Writer value;
        value.u32 (offset + headerSize);
        moved.replace (at, 4, value.out);
    }
    // FreeType takes a collection only when the file could hold a table directory for each face
    // (32 bytes a face at least): zeros after the face make it that long.
    auto collection = file.out + moved;
    collection.resize (std::max (collection.size(), 40 * (size_t) numFaces), '\0');
    return collection;
}
} // namespace Kestrunel::Testing
