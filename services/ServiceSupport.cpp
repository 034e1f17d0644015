#include "services/ServiceSupport.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace Kestrunel
{
juce::String environmentValue (const char* name)
{
    if (const char* value = std::getenv (name))
        return juce::String::fromUTF8 (value);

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
    enum class NumberText { keep, replaced, unsafe };

    bool isDigit (char c) { return c >= '0' && c <= '9'; }

    // Looks at one number of JSON text. juce::JSON reads the digits before a "." or an exponent
    // into an int64 and an exponent into an int, both without an overflow check, so every number
    // but a short plain integer is handed to it as the shortest scientific text of its value
    // (read here with from_chars, which neither overflows nor depends on the locale).
    NumberText prepareNumber (const std::string& token, std::string& replacement)
    {
        constexpr size_t maxIntegerDigits = 18;

        size_t i = 0, longestRun = 0, run = 0;

        for (char c : token)
        {
            run = isDigit (c) ? run + 1 : 0;
            longestRun = std::max (longestRun, run);
        }

        // The JSON grammar: -?digits(.digits)?([eE][+-]?digits)?
        const size_t n = token.size();
        bool plain = true, wellFormed = true;

        if (i < n && token[i] == '-')
            ++i;

        const size_t integerStart = i;

        while (i < n && isDigit (token[i]))
            ++i;

        const size_t integerDigits = i - integerStart;
        wellFormed = integerDigits > 0;

        if (i < n && token[i] == '.')
        {
            plain = false;
            const size_t start = ++i;

            while (i < n && isDigit (token[i]))
                ++i;

            wellFormed = wellFormed && i > start;
        }

        if (i < n && (token[i] == 'e' || token[i] == 'E'))
        {
            plain = false;
            ++i;

            if (i < n && (token[i] == '+' || token[i] == '-'))
                ++i;

            const size_t start = i;

            while (i < n && isDigit (token[i]))
                ++i;

            wellFormed = wellFormed && i > start;
        }

        wellFormed = wellFormed && i == n;

        if (! wellFormed)
            return longestRun > maxIntegerDigits ? NumberText::unsafe : NumberText::keep;

        if (plain && integerDigits <= maxIntegerDigits)
            return NumberText::keep;

        double value = 0;
        auto parsed = std::from_chars (token.data(), token.data() + n, value);

        if (parsed.ec == std::errc::result_out_of_range && ! plain)
        {
            // Too small to hold: zero. Too large to hold: no JSON value can carry it.
            auto exponentAt = token.find_first_of ("eE");

            if (exponentAt == std::string::npos || token.find ('-', exponentAt) == std::string::npos)
                return NumberText::unsafe;

            value = 0;
        }
        else if (parsed.ec != std::errc() || ! std::isfinite (value))
        {
            return NumberText::unsafe;
        }

        char buffer[64];
        auto written = std::to_chars (buffer, buffer + sizeof (buffer), value, std::chars_format::scientific);
        replacement.assign (buffer, written.ptr);
        return NumberText::replaced;
    }
} // namespace

juce::var parseJson (const juce::String& text, int maxDepth)
{
    // juce::JSON nests by recursion and reads numbers without overflow checks, so a reply could
    // exhaust the stack or overflow it. Walk the text once the way its parser does: count the
    // nesting, and hand it every risky number in a form it reads safely.

    juce::String prepared;
    bool changed = false;
    int depth = 0;
    juce::juce_wchar quote = 0;
    bool escaped = false;

    auto p = text.getCharPointer();
    auto copiedUpTo = p;

    while (! p.isEmpty())
    {
        auto c = *p;

        if (quote != 0)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == quote)
                quote = 0;

            ++p;
            continue;
        }

        if (c == '"' || c == '\'')
        {
            quote = c;
            ++p;
            continue;
        }

        if (c == '{' || c == '[')
        {
            if (++depth > maxDepth)
                return {};
        }
        else if ((c == '}' || c == ']') && depth > 0)
        {
            // Stray closing brackets first buy no extra depth.
            --depth;
        }
        else if (c == '-' || (c >= '0' && c <= '9'))
        {
            // A number: its characters up to the next delimiter.
            auto start = p;
            std::string token;

            while (! p.isEmpty())
            {
                auto d = *p;

                if (! ((d >= '0' && d <= '9') || d == '.' || d == 'e' || d == 'E' || d == '+' || d == '-'))
                    break;

                token += (char) d;
                ++p;
            }

            std::string replacement;
            auto kind = prepareNumber (token, replacement);

            if (kind == NumberText::unsafe)
                return {};

            if (kind == NumberText::replaced)
            {
                prepared += juce::String (copiedUpTo, start);
                prepared += juce::String (replacement);
                copiedUpTo = p;
                changed = true;
            }

            continue;
        }

        ++p;
    }

    if (changed)
        prepared += juce::String (copiedUpTo, p);

    return juce::JSON::parse (changed ? prepared : text);
}

juce::String memberText (const juce::var& object, const char* name)
{
    if (object.getDynamicObject() == nullptr)
        return {};

    auto value = object.getProperty (name, {});
    return value.isVoid() ? juce::String() : value.toString();
}

namespace
{
    // UTF-8 as the standard defines it: the shortest form of each character, no surrogates, nothing
    // above U+10FFFF. (The framework's own check lets over-long forms through, and its decoder then
    // reads them as the characters they spell, "/" or a control character among them.)
    bool isStrictUtf8 (const unsigned char* p, size_t size)
    {
        for (size_t i = 0; i < size;)
        {
            const unsigned c = p[i];
            size_t length = 0;
            unsigned low = 0x80, high = 0xbf; // the allowed range of the second byte

            if (c < 0x80)                     { ++i; continue; }
            else if (c >= 0xc2 && c <= 0xdf)  length = 2;
            else if (c == 0xe0)               { length = 3; low = 0xa0; }
            else if (c >= 0xe1 && c <= 0xec)  length = 3;
            else if (c == 0xed)               { length = 3; high = 0x9f; }
            else if (c >= 0xee && c <= 0xef)  length = 3;
            else if (c == 0xf0)               { length = 4; low = 0x90; }
            else if (c >= 0xf1 && c <= 0xf3)  length = 4;
            else if (c == 0xf4)               { length = 4; high = 0x8f; }
            else                              return false;

            if (size - i < length || p[i + 1] < low || p[i + 1] > high)
                return false;

            for (size_t k = 2; k < length; ++k)
                if (p[i + k] < 0x80 || p[i + k] > 0xbf)
                    return false;

            i += length;
        }

        return true;
    }
} // namespace

bool textFromUtf8 (const juce::MemoryBlock& bytes, juce::String& text)
{
    // The copy ends in zeros, so that decoding never reads beyond it.
    std::vector<char> copy (bytes.getSize() + 4, 0);

    if (bytes.getSize() > 0)
        std::memcpy (copy.data(), bytes.getData(), bytes.getSize());

    if (! isStrictUtf8 (reinterpret_cast<const unsigned char*> (copy.data()), bytes.getSize())
        || ! juce::CharPointer_UTF8::isValidString (copy.data(), (int) bytes.getSize()))
        return false;

    text = juce::String (juce::CharPointer_UTF8 (copy.data()));
    return true;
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
            auto* copy = new juce::DynamicObject();
            juce::var result (copy);

            for (auto& p : object->getProperties())
                copy->setProperty (p.name, withFifteenDecimals (p.value));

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
