#include "services/LoopbackReceiver.h"
#include "services/ServiceSupport.h"
#include "services/WorkerThreads.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

namespace Kestrunel
{
namespace
{
    // Every wait is cut into slices this long so that a request to exit is noticed in time.
    constexpr int exitCheckMs = 100;

    using Bytes = std::string_view;

    Bytes bytesOf (const void* data, size_t size)
    {
        return size == 0 ? Bytes() : Bytes (static_cast<const char*> (data), size);
    }

    char lowerAscii (char c) { return c >= 'A' && c <= 'Z' ? (char) (c - 'A' + 'a') : c; }

    bool startsWithIgnoringCase (Bytes text, Bytes prefix)
    {
        return text.size() >= prefix.size()
            && std::equal (prefix.begin(), prefix.end(), text.begin(),
                           [] (char a, char b) { return lowerAscii (a) == lowerAscii (b); });
    }

    int hexValue (char c)
    {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // "+" becomes a space, then "%" and two hexadecimal digits the byte they denote.
    std::string formDecoded (Bytes text)
    {
        std::string out;
        out.reserve (text.size());

        for (size_t i = 0; i < text.size(); ++i)
        {
            const char c = text[i];

            if (c == '%' && i + 2 < text.size()
                && hexValue (text[i + 1]) >= 0 && hexValue (text[i + 2]) >= 0)
            {
                out += (char) (hexValue (text[i + 1]) * 16 + hexValue (text[i + 2]));
                i += 2;
            }
            else
            {
                out += c == '+' ? ' ' : c;
            }
        }

        return out;
    }

    // A decoded name or value is kept only as valid UTF-8 without control characters (a NUL would
    // cut the text short, so that a longer state could pass as the expected one).
    bool decodedText (const std::string& bytes, juce::String& text)
    {
        for (auto ch : bytes)
            if ((unsigned char) ch < 0x20 || ch == 0x7f)
                return false;

        juce::String decoded;

        if (! textFromUtf8 (juce::MemoryBlock (bytes.data(), bytes.size()), decoded))
            return false;

        // An over-long encoding can still spell a control character.
        for (auto c : decoded)
            if (c < 0x20 || c == 0x7f)
                return false;

        text = decoded;
        return true;
    }

    // Compares every byte whatever the first difference, so the time taken tells nothing about
    // how much of a guessed state was right.
    bool equalInConstantTime (const juce::String& a, const juce::String& b)
    {
        const auto* pa = a.toRawUTF8();
        const auto* pb = b.toRawUTF8();
        const auto na = a.getNumBytesAsUTF8();
        const auto nb = b.getNumBytesAsUTF8();
        unsigned difference = na == nb ? 0u : 1u;

        for (size_t i = 0; i < na; ++i)
            difference |= (unsigned) (unsigned char) pa[i] ^ (unsigned) (unsigned char) (i < nb ? pb[i] : ~pa[i]);

        return difference == 0;
    }

    Bytes beforeFirst (Bytes text, Bytes separator)
    {
        auto p = text.find (separator);
        return p == Bytes::npos ? text : text.substr (0, p);
    }

    Bytes afterFirst (Bytes text, Bytes separator)
    {
        auto p = text.find (separator);
        return p == Bytes::npos ? Bytes() : text.substr (p + separator.size());
    }

    const char* reasonPhrase (int status)
    {
        switch (status)
        {
            case 200: return "OK";
            case 404: return "Not Found";
            default:  return "Bad Request";
        }
    }

    constexpr const char* styleSheet =
        "body{background:#171717;color:#fff;font:15px -apple-system,\"Segoe UI\",sans-serif;display:flex;"
        "align-items:center;justify-content:center;height:90vh;margin:0}"
        "div{max-width:420px;text-align:center}"
        "h1{font-size:20px}"
        "p{color:#bbb;line-height:1.5}";
} // namespace

//==============================================================================
juce::StringPairArray parseParameters (const juce::String& text)
{
    return parseParameters (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

juce::StringPairArray parseParameters (const char* data, size_t size)
{
    juce::StringPairArray pairs (true);
    auto text = bytesOf (data, size);

    for (;;)
    {
        auto amp = text.find ('&');
        auto piece = text.substr (0, amp);
        auto eq = piece.find ('=');
        juce::String name, value;

        if (decodedText (formDecoded (piece.substr (0, eq)), name)
            && decodedText (formDecoded (eq == Bytes::npos ? Bytes() : piece.substr (eq + 1)), value)
            && name.isNotEmpty())
            pairs.set (name, value);

        if (amp == Bytes::npos)
            break;

        text.remove_prefix (amp + 1);
    }

    return pairs;
}

//==============================================================================
LoopbackReceiver::LoopbackReceiver (juce::String state, std::function<void (const Result&)> cb)
    : juce::Thread ("Kestrunel sign-in"), expectedState (std::move (state)), callback (std::move (cb))
{
    jassert (callback != nullptr);
}

LoopbackReceiver::~LoopbackReceiver()
{
    // The accept loop and a connection's reads look for the exit every exitCheckMs.
    stopAndWait (*this);
    listener.close();
}

bool LoopbackReceiver::startListening()
{
    if (! listener.createListener (0, "127.0.0.1"))
        return false;

    port = listener.getBoundPort();

    return port > 0 && startThread();
}

juce::String LoopbackReceiver::getRedirectUri() const
{
    return "http://127.0.0.1:" + juce::String (port) + "/callback";
}

// Every connection is read as its bytes arrive, side by side with the others, each with its own
// deadline, and the listener is served all the while: clients that connect and send nothing (or
// little) hold only their own connection, never the browser's callback.
void LoopbackReceiver::run()
{
    std::vector<Connection> connections;

    while (! threadShouldExit())
    {
        auto timeoutMs = exitCheckMs;
        const auto now = Clock::now();

        for (auto& c : connections)
        {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (c.deadline - now).count();
            timeoutMs = (int) std::clamp<long long> (left + 1, 0, timeoutMs);
        }

        std::vector<pollfd> handles { { listener.getRawSocketHandle(), POLLIN, 0 } };

        for (auto& c : connections)
            handles.push_back ({ c.socket->getRawSocketHandle(), POLLIN, 0 });

        if (::poll (handles.data(), (nfds_t) handles.size(), timeoutMs) < 0)
        {
            if (errno != EINTR)
                wait (exitCheckMs);

            continue;
        }

        if (threadShouldExit())
            return;

        // A connection whose request is whole, whose client stopped sending (closed, failed, or
        // silent past its deadline) or that holds the most a request may, is answered from what
        // it sent.
        const auto afterWait = Clock::now();

        for (size_t i = 0; i < connections.size(); ++i)
        {
            auto& c = connections[i];
            c.finished = handles[i + 1].revents != 0 ? readAvailable (c) : c.deadline <= afterWait;

            if (! c.finished && handles[i + 1].revents != 0)
                c.deadline = afterWait + std::chrono::milliseconds (readWaitMs);
        }

        for (auto it = connections.begin(); it != connections.end();)
        {
            if (! it->finished)
            {
                ++it;
                continue;
            }

            const bool delivered = handleConnection (*it->socket, it->request);
            it = connections.erase (it);

            if (delivered)
                return;
        }

        if (handles[0].revents == 0)
            continue;

        std::unique_ptr<juce::StreamingSocket> socket (listener.waitForNextConnection());

        if (socket == nullptr || threadShouldExit())
            return;

        // Past the bound the connection that has been open longest makes room, answered as it stands.
        if (connections.size() >= (size_t) maxConnections)
        {
            const bool delivered = handleConnection (*connections.front().socket, connections.front().request);
            connections.erase (connections.begin());

            if (delivered)
                return;
        }

        connections.push_back ({ std::move (socket), {}, Clock::now() + std::chrono::milliseconds (readWaitMs) });
    }
}

bool LoopbackReceiver::readAvailable (Connection& c)
{
    char chunk[4096];
    const int wanted = (int) std::min<size_t> (sizeof (chunk), (size_t) maxRequestBytes - c.request.getSize());
    const int n = c.socket->isConnected() ? c.socket->read (chunk, wanted, false) : 0;

    if (n <= 0)
        return true;

    c.request.append (chunk, (size_t) n);
    const auto complete = completeRequestLength (c.request.getData(), c.request.getSize());

    return (complete >= 0 && (juce::int64) c.request.getSize() >= complete)
        || c.request.getSize() >= (size_t) maxRequestBytes;
}

juce::int64 LoopbackReceiver::completeRequestLength (const void* data, size_t size)
{
    auto text = bytesOf (data, size);
    auto end = text.find ("\r\n\r\n");

    if (end == Bytes::npos)
        return -1;

    const auto headerEnd = (juce::int64) end + 4;
    auto header = text.substr (0, end + 4);
    juce::int64 contentLength = -1;

    while (! header.empty())
    {
        auto lineEnd = header.find_first_of ("\r\n");
        auto line = header.substr (0, lineEnd);
        header.remove_prefix (lineEnd == Bytes::npos ? header.size() : lineEnd + 1);

        if (! startsWithIgnoringCase (line, "content-length:"))
            continue;

        auto value = line.substr (line.find (':') + 1);
        auto first = value.find_first_not_of (" \t");
        value.remove_prefix (first == Bytes::npos ? value.size() : first);

        // Digits only, and never more than the largest request read: no overflow, no negative.
        contentLength = 0;

        for (size_t i = 0; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
            contentLength = std::min<juce::int64> (maxRequestBytes, contentLength * 10 + (value[i] - '0'));
    }

    return headerEnd + std::max<juce::int64> (contentLength, 0);
}

bool LoopbackReceiver::handleConnection (juce::StreamingSocket& connection, const juce::MemoryBlock& request)
{
    auto reply = answerRequest (request.getData(), request.getSize(), expectedState);
    sendPage (connection, reply.status, reply.title, reply.message);
    connection.close();

    if (! reply.delivers)
        return false;

    callback (reply.result);
    return true;
}

LoopbackReceiver::Reply LoopbackReceiver::answerRequest (const void* data, size_t size, const juce::String& expectedState)
{
    auto request = bytesOf (data, size);
    auto requestLine = beforeFirst (request, "\r\n");
    auto method = beforeFirst (requestLine, " ");
    auto space = requestLine.find (' ');
    auto target = space == Bytes::npos ? Bytes() : requestLine.substr (space + 1);
    target = target.substr (0, target.rfind (' '));
    auto path = beforeFirst (target, "?");

    Reply reply;

    if (path != "/callback")
    {
        reply.status = 404;
        reply.title = "Not found";
        return reply;
    }

    auto parameterText = method == "POST" ? afterFirst (request, "\r\n\r\n") : afterFirst (target, "?");
    auto parameters = parseParameters (parameterText.data(), parameterText.size());
    auto state = parameters.getValue ("state", {});

    if (state.isEmpty() || ! equalInConstantTime (state, expectedState))
    {
        reply.status = 400;
        reply.title = "This sign-in link is out of date";
        reply.message = "Go back to Zarmik Kestrunel and click Sign In to start again.";
        return reply;
    }

    auto& result = reply.result;
    result.refreshToken = parameters.getValue ("refresh_token", {});
    result.zarmikToken = parameters.getValue ("zarmik_token", {});
    result.error = parameters.getValue ("error", {});

    if (result.refreshToken.isEmpty() && result.zarmikToken.isEmpty() && result.error.isEmpty())
        result.error = "missing_token";

    reply.status = 200;
    reply.delivers = true;

    if (result.error.isNotEmpty())
    {
        reply.title = "Sign-in didn't finish";
        reply.message = "Go back to Zarmik Kestrunel to try again.";
    }
    else
    {
        reply.title = "You're signed in to Zarmik Kestrunel";
        reply.message = "You can close this tab and go back to your DAW.";
    }

    return reply;
}

juce::MemoryBlock LoopbackReceiver::pageBytes (int status, const juce::String& title, const juce::String& message)
{
    juce::String page;
    page << "<!doctype html><html><head><meta charset=\"utf-8\"><title>Zarmik Kestrunel</title><style>"
         << styleSheet << "</style></head><body><div><h1>" << title << "</h1><p>" << message
         << "</p></div></body></html>";

    const auto bodyBytes = page.getNumBytesAsUTF8();
    juce::String header;
    header << "HTTP/1.1 " << status << " " << reasonPhrase (status) << "\r\n"
           << "Content-Type: text/html; charset=utf-8\r\n"
           << "Content-Length: " << (juce::int64) bodyBytes << "\r\n"
           << "Cache-Control: no-store\r\n"
           << "Connection: close\r\n\r\n";

    juce::MemoryBlock bytes (header.toRawUTF8(), header.getNumBytesAsUTF8());
    bytes.append (page.toRawUTF8(), bodyBytes);
    return bytes;
}

void LoopbackReceiver::sendPage (juce::StreamingSocket& connection, int status, const juce::String& title,
                                 const juce::String& message)
{
    auto bytes = pageBytes (status, title, message);
    auto* data = static_cast<const char*> (bytes.getData());
    const auto body = std::string_view (data, bytes.getSize()).find ("\r\n\r\n") + 4;

    // Two writes, header then body; a client that has gone makes them fail, which changes nothing.
    if (sendQuietly (connection, data, body))
        sendQuietly (connection, data + body, bytes.getSize() - body);
}

bool LoopbackReceiver::sendQuietly (juce::StreamingSocket& connection, const void* data, size_t size)
{
    // The framework's write sends without MSG_NOSIGNAL: to a client that has closed or reset the
    // connection that raises SIGPIPE, which ends the whole program (or its host) unless someone
    // happened to ignore the signal. Sending here fails with EPIPE instead.
    const int handle = connection.getRawSocketHandle();
    auto* bytes = static_cast<const char*> (data);
    return (size == 0 || handle >= 0)
        && transferWhole (size, [&] (size_t done) { return ::send (handle, bytes + done, size - done, MSG_NOSIGNAL); });
}
} // namespace Kestrunel
