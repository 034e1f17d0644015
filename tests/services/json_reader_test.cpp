// The program's JSON reader: it reads what the framework's reader reads, the same way, except
// where the framework's own reading is broken (a number beyond 64 bits or the double range), and
// refuses what would break the framework's values (nesting, size) or hide nesting from a guard (a
// minus sign followed by anything but a digit). Bytes from outside that are not a document (names,
// headers, environment values) become text through one checked conversion.

#include "services/ServiceSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

using namespace Kestrunel;

namespace
{
juce::String repeated (const char* text, int times) { return juce::String::repeatedString (text, times); }

juce::String written (const juce::var& v) { return juce::JSON::toString (v, true); }

// An object of count members named by prefix and the member's number. (Long texts are built as
// std::string: the framework's strings grow by the bytes appended, so appending is quadratic.)
std::string objectOf (int count, const std::string& prefix = "m")
{
    std::string text ("{");
    for (int i = 0; i < count; ++i)
        text += (i > 0 ? ",\"" : "\"") + prefix + std::to_string (i) + "\":" + std::to_string (i);
    return text + "}";
}

// The framework's type of every value in the document, in order.
juce::String typesOf (const juce::var& v)
{
    if (auto* array = v.getArray())
    {
        juce::String types ("[");
        for (auto& item : *array)
            types << typesOf (item) << " ";
        return types + "]";
    }
    if (auto* object = v.getDynamicObject())
    {
        juce::String types ("{");
        for (auto& member : object->getProperties())
            types << typesOf (member.value) << " ";
        return types + "}";
    }
    return v.isInt() ? "int" : v.isInt64() ? "int64" : v.isDouble() ? "double" : v.isString() ? "string" : v.isBool() ? "bool" : "void";
}

juce::var parse (const std::string& text, int maxDepth = 256) { return parseJson (juce::String::fromUTF8 (text.data(), (int) text.size()), maxDepth); }
} // namespace

// Everything in the framework's dialect that a document, a chunk or a reply may hold reads as
// the framework reads it: the same values of the same types, member order kept.
TEST (JsonReader, ReadsTheFrameworksDialectAsTheFrameworkDoes)
{
    const std::string texts[] = {
        R"({"a": 1, "b": [true, false, null], "c": {"d": "e"}})",
        R"([0, -0, 7, 2147483647, 2147483648, -2147483648, -2147483649, 123456789012345678, -123456789012345678])",
        R"([1.5, -2.5e-3, 1E3, 0.1, 2.5E+3, 7.0, -0.0, 1e-400])",
        R"({"s": 'single "quoted" \' text', "t": "double 'quoted' \" text"})",
        R"(["\a\b\f\n\r\t\/\\\'\"", "\q\%", "\u00e9\u266f\u0041"])",
        "{\"raw\": \"line\nbreak\ttab \xc3\xa9\"}",
        R"([1, 2, ])",
        R"({"a": 1, })",
        R"([007, -00])",
        R"([- 5, -  2.5])",
        " \t\r\n { \"a\" \n:\t[ 1 ,2 ] } ",
        R"({"a": 1, "b": 2, "a": 3})",
        R"({})",
        R"([])",
        R"([[], {}, [[]], {"x": {}}])",
        R"({"after": 1} trailing text is not read)",
        R"([1] [2])",
        // Integers of 19 digits up to the largest int64, exactly; leading zeros however many.
        R"([1000000000000000000, 1234567890123456789, 9223372036854775807, -9223372036854775807, -9223372036854775808])",
        R"([0000000000000000000000000001, -00000000000000000000000000012345678901])",
        // A point without digits after it, exponents of every form, numbers too small for a double.
        R"([1., -2., 1.e5, 1.E-2, 0.e0, 3.25e+2, 1e-400, -1e-99999])",
        "[0." + std::string (400, '0') + "1, -0." + std::string (400, '0') + "1]",
        "[1" + std::string (30, '0') + ".5, 0.123456789012345678]",
    };

    for (const auto& text : texts)
    {
        SCOPED_TRACE (text);
        const auto ours = parseJson (juce::String::fromUTF8 (text.data(), (int) text.size()));
        const auto theirs = juce::JSON::parse (juce::String::fromUTF8 (text.data(), (int) text.size()));
        ASSERT_FALSE (theirs.isVoid());
        EXPECT_EQ (written (ours), written (theirs));
        EXPECT_EQ (typesOf (ours), typesOf (theirs)); // int, int64 and double as the framework gives them
    }

    // Text that the framework refuses, refused here too; a byte order mark is no part of a
    // document (the callers leave it out of the bytes they read).
    for (const char* bad : { "", "   ", "1", "\"text\"", "{", "[1,", "{\"a\" 1}", "{'a': 1}", "{\"\": 1}", "[,]",
                             "{,}", "[1 2]", "[tru]", "[nul]", "[\"open]", "[\"\\u12\"]", "[\"\\u0000\"]", ".5",
                             "[1e]", "[1.e]", "[1e+]", "[1.5.3]", "[1e5.3]", "[.e1]", "\xef\xbb\xbf{}" })
    {
        SCOPED_TRACE (bad);
        EXPECT_TRUE (parseJson (juce::String::fromUTF8 (bad)).isVoid());
        EXPECT_TRUE (juce::JSON::parse (juce::String::fromUTF8 (bad)).isVoid());
    }
}

// Where the framework's own reading of a number is broken, the number reads as the nearest value
// a var holds and writes back: an integer beyond 64 bits (which the framework lets overflow) as
// the nearest double, a number beyond the double range (the framework's infinity, which its writer
// writes as null and no conversion to int survives) as the largest double of its sign. A member's
// text gives an id of 19 digits digit for digit.
TEST (JsonReader, NumbersTheFrameworkCannotHoldReadAsTheNearestValueThatHolds)
{
    constexpr double largest = std::numeric_limits<double>::max();
    struct Case { const char* text; double value; bool isDouble; };
    const Case cases[] = {
        { "9223372036854775808", 9223372036854775808.0, true },
        { "-9223372036854775809", -9223372036854775809.0, true },
        { "18446744073709551623", 18446744073709551623.0, true },
        { "123456789012345678901234567890", 123456789012345678901234567890.0, true },
        { "1e400", largest, true },
        { "-1e400", -largest, true },
        { "1.7976931348623158e308", largest, true },
        { "1.797693134862316e+308", largest, true }, // what the framework writes for the largest double
        { "12345678901234567890123e300", largest, true },
        { "-0.01e99999999999999999999", -largest, true },
        { "1e-99999999999999999999", 0.0, true },
        { "9223372036854775807", 9223372036854775807.0, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const auto document = parseJson (juce::String ("[") + c.text + "]");
        ASSERT_TRUE (document.isArray());
        const auto v = document[0];
        EXPECT_EQ (v.isDouble(), c.isDouble);
        EXPECT_EQ ((double) v, c.value);
        // Written by the framework (to 16 digits) it reads back, the largest double too.
        const auto backDocument = parseJson (written (juce::Array<juce::var> { v }));
        ASSERT_TRUE (backDocument.isArray());
        const auto back = backDocument[0];
        EXPECT_EQ (back.isDouble(), c.isDouble) << written (juce::Array<juce::var> { v });
        EXPECT_NEAR ((double) back, c.value, std::abs (c.value) * 1e-15);
    }

    const auto reply = parseJson (R"({"id": 1234567890123456789, "big": 9223372036854775807, "small": -9223372036854775808})");
    EXPECT_EQ (memberText (reply, "id"), "1234567890123456789");
    EXPECT_EQ (memberText (reply, "big"), "9223372036854775807");
    EXPECT_EQ (memberText (reply, "small"), "-9223372036854775808");
}

// The framework's writer writes a character beyond 16 bits as a pair of \u escapes: it reads back
// as that character. A lone surrogate reads as U+FFFD.
TEST (JsonReader, SurrogatePairsReadAsOneCharacter)
{
    const auto microphone = juce::String (juce::CharPointer_UTF8 ("\xf0\x9f\x8e\xa4"));
    const auto text = written (juce::Array<juce::var> { microphone });
    ASSERT_TRUE (text.containsIgnoreCase ("\\ud83c\\udfa4"));
    EXPECT_EQ (parseJson (text)[0].toString(), microphone);

    const auto replacement = juce::String::charToString ((juce::juce_wchar) 0xfffd);
    EXPECT_EQ (parseJson (R"(["\ud800x"])")[0].toString(), replacement + "x");
    EXPECT_EQ (parseJson (R"(["\udc00\ud800"])")[0].toString(), replacement + replacement);
    EXPECT_EQ (parseJson (R"(["\ud800\u0041"])")[0].toString(), replacement + "A");
}

// A minus sign must be followed by a digit. The framework's reader takes whatever follows it as
// part of a number, so "-\"" opened no string for it while a guard in front of it saw one, and
// the nesting after it went unseen: none of these may read, whatever follows, and none may crash.
TEST (JsonReader, ALoneMinusSignHidesNoNesting)
{
    const auto deep = repeated ("[", 100000);
    const auto closed = deep + repeated ("]", 100000);
    for (const char* trick : { "-\"", "-'", "-]", "-}", "-[", "-{", "-,", "-", "- ", "-e1", "-.5", "-x", "-\\" })
    {
        SCOPED_TRACE (trick);
        EXPECT_TRUE (parseJson (juce::String (R"({"kestrunel_state":1,"params":{},"x":)") + trick + ",\"y\":" + deep).isVoid());
        EXPECT_TRUE (parseJson (juce::String (R"({"kestrunel_state":1,"params":{},"x":)") + trick + ",\"y\":" + closed + "}").isVoid());
        EXPECT_TRUE (parseJson (juce::String ("[") + trick + "," + repeated ("[", 75000)).isVoid());
        EXPECT_TRUE (parseJson (juce::String ("[") + trick + "]").isVoid());
        bool damaged = false;
        EXPECT_TRUE (parseJsonSalvaging (juce::String ("{\"a\":") + trick + "," + closed + "}", 1000, damaged)["a"].isVoid());
        EXPECT_TRUE (damaged);
    }
}

// Nesting up to the limit reads; one level more does not, nor do 2,000 levels under a limit of
// 1,000 (a salvaging read keeps what came before them). Brackets inside strings of either quote
// style are not nesting.
TEST (JsonReader, NestingIsBoundedByTheLimit)
{
    for (int limit : { 1, 256, 1000 })
    {
        SCOPED_TRACE (limit);
        EXPECT_TRUE (parseJson (repeated ("[", limit) + repeated ("]", limit), limit).isArray());
        EXPECT_TRUE (parseJson (repeated ("[", limit + 1) + repeated ("]", limit + 1), limit).isVoid());
        EXPECT_TRUE (parseJson (repeated ("{\"a\":", limit) + "1" + repeated ("}", limit), limit).isObject());
        EXPECT_TRUE (parseJson (repeated ("{\"a\":", limit + 1) + "1" + repeated ("}", limit + 1), limit).isVoid());
    }
    EXPECT_TRUE (parseJson (repeated ("[", 2000) + repeated ("]", 2000), 1000).isVoid());
    // Salvaging, nesting past the limit is damage: what came before it is kept.
    bool damaged = false;
    const auto salvaged = parseJsonSalvaging ("{\"a\": 1, \"b\": " + repeated ("[", 2000), 1000, damaged);
    EXPECT_TRUE (damaged);
    EXPECT_EQ (toJsonText (salvaged), "{\"a\": 1}");
    for (const char* quote : { "\"", "'" })
        EXPECT_TRUE (parseJson (juce::String ("[") + quote + repeated ("[{", 5000) + quote + "]", 2).isArray());
    // Stray closing brackets give no depth back.
    EXPECT_TRUE (parseJson (repeated ("]", 10) + repeated ("[", 10) + repeated ("]", 10), 5).isVoid());
}

// Members of wide objects, distinct names and containers of one document are bounded (the
// framework's objects cost time linear in their size per member), far above any real document.
TEST (JsonReader, MembersAndNamesAreBounded)
{
    // An object as wide as a document may have names reads whole: a remote configuration of
    // thousands of parameters is an ordinary reply.
    for (int width : { jsonNarrowObjectMembers, jsonNarrowObjectMembers + 1, 3000, maxJsonMemberNames })
    {
        SCOPED_TRACE (width);
        const auto wide = parse (objectOf (width));
        ASSERT_TRUE (wide.isObject());
        EXPECT_EQ (wide.getDynamicObject()->getProperties().size(), width);
        EXPECT_EQ ((int) wide[juce::Identifier ("m" + juce::String (width - 1))], width - 1);
    }

    // Past the first members of each object, a document holds a bounded number of members in all.
    const auto wide = objectOf (jsonNarrowObjectMembers + maxJsonWideMembers / 20);
    const auto objects = [&wide] (int count)
    {
        std::string text ("[");
        for (int i = 0; i < count; ++i)
            text += (i > 0 ? "," : "") + wide;
        return text + "]";
    };
    EXPECT_EQ (parse (objects (20)).size(), 20);
    EXPECT_TRUE (parse (objects (21)).isVoid());
    // Narrow objects cost nothing of it, however many there are.
    EXPECT_EQ (parse ("[" + objectOf (jsonNarrowObjectMembers) + "," + objects (20).substr (1)).size(), 21);

    // Repeats of one name count too; the last one is kept, as the framework keeps it.
    const auto repeats = [] (int count)
    {
        std::string text ("{");
        for (int i = 0; i < count; ++i)
            text += "\"a\":" + std::to_string (i) + ",";
        return text + "\"b\":0}";
    };
    EXPECT_EQ ((int) parse (repeats (jsonNarrowObjectMembers + 100))["a"], jsonNarrowObjectMembers + 99);
    EXPECT_TRUE (parse (repeats (jsonNarrowObjectMembers + maxJsonWideMembers)).isVoid());

    // Distinct names over many small objects.
    std::string spread ("[");
    for (int i = 0; i <= maxJsonMemberNames / 10; ++i)
        spread += (i > 0 ? "," : "") + objectOf (10, "n" + std::to_string (i) + "_");
    spread += "]";
    EXPECT_TRUE (parse (spread).isVoid());
    bool damaged = false;
    EXPECT_TRUE (parseJsonSalvaging (juce::String (spread), 10, damaged).isVoid());

    // The same few names in many objects are no burden: 100,000 items of a list reply read.
    std::string items ("{\"data\":[");
    for (int i = 0; i < 100000; ++i)
        items += (i > 0 ? ",{\"id\":\"p" : "{\"id\":\"p") + std::to_string (i) + "\",\"name\":\"N\",\"like_count\":" + std::to_string (i) + "}";
    const auto reply = parse (items + "]}");
    ASSERT_TRUE (reply["data"].isArray());

    // Arrays and objects of one document are bounded too: the root and its items reach the limit.
    std::string containers ("[");
    for (int i = 1; i < maxJsonContainers; ++i)
        containers += (i % 2 == 0) ? "{}," : "[],";
    EXPECT_TRUE (parse (containers + "[]]").isVoid());
    EXPECT_EQ (parse (containers.substr (0, containers.size() - 1) + "]").size(), maxJsonContainers - 1);
    EXPECT_EQ (reply["data"].size(), 100000);
}

// Salvaging a damaged text keeps what came before the damage; a member without a name costs only
// itself.
TEST (JsonReader, SalvagingKeepsWhatCameBeforeTheDamage)
{
    struct Case { const char* text; const char* kept; bool damaged; };
    const Case cases[] = {
        { R"({"a": 1, "b": {"c": 2, "d": )", R"({"a": 1})", true },
        { R"({"a": 1, "b": [1, 2)", R"({"a": 1})", true },
        { R"({"a": 1, "b": "cut)", R"({"a": 1})", true },
        { R"({"a": 1, "b": 2.5e)", R"({"a": 1})", true },
        { R"({"a": 1, "b": 2.)", R"({"a": 1, "b": 2.0})", true },
        { R"({"a": 1, "b": 2 "c": 3})", R"({"a": 1, "b": 2})", true },
        { R"({"a": 1, "b": 2, "c)", R"({"a": 1, "b": 2})", true },
        { R"({"a": 1, "b": -"x", "c": 3})", R"({"a": 1})", true },
        { R"({"": 1, "a": 2, "b": {"": 3, "c": 4}})", R"({"a": 2, "b": {"c": 4}})", false },
        { R"({"a": 1e400, "b": [1, -1e999, 2], "c": 3})", R"({"a": 1.7976931348623157e308, "b": [1, -1.7976931348623157e308, 2], "c": 3})", false },
        { R"({"a": 1})", R"({"a": 1})", false },
        { R"({"a")", R"({})", true },
        { R"(x)", "", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        bool damaged = ! c.damaged;
        const auto v = parseJsonSalvaging (c.text, 10, damaged);
        EXPECT_EQ (damaged, c.damaged);
        EXPECT_EQ (v.isVoid() ? juce::String() : written (v), juce::String (c.kept).isEmpty() ? juce::String() : written (juce::JSON::parse (c.kept)));
        // Undamaged text that the strict reader takes reads the same both ways.
        if (! c.damaged && ! parseJson (c.text).isVoid())
            EXPECT_EQ (written (parseJson (c.text)), written (v));
    }
}

TEST (OutsideBytes, InvalidSequencesBecomeReplacementCharactersAndValidTextIsKept)
{
    const std::string fffd = "\xef\xbf\xbd";
    const struct
    {
        const char* name;
        std::string bytes;
        std::string text; // as UTF-8
        bool valid;
    } cases[] = {
        { "ASCII", "/a/b.json", "/a/b.json", true },
        { "every length of sequence", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xa4", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xa4", true },
        { "a lone continuation byte before more bytes", "\x80" + std::string (300, 'x'), fffd + std::string (300, 'x'), false },
        { "a sequence cut short at the end", "ab\xc3", "ab" + fffd, false },
        { "a sequence cut short by ASCII", "\xe2\x82z", fffd + fffd + "z", false },
        { "an over-long slash", "\xc0\xaf", fffd + fffd, false },
        { "a surrogate", "\xed\xa0\x80", fffd + fffd + fffd, false },
        { "beyond U+10FFFF", "\xf4\x90\x80\x80", fffd + fffd + fffd + fffd, false },
        { "bytes never in UTF-8", "\xfe\xff", fffd + fffd, false },
        { "a NUL inside", std::string ("a\0b", 3), "a" + fffd + "b", true }, // valid, but text ends at a NUL
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto text = textFromOutsideBytes (c.bytes.data(), c.bytes.size(), "a test");
        EXPECT_EQ (std::string (text.toRawUTF8()), c.text);
        EXPECT_TRUE (juce::CharPointer_UTF8::isValidString (text.toRawUTF8(), (int) text.getNumBytesAsUTF8()));
        EXPECT_EQ (isValidUtf8 (c.bytes.data(), c.bytes.size()), c.valid);
        if (c.bytes.find ('\0') == std::string::npos)
            EXPECT_EQ (std::string (textFromOutsideBytes (c.bytes.c_str(), "a test").toRawUTF8()), c.text);
    }
    EXPECT_TRUE (textFromOutsideBytes (nullptr, "a test").isEmpty());
}

TEST (OutsideBytes, AnEnvironmentValueThatIsNotTextIsReadWithReplacementCharacters)
{
    const std::string value = "\x80" + std::string (200, 'v');
    ::setenv ("KESTRUNEL_TEST_OUTSIDE_BYTES", value.c_str(), 1);
    EXPECT_EQ (std::string (environmentValue ("KESTRUNEL_TEST_OUTSIDE_BYTES").toRawUTF8()), "\xef\xbf\xbd" + std::string (200, 'v'));
    ::unsetenv ("KESTRUNEL_TEST_OUTSIDE_BYTES");
}
