/*
 * Turns outside bytes into text only after checking they are well-formed UTF-8, either refusing or
 * repairing bytes that are not. It also reads preset JSON and host chunks, moves preset records,
 * and converts them to and from their JSON form. parseStateChunk tries the strict reading first
 * and falls back to the repairing one, then to a salvaging parse. presetInfoToVar and
 * presetInfoFromVar are inverses, and the "source" field passes through kSourceTexts.
 */
#include "PresetInfo.h"

#include "services/ServiceSupport.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace Kestrunel
{

namespace
{
// Indexed by the PresetSource value, so the order must stay starter, factory, community, mine,
// file, matching the enumerators 0 to 4.
const char* const kSourceTexts[] = { "starter", "factory", "community", "mine", "file" };

// Exchanges the ten text fields only; source is not text, and each move operation sets it itself.
void swapTexts (PresetInfo& a, PresetInfo& b) noexcept
{
    a.id.swapWith (b.id);
    a.name.swapWith (b.name);
    a.author.swapWith (b.author);
    a.description.swapWith (b.description);
    a.content_version.swapWith (b.content_version);
    a.data.swapWith (b.data);
    a.file_path.swapWith (b.file_path);
    a.share_url.swapWith (b.share_url);
    a.author_url.swapWith (b.author_url);
    a.artwork_url.swapWith (b.artwork_url);
}
/** The length of the well-formed UTF-8 sequence that starts at s[i] (no sequence cut short, no
    stray continuation byte, no overlong form, surrogate or value above U+10FFFF), or 0. */
size_t sequenceLength (const unsigned char* s, size_t n, size_t i)
{
    // A worked case: E2 82 AC has lead 0xE2, so extra is 2 and smallest is 0x800, giving value
    // 0x20AC and length 3.
    const unsigned lead = s[i];
    if (lead < 0x80)
        return 1;
    size_t extra = 0;
    unsigned smallest = 0;
    // Leads 0xC0 and 0xC1 could only begin overlong two-byte forms, and leads from 0xF5 up would
    // exceed U+10FFFF, so they fall through to 0.
    if (lead >= 0xc2 && lead <= 0xdf)
        extra = 1, smallest = 0x80;
    else if (lead >= 0xe0 && lead <= 0xef)
        extra = 2, smallest = 0x800;
    else if (lead >= 0xf0 && lead <= 0xf4)
        extra = 3, smallest = 0x10000;
    else
        return 0;
    // n - i counts the lead and everything after it; a sequence needs extra + 1 bytes, so fewer
    // means it is cut short.
    if (n - i <= extra)
        return 0;
    // Keeps the lead's payload bits: the mask is 0x1F for one continuation byte, 0x0F for two and
    // 0x07 for three.
    unsigned value = lead & (0x3fu >> extra);
    for (size_t k = 1; k <= extra; ++k)
    {
        const unsigned next = s[i + k];
        if ((next & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (next & 0x3f);
    }
    // E0 80 80 decodes to 0, which is below 0x800, so it is rejected as overlong; ED A0 80 decodes
    // to 0xD800, a surrogate.
    if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    return extra + 1;
}

bool isWellFormedUtf8 (const unsigned char* s, size_t n)
{
    for (size_t i = 0; i < n;)
    {
        const auto length = sequenceLength (s, n, i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

} // namespace

juce::String textFromUtf8Bytes (const void* data, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*> (data);
    // The cap exists because fromUTF8 takes an int length.
    if (bytes == nullptr || size == 0 || size > (size_t) std::numeric_limits<int>::max() || ! isWellFormedUtf8 (bytes, size))
        return {};
    return juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes), (int) size);
}

juce::String textFromUtf8BytesReplacing (const void* data, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*> (data);
    // Each bad byte grows to three bytes of U+FFFD, so a third of the int range keeps the repaired
    // text's length within an int.
    if (bytes == nullptr || size == 0 || size > (size_t) std::numeric_limits<int>::max() / 3)
        return {};
    if (isWellFormedUtf8 (bytes, size))
        return juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes), (int) size);
    std::string repaired;
    repaired.reserve (size + 16);
    for (size_t i = 0; i < size;)
    {
        if (const auto length = sequenceLength (bytes, size, i); length > 0)
        {
            repaired.append (reinterpret_cast<const char*> (bytes + i), length);
            i += length;
        }
        else
        {
            // The replacement is per byte: FF FF gives two U+FFFD, and each stray continuation
            // byte after a bad lead gets its own.
            repaired.append ("\xef\xbf\xbd"); // U+FFFD
            ++i;
        }
    }
    return juce::String::fromUTF8 (repaired.data(), (int) repaired.size());
}

juce::var parsePresetJson (const juce::String& text)
{
    return parseJson (text, kMaxPresetJsonDepth);
}

juce::var parseStateChunk (const void* data, size_t size)
{
    if (data == nullptr || size == 0)
        return {};
    // One reading serves a sound chunk and a flawed one: a flaw costs only itself (bad bytes read
    // as U+FFFD, a member without a name is left out), and a chunk damaged part-way keeps what
    // came before the damage, so long as the parameters (written first) came through whole. A
    // sound chunk reads exactly as it was written.
    auto text = textFromUtf8Bytes (data, size);
    // size is non-zero here, so an empty strict reading means the bytes were not well-formed UTF-8
    // (or too long) rather than empty.
    if (text.isEmpty())
        text = textFromUtf8BytesReplacing (data, size);
    bool damaged = false;
    auto root = parseJsonSalvaging (text, kMaxPresetJsonDepth, damaged);
    // A salvaged document is kept only when its "params" object survived; otherwise a damaged
    // chunk gives void.
    if (damaged && ! root["params"].isObject())
        return {};
    return root;
}

PresetInfo::PresetInfo (PresetInfo&& other) noexcept
    : source (other.source)
{
    // this starts with empty texts, so other is left empty after the swap.
    swapTexts (*this, other);
}

PresetInfo& PresetInfo::operator= (PresetInfo&& other) noexcept
{
    // other receives this record's old texts rather than empty ones; only this record's values are
    // guaranteed afterwards.
    swapTexts (*this, other);
    source = other.source;
    return *this;
}

bool PresetInfo::isOpenedFile() const
{
    return source == PresetSource::file && id.startsWith ("opened/");
}

juce::String presetSourceToText (PresetSource source)
{
    const auto index = static_cast<int32_t> (source);
    // An out-of-range value, such as one cast from a corrupt integer, reads as "starter".
    if (index < 0 || index > 4)
        return kSourceTexts[0];
    return kSourceTexts[index];
}

PresetSource presetSourceFromText (const juce::String& text)
{
    // The search starts at 1 because a match with "starter" gives the same result as no match.
    for (int32_t i = 1; i <= 4; ++i)
        if (text == kSourceTexts[i])
            return static_cast<PresetSource> (i);
    return PresetSource::starter;
}

juce::var presetInfoToVar (const PresetInfo& info)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("id", info.id);
    object->setProperty ("name", info.name);
    object->setProperty ("author", info.author);
    object->setProperty ("description", info.description);
    object->setProperty ("source", presetSourceToText (info.source));
    object->setProperty ("content_version", info.content_version);
    object->setProperty ("file_path", info.file_path);
    object->setProperty ("share_url", info.share_url);
    object->setProperty ("author_url", info.author_url);
    object->setProperty ("artwork_url", info.artwork_url);
    // Text that does not parse gives a void value, which writers print as null.
    object->setProperty ("data", parsePresetJson (info.data));
    return juce::var (object);
}

PresetInfo presetInfoFromVar (const juce::var& value)
{
    PresetInfo info;
    auto* object = value.getDynamicObject();
    if (object == nullptr)
        return info;

    const auto text = [object] (const char* key) { return object->getProperty (key).toString(); };
    info.id = text ("id");
    info.name = text ("name");
    info.author = text ("author");
    info.description = text ("description");
    info.content_version = text ("content_version");
    info.file_path = text ("file_path");
    info.share_url = text ("share_url");
    info.author_url = text ("author_url");
    info.artwork_url = text ("artwork_url");
    info.source = presetSourceFromText (text ("source"));

    const auto& data = object->getProperty ("data");
    // An object or array is written back as JSON text; any other value, such as a string, is kept
    // as its text form.
    info.data = (data.isObject() || data.isArray()) ? toJsonText (data) : data.toString();
    return info;
}

} // namespace Kestrunel
