#pragma once
// The preset descriptor: the one record by which the program passes a preset around (built-in
// lists, browser rows, the processor's current preset, the host state), with its origin and
// the preset document itself as JSON text.

#include <juce_core/juce_core.h>

#include <cstdint>

namespace Kestrunel
{

/** Where a preset comes from. */
enum class PresetSource : int32_t
{
    starter = 0,
    factory = 1,
    community = 2,
    mine = 3,
    file = 4,
};

/** A plain value record; copies share their text storage. */
struct PresetInfo
{
    juce::String id;
    juce::String name;
    juce::String author;
    juce::String description;
    PresetSource source = PresetSource::starter;
    juce::String content_version;
    juce::String data;
    juce::String file_path;
    juce::String share_url;
    juce::String author_url;
    juce::String artwork_url;

    PresetInfo() = default;
    PresetInfo (const PresetInfo&) = default;
    PresetInfo& operator= (const PresetInfo&) = default;
    PresetInfo (PresetInfo&& other) noexcept;
    /** Exchanges the text fields with other and copies source. */
    PresetInfo& operator= (PresetInfo&& other) noexcept;

    /** A preset file opened from outside My Presets: source file and an "opened/" identifier. */
    bool isOpenedFile() const;
};

/** "starter", "factory", "community", "mine" or "file"; any other value gives "starter". */
juce::String presetSourceToText (PresetSource source);
/** The source whose text equals text exactly (letter case counts); anything else is starter. */
PresetSource presetSourceFromText (const juce::String& text);

/** The deepest nesting of arrays and objects that preset JSON text may have. */
constexpr int kMaxPresetJsonDepth = 1000;

/** parseJson of text with nesting up to kMaxPresetJsonDepth: deeper text gives a void value, as
    text that does not parse does. */
juce::var parsePresetJson (const juce::String& text);

/** A host chunk's JSON document, read so that a flaw costs as little of a project as possible:
    a string with bytes that are not well-formed UTF-8 keeps its readable characters (each bad
    byte reads as U+FFFD), a member without a name is left out, a number beyond the double range
    reads as the largest double of its sign, and everything else stays. A chunk damaged part-way
    (cut short, a byte changed) keeps the members before the damage when its "params" came
    through whole; nesting deeper than kMaxPresetJsonDepth is such damage where it begins. Void
    when the bytes hold no JSON document; size is bounded as in parsePresetJson. */
juce::var parseStateChunk (const void* data, size_t size);

/** The bytes as text when they are well-formed UTF-8 (no sequence cut short, no stray continuation
    byte, no overlong form, surrogate or value above U+10FFFF), otherwise the empty text. Bytes from
    outside (host chunks) become text only through here: the framework's strings take their bytes
    as well-formed UTF-8 and read past the end of a sequence that is cut short. */
juce::String textFromUtf8Bytes (const void* data, size_t size);

/** The bytes as text with every byte that is not part of a well-formed UTF-8 sequence read as
    U+FFFD; empty for no bytes. */
juce::String textFromUtf8BytesReplacing (const void* data, size_t size);

/** The JSON form: eleven properties in a fixed order, "data" as the parsed document (null when
    it does not parse). */
juce::var presetInfoToVar (const PresetInfo& info);
/** The record read back from its JSON form; a value that is not an object gives a default record. */
PresetInfo presetInfoFromVar (const juce::var& value);

} // namespace Kestrunel
