#include "services/UpdateCheck.h"
#include "services/CloudConfig.h"

#include <gtest/gtest.h>

using namespace Kestrunel;

namespace
{
juce::MemoryBlock bytes (const std::string& s)
{
    return juce::MemoryBlock (s.data(), s.size());
}

std::string document (const std::string& buildNum, const std::string& url = R"("https://example.com/dl")",
                      const std::string& notes = R"("Fixes")")
{
    return R"({"buildNum": )" + buildNum + R"(, "version": "1.1.0", "updateNotes": )" + notes + R"(, "updateUrl": )" + url + "}";
}
} // namespace

TEST (UpdateDocument, ValidationTable)
{
    struct Case { std::string body; bool valid; };
    const std::vector<Case> cases {
        { document ("7"), true },
        { document ("6"), true },
        { document ("1"), true },
        { document ("2147483647"), true },
        { document ("7.0"), false },
        { document ("7e0"), false },
        { document (R"("7")"), false },
        { document ("0"), false },
        { document ("-3"), false },
        { document ("2147483648"), false },
        { document ("12345678901"), false },
        { document ("18446744073709551623"), false },   // 2^64 + 7: must not wrap round to 7
        { document ("9223372036854775807"), false },    // the largest 64-bit integer, read exactly
        { "\xef\xbb\xbf" + document ("7"), true },         // a byte order mark before the document
        { document ("true"), false },
        { document ("null"), false },
        { document ("7", R"("http://example.com/dl")"), false },
        { document ("7", R"("HTTPS://EXAMPLE.COM/dl")"), true },
        { document ("7", R"("https://")"), false },
        { document ("7", R"("https:///")"), false },
        { document ("7", R"("https://:443/dl")"), false },
        { document ("7", R"("https://?x")"), false },
        { document ("7", R"("https://#x")"), false },
        { document ("7", R"("https://example.com")"), true },
        { document ("7", R"("https:///example.com/dl")"), false },                // the browser launcher refuses it
        { document ("7", R"("https://example.com/new build")"), false },
        { document ("7", R"("https://example.com/dl
")"), false },
        { document ("7", R"("https://example.com:99999/dl")"), false },
        { document ("7", R"("https://example.com:8443/dl")"), true },
        { document ("7", R"("https://user@example.com/dl")"), false },            // user-info before the host
        { document ("7", R"("https://user:secret@example.com/dl")"), false },
        { document ("7", R"("https://example.com@evil.example/dl")"), false },
        { document ("7", R"("https:///user@example.com/dl")"), false },
        { document ("7", R"("https://example.com/dl?from=a@b")"), true },            // an "@" after the host is fine
        { document ("7", R"("https://example.com/a@b")"), true },
        { document ("7", "7"), false },
        { document ("7", R"("https://example.com/dl")", "5"), false },
        { R"({"buildNum": 7, "version": "1.1.0", "updateUrl": "https://example.com/dl"})", false }, // no notes
        { R"({"buildNum": 7, "updateNotes": "n", "updateUrl": "https://example.com/dl"})", false },  // no version
        { R"({"buildNum": 7, "version": "v", "updateNotes": "n"})", false },                          // no url
        { R"([{"buildNum": 7, "version": "v", "updateNotes": "n", "updateUrl": "https://e.com"}])", false },
        { "", false },
        { "7", false },
        { "{", false },
        { document ("7", "\"https://example.com/\xff\""), false },                                  // not UTF-8
        { " " + document ("7"), true },                                                              // white space is fine here
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.body);
        EXPECT_EQ (UpdateCheck::parseDocument (bytes (c.body)).has_value(), c.valid);
    }

    auto info = UpdateCheck::parseDocument (bytes (document ("7")));
    ASSERT_TRUE (info.has_value());
    EXPECT_EQ (info->buildNum, 7);
    EXPECT_EQ (info->version, "1.1.0");
    EXPECT_EQ (info->updateNotes, "Fixes");
    EXPECT_EQ (info->updateUrl, "https://example.com/dl");
}

TEST (UpdateDocument, AtMost4096Bytes)
{
    auto sized = [] (size_t total)
    {
        auto base = document ("7", R"("https://example.com/dl")", R"("")");
        auto padding = std::string (total - base.size(), 'n');
        return document ("7", R"("https://example.com/dl")", "\"" + padding + "\"");
    };

    ASSERT_EQ (sized (4096).size(), 4096u);
    ASSERT_EQ (sized (4097).size(), 4097u);
    EXPECT_TRUE (UpdateCheck::parseDocument (bytes (sized (4096))).has_value());
    EXPECT_FALSE (UpdateCheck::parseDocument (bytes (sized (4097))).has_value());
}

TEST (UpdateDocument, WithNoDocumentReadTheUpdateAddressIsTheProductPage)
{
    UpdateCheck check;
    EXPECT_EQ (check.getState(), UpdateCheck::State::idle);
    EXPECT_TRUE (check.getUpdateUrl().startsWith ("https://"));
    EXPECT_EQ (check.getUpdateUrl(), CloudConfig::get().productPageUrl);
}
