// The fake cloud checked with a real client, curl, so that the other tests can trust its log.
#include "ServiceTestSupport.h"

#include <future>

using namespace Kestrunel::Testing;

namespace
{
// Puts curl and its fixed options ahead of the caller's arguments by inserting at indices 0 to 3
// in order. "--silent" keeps progress text out of the captured output. "--noproxy *" stops a proxy
// from the environment from taking requests meant for the local fake cloud. Only standard output
// is captured, so the result is exactly what curl printed.
juce::String runCurl (juce::StringArray args)
{
    args.insert (0, "curl");
    args.insert (1, "--silent");
    args.insert (2, "--noproxy");
    args.insert (3, "*");
    juce::ChildProcess curl;

    // A marker string rather than an empty one, so a curl that cannot start fails every comparison
    // visibly.
    if (! curl.start (args, juce::ChildProcess::wantStdOut))
        return "<curl did not start>";

    // Output is read first, then the wait of at most 10000 ms lets the process end before the
    // object is destroyed.
    auto output = curl.readAllProcessOutput();
    curl.waitForProcessToFinish (10000);
    return output;
}
} // namespace

TEST_F (CloudTest, FakeCloudRecordsWhatARealClientSends)
{
    // The request below carries a query string yet gets this reply, and the log records the query
    // apart from the path, so replies are matched on method and path alone.
    cloud().setReply ("PUT", "/presets/7", FakeReply::json (201, R"({"ok":true})").withHeader ("X-Reply", "yes"));
    auto out = runCurl ({ "-X", "PUT", "-H", "X-Custom: value 1", "-H", "Content-Type: application/json",
                          "--data-binary", R"({"a":1})", "-w", "|%{http_code}", juce::String (url ("/presets/7?x=1&y=%20")) });
    EXPECT_EQ (out, R"({"ok":true}|201)");

    auto log = cloud().requests();
    ASSERT_EQ (log.size(), 1u);
    EXPECT_EQ (log[0].method, "PUT");
    EXPECT_EQ (log[0].path, "/presets/7");
    EXPECT_EQ (log[0].query, "x=1&y=%20");
    EXPECT_EQ (log[0].body, R"({"a":1})");
    // The lower-case name finds the "X-Custom" header, so header lookup ignores case.
    EXPECT_EQ (log[0].header ("x-custom"), "value 1");
    // The body {"a":1} is 7 characters, and curl sends this header itself.
    EXPECT_EQ (log[0].header ("Content-Length"), "7");
    // Server-side variables such as REMOTE_ADDR must not appear among the logged client headers.
    EXPECT_FALSE (log[0].hasHeader ("REMOTE_ADDR"));

    // Unscripted: 404 with a JSON error.
    EXPECT_EQ (runCurl ({ "-w", "|%{http_code}", juce::String (url ("/nothing")) }), R"({"error":{"message":"not scripted"}}|404)");
}

TEST_F (CloudTest, FakeCloudModes)
{
    // A queued reply is served once, ahead of the standing reply set for the same route. The
    // standing reply answers every request after that.
    cloud().queueReply ("GET", "/once", FakeReply::text (200, "first"));
    cloud().setReply ("GET", "/once", FakeReply::text (200, "later"));
    EXPECT_EQ (runCurl ({ juce::String (url ("/once")) }), "first");
    EXPECT_EQ (runCurl ({ juce::String (url ("/once")) }), "later");

    cloud().setHandler ("POST", "/echo", [] (const RecordedRequest& r) { return FakeReply::text (200, r.body + "!"); });
    EXPECT_EQ (runCurl ({ "--data-binary", "hello", juce::String (url ("/echo")) }), "hello!");

    // Without -L curl does not follow the redirect. The expected absolute URL shows that the
    // relative target "/elsewhere" is resolved against the server address.
    cloud().setReply ("GET", "/moved", FakeReply::redirect (307, "/elsewhere"));
    EXPECT_EQ (runCurl ({ "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}", juce::String (url ("/moved")) }),
               juce::String ("307 " + url ("/elsewhere")));

    // 3 * 1024 * 1024 + 5 = 3145733 bytes, counted by curl as it discards the body.
    cloud().setReply ("GET", "/big", FakeReply::oversized (3 * 1024 * 1024 + 5));
    EXPECT_EQ (runCurl ({ "-o", "/dev/null", "-w", "%{size_download}", juce::String (url ("/big")) }), "3145733");

    cloud().setReply ("GET", "/slow", FakeReply::trickle ("abcdef", 2, 30));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ (runCurl ({ juce::String (url ("/slow")) }), "abcdef");
    // Only a lower bound is checked, so a slow machine cannot fail this step.
    EXPECT_GE (elapsedMs (start), 60);

    cloud().setReply ("GET", "/stall", FakeReply::stall());
    // curl prints "000" as the status when --max-time (0.3 s) ends the request before any reply.
    // releaseStalled frees the connection the server still holds.
    EXPECT_EQ (runCurl ({ "--max-time", "0.3", "-w", "%{http_code}", juce::String (url ("/stall")) }), "000");
    cloud().releaseStalled();

    // A gated reply waits for the test, and an open gate holds nothing back.
    cloud().setReply ("GET", "/gated", FakeReply::text (200, "through").afterGate ("g"));
    // The gated request blocks, so it runs on its own thread while the test waits for the fake to
    // report it held, for up to 60 s.
    auto held = std::async (std::launch::async, [&] { return runCurl ({ juce::String (url ("/gated")) }); });
    ASSERT_TRUE (cloud().waitForHeld ("g", 1, 60000));
    // 300 ms with no result shows the reply really is held back, not merely slow.
    EXPECT_EQ (held.wait_for (std::chrono::milliseconds (300)), std::future_status::timeout);
    cloud().openGate ("g");
    EXPECT_EQ (held.get(), "through");
    EXPECT_EQ (runCurl ({ juce::String (url ("/gated")) }), "through");

    // Clearing the replies lets a held reply go, and closes every gate again.
    cloud().setReply ("GET", "/gated", FakeReply::text (200, "cleared").afterGate ("h"));
    auto second = std::async (std::launch::async, [&] { return runCurl ({ juce::String (url ("/gated")) }); });
    ASSERT_TRUE (cloud().waitForHeld ("h", 1, 60000));
    // The held request still gets the reply it was matched to, "cleared", not whatever is set
    // afterwards.
    cloud().clearReplies();
    EXPECT_EQ (second.get(), "cleared");
    cloud().setReply ("GET", "/gated", FakeReply::text (200, "closed").afterGate ("g"));
    auto third = std::async (std::launch::async, [&] { return runCurl ({ juce::String (url ("/gated")) }); });
    ASSERT_TRUE (cloud().waitForHeld ("g", 1, 60000)) << "the gate opened earlier is closed again";
    cloud().openGate ("g");
    EXPECT_EQ (third.get(), "closed");
}
