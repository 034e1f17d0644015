#include "services/CloudHttp.h"
#include "services/CloudConfig.h"
#include "services/ServiceSupport.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <cmath>
#include <netinet/in.h>

#include <vector>

namespace Kestrunel
{
namespace
{
    // ok stays false unless every check passes; the host keeps its written case and, for IPv6, its
    // brackets.
    struct ParsedAddress
    {
        bool ok = false;
        bool https = false;
        juce::String host;
        int port = 0;
    };

    // Splits an absolute http(s) address into scheme, host and port, or refuses it.
    ParsedAddress parseAddress (const juce::String& text)
    {
        ParsedAddress a;

        // One space, tab, control character, DEL or backslash anywhere refuses the whole address,
        // not just the authority.
        for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        {
            auto c = *p;

            if (c <= 0x20 || c == 0x7f || c == '\\')
                return a;
        }

        int schemeLength = 0;

        if (text.startsWithIgnoreCase ("https://"))
        {
            a.https = true;
            schemeLength = 8;
        }
        else if (text.startsWithIgnoreCase ("http://"))
        {
            schemeLength = 7;
        }
        else
        {
            return a;
        }

        auto rest = text.substring (schemeLength);
        auto end = rest.indexOfAnyOf ("/?#");
        auto authority = end < 0 ? rest : rest.substring (0, end);

        if (authority.isEmpty() || authority.containsChar ('@'))
            return a;

        juce::String portText;

        if (authority.startsWithChar ('['))
        {
            auto close = authority.indexOfChar (']');

            if (close < 0)
                return a;

            // "[::1]:8080" gives host "[::1]" and port text "8080"; anything after ']' other than
            // ":digits" is refused.
            a.host = authority.substring (0, close + 1);
            auto after = authority.substring (close + 1);

            if (after.isNotEmpty())
            {
                if (! after.startsWithChar (':') || after.length() == 1)
                    return a;

                portText = after.substring (1);
            }
        }
        else
        {
            // The host ends at the first colon, so "h:1:2" leaves port text "1:2", which then
            // fails the digit test.
            a.host = authority.upToFirstOccurrenceOf (":", false, false);

            if (authority.containsChar (':'))
            {
                portText = authority.fromFirstOccurrenceOf (":", false, false);

                if (portText.isEmpty())
                    return a;
            }
        }

        if (a.host.isEmpty() || a.host == "[]")
            return a;

        if (portText.isNotEmpty())
        {
            // The length test comes before getIntValue, so a long run of digits cannot overflow
            // the comparison with 65535.
            if (portText.length() > 5 || ! portText.containsOnly ("0123456789") || portText.getIntValue() > 65535)
                return a;

            a.port = portText.getIntValue();
        }
        else
        {
            a.port = a.https ? 443 : 80;
        }

        a.ok = true;
        return a;
    }

    juce::String originOf (const juce::String& url)
    {
        auto a = parseAddress (url);
        return juce::String (a.https ? "https://" : "http://") + a.host.toLowerCase() + ":" + juce::String (a.port);
    }

    // Only these codes are followed, and only when a Location was given; any other status,
    // including 300 and 304, goes back to the caller.
    bool isRedirectStatus (int status)
    {
        return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }

    juce::String headerName (const juce::String& line)
    {
        return line.upToFirstOccurrenceOf (":", false, false).trim();
    }

    void removeHeaders (juce::StringArray& headers, std::initializer_list<const char*> names)
    {
        // Walks backwards so that removing line i does not skip the next line; every line with a
        // matching name is removed.
        for (int i = headers.size(); --i >= 0;)
            for (auto* name : names)
                if (headerName (headers[i]).equalsIgnoreCase (name))
                {
                    headers.remove (i);
                    break;
                }
    }

    bool hasHeader (const juce::StringArray& headers, const char* name)
    {
        for (auto& h : headers)
            if (headerName (h).equalsIgnoreCase (name))
                return true;

        return false;
    }

    void initialiseCurl()
    {
        // The static lambda runs curl_global_init once per process, however many requests are
        // made.
        static const bool done = [] { return curl_global_init (CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
        juce::ignoreUnused (done);
    }

    struct Hop
    {
        int status = 0;
        juce::MemoryBlock body;
        juce::String location; // the resolved address of a redirect
        // Empty means the hop completed and status, location and body are filled in.
        juce::String failure;
    };

    struct Receiver
    {
        juce::MemoryOutputStream body;
        size_t maxBytes = 0;
        bool tooLarge = false;

        // curl's write callback appends chunks of size * count bytes until the total would pass
        // maxBytes.
        static size_t write (char* data, size_t size, size_t count, void* user)
        {
            auto& r = *static_cast<Receiver*> (user);
            const size_t n = size * count;

            // Returning less than was offered makes curl end the transfer.
            if (r.body.getDataSize() + n > r.maxBytes)
            {
                r.tooLarge = true;
                return 0;
            }

            r.body.write (data, n);
            return n;
        }
    };

    // One request without following redirects, polled every 50 ms so that it ends at the deadline
    // (never before it: the time left is rounded up, and curl's own limit, on its own clock, is
    // only a backstop a little later) or as soon as the caller asks it to stop.
    Hop performOnce (const juce::String& method, const juce::String& url, const juce::MemoryBlock* payload,
                     const juce::StringArray& headers, const CloudHttp::Limits& limits, double deadlineMs,
                     const std::function<bool()>& aborted)
    {
        Hop hop;
        initialiseCurl();

        // Rounding up means 0.3 ms left counts as 1, so the request never ends before the
        // deadline.
        auto remainingMs = [deadlineMs] { return (long) std::ceil (deadlineMs - juce::Time::getMillisecondCounterHiRes()); };

        // Checked before any handle is created, so a redirect reached after the deadline fails
        // without opening a connection.
        if (remainingMs() <= 0)
        {
            hop.failure = "timed out";
            return hop;
        }

        CURL* easy = curl_easy_init();
        CURLM* multi = curl_multi_init();
        curl_slist* headerList = nullptr;

        if (easy == nullptr || multi == nullptr)
        {
            if (easy != nullptr) curl_easy_cleanup (easy);
            if (multi != nullptr) curl_multi_cleanup (multi);
            hop.failure = "no connection";
            return hop;
        }

        for (auto& line : headers)
            headerList = curl_slist_append (headerList, line.toRawUTF8());

        // No "Expect: 100-continue" round trip, and no content type that the caller did not ask for.
        headerList = curl_slist_append (headerList, "Expect:");

        // The empty "Content-Type:" only applies when a body is sent and the caller named no type;
        // it stops curl from supplying its form type.
        if (payload != nullptr && ! hasHeader (headers, "Content-Type"))
            headerList = curl_slist_append (headerList, "Content-Type:");

        Receiver receiver;
        receiver.maxBytes = limits.maxBodyBytes;

        // The connect limit is clamped between 1 ms and the time left: 10000 ms configured with
        // 3000 ms left gives 3000.
        const long connectMs = juce::jmax (1L, juce::jmin ((long) limits.connectTimeoutMs, remainingMs()));
        // Gives POSTFIELDS a valid pointer when the payload is empty, so an empty POST sends zero
        // bytes.
        static const char emptyBody[] = "";

        curl_easy_setopt (easy, CURLOPT_URL, url.toRawUTF8());
        curl_easy_setopt (easy, CURLOPT_NOSIGNAL, 1L);
        // An aborted request must not wait for a name look-up still running in curl's resolver thread.
        curl_easy_setopt (easy, CURLOPT_QUICK_EXIT, 1L);
        curl_easy_setopt (easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects are followed by sendRequest instead, so every target is checked before it is
        // contacted.
        curl_easy_setopt (easy, CURLOPT_FOLLOWLOCATION, 0L);
        // Loopback addresses, such as a local mock cloud, are reached directly even when a proxy
        // is configured.
        curl_easy_setopt (easy, CURLOPT_NOPROXY, "127.0.0.1,localhost");
        curl_easy_setopt (easy, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
        curl_easy_setopt (easy, CURLOPT_TIMEOUT_MS, juce::jmax (1L, remainingMs()) + 100L);
        curl_easy_setopt (easy, CURLOPT_HTTPHEADER, headerList);
        curl_easy_setopt (easy, CURLOPT_WRITEFUNCTION, &Receiver::write);
        curl_easy_setopt (easy, CURLOPT_WRITEDATA, &receiver);

        if (payload == nullptr)
        {
            curl_easy_setopt (easy, CURLOPT_HTTPGET, 1L);
        }
        else
        {
            curl_easy_setopt (easy, CURLOPT_POST, 1L);
            curl_easy_setopt (easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) payload->getSize());
            curl_easy_setopt (easy, CURLOPT_POSTFIELDS,
                              payload->getSize() > 0 ? static_cast<const char*> (payload->getData()) : emptyBody);

            // Other methods such as PUT or DELETE send the same body under their own verb.
            if (method != "POST")
                curl_easy_setopt (easy, CURLOPT_CUSTOMREQUEST, method.toRawUTF8());
        }

        curl_multi_add_handle (multi, easy);

        for (;;)
        {
            int running = 0;

            if (curl_multi_perform (multi, &running) != CURLM_OK)
            {
                hop.failure = "no connection";
                break;
            }

            // No running transfer means it finished, successfully or not; its result is read after
            // the loop.
            if (running == 0)
                break;

            if (aborted())
            {
                hop.failure = "aborted";
                break;
            }

            const long left = remainingMs();

            if (left <= 0)
            {
                hop.failure = "timed out";
                break;
            }

            // Waits at most 50 ms, or less when the deadline is nearer, so abort requests and the
            // deadline are checked at least that often.
            curl_multi_poll (multi, nullptr, 0, (int) juce::jmin (50L, left), nullptr);
        }

        if (hop.failure.isEmpty())
        {
            CURLcode result = CURLE_OK;
            int pending = 0;

            // Drains every message and keeps the result of the transfer for this handle.
            while (auto* msg = curl_multi_info_read (multi, &pending))
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy)
                    result = msg->data.result;

            // Checked first because the refused write makes curl report a write error, which would
            // otherwise read as "no connection".
            if (receiver.tooLarge)
                hop.failure = "reply too large";
            else if (result == CURLE_OPERATION_TIMEDOUT)
                hop.failure = "timed out";
            else if (result != CURLE_OK)
                hop.failure = "no connection";
        }

        if (hop.failure.isEmpty())
        {
            long status = 0;
            curl_easy_getinfo (easy, CURLINFO_RESPONSE_CODE, &status);
            hop.status = (int) status;

            // With redirects not followed, curl still reports where the Location points, resolved
            // against the request address.
            char* location = nullptr;

            if (curl_easy_getinfo (easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr)
                hop.location = textFromOutsideBytes (location, "a redirect's Location header");

            hop.body = receiver.body.getMemoryBlock();
        }

        // The handle leaves the multi handle before either is cleaned up; the header list is freed
        // last because the easy handle used it.
        curl_multi_remove_handle (multi, easy);
        curl_easy_cleanup (easy);
        curl_multi_cleanup (multi);
        curl_slist_free_all (headerList);
        return hop;
    }

    // Only the network flag and the reason are set; the status stays at its default.
    HttpResponse failed (const juce::String& why)
    {
        HttpResponse r;
        r.networkError = true;
        r.failure = why;
        return r;
    }
} // namespace

//==============================================================================
juce::String HttpResponse::errorMessage() const
{
    // Accepts both {"errors":[{"message":...}]}, taking the first entry, and
    // {"error":{"message":...}}; empty when neither holds a message.
    auto errors = json.getProperty ("errors", {});

    if (auto* list = errors.getArray())
        if (! list->isEmpty())
            return list->getReference (0).getProperty ("message", {}).toString();

    return json.getProperty ("error", {}).getProperty ("message", {}).toString();
}

namespace CloudHttp
{
juce::String userAgent()
{
    return juce::String ("ZarmikKestrunel/") + programVersion + " (" + juce::SystemStats::getOperatingSystemName() + ")";
}

bool isAllowedUrl (const juce::String& url)
{
    auto a = parseAddress (url);

    if (! a.ok)
        return false;

    if (a.https)
        return true;

    return a.host == "127.0.0.1" || a.host == "localhost";
}

bool isAllowedUrl (const juce::URL& url)
{
    return isAllowedUrl (url.toString (true));
}

bool isPublicHttpsUrl (const juce::String& url)
{
    const auto a = parseAddress (url);

    if (! a.ok || ! a.https)
        return false;

    auto host = a.host.toLowerCase();

    // A trailing dot is dropped first, so "localhost." is caught by the next test.
    if (host.endsWithChar ('.'))
        host = host.dropLastCharacters (1);

    if (host == "localhost" || host.endsWith (".localhost"))
        return false;

    // International names are mapped to ASCII before the look-up, and full-width letters and
    // digits map onto "localhost" and "127.0.0.1": only plain ASCII names are taken.
    if (! host.startsWithChar ('[') && ! host.containsOnly ("abcdefghijklmnopqrstuvwxyz0123456789-._"))
        return false;

    // The brackets are stripped before inet_pton reads the literal.
    if (host.startsWithChar ('['))
    {
        in6_addr v6 {};

        // A zone ("%25lo") or anything else inet_pton does not read is refused rather than guessed at.
        if (::inet_pton (AF_INET6, host.substring (1, host.length() - 1).toRawUTF8(), &v6) != 1)
            return false;

        // A plain IPv6 address is refused only when it is ::1 or ::.
        if (! IN6_IS_ADDR_V4MAPPED (&v6) && ! IN6_IS_ADDR_V4COMPAT (&v6))
            return ! IN6_IS_ADDR_LOOPBACK (&v6) && ! IN6_IS_ADDR_UNSPECIFIED (&v6);

        const auto v4 = (uint32_t (v6.s6_addr[12]) << 24) | (uint32_t (v6.s6_addr[13]) << 16) | (uint32_t (v6.s6_addr[14]) << 8) | v6.s6_addr[15];
        return (v4 >> 24) != 127 && v4 != 0;
    }

    // inet_aton reads every IPv4 form a resolver takes: dotted with fewer parts, octal, hexadecimal.
    in_addr v4 {};

    if (::inet_aton (host.toRawUTF8(), &v4) != 0)
    {
        const auto address = ntohl (v4.s_addr);
        return (address >> 24) != 127 && address != 0;
    }

    // Any other name is accepted; what it resolves to is not checked here.
    return true;
}

juce::String hostOf (const juce::String& url)
{
    auto a = parseAddress (url);
    return a.ok ? a.host : juce::String();
}

bool isAllowedRedirect (const juce::String& from, const juce::String& to)
{
    // The target must be allowed on its own, and https may not drop to http; http on loopback may
    // move up to https.
    return isAllowedUrl (to) && ! (parseAddress (from).https && ! parseAddress (to).https);
}

// Keys and values are escaped separately and joined as key=value pairs with '&', in the array's
// order.
juce::String formBody (const juce::StringPairArray& fields)
{
    juce::StringArray pairs;

    for (int i = 0; i < fields.size(); ++i)
        pairs.add (juce::URL::addEscapeChars (fields.getAllKeys()[i], true, true) + "="
                   + juce::URL::addEscapeChars (fields.getAllValues()[i], true, true));

    return pairs.joinIntoString ("&");
}

HttpResponse sendRequest (const juce::String& method, const juce::String& url, const juce::String& body,
                          juce::StringArray headers, const Limits& limits)
{
    // All checks run before anything is sent; every refusal is reported as a network error with
    // reason "refused".
    if (! isAllowedUrl (url) || CloudConfig::isPlaceholder (url) || (limits.publicHttpsOnly && ! isPublicHttpsUrl (url)))
        return failed ("refused");

    // A line break in a header value would let it add headers of its own.
    for (auto& line : headers)
        if (line.containsAnyOf ("\r\n"))
            return failed ("refused");

    // Added after the caller's headers and sent on every hop, redirects included.
    headers.add ("Accept: application/json");
    headers.add ("Accept-Language: " + requestLanguage());
    headers.add ("User-Agent: " + userAgent());

    // Thread exit stops the request only when abortWhenThreadExits is set; shouldAbort is
    // consulted only if one was given.
    auto aborted = [&limits]
    {
        return (limits.abortWhenThreadExits && juce::Thread::currentThreadShouldExit())
            || (limits.shouldAbort && limits.shouldAbort());
    };

    // One deadline covers every hop, redirects included, and is at least 1 ms away.
    const double deadlineMs = juce::Time::getMillisecondCounterHiRes() + juce::jmax (1, limits.totalTimeoutMs);

    juce::MemoryBlock payload (body.toRawUTF8(), body.getNumBytesAsUTF8());
    // Every method except GET sends the payload, even when the body is empty.
    bool withBody = method != "GET";
    juce::String currentMethod = method;
    juce::String currentUrl = url;

    for (int redirects = 0;; ++redirects)
    {
        auto hop = performOnce (currentMethod, currentUrl, withBody ? &payload : nullptr, headers, limits, deadlineMs, aborted);

        if (hop.failure.isNotEmpty())
            return failed (hop.failure);

        if (isRedirectStatus (hop.status) && hop.location.isNotEmpty())
        {
            const auto& next = hop.location;

            // With maxRedirects at 0, the first redirect already fails.
            if (redirects >= limits.maxRedirects)
                return failed ("too many redirects");

            if (! isAllowedRedirect (currentUrl, next) || CloudConfig::isPlaceholder (next)
                || (limits.publicHttpsOnly && ! isPublicHttpsUrl (next)))
                return failed ("redirect refused");

            const bool sameOrigin = originOf (next) == originOf (currentUrl);

            // A 303, or a 301 or 302 after a POST, continues as a GET without body or
            // Content-Type. A 307 or 308 keeps the method and body.
            if (hop.status == 303 || ((hop.status == 301 || hop.status == 302) && currentMethod == "POST"))
            {
                currentMethod = "GET";
                withBody = false;
                removeHeaders (headers, { "Content-Type" });
            }
            else if (withBody && payload.getSize() > 0 && ! sameOrigin)
            {
                return failed ("redirect refused");
            }

            // Credentials are removed from headers itself, so they stay gone even if a later hop
            // returns to the first origin.
            if (! sameOrigin)
                removeHeaders (headers, { "Authorization", "x-goog-api-key" });

            currentUrl = next;
            continue;
        }

        HttpResponse r;
        r.statusCode = hop.status;
        r.body = std::move (hop.body);
        // A reply with status 0 is treated as a network error.
        r.networkError = r.statusCode == 0;

        // A byte order mark before the document is not part of it.
        const auto start = byteOrderMarkLength (r.body);

        // JSON is parsed only when the first byte after any byte order mark is '[' or '{', and
        // only if documentTextFromUtf8 succeeds; otherwise json keeps its default.
        if (r.body.getSize() > start && (r.body[start] == '[' || r.body[start] == '{'))
        {
            juce::String text;

            if (documentTextFromUtf8 (r.body, text))
                r.json = parseJson (text);
        }

        return r;
    }
}

HttpResponse get (const juce::String& url, juce::StringArray headers, const Limits& limits)
{
    return sendRequest ("GET", url, {}, std::move (headers), limits);
}

HttpResponse postForm (const juce::String& url, const juce::StringPairArray& fields, const Limits& limits)
{
    // The form content type is the only header; callers of postForm cannot add others.
    return sendRequest ("POST", url, formBody (fields), { "Content-Type: application/x-www-form-urlencoded" }, limits);
}

HttpResponse sendJson (const juce::String& method, const juce::String& url, const juce::var& body,
                       juce::StringArray headers, const Limits& limits)
{
    headers.add ("Content-Type: application/json");
    // Unlike postJson, the body is always serialised, even when it is void.
    return sendRequest (method, url, toJsonText (body), std::move (headers), limits);
}

HttpResponse postJson (const juce::String& url, const juce::var& body, juce::StringArray headers, const Limits& limits)
{
    headers.add ("Content-Type: application/json");
    // A void body is sent as an empty payload while still labelled as JSON.
    return sendRequest ("POST", url, body.isVoid() ? juce::String() : toJsonText (body), std::move (headers), limits);
}
} // namespace CloudHttp
} // namespace Kestrunel
