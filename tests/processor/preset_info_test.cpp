// The preset descriptor: source texts, identifiers and the JSON form.
#include "processor/PresetInfo.h"

#include <gtest/gtest.h>

using namespace Kestrunel;

namespace
{
// A record with every text filled in; its data holds nested arrays, an empty array and a
// fractional number, so the JSON form and the round trip are tested on more than flat values.
PresetInfo fullRecord()
{
    PresetInfo info;
    info.id = "cloud/abc123";
    info.name = "Night Drive";
    info.author = "mira";
    info.description = "Dark, wide and slow";
    info.source = PresetSource::community;
    info.content_version = "2026-11-02T10:00:00Z";
    info.data = R"({"numVoices": 2, "voices": [{"harmony": [0, 2, [4, 5]]}, {"eq": []}], "tempo": 96.5})";
    info.file_path = "/tmp/x.json";
    info.share_url = "https://example.org/s/1";
    info.author_url = "https://example.org/u/mira";
    info.artwork_url = "https://example.org/a/1.png";
    return info;
}
} // namespace

TEST (PresetInfo, SourceTextsBothWays)
{
    // Each source maps to its lowercase text and back.
    const std::pair<PresetSource, const char*> table[] = {
        { PresetSource::starter, "starter" }, { PresetSource::factory, "factory" },
        { PresetSource::community, "community" }, { PresetSource::mine, "mine" }, { PresetSource::file, "file" },
    };
    for (const auto& [source, text] : table)
    {
        EXPECT_EQ (presetSourceToText (source), text);
        EXPECT_EQ (presetSourceFromText (text), source);
    }
    // Values outside the enum fall back to starter, and reading matches only the exact lowercase
    // text: other letter case, an empty text or a trailing space all give starter.
    EXPECT_EQ (presetSourceToText (static_cast<PresetSource> (5)), "starter");
    EXPECT_EQ (presetSourceToText (static_cast<PresetSource> (-1)), "starter");
    EXPECT_EQ (presetSourceFromText ("Factory"), PresetSource::starter);
    EXPECT_EQ (presetSourceFromText ("FILE"), PresetSource::starter);
    EXPECT_EQ (presetSourceFromText (""), PresetSource::starter);
    EXPECT_EQ (presetSourceFromText ("factory "), PresetSource::starter);
}

TEST (PresetInfo, JsonFormHasTheKeysInOrderAndDataAsAnObject)
{
    // Written all on one line, the keys come in the order of the expected text, with data last and
    // embedded as a JSON object rather than as a quoted string.
    const auto text = juce::JSON::toString (presetInfoToVar (fullRecord()), true);
    const juce::String expected =
        R"({"id": "cloud/abc123", "name": "Night Drive", "author": "mira", "description": "Dark, wide and slow", )"
        R"("source": "community", "content_version": "2026-11-02T10:00:00Z", "file_path": "/tmp/x.json", )"
        R"("share_url": "https://example.org/s/1", "author_url": "https://example.org/u/mira", )"
        R"("artwork_url": "https://example.org/a/1.png", )"
        R"("data": {"numVoices": 2, "voices": [{"harmony": [0, 2, [4, 5]]}, {"eq": []}], "tempo": 96.5}})";
    EXPECT_EQ (text, expected);
}

TEST (PresetInfo, RoundTripKeepsTextsAndDataContent)
{
    const auto original = fullRecord();
    // The round trip writes in JUCE's multi-line form and parses the result again, so the reader
    // does not rely on the one-line layout.
    const auto back = presetInfoFromVar (juce::JSON::parse (juce::JSON::toString (presetInfoToVar (original))));
    EXPECT_EQ (back.id, original.id);
    EXPECT_EQ (back.name, original.name);
    EXPECT_EQ (back.author, original.author);
    EXPECT_EQ (back.description, original.description);
    EXPECT_EQ (back.source, original.source);
    EXPECT_EQ (back.content_version, original.content_version);
    EXPECT_EQ (back.file_path, original.file_path);
    EXPECT_EQ (back.share_url, original.share_url);
    EXPECT_EQ (back.author_url, original.author_url);
    EXPECT_EQ (back.artwork_url, original.artwork_url);
    // The data comes back on one line; parsed again it is the same value.
    EXPECT_FALSE (back.data.containsChar ('\n'));
    // The data text comes back as its value rewritten on one line, not as the original characters;
    // re-parsing both sides shows the value itself is unchanged.
    EXPECT_EQ (back.data, juce::JSON::toString (juce::JSON::parse (original.data), true));
    EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (back.data)), juce::JSON::toString (juce::JSON::parse (original.data)));
}

TEST (PresetInfo, EmptyOrInvalidDataWritesNullAndReadsBackEmpty)
{
    // An empty text, malformed JSON and whitespace alone all count as unparseable data.
    for (const char* data : { "", "{not json", "   " })
    {
        PresetInfo info;
        info.id = "file/a.json";
        info.source = PresetSource::file;
        info.data = data;
        const auto text = juce::JSON::toString (presetInfoToVar (info), true);
        // Unparseable data is written as null, still as the last key; reading that null back gives
        // an empty data text.
        EXPECT_TRUE (text.endsWith (R"("data": null})")) << text;
        // Every text property is written even when empty.
        EXPECT_TRUE (text.contains (R"("share_url": "")")) << text;
        EXPECT_EQ (presetInfoFromVar (juce::JSON::parse (text)).data, "");
    }
}

TEST (PresetInfo, ReadingTakesTextsAsTheyComeAndIgnoresTheRest)
{
    const auto read = [] (const char* json) { return presetInfoFromVar (juce::JSON::parse (json)); };

    // Non-text values are turned into their text, so a numeric source becomes "1", which names no
    // source and so gives starter; a null name gives an empty text, and unknown keys are ignored.
    const auto numeric = read (R"({"id": 42, "source": 1, "content_version": 7, "name": null, "extra": "x", "data": "raw"})");
    EXPECT_EQ (numeric.id, "42");
    EXPECT_EQ (numeric.source, PresetSource::starter); // "1" is no source text
    EXPECT_EQ (numeric.content_version, "7");
    EXPECT_EQ (numeric.name, "");
    EXPECT_EQ (numeric.data, "raw"); // a string stays as it is

    EXPECT_EQ (read (R"({"source": "FACTORY"})").source, PresetSource::starter);
    EXPECT_EQ (read (R"({"source": "mine"})").source, PresetSource::mine);
    EXPECT_EQ (read (R"({"ID": "x"})").id, ""); // names match with letter case
    // Data that arrives as JSON other than a string is stored as its one-line text.
    EXPECT_EQ (read (R"({"data": [1, {"a": 2}]})").data, R"([1, {"a": 2}])");

    // Input that is not an object, including an empty text that does not parse, leaves every field
    // at its default.
    for (const char* notObject : { "[1, 2]", "\"text\"", "3", "" })
    {
        const auto info = read (notObject);
        EXPECT_EQ (info.id, "");
        EXPECT_EQ (info.data, "");
        EXPECT_EQ (info.source, PresetSource::starter);
    }
}

// isOpenedFile needs both the file source and an id that begins with the lowercase "opened"
// prefix; either one alone is not enough, and "Opened" does not match.
TEST (PresetInfo, OpenedFileNeedsFileSourceAndOpenedPrefix)
{
    PresetInfo info;
    info.id = "opened//home/u/x.json";
    info.source = PresetSource::file;
    EXPECT_TRUE (info.isOpenedFile());
    info.source = PresetSource::community;
    EXPECT_FALSE (info.isOpenedFile());
    info.source = PresetSource::file;
    info.id = "file/x.json";
    EXPECT_FALSE (info.isOpenedFile());
    info.id = "Opened//home/u/x.json";
    EXPECT_FALSE (info.isOpenedFile());
}

TEST (PresetInfo, CopiesAndMovesKeepEveryField)
{
    const auto original = fullRecord();
    PresetInfo copy;
    // The copy is compared through the whole JSON form, so every field counts, not just id.
    copy = original;
    EXPECT_EQ (juce::JSON::toString (presetInfoToVar (copy)), juce::JSON::toString (presetInfoToVar (original)));

    PresetInfo target;
    target.id = "starter/clean";
    auto source = original;
    // After move-assignment the moved-from record holds the target's former id, which shows that
    // the texts are swapped rather than emptied.
    target = std::move (source);
    EXPECT_EQ (juce::JSON::toString (presetInfoToVar (target)), juce::JSON::toString (presetInfoToVar (original)));
    EXPECT_EQ (source.id, "starter/clean"); // move-assignment exchanges the texts

    // Move construction carries the texts and the source enum.
    PresetInfo constructed (std::move (target));
    EXPECT_EQ (constructed.id, original.id);
    EXPECT_EQ (constructed.source, PresetSource::community);
}

TEST (PresetInfo, DeeplyNestedDataIsTreatedAsUnparseable)
{
    // A file or download of nothing but brackets must not exhaust the stack of the parser.
    PresetInfo info;
    // 200000 nested arrays; a parser that simply recursed could run out of stack on this.
    info.data = juce::String::repeatedString ("[", 200000) + juce::String::repeatedString ("]", 200000);
    // The default of 1 would come back if "data" were absent, so a void result shows the key is
    // written and holds null.
    EXPECT_TRUE (presetInfoToVar (info).getProperty ("data", 1).isVoid());
    EXPECT_TRUE (parsePresetJson (info.data).isVoid());
    // Stray closing brackets first do not buy extra depth.
    EXPECT_TRUE (parsePresetJson (juce::String::repeatedString ("]", 5000) + info.data).isVoid());

    // Up to the limit it parses, and brackets inside strings do not count.
    const auto deepest = juce::String::repeatedString ("[", kMaxPresetJsonDepth) + juce::String::repeatedString ("]", kMaxPresetJsonDepth);
    // Exactly kMaxPresetJsonDepth levels still parse.
    EXPECT_TRUE (parsePresetJson (deepest).isArray());
    // The brackets sit inside a string that ends with an escaped double quote, so neither the
    // brackets nor that quote may count toward depth or close the string.
    const auto quoted = "{\"a\": \"" + juce::String::repeatedString ("[", 5000) + "\\\"\"}";
    EXPECT_TRUE (parsePresetJson (quoted).isObject());
    // The same holds for single-quoted strings, which the parser also accepts.
    const auto singleQuoted = "{\"a\": '" + juce::String::repeatedString ("[", 5000) + "\\''}";
    EXPECT_TRUE (parsePresetJson (singleQuoted).isObject());

    // A quote of one style inside a string of the other style opens nothing: the brackets that
    // follow are nesting, however the guard might be misled.
    for (const char* trick : { "['\"', ", "[\"'\", ", "['\\'\"', " })
        EXPECT_TRUE (parsePresetJson (trick + info.data + "]").isVoid()) << trick;
}

// Bytes from outside that are not well-formed UTF-8 lose only themselves: each becomes U+FFFD.
TEST (PresetInfo, TextFromBytesCanRepairIllFormedUtf8)
{
    // Each ill-formed byte becomes its own replacement, so a stray continuation byte gives one, a
    // lead byte cut off at the end gives one, and a three-byte surrogate encoding gives three;
    // valid sequences next to them stay as they are.
    const std::pair<std::string, const char*> cases[] = {
        { "plain", "plain" },
        { "a\x80" "b", "a\xef\xbf\xbd" "b" },
        { "\xc3\xa9\xc3", "\xc3\xa9\xef\xbf\xbd" },
        { "\xed\xa0\x80!", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!" },
        { "\xf0\x9f\x8e\xa4\xff", "\xf0\x9f\x8e\xa4\xef\xbf\xbd" },
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ (std::string (textFromUtf8BytesReplacing (bytes.data(), bytes.size()).toRawUTF8()), std::string (expected));
    // A null pointer gives an empty text even with a nonzero length.
    EXPECT_TRUE (textFromUtf8BytesReplacing (nullptr, 3).isEmpty());
}

// Text from outside becomes a string only when its bytes are well-formed UTF-8; the edges of each
// sequence length decide.
TEST (PresetInfo, TextFromBytesTakesOnlyWellFormedUtf8)
{
    struct Case
    {
        std::string bytes;
        bool wellFormed;
    };
    // Each well-formed case holds the lowest and highest code points of one sequence length; each
    // ill-formed case crosses one of those edges or breaks a sequence.
    const Case cases[] = {
        { "plain {\"a\": 1}", true },
        { "\xc2\x80 \xdf\xbf", true },                  // U+0080, U+07FF
        { "\xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80", true }, // U+0800, U+D7FF, U+E000
        { "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", true },  // U+10000, U+10FFFF
        { "\xc1\xbf", false },                          // overlong two-byte
        { "\xe0\x9f\xbf", false },                      // overlong three-byte
        { "\xf0\x8f\xbf\xbf", false },                  // overlong four-byte
        { "\xed\xa0\x80", false },                      // surrogate
        { "\xf4\x90\x80\x80", false },                  // above U+10FFFF
        { "\xf5\x80\x80\x80", false },
        { "a\x80", false },                             // stray continuation byte
        { "\xc3", false },                              // cut short at the end
        { "\xe2\x82", false },
        { "\xf0\x9f\x8e", false },
        { "\xe2\x28\xa1", false },                      // continuation byte missing inside
    };
    for (const auto& c : cases)
    {
        // This variant refuses rather than repairs, so any ill-formed byte empties the whole
        // result.
        const auto text = textFromUtf8Bytes (c.bytes.data(), c.bytes.size());
        if (c.wellFormed)
            EXPECT_EQ (std::string (text.toRawUTF8()), c.bytes);
        else
            EXPECT_TRUE (text.isEmpty()) << (int) (unsigned char) c.bytes[0];
    }
    // A null pointer or a zero length both give an empty text.
    EXPECT_TRUE (textFromUtf8Bytes (nullptr, 4).isEmpty());
    EXPECT_TRUE (textFromUtf8Bytes ("abc", 0).isEmpty());
}
