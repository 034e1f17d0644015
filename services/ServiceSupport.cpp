#include "services/ServiceSupport.h"

#include <cmath>
#include <cstdio>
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

juce::var parseJson (const juce::String& text)
{
    // juce::JSON reads integers into an int64 without an overflow check and nests by recursion, so
    // a reply could overflow it or exhaust the stack. Walk the text once the way its parser does:
    // count the nesting, and mark long integers so that they are read as doubles.
    constexpr int maxDepth = 256;
    constexpr int maxIntegerDigits = 18;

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
        else if (c == '}' || c == ']')
        {
            --depth;
        }
        else if (c == '-' || (c >= '0' && c <= '9'))
        {
            // A number token: its characters up to the next delimiter.
            int digits = 0;
            bool plainInteger = true;

            if (c == '-')
                ++p;

            while (! p.isEmpty())
            {
                auto d = *p;

                if (d >= '0' && d <= '9')
                    ++digits;
                else if (d == '.' || d == 'e' || d == 'E' || d == '+' || d == '-')
                    plainInteger = false;
                else
                    break;

                ++p;
            }

            if (plainInteger && digits > maxIntegerDigits)
            {
                prepared += juce::String (copiedUpTo, p);
                prepared += ".0";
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

bool textFromUtf8 (const juce::MemoryBlock& bytes, juce::String& text)
{
    // The copy ends in zeros, so that decoding never reads beyond it.
    std::vector<char> copy (bytes.getSize() + 4, 0);

    if (bytes.getSize() > 0)
        std::memcpy (copy.data(), bytes.getData(), bytes.getSize());

    if (! juce::CharPointer_UTF8::isValidString (copy.data(), (int) bytes.getSize()))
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
            std::snprintf (text, sizeof (text), "%.15f", d);
            return std::strtod (text, nullptr);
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
