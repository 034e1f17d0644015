// JUCE's own text handling meets bytes from outside (server replies, file names, font paths) that
// are not valid UTF-8. Whatever the bytes, every way of reading them agrees on where the text ends
// and how long it is: each String is built from an exactly sized heap copy, so that
// AddressSanitizer reports any read or write past it. The bytes themselves are kept (a file name
// still names its file); a byte that begins no well-formed sequence reads as U+FFFD.

#include <juce_core/juce_core.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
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

std::u32string utf32Of (const juce::String& text)
{
    std::u32string result;
    for (auto p = text.toUTF32(); ! p.isEmpty(); ++p)
        result.push_back ((char32_t) *p);
    return result;
}

void expectRead (const juce::String& text, const HostileText& expected, const char* how, bool bytesKept = true)
{
    SCOPED_TRACE (std::string (expected.name) + ", " + how);

    // The bytes are kept as they came (a copy limited by characters writes what it read).
    if (bytesKept)
    {
        EXPECT_EQ (std::string (text.toRawUTF8()), expected.bytes);
        EXPECT_EQ (text.getNumBytesAsUTF8(), expected.bytes.size());
    }

    // Every reader sees the same characters and stops at the same end.
    EXPECT_EQ (readWithGetAndAdvance (text), expected.characters);
    EXPECT_EQ (readWithStep (text), expected.characters);
    EXPECT_EQ ((size_t) text.length(), expected.characters.size());
    EXPECT_EQ (utf32Of (text), expected.characters);

    // What callers write out of the text itself (a stream writes getNumBytesAsUTF8 bytes of
    // toRawUTF8), and a copy into a buffer of that size, which stops at the buffer's end.
    juce::MemoryOutputStream stream;
    stream << text;
    EXPECT_EQ (stream.getDataSize(), text.getNumBytesAsUTF8());
    const auto size = text.getNumBytesAsUTF8() + 1;
    std::unique_ptr<char[]> buffer (new char[size]);
    EXPECT_LE (text.copyToUTF8 (buffer.get(), size), size);
    EXPECT_LT (std::strlen (buffer.get()), size);

    // Conversions size their copies by one reader and fill them with another.
    EXPECT_EQ (juce::String (text.toUTF16()).length(), text.length());
    EXPECT_EQ (juce::String (text.toWideCharPointer()).length(), text.length());
    EXPECT_EQ ((text + "!").getLastCharacter(), '!');
    EXPECT_EQ (text.substring (1).length(), juce::jmax (0, text.length() - 1));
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
                    "String (CharPointer_UTF8, maxChars)", false);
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
