#include "ServiceTestSupport.h"

#include "services/CloudConfig.h"
#include "services/CloudHttp.h"
#include "services/ServiceSupport.h"

#include <chrono>
#include <limits>
#include <set>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
std::string bodyText (const HttpResponse& r)
{
    return std::string (static_cast<const char*> (r.body.getData()), r.body.getSize());
}

std::set<std::string> headerNames (const RecordedRequest& r)
{
    std::set<std::string> names;

    for (auto& h : r.headers)
        names.insert (juce::String (h.first).toLowerCase().toStdString());

    return names;
}

class CloudHttpTest : public CloudTest
{
protected:
    // A fixed locale for Accept-Language.
    ScopedEnv lcAll { "LC_ALL", std::nullopt };
    ScopedEnv lcMessages { "LC_MESSAGES", std::nullopt };
    ScopedEnv lang { "LANG", "de_DE.UTF-8" };
};
} // namespace

TEST (UrlRule, AllowsHttpsAnywhereAndPlainHttpOnlyToTheExactLoopbackNames)
{
    const std::vector<std::pair<const char*, bool>> cases {
        { "https://example.com/path", true },
        { "HTTPS://EXAMPLE.COM/", true },
        { "https://example.com:8443", true },
        { "http://127.0.0.1:8080/path?q=1", true },
        { "http://localhost/", true },
        { "http://localhost", true },
        { "HTTP://localhost:1/", true },
        { "http://LOCALHOST/", false },               // the names compare with case
        { "http://example.com/", false },
        { "http://127.0.0.1.example.com/", false },
        { "http://localhost.example/", false },
        { "http://[::1]/", false },
        { "ftp://example.com/", false },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
        { "", false },
        { "https://", false },                        // no host
        { "https:///example.com/", false },
        { "https://:443/", false },
        { "http://localhost:1@other.host/", false },  // user-info: the host is other.host
        { "http://127.0.0.1@other.host/", false },
        { "https://user:secret@example.com/", false },
        { "http://127.0.0.1:/x", false },             // empty port
        { "http://127.0.0.1:99999/", false },
        { "http://127.0.0.1:80a/", false },
        { "http://127.0.0.1\\@other.host/", false },  // backslash
        { "http://127.0.0.1 /", false },              // white space
        { "http://127.0.0.1/\r\nX: y", false },
    };

    for (auto& [url, allowed] : cases)
    {
        SCOPED_TRACE (url);
        EXPECT_EQ (CloudHttp::isAllowedUrl (juce::String (url)), allowed);
    }

    EXPECT_TRUE (CloudHttp::isAllowedUrl (juce::URL ("http://127.0.0.1:5/a?b=c")));
    EXPECT_FALSE (CloudHttp::isAllowedUrl (juce::URL ("http://other.host/")));
}

TEST (UrlRule, RedirectsNeverLeaveHttpsForPlainHttp)
{
    const std::vector<std::tuple<const char*, const char*, bool>> cases {
        { "https://a.example/x", "https://b.example/y", true },
        { "http://127.0.0.1:1/x", "https://b.example/y", true },
        { "http://127.0.0.1:1/x", "http://localhost:2/y", true },
        { "https://a.example/x", "http://127.0.0.1:1/y", false },
        { "https://a.example/x", "http://localhost:1@b.example/", false },
        { "http://127.0.0.1:1/x", "http://b.example/", false },
    };

    for (auto& [from, to, allowed] : cases)
    {
        SCOPED_TRACE (std::string (from) + " -> " + to);
        EXPECT_EQ (CloudHttp::isAllowedRedirect (from, to), allowed);
    }
}

TEST_F (CloudHttpTest, ARefusedAddressIsSentNothing)
{
    for (auto* address : { "http://example.com/x", "http://localhost:1@127.0.0.1/", "https://api.unconfigured.invalid/user/profile" })
    {
        SCOPED_TRACE (address);
        auto r = CloudHttp::get (address, {});
        EXPECT_TRUE (r.networkError);
        EXPECT_EQ (r.statusCode, 0);
        EXPECT_EQ (r.body.getSize(), 0u);
        EXPECT_EQ (r.failure, "refused");
    }

    // A header line holding a line break could add headers of its own.
    auto r = CloudHttp::get (url ("/x"), { "Authorization: Bearer a\r\nX-Injected: 1" });
    EXPECT_TRUE (r.networkError);
    EXPECT_EQ (cloud().requestCount(), 0u);
}

TEST (UrlRule, PublicHttpsAddressesNeverNameThisMachine)
{
    const std::vector<std::pair<const char*, bool>> cases {
        { "https://images.example.com/a.png", true },
        { "https://images.example.com:8443/a.png?size=200", true },
        { "HTTPS://CDN.Example.COM/a.png", true },
        { "https://8.8.8.8/a.png", true },
        { "https://[2001:db8::1]/a.png", true },
        { "https://128.0.0.1/a.png", true },
        { "http://images.example.com/a.png", false },    // not https
        { "http://127.0.0.1:8080/a.png", false },
        { "https://127.0.0.1/a.png", false },
        { "https://127.0.0.1:6379/", false },
        { "https://127.255.255.254/", false },
        { "https://127.1/", false },                       // the short forms a resolver reads
        { "https://2130706433/", false },
        { "https://0x7f.0.0.1/", false },
        { "https://0177.0.0.1/", false },
        { "https://0.0.0.0:22/", false },                  // reaches this machine too
        { "https://0/", false },
        { "https://localhost/a.png", false },
        { "https://LocalHost:443/a.png", false },
        { "https://localhost./a.png", false },
        { "https://img.localhost/a.png", false },
        { "https://[::1]:8080/", false },
        { "https://[::]/", false },
        { "https://[::ffff:127.0.0.1]/", false },
        { "https://[::ffff:7f00:1]/", false },
        { "https://[::1%25lo]/", false },
        { "https://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd\x94/", false }, // full-width "localhost"
        { "https://user@images.example.com/", false },
        { "https://images.example.com:99999/", false },
        { "https://images.example.com/a b.png", false },
    };

    for (auto& [address, allowed] : cases)
    {
        SCOPED_TRACE (address);
        EXPECT_EQ (CloudHttp::isPublicHttpsUrl (juce::String::fromUTF8 (address)), allowed);
    }
}

TEST_F (CloudHttpTest, APublicOnlyRequestNeverReachesThisMachine)
{
    // A listener that would see any connection attempt, TLS or not.
    juce::StreamingSocket listener;
    ASSERT_TRUE (listener.createListener (0, "127.0.0.1"));
    const auto port = juce::String (listener.getBoundPort());

    CloudHttp::Limits limits;
    limits.publicHttpsOnly = true;
    limits.connectTimeoutMs = 2000;

    for (const auto& address : { juce::String (url ("/images/a.png")), "https://127.0.0.1:" + port + "/a.png",
                                 "https://localhost:" + port + "/a.png", "https://127.1:" + port + "/a.png",
                                 "https://[::ffff:127.0.0.1]:" + port + "/a.png" })
    {
        SCOPED_TRACE (address);
        const auto r = CloudHttp::get (address, {}, limits);
        EXPECT_EQ (r.failure, "refused");
        EXPECT_EQ (r.statusCode, 0);
    }

    EXPECT_EQ (cloud().requestCount(), 0u);
    EXPECT_EQ (listener.waitUntilReady (true, 200), 0); // no connection came
    // The same request without the flag does reach the fake cloud.
    EXPECT_TRUE (CloudHttp::get (url ("/images/a.png"), {}).statusCode > 0);
    EXPECT_EQ (cloud().requestCount(), 1u);
}

TEST_F (CloudHttpTest, AGetCarriesExactlyTheCommonHeadersAndNoBody)
{
    cloud().setReply ("GET", "/user/profile", FakeReply::json (200, R"({"name":"Ada"})"));
    auto r = CloudHttp::sendRequest ("GET", url ("/user/profile?x=1"), "ignored", { "Authorization: Bearer tok" });

    EXPECT_EQ (r.statusCode, 200);
    EXPECT_FALSE (r.networkError);
    EXPECT_EQ (r.json.getProperty ("name", {}).toString(), "Ada");

    auto log = cloud().requests();
    ASSERT_EQ (log.size(), 1u);
    EXPECT_EQ (log[0].method, "GET");
    EXPECT_EQ (log[0].path, "/user/profile");
    EXPECT_EQ (log[0].query, "x=1");
    EXPECT_EQ (log[0].body, "");
    EXPECT_EQ (headerNames (log[0]), (std::set<std::string> { "accept", "accept-language", "authorization", "host", "user-agent" }));
    EXPECT_EQ (log[0].header ("Accept"), "application/json");
    EXPECT_EQ (log[0].header ("Accept-Language"), "de");
    EXPECT_EQ (log[0].header ("User-Agent"), "ZarmikKestrunel/1.0.0 (Linux)");
    EXPECT_EQ (log[0].header ("Authorization"), "Bearer tok");
}

TEST_F (CloudHttpTest, FormBodiesEscapeEveryByteButLettersDigitsAndSafeMarks)
{
    cloud().setReply ("POST", "/securetoken/v1/token", FakeReply::json (200, "{}"));
    juce::StringPairArray fields;
    fields.set ("grant_type", "refresh_token");
    fields.set ("refresh_token", juce::String::fromUTF8 ("a b&c=d/e+f_g-h.i~j(k)\xc3\xa9"));

    auto r = CloudHttp::postForm (url ("/securetoken/v1/token?key=k"), fields);
    EXPECT_EQ (r.statusCode, 200);

    auto log = cloud().requests();
    ASSERT_EQ (log.size(), 1u);
    EXPECT_EQ (log[0].method, "POST");
    EXPECT_EQ (log[0].body, "grant_type=refresh_token&refresh_token=a%20b%26c%3Dd%2Fe%2Bf_g-h.i~j(k)%C3%A9");
    EXPECT_EQ (log[0].header ("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ (log[0].header ("Content-Length"), std::to_string (log[0].body.size()));
    EXPECT_EQ (headerNames (log[0]), (std::set<std::string> { "accept", "accept-language", "content-length", "content-type", "host", "user-agent" }));
}

TEST_F (CloudHttpTest, JsonBodiesAreSingleLineAndTyped)
{
    for (auto* m : { "POST", "PUT", "DELETE" })
        cloud().setReply (m, "/presets/1", FakeReply::json (200, "{}"));

    auto* o = new juce::DynamicObject();
    juce::var value (o);
    o->setProperty ("b", 1);
    o->setProperty ("a", "x\"y");
    o->setProperty ("list", juce::Array<juce::var> { 1.5, true, juce::var() });
    o->setProperty ("sum", 0.1 + 0.2);     // 0.30000000000000004 has 17 decimal places
    o->setProperty ("third", 1.0 / 3.0);

    CloudHttp::postJson (url ("/presets/1"), value, { "Authorization: Bearer t" });
    CloudHttp::sendJson ("PUT", url ("/presets/1"), value, {});
    CloudHttp::postJson (url ("/presets/1"), juce::var(), {});
    CloudHttp::sendJson ("DELETE", url ("/presets/1"), juce::var(), {});

    auto log = cloud().requests();
    ASSERT_EQ (log.size(), 4u);
    const std::string expected = R"({"b": 1, "a": "x\"y", "list": [1.5, true, null], "sum": 0.3, "third": 0.333333333333333})";

    EXPECT_EQ (log[0].method, "POST");
    EXPECT_EQ (log[0].body, expected);
    EXPECT_EQ (log[0].header ("Content-Type"), "application/json");
    EXPECT_EQ (log[0].header ("Authorization"), "Bearer t");
    EXPECT_EQ (log[1].method, "PUT");
    EXPECT_EQ (log[1].body, expected);

    // A void value: a POST without content, still typed as JSON.
    EXPECT_EQ (log[2].method, "POST");
    EXPECT_EQ (log[2].body, "");
    EXPECT_EQ (log[2].header ("Content-Length"), "0");
    EXPECT_EQ (log[2].header ("Content-Type"), "application/json");
    EXPECT_EQ (log[3].method, "DELETE");
    EXPECT_EQ (log[3].body, "null");
}

TEST_F (CloudHttpTest, OnlyBodiesBeginningWithABracketOrBraceAreParsed)
{
    const std::string deep = std::string (300, '[') + std::string (300, ']');
    struct Case { std::string body; bool expectJson; };
    const std::vector<Case> cases {
        { R"({"a":1})", true },
        { "[1,2]", true },
        { R"( {"a":1})", false },        // leading white space
        { R"("text")", false },
        { "12", false },
        { "{bad", false },
        { "{\"a\":\"\xff\"}", false },    // not UTF-8
        { deep, false },                 // nested deeper than the parser is allowed to go
        { "", false },
        { "\xef\xbb\xbf{\"a\":1}", true },  // a byte order mark before the document
        { "\xef\xbb\xbf[1]", true },
        { "\xef\xbb\xbf", false },
        { "\xef\xbb\xbf \xef\xbb\xbf{}", false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.body.substr (0, 20));
        cloud().setReply ("GET", "/doc", FakeReply::json (200, c.body));
        auto r = CloudHttp::get (url ("/doc"), {});
        EXPECT_EQ (r.statusCode, 200);
        EXPECT_FALSE (r.networkError);
        EXPECT_EQ (bodyText (r), c.body);
        EXPECT_EQ (r.json.isObject() || r.json.isArray(), c.expectJson);
    }

    // An image keeps its bytes and has no JSON.
    const std::string png ("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    cloud().setReply ("GET", "/art.png", FakeReply::bytes (200, png, "image/png"));
    auto image = CloudHttp::get (url ("/art.png"), {});
    EXPECT_TRUE (image.json.isVoid());
    EXPECT_EQ (bodyText (image), png);
}

TEST_F (CloudHttpTest, AnIntegerTooLongForSixtyFourBitsIsReadAsADouble)
{
    cloud().setReply ("GET", "/doc", FakeReply::json (200, R"({"n": 18446744073709551623, "m": -99999999999999999999, "k": 123456789012345678})"));
    auto r = CloudHttp::get (url ("/doc"), {});
    ASSERT_TRUE (r.json.isObject());
    EXPECT_TRUE (r.json["n"].isDouble());
    EXPECT_DOUBLE_EQ ((double) r.json["n"], 18446744073709551623.0);
    EXPECT_DOUBLE_EQ ((double) r.json["m"], -99999999999999999999.0);
    EXPECT_TRUE (r.json["k"].isInt64());
    EXPECT_EQ ((juce::int64) r.json["k"], 123456789012345678LL);

    struct Case { const char* text; bool isJson; double value; };
    const std::vector<Case> cases {
        { R"({"n": 123456789012345678901.5})", true, 123456789012345678901.5 },
        { R"({"n": -9223372036854775809})", true, -9223372036854775809.0 },
        { R"({"n": 1e-99999999999})", true, 0.0 },
        { R"({"n": 2.5E+3})", true, 2500.0 },
        { R"({"n": 7.0})", true, 7.0 },
        { R"({"n": 1e99999999999})", true, std::numeric_limits<double>::max() }, // beyond the double range
        { R"({"n": -1e400})", true, -std::numeric_limits<double>::max() },
        { R"({"n": 12345678901234567890-1})", false, 0 },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        auto v = parseJson (c.text);
        EXPECT_EQ (v.isObject(), c.isJson);

        if (c.isJson)
        {
            EXPECT_TRUE (v["n"].isDouble());
            EXPECT_DOUBLE_EQ ((double) v["n"], c.value);
        }
    }
}

TEST_F (CloudHttpTest, ErrorRepliesKeepStatusBodyAndMessage)
{
    cloud().setReply ("GET", "/missing", FakeReply::json (404, R"({"error":{"message":"Preset not found"}})"));
    auto r = CloudHttp::get (url ("/missing"), {});
    EXPECT_EQ (r.statusCode, 404);
    EXPECT_FALSE (r.networkError);
    EXPECT_FALSE (r.isSuccess());
    EXPECT_EQ (r.errorMessage(), "Preset not found");

    const std::vector<std::pair<const char*, const char*>> cases {
        { R"({"errors":[{"message":"first"},{"message":"second"}],"error":{"message":"e"}})", "first" },
        { R"({"errors":[],"error":{"message":"fallback"}})", "fallback" },
        { R"({"errors":[{"code":1}],"error":{"message":"not consulted"}})", "" },
        { R"({"error":"flat"})", "" },
        { R"({})", "" },
        { R"([1])", "" },
    };

    for (auto& [json, message] : cases)
    {
        SCOPED_TRACE (json);
        HttpResponse response;
        response.json = juce::JSON::parse (json);
        EXPECT_EQ (response.errorMessage(), message);
    }
}

TEST_F (CloudHttpTest, AStalledOrTricklingReplyEndsAtTheDeadline)
{
    CloudHttp::Limits limits;
    limits.totalTimeoutMs = 300;

    cloud().setReply ("GET", "/stall", FakeReply::stall());
    auto start = std::chrono::steady_clock::now();
    auto r = CloudHttp::get (url ("/stall"), {}, limits);
    // Never before the deadline either: a caller whose own deadline began a moment earlier (the
    // analytics' last cycle) must find it passed when the request returns.
    const auto microsecondsSince = [] (std::chrono::steady_clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::microseconds> (std::chrono::steady_clock::now() - t).count();
    };
    EXPECT_GE (microsecondsSince (start), 1000 * limits.totalTimeoutMs);
    EXPECT_LT (elapsedMs (start), 20000); // the stall never ends by itself
    EXPECT_TRUE (r.networkError);
    EXPECT_EQ (r.statusCode, 0);
    EXPECT_EQ (r.failure, "timed out");
    cloud().releaseStalled();

    // Bytes that keep arriving do not stretch the deadline (the whole body would take 30 s).
    cloud().setReply ("GET", "/trickle", FakeReply::trickle (std::string (1500, 'x'), 1, 20));
    start = std::chrono::steady_clock::now();
    r = CloudHttp::get (url ("/trickle"), {}, limits);
    EXPECT_GE (microsecondsSince (start), 1000 * limits.totalTimeoutMs);
    EXPECT_LT (elapsedMs (start), 15000);
    EXPECT_EQ (r.failure, "timed out");

    // A trickle that ends in time is read whole.
    cloud().setReply ("GET", "/slow", FakeReply::trickle (R"({"ok":true})", 4, 10));
    r = CloudHttp::get (url ("/slow"), {});
    EXPECT_EQ (r.statusCode, 200);
    EXPECT_TRUE ((bool) r.json["ok"]);
}

TEST_F (CloudHttpTest, ARequestStopsAsSoonAsItsCallerAsks)
{
    cloud().setReply ("GET", "/stall", FakeReply::stall());
    CloudHttp::Limits limits;
    std::atomic<bool> stop { false };
    limits.shouldAbort = [&] { return stop.load(); };

    std::thread stopper ([&] { std::this_thread::sleep_for (std::chrono::milliseconds (100)); stop = true; });
    auto start = std::chrono::steady_clock::now();
    auto r = CloudHttp::get (url ("/stall"), {}, limits);
    stopper.join();

    // Without the stop it would run into the default 60 s limit.
    EXPECT_LT (elapsedMs (start), 20000);
    EXPECT_EQ (r.failure, "aborted");
    EXPECT_TRUE (r.networkError);
    cloud().releaseStalled();
}

TEST_F (CloudHttpTest, RepliesAreCappedInSize)
{
    cloud().setReply ("GET", "/huge", FakeReply::oversized (64u * 1024 * 1024));
    auto r = CloudHttp::get (url ("/huge"), {});
    EXPECT_TRUE (r.networkError);
    EXPECT_EQ (r.failure, "reply too large");
    EXPECT_EQ (r.body.getSize(), 0u);

    CloudHttp::Limits limits;
    limits.maxBodyBytes = 1000;
    cloud().setReply ("GET", "/exact", FakeReply::text (200, std::string (1000, 'a')));
    cloud().setReply ("GET", "/over", FakeReply::text (200, std::string (1001, 'a')));
    EXPECT_EQ (CloudHttp::get (url ("/exact"), {}, limits).body.getSize(), 1000u);
    EXPECT_EQ (CloudHttp::get (url ("/over"), {}, limits).failure, "reply too large");
}

TEST_F (CloudHttpTest, RedirectsAreFollowedHopByHop)
{
    cloud().setReply ("GET", "/a", FakeReply::redirect (302, "/b"));
    cloud().setReply ("GET", "/b", FakeReply::json (200, R"({"at":"b"})"));

    auto r = CloudHttp::get (url ("/a"), { "Authorization: Bearer tok" });
    EXPECT_EQ (r.statusCode, 200);
    EXPECT_EQ (r.json["at"].toString(), "b");

    auto log = cloud().requests();
    ASSERT_EQ (log.size(), 2u);
    EXPECT_EQ (log[1].path, "/b");
    EXPECT_EQ (log[1].header ("Authorization"), "Bearer tok"); // same origin keeps it
}

TEST_F (CloudHttpTest, ARedirectToAnotherOriginDropsCredentials)
{
    // localhost and 127.0.0.1 are different origins on the same server.
    const auto other = "http://localhost:" + std::to_string (cloud().port());
    cloud().setReply ("GET", "/a", FakeReply::redirect (302, other + "/b"));
    cloud().setReply ("GET", "/b", FakeReply::json (200, "{}"));

    auto r = CloudHttp::get (url ("/a"), { "Authorization: Bearer tok", "x-goog-api-key: key", "X-Other: kept" });
    EXPECT_EQ (r.statusCode, 200);

    auto log = cloud().requests();
    ASSERT_EQ (log.size(), 2u);
    EXPECT_EQ (log[0].header ("Authorization"), "Bearer tok");
    EXPECT_FALSE (log[1].hasHeader ("Authorization"));
    EXPECT_FALSE (log[1].hasHeader ("x-goog-api-key"));
    EXPECT_EQ (log[1].header ("X-Other"), "kept");
    EXPECT_EQ (log[1].header ("Host"), "localhost:" + std::to_string (cloud().port()));
}

TEST_F (CloudHttpTest, RedirectsOutsideTheRuleAreRefusedBeforeTheNextHop)
{
    for (auto* location : { "http://localhost:1@other.host/", "http://other.host/", "ftp://127.0.0.1/x" })
    {
        SCOPED_TRACE (location);
        cloud().clearLog();
        cloud().setReply ("GET", "/a", FakeReply::redirect (302, location));
        auto r = CloudHttp::get (url ("/a"), {});
        EXPECT_TRUE (r.networkError);
        EXPECT_EQ (r.statusCode, 0);
        EXPECT_EQ (r.failure, "redirect refused");
        EXPECT_EQ (cloud().requestCount(), 1u);
    }
}

TEST_F (CloudHttpTest, ABodyIsResentOnlyToTheSameOrigin)
{
    const auto other = "http://localhost:" + std::to_string (cloud().port());
    cloud().setReply ("POST", "/same", FakeReply::redirect (307, "/target"));
    cloud().setReply ("POST", "/cross", FakeReply::redirect (307, other + "/target"));
    cloud().setReply ("POST", "/see-other", FakeReply::redirect (303, "/result"));
    cloud().setReply ("POST", "/target", FakeReply::json (200, "{}"));
    cloud().setReply ("GET", "/result", FakeReply::json (200, "{}"));

    auto* o = new juce::DynamicObject();
    juce::var body (o);
    o->setProperty ("refresh_token", "secret");

    EXPECT_EQ (CloudHttp::postJson (url ("/same"), body, {}).statusCode, 200);
    auto log = cloud().requests();
    ASSERT_EQ (log.size(), 2u);
    EXPECT_EQ (log[1].method, "POST");
    EXPECT_EQ (log[1].body, log[0].body);

    cloud().clearLog();
    auto cross = CloudHttp::postJson (url ("/cross"), body, {});
    EXPECT_EQ (cross.failure, "redirect refused");
    EXPECT_EQ (cloud().requestCount(), 1u);

    cloud().clearLog();
    EXPECT_EQ (CloudHttp::postJson (url ("/see-other"), body, {}).statusCode, 200);
    log = cloud().requests();
    ASSERT_EQ (log.size(), 2u);
    EXPECT_EQ (log[1].method, "GET");
    EXPECT_EQ (log[1].body, "");
    EXPECT_FALSE (log[1].hasHeader ("Content-Type"));
}

TEST_F (CloudHttpTest, AtMostFiveRedirectsAreFollowed)
{
    cloud().setReply ("GET", "/loop", FakeReply::redirect (302, "/loop"));
    auto r = CloudHttp::get (url ("/loop"), {});
    EXPECT_TRUE (r.networkError);
    EXPECT_EQ (r.failure, "too many redirects");
    EXPECT_EQ (cloud().requestCount(), 6u);

    // A redirect status without a Location is the final reply.
    cloud().setReply ("GET", "/bare", FakeReply::json (302, "{}"));
    EXPECT_EQ (CloudHttp::get (url ("/bare"), {}).statusCode, 302);
}

TEST_F (CloudHttpTest, ALocationThatIsNotTextIsReadWithReplacementCharacters)
{
    // The transfer library hands an absolute address on as the server sent it; the framework's
    // own conversion of such bytes overflowed its copy. (A relative one it escapes itself.)
    const auto origin = "http://127.0.0.1:" + std::to_string (cloud().port());
    const struct
    {
        std::string location;
        std::string followedTo; // the next request's path; empty: refused
    } cases[] = {
        { origin + "/\x80" + std::string (300, 'z'), "/%ef%bf%bd" + std::string (300, 'z') },
        { origin + "/\xff\xfe" + std::string (100, 'y'), "/%ef%bf%bd%ef%bf%bd" + std::string (100, 'y') },
        { origin + "/doc\xe2\x82", "/doc%ef%bf%bd%ef%bf%bd" },
        { "http://\x80" + std::string (40, 'h') + "/", "" },
        { "\x80" + std::string (300, 'x'), "/%80" + std::string (300, 'x') },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.followedTo);
        cloud().clearLog();
        cloud().setReply ("GET", "/a", FakeReply::redirect (302, c.location));
        const auto r = CloudHttp::get (url ("/a"), {});
        const auto log = cloud().requests();
        if (c.followedTo.empty())
        {
            EXPECT_EQ (r.failure, "redirect refused");
            EXPECT_EQ (log.size(), 1u);
            continue;
        }
        EXPECT_EQ (r.statusCode, 404);
        ASSERT_EQ (log.size(), 2u);
        EXPECT_EQ (juce::String (log[1].path).toLowerCase().toStdString(), c.followedTo);
    }
}

TEST_F (CloudHttpTest, NothingAnswersOnAClosedPort)
{
    int closedPort = 0;
    {
        FakeCloud temporary;
        closedPort = temporary.port();
    }

    auto r = CloudHttp::get ("http://127.0.0.1:" + juce::String (closedPort) + "/x", {});
    EXPECT_TRUE (r.networkError);
    EXPECT_EQ (r.statusCode, 0);
    EXPECT_EQ (r.failure, "no connection");
}

TEST (CloudConfigLoad, TheCloudUrlSelectsTheMockEnvironment)
{
    {
        ScopedEnv cloudUrl ("KESTRUNEL_CLOUD_URL", "http://localhost:8080//");
        auto c = CloudConfig::load();
        EXPECT_EQ (c.environment, CloudEnvironment::mock);
        EXPECT_EQ (c.apiBase, "http://localhost:8080");
        EXPECT_EQ (c.installationsBase, "http://localhost:8080/installations");
        EXPECT_EQ (c.secureTokenBase, "http://localhost:8080/securetoken");
        EXPECT_EQ (c.remoteConfigBase, "http://localhost:8080/remoteconfig");
        EXPECT_TRUE (CloudHttp::isAllowedUrl (c.installationsBase + "/v1/projects/p/installations"));
        EXPECT_TRUE (CloudHttp::isAllowedUrl (c.apiBase + "/user/profile"));
    }

    for (std::optional<std::string> value : { std::optional<std::string> ("/"), std::optional<std::string> (""), std::optional<std::string>() })
    {
        ScopedEnv cloudUrl ("KESTRUNEL_CLOUD_URL", value);
        EXPECT_EQ (CloudConfig::load().environment, CloudEnvironment::production);
    }

    // This program runs against its fake cloud.
    EXPECT_EQ (CloudConfig::get().environment, CloudEnvironment::mock);
    EXPECT_EQ (CloudConfig::get().apiBase.toStdString(), testCloud().baseUrl());
}

TEST (CloudConfigLoad, EnvironmentNamesAndKeys)
{
    const std::vector<std::tuple<int, const char*, const char*>> cases {
        { 0, "Production", "" }, { 1, "QA", "qa" }, { 2, "Mock cloud", "mock" }, { 3, "Production", "" }, { -1, "Production", "" },
    };

    for (auto& [value, name, key] : cases)
    {
        EXPECT_EQ (CloudConfig::environmentName ((CloudEnvironment) value), name);
        EXPECT_EQ (CloudConfig::environmentKey ((CloudEnvironment) value), key);
    }
}

TEST (RequestLocale, LanguageComesFromTheFirstSetLocaleVariable)
{
    struct Case { std::optional<std::string> all, messages, lang; const char* language; const char* region; };
    const std::vector<Case> cases {
        { "de_DE.UTF-8", "fr_FR.UTF-8", "it_IT", "de", "DE" },
        { "", "fr_FR.UTF-8", "it_IT", "fr", "FR" },
        { std::nullopt, std::nullopt, "pt_BR@latin", "pt", "BR" },
        { std::nullopt, std::nullopt, "C", "en", "US" },
        { std::nullopt, std::nullopt, "C.UTF-8", "en", "US" },
        { std::nullopt, std::nullopt, "POSIX", "en", "US" },
        { std::nullopt, std::nullopt, "", "en", "US" },
        { std::nullopt, std::nullopt, std::nullopt, "en", "US" },
    };

    for (auto& c : cases)
    {
        ScopedEnv a ("LC_ALL", c.all), m ("LC_MESSAGES", c.messages), l ("LANG", c.lang);
        SCOPED_TRACE (c.language);
        EXPECT_EQ (requestLanguage(), c.language);
        EXPECT_EQ (requestRegion(), c.region);
    }

    EXPECT_EQ (CloudHttp::userAgent(), "ZarmikKestrunel/1.0.0 (Linux)");
}

namespace
{
// Sends everything written to standard output and standard error into a file while it lives.
class CapturedOutput
{
public:
    CapturedOutput()
    {
        std::fflush (stdout);
        std::fflush (stderr);
        savedOut = ::dup (1);
        savedErr = ::dup (2);
        const int fd = ::open (file.getFile().getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2 (fd, 1);
        ::dup2 (fd, 2);
        ::close (fd);
    }

    ~CapturedOutput() { restore(); }

    juce::String text()
    {
        restore();
        return file.getFile().loadFileAsString();
    }

private:
    void restore()
    {
        if (savedOut < 0)
            return;

        std::fflush (stdout);
        std::fflush (stderr);
        ::dup2 (savedOut, 1);
        ::dup2 (savedErr, 2);
        ::close (savedOut);
        ::close (savedErr);
        savedOut = savedErr = -1;
    }

    juce::TemporaryFile file;
    int savedOut = -1, savedErr = -1;
};
} // namespace

TEST_F (CloudHttpTest, SecretsNeverReachStandardOutputOrError)
{
    const juce::String secret = "s3cr3t-token-value";
    const auto other = "http://localhost:" + std::to_string (cloud().port());
    cloud().setReply ("GET", "/ok", FakeReply::json (401, R"({"error":{"message":"bad token"}})"));
    cloud().setReply ("GET", "/away", FakeReply::redirect (302, other + "/ok"));
    cloud().setReply ("POST", "/token", FakeReply::redirect (307, other + "/token"));
    cloud().setReply ("GET", "/stall", FakeReply::stall());

    CapturedOutput output;
    const juce::StringArray auth { "Authorization: Bearer " + secret, "x-goog-api-key: " + secret };
    CloudHttp::get (url ("/ok"), auth);
    CloudHttp::get (url ("/away"), auth);
    CloudHttp::get ("http://example.com/", auth);
    CloudHttp::get (url ("/x"), { "Authorization: Bearer " + secret + "\r\nX: y" });
    juce::StringPairArray fields;
    fields.set ("refresh_token", secret);
    CloudHttp::postForm (url ("/token"), fields);
    CloudHttp::Limits quick;
    quick.totalTimeoutMs = 100;
    CloudHttp::get (url ("/stall"), auth, quick);
    cloud().releaseStalled();

    EXPECT_FALSE (output.text().contains (secret));
    EXPECT_EQ (cloud().requestsTo ("GET", "/ok").size(), 2u); // the requests did go out
}
