#include "FakeCloud.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace Kestrunel::Testing
{
namespace
{
    bool equalsIgnoringCase (const std::string& a, const std::string& b)
    {
        // The sizes are compared first, so std::equal never reads past the end of b. The cast to
        // unsigned char keeps std::tolower defined for bytes above 127.
        return a.size() == b.size()
            && std::equal (a.begin(), a.end(), b.begin(),
                           [] (char x, char y) { return std::tolower ((unsigned char) x) == std::tolower ((unsigned char) y); });
    }

    bool isPseudoHeader (const std::string& name)
    {
        // httplib adds the peer's addresses to the header set; they were never sent.
        return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
    }
} // namespace

// Returns the first header that matches. An empty result can also mean a header sent with an empty
// value; hasHeader tells the two apart.
std::string RecordedRequest::header (const std::string& name) const
{
    for (auto& h : headers)
        if (equalsIgnoringCase (h.first, name))
            return h.second;

    return {};
}

bool RecordedRequest::hasHeader (const std::string& name) const
{
    for (auto& h : headers)
        if (equalsIgnoringCase (h.first, name))
            return true;

    return false;
}

// The content type stays at its default, "application/json".
FakeReply FakeReply::json (int status, std::string body)
{
    FakeReply r;
    r.status = status;
    r.body = std::move (body);
    return r;
}

FakeReply FakeReply::text (int status, std::string body, std::string contentType)
{
    return bytes (status, std::move (body), std::move (contentType));
}

FakeReply FakeReply::bytes (int status, std::string body, std::string contentType)
{
    FakeReply r;
    r.status = status;
    r.body = std::move (body);
    r.contentType = std::move (contentType);
    return r;
}

FakeReply FakeReply::stall()
{
    FakeReply r;
    r.mode = Mode::stall;
    return r;
}

FakeReply FakeReply::trickle (std::string body, std::size_t chunkBytes, int intervalMs)
{
    FakeReply r;
    r.mode = Mode::trickle;
    r.body = std::move (body);
    // A chunk size of 0 is raised to 1, so each call of the trickle content provider writes at
    // least one byte and the offset moves on.
    r.trickleChunkBytes = std::max<std::size_t> (1, chunkBytes);
    r.trickleIntervalMs = intervalMs;
    return r;
}

FakeReply FakeReply::oversized (std::size_t count)
{
    FakeReply r;
    r.mode = Mode::oversized;
    r.oversizedBytes = count;
    return r;
}

// A redirect has an empty body; only the status and the Location header carry its meaning.
FakeReply FakeReply::redirect (int status, std::string location)
{
    FakeReply r;
    r.status = status;
    r.contentType = "text/plain";
    r.headers.emplace_back ("Location", std::move (location));
    return r;
}

FakeReply& FakeReply::withHeader (std::string name, std::string value)
{
    headers.emplace_back (std::move (name), std::move (value));
    return *this;
}

FakeReply& FakeReply::withDelay (int ms)
{
    delayMs = ms;
    return *this;
}

FakeReply& FakeReply::afterGate (std::string name)
{
    gate = std::move (name);
    return *this;
}

//==============================================================================
struct FakeCloud::Impl
{
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Every map here is keyed by keyOf, for example "GET /user/profile".
    std::map<std::string, FakeReply> replies;
    std::map<std::string, std::deque<FakeReply>> queued;
    std::map<std::string, std::function<FakeReply (const RecordedRequest&)>> handlers;
    std::map<std::string, std::function<FakeReply (const RecordedRequest&)>> prefixHandlers;
    std::vector<RecordedRequest> log;
    bool stopping = false;
    unsigned releaseGeneration = 0;
    std::map<std::string, bool> openGates;
    // The number of replies waiting at each gate right now, not the number that have passed it.
    std::map<std::string, std::size_t> heldAtGate;
    unsigned gateGeneration = 0; // moves on in clearReplies(), which lets every held reply go

    // Because the method and a space lead the key, a prefix key such as "GET /preset/" matches
    // only requests with the same method.
    static std::string keyOf (const std::string& method, const std::string& path) { return method + " " + path; }

    // Waits up to ms, or less when the server stops (or, for a stall, when stalls are released
    // after the request arrived, as counted by the generation taken when it was logged).
    // Returns false when the reply should be abandoned.
    bool pause (int ms, bool untilReleased, unsigned generation = 0)
    {
        std::unique_lock<std::mutex> l (mutex);
        // A stall waits with no timeout and ignores ms. A stall ends only when stopping is set or
        // releaseGeneration has moved past the generation taken when its request was logged.
        auto done = [&] { return stopping || (untilReleased && releaseGeneration != generation); };

        if (untilReleased)
            changed.wait (l, done);
        else
            changed.wait_for (l, std::chrono::milliseconds (ms), done);

        // Returns false only when the server is stopping, so a released stall still counts as a
        // normal end.
        return ! stopping;
    }

    // Holds a reply until its gate opens, the gates are cleared or the server stops. Returns false
    // when the reply should be abandoned.
    bool passGate (const std::string& name)
    {
        std::unique_lock<std::mutex> l (mutex);
        // The generation is taken before waiting, so a clearReplies() call made during the wait is
        // seen as a change.
        const auto generation = gateGeneration;

        // operator[] adds a closed entry for a gate name it has not seen yet.
        if (openGates[name])
            return ! stopping;

        // The count is raised and waiters are woken, so waitForHeld sees this reply as held.
        ++heldAtGate[name];
        changed.notify_all();
        changed.wait (l, [&] { return stopping || gateGeneration != generation || openGates[name]; });

        // If clearReplies ran during the wait, heldAtGate is already empty. Decrementing it then
        // would add an entry and wrap the unsigned count below zero.
        if (gateGeneration == generation)
            --heldAtGate[name];

        return ! stopping;
    }

    FakeReply replyFor (const RecordedRequest& request)
    {
        // The handler is copied out and called after the lock is released. Handlers may block for
        // a long time, and every other request, and every test call, needs this mutex.
        std::function<FakeReply (const RecordedRequest&)> handler;

        {
            const std::lock_guard<std::mutex> l (mutex);
            auto key = keyOf (request.method, request.path);
            auto q = queued.find (key);

            if (q != queued.end() && ! q->second.empty())
            {
                // A queued reply is used up even when a handler exists for the same key.
                auto r = std::move (q->second.front());
                q->second.pop_front();
                return r;
            }

            auto h = handlers.find (key);

            if (h != handlers.end())
                handler = h->second;
        }

        if (handler)
            return handler (request);

        {
            // The lock is taken again, so the scripting may have changed since the first look.
            const std::lock_guard<std::mutex> l (mutex);
            auto it = replies.find (keyOf (request.method, request.path));

            if (it != replies.end())
                return it->second;

            // Keys sort so that a longer prefix of the same request comes later.
            auto key = keyOf (request.method, request.path);

            // Every prefix is tried, and the last match wins. std::map keeps keys sorted, so for
            // "GET /preset/xy" both "GET /preset/" and "GET /preset/x" match, and the longer one
            // comes later.
            for (auto& p : prefixHandlers)
                if (key.compare (0, p.first.size(), p.first) == 0)
                    handler = p.second;
        }

        if (handler)
            return handler (request);

        return FakeReply::json (404, R"({"error":{"message":"not scripted"}})");
    }

    RecordedRequest record (const httplib::Request& req, unsigned& generation)
    {
        RecordedRequest r;
        r.method = req.method;
        // The target holds the path and the query. With no '?', substr(0, npos) keeps the whole
        // target as the path.
        auto q = req.target.find ('?');
        r.path = req.target.substr (0, q);
        r.query = q == std::string::npos ? std::string() : req.target.substr (q + 1);
        r.body = req.body;

        for (auto& h : req.headers)
            if (! isPseudoHeader (h.first))
                r.headers.emplace_back (h.first, h.second);

        const std::lock_guard<std::mutex> l (mutex);
        // The request is logged before its reply is chosen, so tests see it even when the reply
        // stalls or waits at a gate.
        log.push_back (r);
        // A release that a test sends once it has seen this request in the log ends its stall.
        generation = releaseGeneration;
        changed.notify_all();
        return r;
    }

    void handle (const httplib::Request& req, httplib::Response& res)
    {
        unsigned generation = 0;
        // record fills in generation, and replyFor gets the recorded copy.
        auto reply = replyFor (record (req, generation));

        if (reply.mode == FakeReply::Mode::stall)
        {
            // A stall skips gates and delays. It always ends with an empty 503, whether it was
            // released or the server is stopping.
            pause (0, true, generation);
            res.status = 503;
            return;
        }

        // The gate is passed before the delay, so withDelay is counted from the moment the gate
        // opens.
        if (! reply.gate.empty() && ! passGate (reply.gate))
            return;

        if (reply.delayMs > 0 && ! pause (reply.delayMs, false))
            return;

        res.status = reply.status;

        for (auto& h : reply.headers)
            res.set_header (h.first, h.second);

        switch (reply.mode)
        {
            case FakeReply::Mode::normal:
            case FakeReply::Mode::stall:
                res.set_content (reply.body, reply.contentType.c_str());
                break;

            case FakeReply::Mode::trickle:
            {
                // The body is shared with the provider lambda, which httplib calls after handle
                // has returned.
                auto body = std::make_shared<std::string> (reply.body);
                const auto chunk = reply.trickleChunkBytes;
                const auto interval = reply.trickleIntervalMs;

                res.set_content_provider (body->size(), reply.contentType.c_str(),
                    [this, body, chunk, interval] (size_t offset, size_t length, httplib::DataSink& sink)
                    {
                        // The first chunk goes out at once, and each later one waits for the
                        // interval. Returning false when stopping ends the response early.
                        if (offset > 0 && ! pause (interval, false))
                            return false;

                        // For example, a 10-byte body with 4-byte chunks is written at offsets 0,
                        // 4 and 8 as 4, 4 and 2 bytes, with a wait before the second and the
                        // third.
                        const auto n = std::min ({ chunk, length, body->size() - offset });
                        return sink.write (body->data() + offset, n);
                    });
                break;
            }

            case FakeReply::Mode::oversized:
            {
                res.set_content_provider (reply.oversizedBytes, reply.contentType.c_str(),
                    [this] (size_t offset, size_t length, httplib::DataSink& sink)
                    {
                        {
                            // The stopping flag is checked before each block, so a large oversized
                            // reply does not keep the destructor waiting.
                            const std::lock_guard<std::mutex> l (mutex);

                            if (stopping)
                                return false;
                        }

                        // Each block is at most 64 KiB of 'x'. Only the very first byte of the
                        // body becomes '{'.
                        std::string block (std::min<size_t> (length, 64 * 1024), 'x');

                        if (offset == 0)
                            block[0] = '{';

                        return sink.write (block.data(), block.size());
                    });
                break;
            }
        }
    }
};

FakeCloud::FakeCloud() : impl (std::make_unique<Impl>())
{
    // Answered before anything else and never recorded: the constructor's check that the server runs.
    constexpr const char* readyPath = "/fake-cloud-ready";
    impl->server.Get (readyPath, [] (const httplib::Request&, httplib::Response& res) { res.status = 204; });

    auto handler = [this] (const httplib::Request& req, httplib::Response& res) { impl->handle (req, res); };
    impl->server.Get (".*", handler);
    impl->server.Post (".*", handler);
    impl->server.Put (".*", handler);
    impl->server.Patch (".*", handler);
    impl->server.Delete (".*", handler);
    impl->server.Options (".*", handler);
    // With a count of 1, each connection serves a single request and is then closed.
    impl->server.set_keep_alive_max_count (1);

    // bind_to_any_port returns the chosen port, or a value of zero or below when binding fails.
    impl->port = impl->server.bind_to_any_port ("127.0.0.1");

    if (impl->port <= 0)
        throw std::runtime_error ("fake cloud: cannot listen on 127.0.0.1");

    impl->thread = std::thread ([this] { impl->server.listen_after_bind(); });

    // The server starts its workers once it listens, and takes connections only after that. An
    // answered request therefore means every thread of the server runs, so the program's threads
    // stay as they are from here on (tests look at them).
    httplib::Client probe ("127.0.0.1", impl->port);
    probe.set_connection_timeout (30, 0);
    probe.set_read_timeout (30, 0);

    if (auto answer = probe.Get (readyPath); ! answer || answer->status != 204)
    {
        // The thread is stopped and joined before throwing. Otherwise the joinable std::thread
        // inside Impl would call std::terminate when Impl is destroyed.
        impl->server.stop();
        impl->thread.join();
        throw std::runtime_error ("fake cloud: the server did not start");
    }
}

FakeCloud::~FakeCloud()
{
    {
        // stopping is set under the mutex and every waiter is woken before server.stop(). Held,
        // delayed, stalled and streaming replies then give up instead of keeping the server's
        // workers busy.
        const std::lock_guard<std::mutex> l (impl->mutex);
        impl->stopping = true;
        impl->changed.notify_all();
    }

    impl->server.stop();

    // The thread is not joinable only when the constructor threw before starting it.
    if (impl->thread.joinable())
        impl->thread.join();
}

int FakeCloud::port() const
{
    return impl->port;
}

std::string FakeCloud::baseUrl() const
{
    return "http://127.0.0.1:" + std::to_string (impl->port);
}

void FakeCloud::setReply (const std::string& method, const std::string& path, FakeReply reply)
{
    const std::lock_guard<std::mutex> l (impl->mutex);
    // This replaces any earlier reply for the same method and path.
    impl->replies[Impl::keyOf (method, path)] = std::move (reply);
}

void FakeCloud::queueReply (const std::string& method, const std::string& path, FakeReply reply)
{
    const std::lock_guard<std::mutex> l (impl->mutex);
    // This appends to the queue; each request takes the front reply.
    impl->queued[Impl::keyOf (method, path)].push_back (std::move (reply));
}

void FakeCloud::setHandler (const std::string& method, const std::string& path,
                            std::function<FakeReply (const RecordedRequest&)> handler)
{
    const std::lock_guard<std::mutex> l (impl->mutex);
    impl->handlers[Impl::keyOf (method, path)] = std::move (handler);
}

void FakeCloud::setPrefixHandler (const std::string& method, const std::string& pathPrefix,
                                  std::function<FakeReply (const RecordedRequest&)> handler)
{
    const std::lock_guard<std::mutex> l (impl->mutex);
    impl->prefixHandlers[Impl::keyOf (method, pathPrefix)] = std::move (handler);
}

// Clears all scripting and all gates, and moves gateGeneration on so every held reply goes out.
// The log and stalled replies are left as they are.
void FakeCloud::clearReplies()
{
    const std::lock_guard<std::mutex> l (impl->mutex);
    impl->replies.clear();
    impl->queued.clear();
    impl->handlers.clear();
    impl->prefixHandlers.clear();
    impl->openGates.clear();
    impl->heldAtGate.clear();
    ++impl->gateGeneration;
    impl->changed.notify_all();
}

std::vector<RecordedRequest> FakeCloud::requests() const
{
    const std::lock_guard<std::mutex> l (impl->mutex);
    return impl->log;
}

std::vector<RecordedRequest> FakeCloud::requestsTo (const std::string& method, const std::string& path) const
{
    std::vector<RecordedRequest> result;

    // Works on a copy of the log and compares the path without the query.
    for (auto& r : requests())
        if (r.method == method && r.path == path)
            result.push_back (r);

    return result;
}

std::size_t FakeCloud::requestCount() const
{
    const std::lock_guard<std::mutex> l (impl->mutex);
    return impl->log.size();
}

void FakeCloud::clearLog()
{
    const std::lock_guard<std::mutex> l (impl->mutex);
    // waitForRequests counts the log's size, so after clearing, counts start again from zero.
    impl->log.clear();
}

bool FakeCloud::waitForRequests (std::size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> l (impl->mutex);
    // Woken by record(). On timeout, it returns the predicate's last value.
    return impl->changed.wait_for (l, std::chrono::milliseconds (timeoutMs),
                                   [&] { return impl->log.size() >= count; });
}

void FakeCloud::openGate (const std::string& name)
{
    const std::lock_guard<std::mutex> l (impl->mutex);
    // The gate stays open until clearReplies() closes every gate again.
    impl->openGates[name] = true;
    impl->changed.notify_all();
}

bool FakeCloud::waitForHeld (const std::string& gate, std::size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> l (impl->mutex);
    // Compares with the number held at this moment. That number drops as held replies leave.
    return impl->changed.wait_for (l, std::chrono::milliseconds (timeoutMs), [&] {
        auto it = impl->heldAtGate.find (gate);
        return it != impl->heldAtGate.end() && it->second >= count;
    });
}

void FakeCloud::releaseStalled()
{
    const std::lock_guard<std::mutex> l (impl->mutex);
    // Only stalls logged before this call end. A stall that arrives later takes the new generation
    // and waits for the next release.
    ++impl->releaseGeneration;
    impl->changed.notify_all();
}
} // namespace Kestrunel::Testing
