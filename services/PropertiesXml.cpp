#include "services/PropertiesXml.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace Kestrunel
{
namespace
{
    /** A reader for the part of XML that a properties file uses, building the framework's elements
        as its own reader would build them, with nesting, element and name counts bounded. A
        document type declaration is refused, and with it every entity it could define. */
    class Reader
    {
    public:
        explicit Reader (const juce::String& text) : input (text.getCharPointer()) {}

        std::unique_ptr<juce::XmlElement> readDocument()
        {
            if (! skipMarkupAndSpace() || startsWith ("<!DOCTYPE") || *input != '<')
                return {};

            return readElement (1);
        }

    private:
        using Pointer = juce::String::CharPointerType;
        using Children = std::vector<std::unique_ptr<juce::XmlElement>>;

        Pointer input;
        int elements = 0;
        std::unordered_map<juce::String, juce::Identifier> names; // each made once: the pool takes a lock

        bool startsWith (const char* text) const
        {
            return juce::CharacterFunctions::compareUpTo (input, juce::CharPointer_ASCII (text), (int) strlen (text)) == 0;
        }

        /** Moves past text up to and including end; false when end never comes. */
        bool skipPast (const char* end)
        {
            const auto at = input.indexOf (juce::CharPointer_ASCII (end));

            if (at < 0)
                return false;

            input += at + (int) strlen (end);
            return true;
        }

        /** White space, comments and processing instructions (the XML declaration among them), as
            the framework skips them between tags; false when one is not closed. */
        bool skipMarkupAndSpace()
        {
            for (;;)
            {
                input.incrementToEndOfWhitespace();

                if (startsWith ("<!--"))
                {
                    input += 4;
                    if (! skipPast ("-->"))
                        return false;
                }
                else if (startsWith ("<?"))
                {
                    input += 2;
                    if (! skipPast ("?>"))
                        return false;
                }
                else
                {
                    return true;
                }
            }
        }

        static bool isNameChar (juce::juce_wchar c)
        {
            return juce::CharacterFunctions::isLetterOrDigit (c) || c == '_' || c == '-' || c == ':' || c == '.';
        }

        /** A tag or attribute name; null when there is none or the framework would not hold it. */
        juce::Identifier readName()
        {
            auto end = input;

            while (isNameChar (*end))
                ++end;

            juce::String name (input, end);
            input = end;

            if (name.isEmpty() || ! juce::XmlElement::isValidXmlName (name))
                return {};

            if (const auto known = names.find (name); known != names.end())
                return known->second;

            if ((int) names.size() >= maxPropertiesXmlNames)
                return {};

            return names.emplace (name, juce::Identifier (name)).first->second;
        }

        /** Appends the input from start up to where it is now. */
        void appendSince (Pointer start, juce::MemoryOutputStream& out) const
        {
            out.write (start.getAddress(), (size_t) (input.getAddress() - start.getAddress()));
        }

        /** One entity after its "&", appended to out; false for anything but XML's own five and a
            character reference to a character. */
        bool readEntity (juce::MemoryOutputStream& out)
        {
            ++input;
            const struct { const char* name; char character; } named[] = {
                { "amp;", '&' }, { "quot;", '"' }, { "apos;", '\'' }, { "lt;", '<' }, { "gt;", '>' },
            };

            for (const auto& n : named)
            {
                const auto length = (int) strlen (n.name);

                if (input.compareIgnoreCaseUpTo (juce::CharPointer_ASCII (n.name), length) == 0)
                {
                    input += length;
                    out.writeByte (n.character);
                    return true;
                }
            }

            if (*input != '#')
                return false;

            ++input;
            const bool hex = *input == 'x' || *input == 'X';

            if (hex)
                ++input;

            juce::int64 code = 0;
            int digits = 0;

            for (; *input != ';'; ++input)
            {
                const int digit = hex ? juce::CharacterFunctions::getHexDigitValue (*input)
                                      : (juce::CharacterFunctions::isDigit (*input) ? (int) (*input - '0') : -1);

                if (digit < 0 || ++digits > 8)
                    return false;

                code = code * (hex ? 16 : 10) + digit;
            }

            ++input;

            if (digits == 0 || code <= 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
                return false;

            out.appendUTF8Char ((juce::juce_wchar) code);
            return true;
        }

        /** A quoted attribute value, quotes included; false when it is not closed or holds an
            entity we do not read. */
        bool readQuoted (juce::String& value)
        {
            const auto quote = *input;
            ++input;
            juce::MemoryOutputStream out;

            for (;;)
            {
                auto start = input;

                while (*input != quote && *input != '&' && *input != 0)
                    ++input;

                appendSince (start, out);

                if (*input == quote)
                {
                    ++input;
                    value = out.toUTF8();
                    return true;
                }

                if (*input == 0 || ! readEntity (out))
                    return false;
            }
        }

        /** A run of text between tags, comments and processing instructions skipped, line ends
            made line feeds, as the framework keeps it: added only when it holds more than white
            space. */
        bool readText (Children& children)
        {
            juce::MemoryOutputStream text;
            bool used = false;

            for (;;)
            {
                const auto c = *input;

                if (c == 0)
                    return false;

                if (c == '<')
                {
                    // Whatever skipMarkupAndSpace passes over before the text, this passes over
                    // too: otherwise the text would begin where it stopped and read nothing.
                    if (startsWith ("<!--"))
                    {
                        input += 4;
                        if (! skipPast ("-->"))
                            return false;
                        continue;
                    }

                    if (startsWith ("<?"))
                    {
                        input += 2;
                        if (! skipPast ("?>"))
                            return false;
                        continue;
                    }

                    break;
                }

                if (c == '&')
                {
                    const auto before = text.getDataSize();
                    if (! readEntity (text))
                        return false;
                    // Every entity we read gives one character, and white space is one byte.
                    used = used || text.getDataSize() != before + 1
                        || ! juce::CharacterFunctions::isWhitespace (static_cast<const char*> (text.getData())[before]);
                    continue;
                }

                auto start = input;

                while (*input != '<' && *input != '&' && *input != '\r' && *input != 0)
                {
                    used = used || ! juce::CharacterFunctions::isWhitespace (*input);
                    ++input;
                }

                appendSince (start, text);

                if (*input == '\r')
                {
                    ++input;
                    if (*input == '\n')
                        ++input;
                    text.writeByte ('\n');
                }
            }

            if (used)
                children.emplace_back (juce::XmlElement::createTextElement (text.toUTF8()));

            return true;
        }

        /** The element at input ("<" and its name), its attributes and its content. */
        std::unique_ptr<juce::XmlElement> readElement (int depth)
        {
            if (depth > maxPropertiesXmlDepth || ++elements > maxPropertiesXmlElements)
                return {};

            ++input;
            const auto tag = readName();

            if (tag.isNull())
                return {};

            auto element = std::make_unique<juce::XmlElement> (tag);
            std::vector<juce::Identifier> attributes; // names compare as pointers

            for (int read = 0;; ++read)
            {
                if (read > maxPropertiesXmlAttributes)
                    return {};

                if (! skipMarkupAndSpace())
                    return {};

                if (startsWith ("/>"))
                {
                    input += 2;
                    return element;
                }

                if (*input == '>')
                {
                    ++input;
                    return readContent (*element, depth) ? std::move (element) : nullptr;
                }

                const auto name = readName();

                if (name.isNull() || ! skipMarkupAndSpace() || *input != '=')
                    return {};

                ++input;

                if (! skipMarkupAndSpace() || (*input != '"' && *input != '\''))
                    return {};

                juce::String value;

                if (! readQuoted (value))
                    return {};

                // The framework's reader answers for the first of two attributes of one name.
                if (std::find (attributes.begin(), attributes.end(), name) == attributes.end())
                {
                    attributes.push_back (name);
                    element->setAttribute (name, value);
                }
            }
        }

        bool readContent (juce::XmlElement& element, int depth)
        {
            // The children are gathered and handed over at the end, each put in front of the one
            // after it: the element's own append walks its whole list of children every time.
            Children children;

            for (;;)
            {
                const auto beforeSpace = input;

                if (! skipMarkupAndSpace() || *input == 0)
                    return false;

                if (startsWith ("</"))
                {
                    for (auto c = children.rbegin(); c != children.rend(); ++c)
                        element.prependChildElement (c->release());
                    return skipPast (">");
                }

                if (startsWith ("<![CDATA["))
                {
                    input += 9;
                    const auto start = input;
                    const auto end = input.indexOf (juce::CharPointer_ASCII ("]]>"));

                    if (end < 0)
                        return false;

                    input += end;
                    children.emplace_back (juce::XmlElement::createTextElement (juce::String (start, input)));
                    input += 3;
                }
                else if (*input == '<')
                {
                    auto child = readElement (depth + 1);

                    if (child == nullptr)
                        return false;

                    children.push_back (std::move (child));
                }
                else
                {
                    const auto textStart = input;
                    input = beforeSpace; // text keeps its leading white space

                    // The text reaches at least the character after the space and markup: a run
                    // that ends before it would be read again and again.
                    if (! readText (children) || input.getAddress() <= textStart.getAddress())
                        return false;
                }
            }
        }
    };
} // namespace

bool readPropertiesXml (const juce::String& text, PropertyValues& values)
{
    const auto document = Reader (text).readDocument();

    if (document == nullptr || ! document->hasTagName ("PROPERTIES"))
        return false;

    PropertyValues read;

    for (auto* e : document->getChildWithTagNameIterator ("VALUE"))
    {
        const auto name = e->getStringAttribute ("name");

        if (name.isNotEmpty())
            read.emplace_back (name, e->getFirstChildElement() != nullptr
                                         ? e->getFirstChildElement()->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader())
                                         : e->getStringAttribute ("val"));
    }

    values = std::move (read);
    return true;
}

juce::String writePropertiesXml (const juce::StringPairArray& values)
{
    // The framework writes the document; the elements go in from the last, each in front of the
    // one after it, since its append walks the whole list of children every time.
    juce::XmlElement document ("PROPERTIES");
    const juce::Identifier valueTag ("VALUE"), name ("name"), val ("val");
    const auto& keys = values.getAllKeys();
    const auto& texts = values.getAllValues();

    for (int i = keys.size(); --i >= 0;)
    {
        auto element = std::make_unique<juce::XmlElement> (valueTag);
        element->setAttribute (name, keys[i]);
        element->setAttribute (val, texts[i]);
        document.prependChildElement (element.release());
    }

    return document.toString();
}
} // namespace Kestrunel
