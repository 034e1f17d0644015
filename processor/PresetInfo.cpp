#include "PresetInfo.h"

#include <limits>

namespace Kestrunel
{

namespace
{
const char* const kSourceTexts[] = { "starter", "factory", "community", "mine", "file" };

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
/** True when no array or object of text lies deeper than limit (brackets inside strings do not
    count). */
bool nestingWithin (const juce::String& text, int limit)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            if (++depth > limit)
                return false;
        }
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return true;
}

bool isWellFormedUtf8 (const unsigned char* s, size_t n)
{
    size_t i = 0;
    while (i < n)
    {
        const unsigned lead = s[i];
        if (lead < 0x80)
        {
            ++i;
            continue;
        }
        size_t extra = 0;
        unsigned smallest = 0;
        if (lead >= 0xc2 && lead <= 0xdf)
            extra = 1, smallest = 0x80;
        else if (lead >= 0xe0 && lead <= 0xef)
            extra = 2, smallest = 0x800;
        else if (lead >= 0xf0 && lead <= 0xf4)
            extra = 3, smallest = 0x10000;
        else
            return false;
        if (n - i <= extra)
            return false;
        unsigned value = lead & (0x3fu >> extra);
        for (size_t k = 1; k <= extra; ++k)
        {
            const unsigned next = s[i + k];
            if ((next & 0xc0) != 0x80)
                return false;
            value = (value << 6) | (next & 0x3f);
        }
        if (value < smallest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}
} // namespace

juce::String textFromUtf8Bytes (const void* data, size_t size)
{
    const auto* bytes = static_cast<const unsigned char*> (data);
    if (bytes == nullptr || size == 0 || size > (size_t) std::numeric_limits<int>::max() || ! isWellFormedUtf8 (bytes, size))
        return {};
    return juce::String::fromUTF8 (reinterpret_cast<const char*> (bytes), (int) size);
}

juce::var parsePresetJson (const juce::String& text)
{
    if (! nestingWithin (text, kMaxPresetJsonDepth))
        return {};
    return juce::JSON::parse (text);
}

PresetInfo::PresetInfo (PresetInfo&& other) noexcept
    : source (other.source)
{
    swapTexts (*this, other);
}

PresetInfo& PresetInfo::operator= (PresetInfo&& other) noexcept
{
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
    if (index < 0 || index > 4)
        return kSourceTexts[0];
    return kSourceTexts[index];
}

PresetSource presetSourceFromText (const juce::String& text)
{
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
    info.data = (data.isObject() || data.isArray()) ? juce::JSON::toString (data, true) : data.toString();
    return info;
}

} // namespace Kestrunel
