#include "ServiceTestSupport.h"

#include "services/LoopbackReceiver.h"

#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
// The state every Receiver expects. The cases derive a wrong, a longer and an upper-case value
// from it, and the upper-case case only differs because the string holds letters.
const std::string state = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";

// A started receiver that keeps what it delivers.
struct Receiver
{
    // The lambda captures this, so a Receiver must stay where it was built. Deliveries can arrive
    // while test code calls delivered(), so both sides lock the same mutex.
    Receiver()
        : receiver (std::make_unique<LoopbackReceiver> (juce::String (state), [this] (const LoopbackReceiver::Result& r) {
              const std::lock_guard<std::mutex> l (mutex);
              results.push_back (r);
          }))
    {
        // When this is false, startListening failed and port() means nothing. Every test asserts
        // it first.
        started = receiver->startListening();
    }

    // Returns a copy so callers can index the results without holding the lock.
    std::vector<LoopbackReceiver::Result> delivered()
    {
        const std::lock_guard<std::mutex> l (mutex);
        return results;
    }

    int port() const { return receiver->getPort(); }

    std::mutex mutex;
    std::vector<LoopbackReceiver::Result> results;
    // Declared after mutex and results, so it is destroyed first. The receiver is gone before the
    // storage its callback writes to.
    std::unique_ptr<LoopbackReceiver> receiver;
    bool started = false;
};

// Sends raw bytes on a new connection (closing it at once when there are none) and reads the whole
// reply until the receiver closes the connection.
std::string exchange (int port, const std::string& request, int timeoutMs = 15000)
{
    // Connects with a 2000 ms limit and returns "no connection" on failure, which no expected
    // reply equals.
    juce::StreamingSocket client;

    if (! client.connect ("127.0.0.1", port, 2000))
        return "no connection";

    // The "empty connection" case connects and closes without sending anything. It gets an empty
    // reply, and the caller skips every reply check.
    if (request.empty())
    {
        client.close();
        return {};
    }

    client.write (request.data(), (int) request.size());
    std::string reply;
    const auto start = std::chrono::steady_clock::now();

    // Reads until the peer closes or timeoutMs runs out. When nobody answers, the result is
    // whatever arrived, possibly nothing, as the 600 ms "late" check expects.
    while (elapsedMs (start) < timeoutMs)
    {
        // Anything but 1 (a 100 ms timeout or an error) just retries, so the deadline is checked
        // every slice.
        if (client.waitUntilReady (true, 100) != 1)
            continue;

        char buffer[4096];
        // Passing false returns whatever is available instead of blocking until the buffer is
        // full. Zero or less ends the reply.
        const int n = client.read (buffer, sizeof (buffer), false);

        if (n <= 0)
            break;

        reply.append (buffer, (size_t) n);
    }

    return reply;
}

std::string get (const std::string& target, const std::string& extraHeaders = {})
{
    // Each extraHeaders line must end in CR LF. The final CR LF closes the header block, and a
    // caller may append a body after it, as "GET ignores the body" does.
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n" + extraHeaders + "\r\n";
}

std::string post (const std::string& target, const std::string& body, std::optional<std::string> contentLength = {})
{
    // contentLength replaces the real body size, so cases can announce more bytes than they send
    // (500, or a number beyond any integer).
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
           "Content-Length: " + contentLength.value_or (std::to_string (body.size())) + "\r\n\r\n" + body;
}

// Titles of the reply pages, searched for inside the h1 of each reply.
constexpr const char* signedIn = "You're signed in to Zarmik Kestrunel";
constexpr const char* notFinished = "Sign-in didn't finish";
constexpr const char* outOfDate = "This sign-in link is out of date";
constexpr const char* notFound = "Not found";

TEST (LoopbackReceiver, AnswersEachRequestOfTheTable)
{
    struct Case
    {
        const char* what;
        std::string request;
        int status;
        const char* title;
        // When this is set, exactly one delivery must carry these three values. When it is empty,
        // nothing may be delivered and the receiver must keep listening.
        std::optional<std::array<const char*, 3>> result; // refresh, zarmik, error
        // Must match exactly whether the reply took at least 4500 ms. A fast case that stalls
        // fails just as a slow case that answers early does.
        bool slow = false;                                 // waits out the read time-out
    };

    const std::string cb = "/callback?state=" + state;

    // The rules the table pins down: the path is matched exactly and case-sensitively. A parameter
    // name ignores case, but the state value must match exactly. POST reads only its body and GET
    // only its query. A later repeated parameter wins. A value that is not UTF-8 or holds a
    // control character is dropped, so "control character" keeps only the zarmik token. "wrong
    // state" drops the first character and appends '0', keeping the length the same.
    const Case cases[] = {
        { "favicon", get ("/favicon.ico"), 404, notFound, {} },
        { "path in other case", get ("/Callback?state=" + state + "&refresh_token=abc"), 404, notFound, {} },
        { "trailing slash", get ("/callback/?state=" + state + "&refresh_token=abc"), 404, notFound, {} },
        { "refresh token", get (cb + "&refresh_token=abc"), 200, signedIn, std::array<const char*, 3> { "abc", "", "" } },
        { "error with token", get (cb + "&error=access_denied&zarmik_token=zt"), 200, notFinished, std::array<const char*, 3> { "", "zt", "access_denied" } },
        { "no token", get (cb), 200, notFinished, std::array<const char*, 3> { "", "", "missing_token" } },
        { "no state", get ("/callback?refresh_token=abc"), 400, outOfDate, {} },
        { "empty state", get ("/callback?state=&refresh_token=abc"), 400, outOfDate, {} },
        { "wrong state", get ("/callback?state=" + state.substr (1) + "0&refresh_token=abc"), 400, outOfDate, {} },
        { "longer state", get (cb + "0&refresh_token=abc"), 400, outOfDate, {} },
        { "state name in capitals", get ("/callback?STATE=" + state + "&refresh_token=abc"), 200, signedIn, std::array<const char*, 3> { "abc", "", "" } },
        { "state value in capitals", get ("/callback?state=" + juce::String (state).toUpperCase().toStdString() + "&refresh_token=abc"), 400, outOfDate, {} },
        { "POST ignores the query", post (cb + "&refresh_token=q", "refresh_token=b"), 400, outOfDate, {} },
        { "POST reads the body", post ("/callback?refresh_token=q", "state=" + state + "&refresh_token=b"), 200, signedIn, std::array<const char*, 3> { "b", "", "" } },
        { "GET ignores the body", get (cb + "&refresh_token=q", "Content-Length: 15\r\n") + "refresh_token=b", 200, signedIn, std::array<const char*, 3> { "q", "", "" } },
        { "form decoding", get (cb + "&refresh_token=a%2Bb+c"), 200, signedIn, std::array<const char*, 3> { "a+b c", "", "" } },
        { "repeated parameter", get (cb + "&refresh_token=1&REFRESH_TOKEN=2"), 200, signedIn, std::array<const char*, 3> { "2", "", "" } },
        { "NUL after the state", get (cb + "%00trailing&refresh_token=abc"), 400, outOfDate, {} },
        { "state not UTF-8", get ("/callback?state=%FF" + state + "&refresh_token=abc"), 400, outOfDate, {} },
        { "token not UTF-8", get (cb + "&refresh_token=%C3%28"), 200, notFinished, std::array<const char*, 3> { "", "", "missing_token" } },
        { "control character in a value", get (cb + "&refresh_token=a%0Ab&zarmik_token=z"), 200, signedIn, std::array<const char*, 3> { "", "z", "" } },
        { "bytes that are not UTF-8 in the path", get ("/callback\xff\xfe?state=" + state), 404, notFound, {} },
        { "no request line", "\r\n\r\n", 404, notFound, {} },
        { "request line without spaces", "GARBAGE\r\n\r\n", 404, notFound, {} },
        { "no version", "GET " + cb + "&refresh_token=abc\r\n\r\n", 200, signedIn, std::array<const char*, 3> { "abc", "", "" } },
        // The request line ends at CR LF only: with bare LFs the next header line joins the last
        // parameter, whose value then holds a line end and is refused.
        { "LF line ends", "GET " + cb + "&refresh_token=lf HTTP/1.1\nHost: x\n\r\n\r\n", 200, notFinished, std::array<const char*, 3> { "", "", "missing_token" } },
        { "empty connection", "", 404, notFound, {} },
        { "body shorter than announced", post ("/callback", "state=" + state + "&refresh_token=abc", std::string ("500")), 200, signedIn, std::array<const char*, 3> { "abc", "", "" }, true },
        { "length beyond every integer", post ("/callback", "state=" + state + "&refresh_token=abc", std::string ("99999999999999999999999999")), 200, signedIn, std::array<const char*, 3> { "abc", "", "" }, true },
    };

    // Each case gets a fresh Receiver, because a delivery ends its listening.
    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Receiver r;
        ASSERT_TRUE (r.started);

        const auto start = std::chrono::steady_clock::now();
        auto reply = exchange (r.port(), c.request);
        const auto took = elapsedMs (start);

        // An empty request gets no reply to check, so only what was delivered is tested.
        if (! c.request.empty())
        {
            // Maps only the three statuses the table uses.
            const char* reason = c.status == 200 ? "OK" : c.status == 404 ? "Not Found" : "Bad Request";
            EXPECT_EQ (reply.substr (0, reply.find ("\r\n")), "HTTP/1.1 " + std::to_string (c.status) + " " + reason);
            EXPECT_NE (reply.find (std::string ("<h1>") + c.title + "</h1>"), std::string::npos) << reply;
            // 4500 ms sits just below the 5 s wait for data named in the idle-connection test.
            // Slow cases reach it and fast ones must stay under it.
            EXPECT_EQ (c.slow, took >= 4500) << took << " ms";
        }

        if (c.result.has_value())
        {
            // The 60 s limit leaves room on a loaded machine. The delivery can come after the
            // reply has been read.
            ASSERT_TRUE (eventually ([&] { return r.delivered().size() == 1; }, 60000));
            auto result = r.delivered()[0];
            EXPECT_EQ (result.refreshToken, (*c.result)[0]);
            EXPECT_EQ (result.zarmikToken, (*c.result)[1]);
            EXPECT_EQ (result.error, (*c.result)[2]);

            // Listening has stopped: nobody answers another request.
            EXPECT_EQ (exchange (r.port(), get (cb + "&refresh_token=late"), 600), "");
        }
        else
        {
            // Nothing was delivered and the receiver still takes the real callback.
            reply = exchange (r.port(), get (cb + "&refresh_token=follow-up"));
            // A follow-up after a rejected request shows that the rejection left the receiver
            // listening and delivered nothing.
            EXPECT_NE (reply.find (signedIn), std::string::npos);
            ASSERT_TRUE (eventually ([&] { return r.delivered().size() == 1; }, 60000));
            EXPECT_EQ (r.delivered()[0].refreshToken, "follow-up");
        }

        // The pause gives a stray second delivery time to appear before the count is checked.
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        EXPECT_EQ (r.delivered().size(), 1u);
    }
}

// The replies as an independent client reads them.
juce::String curl (int port, const juce::String& target, const juce::String& writeOut = {})
{
    // --include puts the headers into the output for comparison. --globoff keeps the target
    // literal. --max-time bounds the run to 10 s.
    juce::StringArray args { "curl", "--silent", "--show-error", "--include", "--globoff", "--max-time", "10" };

    // With a write-out format, the body goes to /dev/null and the output holds only the formatted
    // values.
    if (writeOut.isNotEmpty())
        args.addArray ({ "--output", "/dev/null", "--write-out", writeOut });

    args.add ("http://127.0.0.1:" + juce::String (port) + target);
    juce::ChildProcess process;

    if (! process.start (args))
        return "curl did not start";

    auto out = process.readAllProcessOutput();
    process.waitForProcessToFinish (15000);
    return out;
}

TEST (LoopbackReceiver, RepliesByteForByteAsCurlReadsThem)
{
    const std::string body =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Zarmik Kestrunel</title><style>"
        "body{background:#171717;color:#fff;font:15px -apple-system,\"Segoe UI\",sans-serif;display:flex;"
        "align-items:center;justify-content:center;height:90vh;margin:0}div{max-width:420px;text-align:center}"
        "h1{font-size:20px}p{color:#bbb;line-height:1.5}</style></head><body><div><h1>You're signed in to Zarmik Kestrunel"
        "</h1><p>You can close this tab and go back to your DAW.</p></div></body></html>";
    // The full expected reply: the exact header order, CR LF line ends, a Content-Length equal to
    // the body size, no-store and Connection: close.
    const std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: "
                                 + std::to_string (body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;

    Receiver r;
    ASSERT_TRUE (r.started);

    // Each other reply's announced length is what curl received.
    for (auto* target : { "/favicon.ico", "/callback?state=wrong" })
    {
        // The output reads "status downloaded-bytes announced-length", for example "404 512 512".
        auto out = curl (r.port(), target, "%{http_code} %{size_download} %header{content-length}");
        auto status = out.upToFirstOccurrenceOf (" ", false, false);
        EXPECT_TRUE (status == "404" || status == "400") << out;
        auto sizes = out.fromFirstOccurrenceOf (" ", false, false);
        // The text between the first and second spaces must equal the rest of the output, meaning
        // the downloaded size equals the header.
        EXPECT_EQ (sizes.upToFirstOccurrenceOf (" ", false, false), sizes.fromFirstOccurrenceOf (" ", false, false)) << out;
    }

    auto out = curl (r.port(), juce::String ("/callback?state=") + state + "&refresh_token=abc");
    // Compares the whole output byte for byte, headers included.
    EXPECT_EQ (out.toStdString(), expected);
    ASSERT_TRUE (eventually ([&] { return r.delivered().size() == 1; }, 60000));
}

// Clients that connect and then send nothing, or half a request, hold only their own connections:
// the browser's callback that comes after them is answered by curl's first try and delivered, also
// past the number of connections the receiver reads side by side.
TEST (LoopbackReceiver, ServesTheCallbackWhateverIdleConnectionsDo)
{
    // Two counts, the second 72 past maxConnections. Each is tried with silent sockets and with
    // sockets that sent half a request line.
    for (const int idleCount : { 60, LoopbackReceiver::maxConnections + 72 })
        for (const std::string sent : { std::string(), std::string ("GET /callback?state=") })
        {
            SCOPED_TRACE (std::to_string (idleCount) + (sent.empty() ? " silent" : " half-request") + " connections");
            Receiver r;
            ASSERT_TRUE (r.started);

            // The raw sockets stay open until curl is done, so all of them are still idle while it
            // runs.
            std::vector<int> idle;
            for (int i = 0; i < idleCount; ++i)
            {
                const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
                ASSERT_GE (fd, 0);
                idle.push_back (fd);
                sockaddr_in address {};
                address.sin_family = AF_INET;
                address.sin_port = htons ((uint16_t) r.port());
                address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
                ASSERT_EQ (0, ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)));
                // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE in the test
                // process.
                if (! sent.empty())
                    ASSERT_EQ ((ssize_t) sent.size(), ::send (fd, sent.data(), sent.size(), MSG_NOSIGNAL));
            }

            // curl gives up after 10 s; every idle connection alone may wait 5 s for its data.
            const auto out = curl (r.port(), juce::String ("/callback?state=") + state + "&refresh_token=abc");
            EXPECT_TRUE (out.startsWith ("HTTP/1.1 200 OK\r\n")) << out;
            EXPECT_TRUE (out.contains ("<h1>You're signed in to Zarmik Kestrunel</h1>")) << out;
            ASSERT_TRUE (eventually ([&] { return r.delivered().size() == 1; }, 60000));
            EXPECT_EQ (r.delivered()[0].refreshToken, "abc");

            // The idle sockets are closed only after the delivery has been checked.
            for (const int fd : idle)
                ::close (fd);
        }
}

TEST (LoopbackReceiver, ListensOnLoopbackOnlyAndNamesItsPort)
{
    Receiver r;
    ASSERT_TRUE (r.started);
    EXPECT_GT (r.port(), 0);
    EXPECT_EQ (r.receiver->getRedirectUri(), "http://127.0.0.1:" + juce::String (r.port()) + "/callback");

    // Every socket of this process bound to the port is bound to 127.0.0.1.
    int found = 0;

    // Walks every descriptor of this process. getsockname fails for those that are not sockets,
    // and they are skipped.
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc/self/fd"), false, "*", juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles))
    {
        // Each entry's file name is the descriptor number.
        const int fd = entry.getFile().getFileName().getIntValue();
        sockaddr_storage address {};
        socklen_t length = sizeof (address);

        if (::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length) != 0)
            continue;

        if (address.ss_family == AF_INET)
        {
            auto& in = reinterpret_cast<sockaddr_in&> (address);

            if (ntohs (in.sin_port) == r.port())
            {
                ++found;
                EXPECT_EQ (ntohl (in.sin_addr.s_addr), INADDR_LOOPBACK);
            }
        }
        else if (address.ss_family == AF_INET6)
        {
            // No IPv6 socket may hold the same port.
            EXPECT_NE (ntohs (reinterpret_cast<sockaddr_in6&> (address).sin6_port), r.port());
        }
    }

    // With no client connected yet, exactly one socket uses the port: the listening one.
    EXPECT_EQ (found, 1);

    // A receiver that is never started has no port.
    LoopbackReceiver idle ("s", [] (const LoopbackReceiver::Result&) {});
    // getPort is 0 until startListening succeeds.
    EXPECT_EQ (idle.getPort(), 0);
}

TEST (LoopbackReceiver, StopsQuicklyWhileAClientSitsIdle)
{
    for (const std::string sent : { std::string(), std::string ("GET /callback?state=") })
    {
        SCOPED_TRACE (sent.empty() ? "nothing sent" : "half a request sent");
        Receiver r;
        ASSERT_TRUE (r.started);

        juce::StreamingSocket client;
        ASSERT_TRUE (client.connect ("127.0.0.1", r.port(), 2000));

        if (! sent.empty())
            client.write (sent.data(), (int) sent.size());

        // Let the receiver take the connection and wait for its data.
        std::this_thread::sleep_for (std::chrono::milliseconds (400));

        // The receiver waits for its thread; the exit request is noticed at once.
        const auto start = std::chrono::steady_clock::now();
        // Destroying the receiver must return within a second even though its thread is waiting on
        // the idle client.
        r.receiver.reset();
        EXPECT_LT (elapsedMs (start), 1000);
        // The idle client never completed a request, so nothing may have been delivered.
        EXPECT_TRUE (r.delivered().empty());
    }
}

// A client that connects and goes without reading the reply: a port scan ("nc -z") closes at once,
// a browser tab may close or reset the connection after sending its request.
void connectAndLeave (int port, const std::string& request, bool reset)
{
    // The ASSERTs return early from this void function on failure, and the socket is then left
    // open.
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    ASSERT_GE (fd, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ASSERT_EQ (0, ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)));

    // The whole request is sent before leaving, so the receiver sees a full request whose reply
    // has no reader.
    if (! request.empty())
        ASSERT_EQ ((ssize_t) request.size(), ::send (fd, request.data(), request.size(), MSG_NOSIGNAL));

    if (reset)
    {
        const linger abortive { 1, 0 }; // close sends RST instead of FIN
        ::setsockopt (fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof (abortive));
    }

    ::close (fd);
}

TEST (LoopbackReceiver, ClientsThatCloseOrResetNeverRaiseSigpipe)
{
    // The fake cloud's server ignores SIGPIPE for the whole test program, so the receiver runs in a
    // fresh copy of the program with the signal at its default disposition, which ends the process.
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // The block runs in a child process. Exit code 0 means the final callback was answered,
    // delivered and carried "kept"; 2 means the receiver did not start and 3 means a wrong
    // outcome. Death by SIGPIPE would also fail the expectation. The loops make 20 × 3 × 2 = 120
    // abandoned connections.
    EXPECT_EXIT (
        {
            std::signal (SIGPIPE, SIG_DFL);
            Receiver r;

            if (! r.started)
                std::exit (2);

            for (int round = 0; round < 20; ++round)
                for (const auto& request : { std::string(), get ("/favicon.ico"), get ("/callback?state=stale&refresh_token=abc") })
                    for (const bool reset : { false, true })
                        connectAndLeave (r.port(), request, reset);

            // Connections are taken one at a time: this one is answered after all of the above.
            const auto reply = exchange (r.port(), get ("/callback?state=" + state + "&refresh_token=kept"));
            const bool answered = reply.find (signedIn) != std::string::npos;
            const bool delivered = eventually ([&] { return r.delivered().size() == 1; }, 10000);
            std::exit (answered && delivered && r.delivered()[0].refreshToken == "kept" ? 0 : 3);
        },
        ::testing::ExitedWithCode (0), "");
}

TEST (LoopbackReceiver, DeliversAndPrintsNoToken)
{
    // Made-up token values that are searched for in the captured output.
    const std::string secretRefresh = "AMf-vBsecret-refresh-token-6f1d2", secretService = "zk_live_secret_service_token";
    // Records what is printed while the inner block runs.
    OutputCapture capture;

    {
        // The Receiver is destroyed inside the block, so anything printed during its stop is
        // captured as well.
        Receiver r;
        exchange (r.port(), get ("/callback?state=" + state + "&refresh_token=" + secretRefresh + "&zarmik_token=" + secretService));
        EXPECT_TRUE (eventually ([&] { return r.delivered().size() == 1; }, 60000));
    }

    auto printed = capture.text();

    // The state must not appear in the output either.
    for (auto& secret : { secretRefresh, secretService, state })
        EXPECT_EQ (printed.find (secret), std::string::npos) << secret;
}

TEST (LoopbackParameters, DecodeAndReplaceByNameIgnoringCase)
{
    // "A=2" replaces the value of "a" but keeps the first name and its place. "=skipped" has no
    // name and is dropped. "novalue" gets an empty value. The malformed escapes "%zz%4" stay
    // literal. "%2b" decodes to "+" while "+" decodes to a space.
    auto p = parseParameters ("a=1&b=x+y%20z&A=2&=skipped&novalue&c=%zz%4&d=%41%2b+");
    EXPECT_EQ (p.getAllKeys(), (juce::StringArray { "a", "b", "novalue", "c", "d" }));
    EXPECT_EQ (p["A"], "2");
    EXPECT_EQ (p["b"], "x y z");
    EXPECT_EQ (p["novalue"], "");
    EXPECT_EQ (p["c"], "%zz%4");
    EXPECT_EQ (p["d"], "A+ ");
    // Percent-escaped UTF-8 bytes decode into single characters.
    EXPECT_EQ (parseParameters (juce::String::fromUTF8 ("name=%C3%A9t%C3%A9"))["name"], juce::String::fromUTF8 ("été"));
    // An empty string yields no parameters.
    EXPECT_EQ (parseParameters ("").size(), 0);
}

TEST (LoopbackRequests, TheLengthOfACompleteRequest)
{
    // Returns the header length plus the announced body length once the blank line has arrived,
    // and -1 before that.
    auto length = [] (const std::string& s) { return LoopbackReceiver::completeRequestLength (s.data(), s.size()); };

    // Each header below ends where its text ends; the value is the header's length plus the body's.
    const std::pair<std::string, juce::int64> cases[] = {
        { "GET / HTTP/1.1\r\n\r\n", 0 },
        { "POST / HTTP/1.1\r\ncontent-LENGTH:  12 \r\n\r\n", 12 },
        { "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\n", 7 },
        { "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 0 },
        { "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 0 },
        { "POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n", 12 },
        { "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999999999\r\n\r\n", 65536 },
        { "POST / HTTP/1.1\rContent-Length: 3\n\r\n\r\n", 3 },
        { "POST / HTTP/1.1\r\nX-Content-Length: 3\r\n\r\n", 0 },
    };

    // For example, "GET / HTTP/1.1\r\n\r\n" is 18 bytes with no body, so the expected value is 18.
    for (auto& [header, body] : cases)
        EXPECT_EQ (length (header), (juce::int64) header.size() + body) << header;

    // No blank line yet, so the request is incomplete.
    EXPECT_EQ (length ("GET / HTTP/1.1\r\nHost: x\r\n"), -1);
    // 38 header bytes (17 + 19 + 2) plus the 3 announced. The extra body bytes are not counted.
    EXPECT_EQ (length ("POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef"), 38 + 3);
    // Empty input is incomplete, not zero.
    EXPECT_EQ (length (""), -1);
}
} // namespace
