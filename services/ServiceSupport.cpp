#include "services/ServiceSupport.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

namespace Kestrunel
{
juce::String environmentValue (const char* name)
{
    if (const char* value = std::getenv (name))
        return textFromOutsideBytes (value, "the environment variable");

    return {};
}

namespace
{
    // The locale text of the first set variable, as the C library would choose for messages.
    juce::String localeText()
    {
        for (auto* name : { "LC_ALL", "LC_MESSAGES", "LANG" })
        {
            auto value = environmentValue (name);

            if (value.isNotEmpty())
                return value;
        }

        return {};
    }

    bool isLowerLetters (const juce::String& s)
    {
        return s.isNotEmpty() && s.containsOnly ("abcdefghijklmnopqrstuvwxyz");
    }
} // namespace

juce::String requestLanguage()
{
    auto language = localeText().upToFirstOccurrenceOf ("_", false, false)
                                .upToFirstOccurrenceOf (".", false, false)
                                .upToFirstOccurrenceOf ("@", false, false);

    if (language.length() < 2 || language.length() > 3 || ! isLowerLetters (language))
        return "en";

    return language;
}

juce::String requestRegion()
{
    auto text = localeText();

    if (! text.containsChar ('_'))
        return "US";

    auto region = text.fromFirstOccurrenceOf ("_", false, false)
                      .upToFirstOccurrenceOf (".", false, false)
                      .upToFirstOccurrenceOf ("@", false, false);

    if (region.length() != 2 || ! region.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZ"))
        return "US";

    return region;
}

namespace
{
    bool isDigit (juce::juce_wchar c) { return c >= '0' && c <= '9'; }

    void appendUtf8 (std::string& out, juce::juce_wchar c)
    {
        char bytes[4];
        juce::CharPointer_UTF8 writer (bytes);
        writer.write (c);
        out.append (bytes, (size_t) (writer.getAddress() - bytes));
    }

    /** The one JSON reader of the program. It reads the framework's JSON (strings in either quote
        style, its escapes, a comma before a closing bracket) into the framework's values, but
        itself: every token is checked here, nothing is handed on, so no guard can disagree with
        the reader about where a string or a number ends. Its nesting is bounded, numbers never
        overflow, and each member costs a bounded amount of work, so a document costs time in
        proportion to its length. */
    class JsonReader
    {
    public:
        JsonReader (const juce::String& text, int maxDepth, bool salvageDamage)
            : p (text.getCharPointer()), depthLeft (std::max (0, maxDepth)), salvage (salvageDamage)
        {
        }

        juce::var read (bool& damaged)
        {
            damaged = false;
            skipWhitespace();

            if (p.isEmpty())
                return {};

            if (*p != '{' && *p != '[')
            {
                damaged = true;
                return {};
            }

            juce::var root;
            const auto got = readValue (root);

            if (got == Got::refused || (got != Got::value && ! salvage))
                return {};

            // Text after the document is not read, as the framework's reader does not read it.
            damaged = got != Got::value;
            return root;
        }

        /** Whether reading stopped at the end of the text. */
        bool atEnd() const { return p.isEmpty(); }

    private:
        // value: read; damage: the text stops being JSON here; refused: past a limit, nothing is
        // kept.
        enum class Got { value, damage, refused };

        juce::String::CharPointerType p;
        int depthLeft;
        int containersLeft = maxJsonContainers;
        int wideMembersLeft = maxJsonWideMembers;
        const bool salvage;
        // Every name of the document and its identifier, made once: the framework's pool of
        // names is searched and locked for each identifier made.
        std::unordered_map<std::string, juce::Identifier> names;

        void skipWhitespace() { p = p.findEndOfWhitespace(); }

        bool match (const char* word)
        {
            auto q = p;

            for (; *word != 0; ++word, ++q)
                if (*q != (juce::juce_wchar) (unsigned char) *word)
                    return false;

            p = q;
            return true;
        }

        Got readValue (juce::var& out)
        {
            skipWhitespace();
            const auto c = *p;

            if (c == '{' || c == '[')
            {
                // Nesting past the bound is damage to a salvaging reader, which keeps what came
                // before it, and refuses the whole text otherwise.
                if (depthLeft == 0)
                    return salvage ? Got::damage : Got::refused;

                if (containersLeft == 0)
                    return Got::refused;

                --containersLeft;
                --depthLeft;
                ++p;
                const auto got = c == '{' ? readObject (out) : readArray (out);
                ++depthLeft;
                return got;
            }

            if (c == '"' || c == '\'')
            {
                ++p;
                std::string text;

                if (! readString (c, text))
                    return Got::damage;

                out = juce::String::fromUTF8 (text.data(), (int) text.size());
                return Got::value;
            }

            if (c == '-' || isDigit (c))
                return readNumber (out);

            if (match ("true"))  { out = true;  return Got::value; }
            if (match ("false")) { out = false; return Got::value; }
            if (match ("null"))  { out = juce::var(); return Got::value; }

            return Got::damage;
        }

        int readHexDigits()
        {
            int value = 0;

            for (int i = 0; i < 4; ++i, ++p)
            {
                const int digit = juce::CharacterFunctions::getHexDigitValue (*p);

                if (digit < 0)
                    return -1;

                value = (value << 4) + digit;
            }

            return value;
        }

        // The characters up to the closing quote, as UTF-8. The escapes are the framework's (an
        // unknown one stands for its letter); a pair of \u escapes of one surrogate pair reads as
        // the character it encodes, a lone surrogate as U+FFFD. A NUL ends the text: damage.
        bool readString (juce::juce_wchar quote, std::string& text)
        {
            for (;;)
            {
                auto c = *p;

                if (c == 0)
                    return false;

                ++p;

                if (c == quote)
                    return true;

                if (c == '\\')
                {
                    c = *p;

                    if (c == 0)
                        return false;

                    ++p;

                    switch (c)
                    {
                        case 'a': c = '\a'; break;
                        case 'b': c = '\b'; break;
                        case 'f': c = '\f'; break;
                        case 'n': c = '\n'; break;
                        case 'r': c = '\r'; break;
                        case 't': c = '\t'; break;

                        case 'u':
                        {
                            const int unit = readHexDigits();

                            if (unit <= 0)
                                return false;

                            c = (juce::juce_wchar) unit;

                            if (unit >= 0xd800 && unit <= 0xdfff)
                            {
                                c = 0xfffd;
                                auto next = p;

                                if (unit <= 0xdbff && match ("\\u"))
                                {
                                    const int low = readHexDigits();

                                    if (low >= 0xdc00 && low <= 0xdfff)
                                        c = (juce::juce_wchar) (0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
                                    else
                                        p = next;
                                }
                            }

                            break;
                        }

                        default: break;
                    }
                }

                appendUtf8 (text, c);
            }
        }

        // -?digits(.digits?)?([eE][+-]?digits)?, leading zeros, blanks after the sign and a point
        // without digits after it taken as the framework takes them. A plain integer is an int
        // when its size fits 31 bits and an int64 when it fits 63, as the framework gives it;
        // every other number is the double nearest its text (from_chars: no locale). A number
        // too small for a double is zero; one too large is the largest double of its sign (the
        // framework's infinity would be written as null and breaks every conversion to int).
        Got readNumber (juce::var& out)
        {
            std::string token;

            if (*p == '-')
            {
                token += '-';
                ++p;
                skipWhitespace();
            }

            const size_t integerStart = token.size();
            auto digits = [this, &token]
            {
                const auto start = token.size();

                while (isDigit (*p))
                {
                    token += (char) *p;
                    ++p;
                }

                return token.size() - start;
            };

            if (digits() == 0)
                return Got::damage;

            const size_t integerEnd = token.size();
            bool plain = true;

            if (*p == '.')
            {
                plain = false;
                ++p;

                if (isDigit (*p))
                {
                    token += '.';
                    digits();
                }
            }

            long long exponent = 0; // saturated: only its sign matters beyond the double range

            if (*p == 'e' || *p == 'E')
            {
                plain = false;
                token += 'e';
                ++p;
                bool negativeExponent = false;

                if (*p == '+' || *p == '-')
                {
                    negativeExponent = *p == '-';
                    token += (char) *p;
                    ++p;
                }

                const auto exponentStart = token.size();

                if (digits() == 0)
                    return Got::damage;

                for (auto i = exponentStart; i < token.size(); ++i)
                    exponent = std::min (exponent * 10 + (token[i] - '0'), 1000000000LL);

                if (negativeExponent)
                    exponent = -exponent;
            }

            const char* begin = token.data();
            const char* end = begin + token.size();
            const bool negative = integerStart > 0;

            if (plain)
            {
                std::uint64_t magnitude = 0;
                const auto parsed = std::from_chars (begin + integerStart, end, magnitude);
                constexpr auto largest = (std::uint64_t) std::numeric_limits<juce::int64>::max();

                if (parsed.ec == std::errc() && (magnitude <= largest || (negative && magnitude == largest + 1)))
                {
                    const auto value = negative ? (juce::int64) (0 - magnitude) : (juce::int64) magnitude;
                    out = (magnitude >> 31) != 0 ? juce::var (value) : juce::var ((int) value);
                    return Got::value;
                }
            }

            double value = 0;
            const auto parsed = std::from_chars (begin, end, value);

            if (parsed.ec == std::errc::result_out_of_range)
            {
                // Beyond the range one way or the other: the place of the first significant digit
                // and the exponent say which.
                long long scale = 0;
                const auto first = token.find_first_not_of ("0.", integerStart);

                if (first != std::string::npos && first < integerEnd)
                    scale = (long long) (integerEnd - first);
                else if (first != std::string::npos)
                    scale = -(long long) (first - integerEnd - 1);

                const double magnitude = scale + exponent > 0 ? std::numeric_limits<double>::max() : 0.0;
                value = negative ? -magnitude : magnitude;
            }
            else if (parsed.ec != std::errc() || parsed.ptr != end)
            {
                return Got::damage;
            }

            out = value;
            return Got::value;
        }

        Got readArray (juce::var& out)
        {
            out = juce::Array<juce::var>();
            auto* items = out.getArray();

            for (;;)
            {
                skipWhitespace();

                if (*p == ']')
                {
                    ++p;
                    return Got::value;
                }

                juce::var item;
                const auto got = readValue (item);

                if (got == Got::damage || got == Got::refused)
                    return got;

                items->add (std::move (item));

                skipWhitespace();

                if (*p == ',')
                    ++p;
                else if (*p != ']')
                    return Got::damage;
            }
        }

        Got readObject (juce::var& out)
        {
            auto* object = new juce::DynamicObject();
            out = juce::var (object);
            auto& members = object->getProperties();

            for (int count = 0;; ++count)
            {
                skipWhitespace();

                if (*p == '}')
                {
                    ++p;
                    return Got::value;
                }

                if (*p != '"')
                    return Got::damage;

                ++p;
                std::string name;

                if (! readString ('"', name))
                    return Got::damage;

                skipWhitespace();

                if (*p != ':')
                    return Got::damage;

                ++p;

                // Each member is looked up among those before it, and each new name among all
                // names the framework holds: both are bounded, far above any real document.
                if (count >= jsonNarrowObjectMembers && wideMembersLeft-- == 0)
                    return Got::refused;

                auto known = names.find (name);

                if (known == names.end())
                {
                    if (names.size() >= (size_t) maxJsonMemberNames)
                        return Got::refused;

                    const auto identifier = name.empty() ? juce::Identifier()
                                                         : juce::Identifier (juce::String::fromUTF8 (name.data(), (int) name.size()));
                    known = names.emplace (name, identifier).first;
                }

                const juce::Identifier& identifier = known->second;

                juce::var value;
                const auto got = readValue (value);

                if (got == Got::damage || got == Got::refused)
                    return got;

                // A member without a name cannot be held: the framework refuses the document,
                // salvaging leaves the member out.
                if (name.empty() && ! salvage)
                    return Got::damage;

                if (! name.empty())
                    members.set (identifier, std::move (value));

                skipWhitespace();

                if (*p == ',')
                    ++p;
                else if (*p != '}')
                    return Got::damage;
            }
        }
    };
} // namespace

juce::var parseJson (const juce::String& text, int maxDepth)
{
    bool damaged = false;
    return JsonReader (text, maxDepth, false).read (damaged);
}

juce::var parseWholeJson (const juce::String& text, int maxDepth)
{
    if (text.getCharPointer().isWhitespace())
        return {};

    bool damaged = false;
    JsonReader reader (text, maxDepth, false);
    auto root = reader.read (damaged);
    return reader.atEnd() ? root : juce::var();
}

juce::var parseJsonSalvaging (const juce::String& text, int maxDepth, bool& damaged)
{
    return JsonReader (text, maxDepth, true).read (damaged);
}

juce::String textOf (const juce::var& value)
{
    if (value.isString() || value.isInt() || value.isInt64())
        return value.toString();

    if (value.isDouble())
    {
        const double d = value;

        if (std::isfinite (d) && d == std::floor (d) && std::abs (d) < 9.0e15)
            return juce::String ((juce::int64) d);

        return value.toString();
    }

    return {};
}

juce::String memberText (const juce::var& object, const char* name)
{
    if (object.getDynamicObject() == nullptr)
        return {};

    return textOf (object.getProperty (name, {}));
}

bool isWellFormedToken (const juce::String& text)
{
    const auto length = text.length();

    if (length == 0 || length > maxTokenLength)
        return false;

    for (auto c : text)
        if (c <= ' ' || c >= 0x7f)
            return false;

    return true;
}

bool areEmptyOrWellFormedTokens (std::initializer_list<juce::String> texts)
{
    for (auto& text : texts)
        if (text.isNotEmpty() && ! isWellFormedToken (text))
            return false;

    return true;
}

juce::String memberToken (const juce::var& object, const char* name)
{
    auto text = memberText (object, name);
    return isWellFormedToken (text) ? text : juce::String();
}

juce::int64 storedWholeNumber (const juce::String& text, juce::int64 lowest, juce::int64 highest)
{
    jassert (lowest <= highest);
    auto p = text.getCharPointer();
    p.incrementToEndOfWhitespace();
    const bool negative = *p == '-';

    if (*p == '-' || *p == '+')
        ++p;

    // The magnitude stops at 2^63, one past the largest int64: no digit after that can bring it back
    // into range, and the lowest int64 is still read exactly.
    constexpr auto beyond = (juce::uint64) std::numeric_limits<juce::int64>::max() + 1;
    juce::uint64 magnitude = 0;

    for (; *p >= '0' && *p <= '9'; ++p)
    {
        const auto digit = (juce::uint64) (*p - '0');
        magnitude = magnitude > (beyond - digit) / 10 ? beyond : magnitude * 10 + digit;
    }

    juce::int64 value = 0;

    if (negative)
        value = magnitude == beyond ? std::numeric_limits<juce::int64>::min() : -(juce::int64) magnitude;
    else
        value = magnitude == beyond ? std::numeric_limits<juce::int64>::max() : (juce::int64) magnitude;

    return std::clamp (value, lowest, highest);
}

juce::int64 storedWholeNumber (const juce::var& value, juce::int64 lowest, juce::int64 highest)
{
    jassert (lowest <= highest);

    if (value.isString())
        return storedWholeNumber (value.toString(), lowest, highest);

    if (value.isDouble())
    {
        // A double outside the int64 range has no int64 to convert to: the ends are compared as
        // doubles first.
        const auto d = (double) value;

        if (std::isnan (d))
            return std::clamp ((juce::int64) 0, lowest, highest);
        if (d <= (double) lowest)
            return lowest;
        if (d >= (double) highest)
            return highest;

        return std::clamp ((juce::int64) d, lowest, highest);
    }

    // An int, int64 or bool as it is; any other value (void, an object, an array) as 0.
    return std::clamp ((juce::int64) value, lowest, highest);
}

juce::int64 storedTimeMs (const juce::var& value)
{
    return storedWholeNumber (value, 0, latestStoredTimeMs);
}

namespace
{
    // UTF-8 as the standard defines it: the shortest form of each character, no surrogates, nothing
    // above U+10FFFF. (The framework's own check lets over-long forms through, and its decoder then
    // reads them as the characters they spell, "/" or a control character among them.) The length of
    // the valid sequence at p[i], or 0 when the bytes there are not one.
    size_t validSequenceLength (const unsigned char* p, size_t i, size_t size)
    {
        const unsigned c = p[i];
        size_t length = 0;
        unsigned low = 0x80, high = 0xbf; // the allowed range of the second byte

        if (c < 0x80)                     return 1;
        else if (c >= 0xc2 && c <= 0xdf)  length = 2;
        else if (c == 0xe0)               { length = 3; low = 0xa0; }
        else if (c >= 0xe1 && c <= 0xec)  length = 3;
        else if (c == 0xed)               { length = 3; high = 0x9f; }
        else if (c >= 0xee && c <= 0xef)  length = 3;
        else if (c == 0xf0)               { length = 4; low = 0x90; }
        else if (c >= 0xf1 && c <= 0xf3)  length = 4;
        else if (c == 0xf4)               { length = 4; high = 0x8f; }
        else                              return 0;

        if (size - i < length || p[i + 1] < low || p[i + 1] > high)
            return 0;

        for (size_t k = 2; k < length; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xbf)
                return 0;

        return length;
    }

    bool isStrictUtf8 (const unsigned char* p, size_t size)
    {
        for (size_t i = 0; i < size;)
        {
            const auto length = validSequenceLength (p, i, size);

            if (length == 0)
                return false;

            i += length;
        }

        return true;
    }
} // namespace

bool isValidUtf8 (const char* bytes, size_t size)
{
    return bytes != nullptr && isStrictUtf8 (reinterpret_cast<const unsigned char*> (bytes), size);
}

namespace
{
    /** The bytes with each byte that begins no valid UTF-8 sequence, and each NUL, written as
        escape (byte) gives it; every byte after it is looked at afresh. Counts those bytes. */
    template <typename Escape>
    std::string withInvalidBytesEscaped (const char* bytes, size_t size, Escape&& escape, size_t& escaped)
    {
        const auto* p = reinterpret_cast<const unsigned char*> (bytes);
        std::string checked;
        checked.reserve (size + 8);
        escaped = 0;

        for (size_t i = 0; i < size;)
        {
            const auto length = p[i] == 0 ? 0 : validSequenceLength (p, i, size);

            if (length > 0)
            {
                checked.append (bytes + i, length);
                i += length;
                continue;
            }

            escape (checked, p[i]);
            ++escaped;
            ++i;
        }
        return checked;
    }

    /** Text of bytes that are all valid UTF-8: the framework copies them as they stand. */
    juce::String textOfValidUtf8 (const std::string& bytes)
    {
        return juce::String (juce::CharPointer_UTF8 (bytes.data()), juce::CharPointer_UTF8 (bytes.data() + bytes.size()));
    }
} // namespace

juce::String textFromOutsideBytes (const char* bytes, size_t size, const char* source)
{
    if (bytes == nullptr || size == 0)
        return {};

    // One replacement character for each byte that begins no valid sequence, as decoders commonly do.
    size_t replaced = 0;
    const auto checked = withInvalidBytesEscaped (bytes, size, [] (std::string& out, unsigned char) { out.append ("\xef\xbf\xbd"); }, replaced);

    if (replaced > 0)
        juce::Logger::writeToLog ("Zarmik Kestrunel: " + juce::String (source != nullptr ? source : "text") + " held "
                                  + juce::String ((juce::int64) replaced)
                                  + " bytes that are not UTF-8, each shown as U+FFFD");

    return textOfValidUtf8 (checked);
}

juce::String fileNameKey (const char* name)
{
    if (name == nullptr)
        return {};

    size_t escaped = 0;
    return textOfValidUtf8 (withInvalidBytesEscaped (name, std::strlen (name), [] (std::string& out, unsigned char byte) {
        static const char* hex = "0123456789ABCDEF";
        out.push_back ('/');
        out.push_back (hex[byte >> 4]);
        out.push_back (hex[byte & 15]);
    }, escaped));
}

juce::String textFromOutsideBytes (const char* text, const char* source)
{
    return text != nullptr ? textFromOutsideBytes (text, std::strlen (text), source) : juce::String();
}

juce::String fileNameAsItIs (const char* name)
{
    return name != nullptr ? juce::String (juce::CharPointer_UTF8 (name)) : juce::String();
}

namespace
{
    bool textFromUtf8 (const char* bytes, size_t size, juce::String& text)
    {
        // The copy ends in zeros, so that decoding never reads beyond it.
        std::vector<char> copy (size + 4, 0);

        if (size > 0)
            std::memcpy (copy.data(), bytes, size);

        if (! isStrictUtf8 (reinterpret_cast<const unsigned char*> (copy.data()), size)
            || ! juce::CharPointer_UTF8::isValidString (copy.data(), (int) size))
            return false;

        text = juce::String (juce::CharPointer_UTF8 (copy.data()));
        return true;
    }
} // namespace

bool textFromUtf8 (const juce::MemoryBlock& bytes, juce::String& text)
{
    return textFromUtf8 (static_cast<const char*> (bytes.getData()), bytes.getSize(), text);
}

size_t byteOrderMarkLength (const juce::MemoryBlock& bytes)
{
    return bytes.getSize() >= 3 && juce::CharPointer_UTF8::isByteOrderMark (bytes.getData()) ? 3 : 0;
}

bool documentTextFromUtf8 (const juce::MemoryBlock& bytes, juce::String& text)
{
    const auto skipped = byteOrderMarkLength (bytes);
    return textFromUtf8 (static_cast<const char*> (bytes.getData()) + skipped, bytes.getSize() - skipped, text);
}

namespace
{
    // A copy of the value whose floating-point numbers have at most 15 decimal places: JUCE 7's JSON
    // writer ignores its decimal-places argument and writes the shortest text that reads back.
    juce::var withFifteenDecimals (const juce::var& v)
    {
        if (v.isDouble())
        {
            const double d = v;

            if (! std::isfinite (d))
                return v;

            // The writer gives numbers of this size 16 significant digits, and the largest doubles
            // would round up beyond the double range, where no reader takes them back: they are
            // written as the largest number that reads back.
            constexpr double largestWritten = 1.797693134862315e308;

            if (std::abs (d) > largestWritten)
                return std::copysign (largestWritten, d);

            char text[400];
            auto written = std::to_chars (text, text + sizeof (text), d, std::chars_format::fixed, 15);
            double rounded = d;
            std::from_chars (text, written.ptr, rounded);
            return rounded;
        }

        if (auto* array = v.getArray())
        {
            juce::Array<juce::var> copy;

            for (auto& item : *array)
                copy.add (withFifteenDecimals (item));

            return copy;
        }

        if (auto* object = v.getDynamicObject())
        {
            // Copied whole and changed in place: setting members one by one would look each up
            // among those before it.
            auto* copy = new juce::DynamicObject (*object);
            juce::var result (copy);
            auto& members = copy->getProperties();

            for (int i = 0; i < members.size(); ++i)
                *members.getVarPointerAt (i) = withFifteenDecimals (members.getValueAt (i));

            return result;
        }

        return v;
    }
} // namespace

juce::String toJsonText (const juce::var& value)
{
    return juce::JSON::toString (withFifteenDecimals (value), true);
}
} // namespace Kestrunel

//==============================================================================
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kestrunel
{
bool replaceFilePrivately (const juce::File& target, const void* data, size_t size)
{
    auto folder = target.getParentDirectory();

    if (target.getFileName().isEmpty() || ! folder.isDirectory() || target.isDirectory())
        return false;

    // mkstemp creates the file 0600 and exclusively, whatever the umask.
    auto pattern = folder.getChildFile ("." + target.getFileName() + ".XXXXXX").getFullPathName();
    std::vector<char> path (pattern.toRawUTF8(), pattern.toRawUTF8() + pattern.getNumBytesAsUTF8() + 1);
    const int fd = ::mkstemp (path.data());

    if (fd < 0)
        return false;

    bool ok = ::fchmod (fd, S_IRUSR | S_IWUSR) == 0;
    auto* bytes = static_cast<const char*> (data);

    for (size_t done = 0; ok && done < size;)
    {
        const auto n = ::write (fd, bytes + done, size - done);

        if (n < 0 && errno == EINTR)
            continue;

        ok = n > 0;
        done += ok ? (size_t) n : 0;
    }

    ok = ok && ::fsync (fd) == 0;
    ok = (::close (fd) == 0) && ok;
    ok = ok && ::rename (path.data(), target.getFullPathName().toRawUTF8()) == 0;

    if (! ok)
        ::unlink (path.data());

    return ok;
}
} // namespace Kestrunel
