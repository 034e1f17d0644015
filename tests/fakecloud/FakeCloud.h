#pragma once

// The fake cloud: an HTTP server on 127.0.0.1 with an ephemeral port, run inside the test process,
// that answers with scripted replies per method and path and logs every request it receives.
// Point the program at it with KESTRUNEL_CLOUD_URL = baseUrl().

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Kestrunel::Testing
{
/** One request as the fake cloud received it. */
struct RecordedRequest
{
    std::string method;
    std::string path;   // without the query
    std::string query;  // after "?", as sent; empty when there is none
    std::vector<std::pair<std::string, std::string>> headers; // as sent, ordered by name
    std::string body;

    /** The value of a header (name compared without regard to case); empty when missing. */
    std::string header (const std::string& name) const;
    bool hasHeader (const std::string& name) const;
};

/** A scripted reply. */
struct FakeReply
{
    enum class Mode
    {
        normal,    // status, headers and body at once (after delayMs)
        stall,     // never answers until releaseStalled() or the server stops
        trickle,   // the body in chunks of trickleChunkBytes, one every trickleIntervalMs
        oversized  // oversizedBytes of body made on the fly (a "{" then "x"s), with its length announced
    };

    int status = 200;
    std::string body;
    std::string gate; // when set, the reply waits until the test opens this gate (FakeCloud::openGate)
    std::string contentType = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    Mode mode = Mode::normal;
    int delayMs = 0;
    std::size_t trickleChunkBytes = 1;
    int trickleIntervalMs = 0;
    std::size_t oversizedBytes = 0;

    static FakeReply json (int status, std::string body);
    static FakeReply text (int status, std::string body, std::string contentType = "text/plain");
    static FakeReply bytes (int status, std::string body, std::string contentType);
    static FakeReply stall();
    static FakeReply trickle (std::string body, std::size_t chunkBytes, int intervalMs);
    static FakeReply oversized (std::size_t bytes);
    static FakeReply redirect (int status, std::string location);

    FakeReply& withHeader (std::string name, std::string value);
    FakeReply& withDelay (int ms);
    /** Holds the reply, once its request has arrived, until the test opens the named gate: a reply
        the test needs to be still on its way stays so for as long as the test wants. */
    FakeReply& afterGate (std::string name);
};

class FakeCloud
{
public:
    FakeCloud();
    ~FakeCloud();

    int port() const;
    std::string baseUrl() const; // "http://127.0.0.1:<port>"

    /** The reply to every method+path request from now on (path without query). */
    void setReply (const std::string& method, const std::string& path, FakeReply reply);
    /** A reply for the next such request only; queued ones are used in order before setReply's. */
    void queueReply (const std::string& method, const std::string& path, FakeReply reply);
    /** A reply made for each method+path request from the request itself (after queued replies,
        before setReply's). Runs on a server thread. */
    void setHandler (const std::string& method, const std::string& path,
                     std::function<FakeReply (const RecordedRequest&)> handler);
    /** Like setHandler, for every path that begins with pathPrefix (after exact handlers; the
        longest matching prefix wins). */
    void setPrefixHandler (const std::string& method, const std::string& pathPrefix,
                           std::function<FakeReply (const RecordedRequest&)> handler);
    /** Unscripted requests get 404 with {"error":{"message":"not scripted"}}. */
    void clearReplies();

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requestsTo (const std::string& method, const std::string& path) const;
    std::size_t requestCount() const;
    void clearLog();

    /** Waits until at least count requests have arrived; false after timeoutMs. */
    bool waitForRequests (std::size_t count, int timeoutMs) const;

    /** Lets every stalled reply end (with an empty 503). */
    void releaseStalled();

    /** Opens a gate: the replies held at it go out, and later ones pass it at once. Gates start
        closed; clearReplies() lets every held reply go and closes every gate again. */
    void openGate (const std::string& name);
    /** Waits until count replies are held at the gate at once; false after timeoutMs. */
    bool waitForHeld (const std::string& gate, std::size_t count, int timeoutMs) const;

    FakeCloud (const FakeCloud&) = delete;
    FakeCloud& operator= (const FakeCloud&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
} // namespace Kestrunel::Testing
