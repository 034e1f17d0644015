// JUCE's own text handling meets bytes from outside (server replies, file names, font paths) that
// are not valid UTF-8. Whatever the bytes, every way of reading them agrees on where the text ends,
// where each character starts (stepping forwards and backwards) and how long it is, and every copy
// is sized as it copies: each String is built from an exactly sized heap copy, and each buffer a
// copy goes into is exactly the size asked for, so that AddressSanitizer reports any read or write
// past them. The bytes themselves are kept (a file name still names its file); each byte that is
// not part of a well-formed sequence (the shortest form of a value up to U+10FFFF that is not a
// surrogate) reads as U+FFFD.

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr char32_t bad = 0xfffd;

struct HostileText
{
    const char* name;
    std::string bytes;
    std::u32string characters;
};

const std::vector<HostileText>& hostileTexts()
{
    static const std::vector<HostileText> texts {
        { "a lone continuation byte", "\x80", { bad } },
        { "a continuation byte before text", "\x80" + std::string (40, 'x') + ".json", bad + std::u32string (40, 'x') + U".json" },
        { "continuation bytes only", "\x80\xbf\x9f", { bad, bad, bad } },
        { "a continuation byte after a character", "\xc3\xa9\x85", { U'\u00e9', bad } },
        { "a 2-byte sequence cut short at the end", "a\xc3", { 'a', bad } },
        { "a 2-byte sequence cut short before text", "\xc3z", { bad, 'z' } },
        { "a 3-byte sequence cut short at the end", "\xe2\x82", { bad, bad } },
        { "a 3-byte sequence cut short before text", "\xe2\x82z", { bad, bad, 'z' } },
        { "a 3-byte lead with no value bits before text", "\xe0" + std::string (40, 'A'), bad + std::u32string (40, 'A') },
        { "a 4-byte sequence cut short at the end", "\xf0\x9f\x8e", { bad, bad, bad } },
        { "a 4-byte lead alone", "\xf0", { bad } },
        { "an over-long null before text", "\xc0\x80" + std::string (40, 'x'), std::u32string { bad, bad } + std::u32string (40, 'x') },
        { "an over-long 3-byte null", "\xe0\x80\x80", { bad, bad, bad } },
        { "an over-long 4-byte null", "\xf0\x80\x80\x80", { bad, bad, bad, bad } },
        { "an over-long slash", "..\xc0\xaf..", { '.', '.', bad, bad, '.', '.' } },
        { "an over-long DEL", "\xc1\xbf", { bad, bad } },
        { "0xFF alone", "\xff", { bad } },
        { "0xFE before text", "\xfe" "ab", { bad, 'a', 'b' } },
        { "200 continuation bytes before text", std::string (200, '\xbf') + "x", std::u32string (200, bad) + U"x" },
        { "continuation bytes after a 4-byte character", "\xf0\x9f\x8e\xb5\xb5\x80", { U'\U0001f3b5', bad, bad } },
        { "a character then a cut sequence", "\xe2\x82\xac\x80\xe2\x82", { U'\u20ac', bad, bad, bad } },
        { "a 4-byte sequence cut short before a 2-byte character", "\xf0\x9f\xc3\xa9", { bad, bad, U'\u00e9' } },
        { "the first value above U+10FFFF", "\xf4\x90\x80\x80", { bad, bad, bad, bad } },
        { "a lead byte beyond U+10FFFF", "\xf5\x80\x80\x80", { bad, bad, bad, bad } },
        { "a 5-byte form", "\xf8\x88\x80\x80\x80", { bad, bad, bad, bad, bad } },
        { "0xFF with three continuation bytes", "\xff\xbf\xbf\xbf", { bad, bad, bad, bad } },
        { "an encoded high surrogate", "\xed\xa0\x80", { bad, bad, bad } },
        { "an encoded low surrogate before text", "\xed\xbf\xbfz", { bad, bad, bad, 'z' } },
        { "a surrogate pair encoded one by one", "\xed\xa0\xbd\xed\xb2\xa9", { bad, bad, bad, bad, bad, bad } },
        { "the edges of the valid ranges", "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf\xc2\x80\xef\xbf\xbf",
          { U'\ud7ff', U'\ue000', U'\U0010ffff', U'\u0080', U'\uffff' } },
        { "valid text of every length", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5", { 'a', U'\u00e9', U'\u20ac', U'\U0001f3b5' } },
    };
    return texts;
}

/** The bytes in a heap block of exactly their size and the null. */
std::unique_ptr<char[]> exactCopy (const std::string& bytes)
{
    std::unique_ptr<char[]> copy (new char[bytes.size() + 1]);
    std::memcpy (copy.get(), bytes.c_str(), bytes.size() + 1);
    return copy;
}

std::u32string readWithGetAndAdvance (const juce::String& text)
{
    std::u32string result;
    auto p = text.getCharPointer();
    while (auto c = p.getAndAdvance())
        result.push_back ((char32_t) c);
    return result;
}

std::u32string readWithStep (const juce::String& text)
{
    std::u32string result;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        result.push_back ((char32_t) *p);
    return result;
}

/** The characters read backwards from the end, each step from where the last one stopped, put
    back in reading order. */
std::u32string readBackwards (const juce::String& text)
{
    std::u32string result;
    const auto start = text.getCharPointer();
    for (auto p = start.findTerminatingNull(); p > start;)
        result.insert (result.begin(), (char32_t) *--p);
    return result;
}

/** Where each character starts, stepping forwards; and the same, stepping backwards from the end. */
std::vector<size_t> startsForwards (const juce::String& text)
{
    std::vector<size_t> starts;
    const auto start = text.getCharPointer();
    for (auto p = start; ! p.isEmpty(); ++p)
        starts.push_back ((size_t) (p.getAddress() - start.getAddress()));
    return starts;
}

std::vector<size_t> startsBackwards (const juce::String& text)
{
    std::vector<size_t> starts;
    const auto start = text.getCharPointer();
    for (auto p = start.findTerminatingNull(); p > start;)
        starts.insert (starts.begin(), (size_t) ((--p).getAddress() - start.getAddress()));
    return starts;
}

/** The same, stepping back with the text's start known, over the bytes where they lie: a step
    back reads no byte before the first. */
std::vector<size_t> startsBackwardsWithin (const char* bytes, size_t size)
{
    std::vector<size_t> starts;
    const juce::CharPointer_UTF8 start (bytes);
    for (auto p = juce::CharPointer_UTF8 (bytes + size); p > start;)
        starts.insert (starts.begin(), (size_t) (p.stepBackWithin (start).getAddress() - start.getAddress()));
    return starts;
}

template <typename CharPointer>
std::u32string charactersOf (CharPointer p)
{
    std::u32string result;
    for (; ! p.isEmpty(); ++p)
        result.push_back ((char32_t) *p);
    return result;
}

std::u32string utf32Of (const juce::String& text)
{
    return charactersOf (text.toUTF32());
}

/** The UTF-16 units of the characters: one for U+FFFF and below, two above. */
size_t utf16UnitsOf (const std::u32string& characters)
{
    size_t units = 0;
    for (auto c : characters)
        units += c > 0xffff ? 2 : 1;
    return units;
}

/** Every copy of the text out of the String, each into a heap buffer of exactly the size its
    counterpart gave: the UTF-8 bytes as they are, the UTF-16 and UTF-32 characters as read. */
void expectCopiesSizedAsTheyCopy (const juce::String& text, const std::string& bytes, const std::u32string& characters)
{
    // UTF-8: the count, the size asked for with no buffer, and what a copy writes all agree, and
    // the copy holds the bytes as they are.
    EXPECT_EQ (text.getNumBytesAsUTF8(), bytes.size());
    const auto utf8Size = text.copyToUTF8 (nullptr, 0);
    EXPECT_EQ (utf8Size, bytes.size() + 1);
    std::unique_ptr<char[]> utf8 (new char[utf8Size]);
    EXPECT_EQ (text.copyToUTF8 (utf8.get(), utf8Size), utf8Size);
    EXPECT_EQ (std::string (utf8.get()), bytes);

    // A buffer one byte short takes whole characters only, and its null.
    if (bytes.size() > 0)
    {
        std::unique_ptr<char[]> shorter (new char[utf8Size - 1]);
        EXPECT_LE (text.copyToUTF8 (shorter.get(), utf8Size - 1), utf8Size - 1);
        EXPECT_EQ (bytes.rfind (shorter.get(), 0), 0u);
        EXPECT_EQ (juce::String (juce::CharPointer_UTF8 (shorter.get())).length(), (int) characters.size() - 1);
    }

    const auto utf16Size = text.copyToUTF16 (nullptr, 0);
    EXPECT_EQ (utf16Size, (utf16UnitsOf (characters) + 1) * 2);
    std::unique_ptr<juce::CharPointer_UTF16::CharType[]> utf16 (new juce::CharPointer_UTF16::CharType[utf16Size / 2]);
    EXPECT_EQ (text.copyToUTF16 (utf16.get(), utf16Size), utf16Size);
    EXPECT_EQ (charactersOf (juce::CharPointer_UTF16 (utf16.get())), characters);

    const auto utf32Size = text.copyToUTF32 (nullptr, 0);
    EXPECT_EQ (utf32Size, (characters.size() + 1) * 4);
    std::unique_ptr<juce::CharPointer_UTF32::CharType[]> utf32 (new juce::CharPointer_UTF32::CharType[utf32Size / 4]);
    EXPECT_EQ (text.copyToUTF32 (utf32.get(), utf32Size), utf32Size);
    EXPECT_EQ (charactersOf (juce::CharPointer_UTF32 (utf32.get())), characters);
}

void expectRead (const juce::String& text, const HostileText& expected, const char* how)
{
    SCOPED_TRACE (std::string (expected.name) + ", " + how);

    // The bytes are kept as they came.
    EXPECT_EQ (std::string (text.toRawUTF8()), expected.bytes);
    EXPECT_EQ (text.toStdString(), expected.bytes);

    // Every reader sees the same characters and stops at the same end, forwards and backwards.
    EXPECT_EQ (readWithGetAndAdvance (text), expected.characters);
    EXPECT_EQ (readWithStep (text), expected.characters);
    EXPECT_EQ (readBackwards (text), expected.characters);
    EXPECT_EQ (startsBackwards (text), startsForwards (text));
    EXPECT_EQ ((size_t) text.length(), expected.characters.size());
    EXPECT_EQ (utf32Of (text), expected.characters);
    EXPECT_EQ (charactersOf (text.toUTF16()), expected.characters);
    EXPECT_EQ (juce::CharPointer_UTF8::isValidString (expected.bytes.c_str(), (int) expected.bytes.size()),
               expected.characters.find (bad) == std::u32string::npos);

    // What callers write out of the text itself (a stream writes getNumBytesAsUTF8 bytes of
    // toRawUTF8), and the copies into buffers of the sizes asked for.
    juce::MemoryOutputStream stream;
    stream << text;
    EXPECT_EQ (stream.getDataSize(), expected.bytes.size());
    expectCopiesSizedAsTheyCopy (text, expected.bytes, expected.characters);

    // A value written to a stream (its size, then a copy of that size) reads back whole.
    juce::MemoryOutputStream written;
    juce::var (text).writeToStream (written);
    juce::MemoryInputStream input (written.getData(), written.getDataSize(), false);
    EXPECT_EQ (juce::var::readFromStream (input).toString().toStdString(), expected.bytes);

    // Conversions size their copies by one reader and fill them with another.
    EXPECT_EQ (juce::String (text.toUTF16()).length(), text.length());
    EXPECT_EQ (juce::String (text.toWideCharPointer()).length(), text.length());
    EXPECT_EQ ((text + "!").getLastCharacter(), '!');
    EXPECT_EQ (text.substring (1).length(), juce::jmax (0, text.length() - 1));
    EXPECT_EQ ((text + "/x").lastIndexOf ("/"), text.length());
    EXPECT_EQ (text.lastIndexOfChar ('/'), -1);
    if (text.isNotEmpty())
    {
        EXPECT_EQ ((size_t) text.getLastCharacter(), (size_t) expected.characters.back());
        EXPECT_EQ (text.dropLastCharacters (1).length(), text.length() - 1);
    }

    // Appending part of a text takes whole characters with their bytes.
    juce::String appended ("<");
    appended.append (text, (size_t) juce::jmax (0, text.length() - 1));
    EXPECT_EQ (std::string (appended.toRawUTF8()), "<" + std::string (text.dropLastCharacters (1).toRawUTF8()));
}
} // namespace

TEST (JuceText, InvalidUtf8IsReadTheSameWayByEveryReaderAndKeptByteForByte)
{
    for (const auto& text : hostileTexts())
    {
        const auto bytes = exactCopy (text.bytes);

        expectRead (juce::String (juce::CharPointer_UTF8 (bytes.get())), text, "String (CharPointer_UTF8)");
        expectRead (juce::String::fromUTF8 (bytes.get()), text, "fromUTF8 without a length");
        expectRead (juce::String::fromUTF8 (bytes.get(), (int) text.bytes.size()), text, "fromUTF8 with a length");
        expectRead (juce::String (juce::CharPointer_UTF8 (bytes.get()), text.characters.size()), text,
                    "String (CharPointer_UTF8, maxChars)");
        expectRead (juce::String (text.bytes), text, "String (std::string)");
        expectRead (juce::String (juce::CharPointer_UTF8 (bytes.get()), juce::CharPointer_UTF8 (bytes.get() + text.bytes.size())),
                    text, "String (start, end)");
    }
}

TEST (JuceText, TrimmingAndSplittingTakeWholeCharactersAtTheirEnds)
{
    struct Row
    {
        const char* name;
        juce::String result;
        std::string expected;
    };

    const auto text = [] (const std::string& bytes) { return juce::String::fromUTF8 (bytes.data(), (int) bytes.size()); };
    const Row rows[] = {
        { "trim of continuation bytes and a blank", text ("\x80\x80 ").trim(), "\x80\x80" },
        { "trimEnd after a cut sequence", text ("\xe2\x82\t \n").trimEnd(), "\xe2\x82" },
        { "trimStart before continuation bytes", text ("  \xbf\xbf").trimStart(), "\xbf\xbf" },
        { "trimCharactersAtEnd of an over-long form", text ("\xc0\x80xx").trimCharactersAtEnd ("x"), "\xc0\x80" },
        { "trimCharactersAtEnd of replaced bytes", text ("a\x80\xbf\xff").trimCharactersAtEnd (text ("\x80")), "a" },
        { "the text up to a last slash after continuation bytes", text (std::string (50, '\xbf') + "/x").upToLastOccurrenceOf ("/", false, false),
          std::string (50, '\xbf') },
    };
    for (const auto& row : rows)
        EXPECT_EQ (std::string (row.result.toRawUTF8()), row.expected) << row.name;

    // A break character that is itself a byte on its own (U+FFFD) splits at every byte read as
    // one, and each token holds its bytes as they are.
    const auto tokens = juce::StringArray::fromTokens (text ("\xbf\xbf\x80x\x80\xe2\x82y"), text ("\x80"), {});
    const std::vector<std::string> expected { "", "", "", "x", "", "", "y" };
    ASSERT_EQ ((size_t) tokens.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ (std::string (tokens[(int) i].toRawUTF8()), expected[i]) << "token " << i;

    EXPECT_EQ (juce::StringArray::fromTokens (text ("a\xc0\x80" "b c"), " ", {}).joinIntoString ("|").toStdString(), "a\xc0\x80" "b|c");
}

/** What the standard's table of well-formed UTF-8 sequences makes of the bytes: the characters,
    each byte outside a well-formed sequence on its own as U+FFFD, and where each starts; true when
    every byte is part of a well-formed sequence. */
bool referenceDecode (const std::string& bytes, std::u32string& characters, std::vector<size_t>& starts)
{
    bool valid = true;
    struct Form
    {
        unsigned char firstLow, firstHigh, secondLow, secondHigh;
        int length;
    };
    static const Form forms[] = {
        { 0x01, 0x7f, 0, 0, 1 },          { 0xc2, 0xdf, 0x80, 0xbf, 2 }, { 0xe0, 0xe0, 0xa0, 0xbf, 3 },
        { 0xe1, 0xec, 0x80, 0xbf, 3 },    { 0xed, 0xed, 0x80, 0x9f, 3 }, { 0xee, 0xef, 0x80, 0xbf, 3 },
        { 0xf0, 0xf0, 0x90, 0xbf, 4 },    { 0xf1, 0xf3, 0x80, 0xbf, 4 }, { 0xf4, 0xf4, 0x80, 0x8f, 4 },
    };
    static const unsigned char leadBits[] = { 0, 0x7f, 0x1f, 0x0f, 0x07 };

    for (size_t i = 0; i < bytes.size();)
    {
        const auto byte = [&] (size_t k) { return i + k < bytes.size() ? (unsigned char) bytes[i + k] : (unsigned char) 0; };
        int length = 0;
        for (const auto& form : forms)
        {
            if (byte (0) < form.firstLow || byte (0) > form.firstHigh)
                continue;
            bool wellFormed = form.length == 1 || (byte (1) >= form.secondLow && byte (1) <= form.secondHigh);
            for (int k = 2; k < form.length; ++k)
                wellFormed = wellFormed && byte ((size_t) k) >= 0x80 && byte ((size_t) k) <= 0xbf;
            length = wellFormed ? form.length : 0;
        }

        starts.push_back (i);
        if (length == 0)
        {
            characters.push_back (bad);
            valid = false;
            ++i;
            continue;
        }
        char32_t c = byte (0) & leadBits[length];
        for (int k = 1; k < length; ++k)
            c = (c << 6) | (byte ((size_t) k) & 0x3f);
        characters.push_back (c);
        i += (size_t) length;
    }
    return valid;
}

TEST (JuceText, RandomBytesReadTheSameForwardsBackwardsAndInEveryCopy)
{
    // Bytes from every class the rule tells apart: text, continuation bytes of each range, every
    // kind of lead, the leads that never begin a character.
    const unsigned char alphabet[] = { 'a', '/', ' ', 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xc3, 0xdf,
                                       0xe0, 0xe1, 0xec, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf3, 0xf4, 0xf5, 0xf7, 0xf8, 0xfc, 0xfe, 0xff };
    std::mt19937 random (57);
    std::uniform_int_distribution<size_t> pick (0, sizeof (alphabet) - 1);
    std::uniform_int_distribution<int> anyByte (1, 255);
    std::uniform_int_distribution<int> lengthOf (0, 24);

    for (int round = 0; round < 20000; ++round)
    {
        std::string bytes ((size_t) lengthOf (random), 'x');
        for (auto& b : bytes)
            b = (char) (round % 8 == 0 ? anyByte (random) : alphabet[pick (random)]);

        std::u32string characters;
        std::vector<size_t> starts;
        const bool valid = referenceDecode (bytes, characters, starts);

        const auto copy = exactCopy (bytes);
        // (fromUTF8 with a length builds the same String, but asserts in a debug build that the bytes are UTF-8.)
        const juce::String text (juce::CharPointer_UTF8 (copy.get()), juce::CharPointer_UTF8 (copy.get() + bytes.size()));
        SCOPED_TRACE (juce::String::toHexString (bytes.data(), (int) bytes.size()).toStdString());

        ASSERT_EQ (std::string (text.toRawUTF8()), bytes);
        ASSERT_EQ (startsForwards (text), starts);
        ASSERT_EQ (startsBackwards (text), starts);
        ASSERT_EQ (startsBackwardsWithin (copy.get(), bytes.size()), starts);
        ASSERT_EQ (readWithStep (text), characters);
        ASSERT_EQ (readWithGetAndAdvance (text), characters);
        ASSERT_EQ ((size_t) text.length(), characters.size());
        ASSERT_EQ (juce::CharPointer_UTF8::isValidString (copy.get(), (int) bytes.size()), valid);
        expectCopiesSizedAsTheyCopy (text, bytes, characters);
        ASSERT_EQ (std::string (juce::String (juce::CharPointer_UTF8 (copy.get()), characters.size()).toRawUTF8()), bytes);
        ASSERT_EQ (std::string (juce::String (bytes).toRawUTF8()), bytes);
        if (::testing::Test::HasFailure())
            return;
    }
}

TEST (JuceText, JucesOwnDirectoryListingKeepsANameThatIsNotUtf8)
{
    const auto folder = juce::File::createTempFile ("kestrunel-text");
    ASSERT_TRUE (folder.createDirectory());

    // A name as a zip made on another system leaves it: a lone continuation byte, then more bytes.
    const std::string name = "\x80" + std::string (40, 'x') + ".json";
    const std::string path = folder.getFullPathName().toStdString() + "/" + name;
    const int fd = ::open (path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (::write (fd, "{}", 2), 2);
    ::close (fd);

    std::vector<juce::File> listed;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
        listed.push_back (entry.getFile());

    const auto children = folder.findChildFiles (juce::File::findFiles, false);
    for (const auto& files : { listed, std::vector<juce::File> (children.begin(), children.end()) })
    {
        ASSERT_EQ (files.size(), 1u);
        EXPECT_EQ (std::string (files[0].getFileName().toRawUTF8()), name);
        EXPECT_TRUE (files[0].existsAsFile());
        EXPECT_EQ (files[0].loadFileAsString(), "{}");
    }

    EXPECT_TRUE (folder.deleteRecursively());
}

TEST (JuceText, ANameOfContinuationBytesIsSteppedBackOverOneByteAtATime)
{
    // Listed by the framework, the name's last slash is found by stepping back from its end: a
    // step over four continuation bytes at once went past the start of the text.
    const auto folder = juce::File::createTempFile ("kestrunel-text");
    ASSERT_TRUE (folder.createDirectory());
    const std::string name = std::string (200, '\xbf') + "x";
    const std::string path = folder.getFullPathName().toStdString() + "/" + name;
    const int fd = ::open (path.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
    ASSERT_GE (fd, 0);
    ::close (fd);

    int listed = 0;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
    {
        ++listed;
        const auto file = entry.getFile();
        const auto full = file.getFullPathName();
        EXPECT_EQ (full.lastIndexOf ("/"), folder.getFullPathName().length());
        EXPECT_EQ (file.getFileName().lastIndexOf ("/"), -1);
        EXPECT_EQ (file.getFileName().lastIndexOfIgnoreCase ("X"), 200);
        EXPECT_EQ (std::string (file.getFileName().toRawUTF8()), name);
        EXPECT_EQ (file.getParentDirectory(), folder);
        EXPECT_EQ (file.getFileNameWithoutExtension().length(), 201);
        EXPECT_TRUE (file.existsAsFile());
    }
    EXPECT_EQ (listed, 1);
    EXPECT_TRUE (folder.deleteRecursively());
}

TEST (JuceText, AStepBackNeverReadsBeforeTheTextsFirstByte)
{
    // Texts that begin with continuation bytes, each in a heap block of exactly its size: a step
    // back over their first bytes would read the bytes before the block, which AddressSanitizer
    // reports. The framework's own steps back over a text it is handed by reference go by the
    // text's start.
    const std::string texts[] = { "\x80", "\xbf\xbf", "\x80\x80\x80", "\x9f\x80\x80\x80x", "\xa9" "abc", "\x80 \x80" };
    const auto replacement = juce::String::charToString (bad);
    for (const auto& bytes : texts)
    {
        SCOPED_TRACE (juce::String::toHexString (bytes.data(), (int) bytes.size()).toStdString());
        const auto copy = exactCopy (bytes);
        const juce::StringRef ref (juce::String::CharPointerType (copy.get()));
        const auto owned = juce::String::fromUTF8 (bytes.data(), (int) bytes.size());

        EXPECT_TRUE (("x" + owned).endsWith (ref));
        EXPECT_TRUE (("X" + owned).endsWithIgnoreCase (ref));
        EXPECT_FALSE (juce::String ("y").endsWith (ref));
        EXPECT_EQ (startsBackwardsWithin (copy.get(), bytes.size()), startsForwards (owned));

        // Split at every byte read on its own: a token before each and one after the last.
        juce::StringArray tokens;
        tokens.addTokens (ref, replacement, {});
        EXPECT_EQ (tokens.size(), owned.length() - owned.removeCharacters (replacement).length() + 1);
        EXPECT_EQ (tokens.joinIntoString ({}), owned.removeCharacters (replacement));
    }

    // String's other steps back go by its start as well.
    EXPECT_EQ (juce::String::fromUTF8 ("\x80  ").trimEnd().toStdString(), "\x80");
    EXPECT_TRUE (juce::String::fromUTF8 ("\x80").endsWithChar (bad));
    EXPECT_EQ (juce::String ("12").getTrailingIntValue(), 12);
    EXPECT_EQ (juce::String ("-12").getTrailingIntValue(), -12);
}
