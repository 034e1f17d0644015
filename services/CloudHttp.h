#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace Kestrunel
{
/** The result of one request. A status of 200 to 299 is success; any other reply still carries its
    body and parsed JSON. */
struct HttpResponse
{
    juce::int32 statusCode = 0;   // status of the final reply (after redirects); 0 without a reply
    juce::var json;               // the parsed body when it begins with "[" or "{" and is valid JSON
    juce::MemoryBlock body;       // the whole body as received; empty without a reply
    bool networkError = false;    // refused, no reply, or status 0
    juce::String failure;         // why no reply was obtained ("refused", "timed out", ...); empty otherwise

    bool isSuccess() const noexcept { return statusCode >= 200 && statusCode <= 299; }

    /** The message of a JSON error reply: the first "errors" element's "message", else
        "error"."message"; empty when there is none. */
    juce::String errorMessage() const;
};

/** Blocking requests to the maker's cloud, Firebase, the analytics service and the update
    document, on the calling thread (never the message or audio thread). Stateless: any number of
    threads may send at once. */
namespace CloudHttp
{
    /** What one request may cost. Defaults suit every service; tests pass short ones. */
    struct Limits
    {
        int connectTimeoutMs = 10000;          // per connection attempt
        int totalTimeoutMs = 60000;            // whole request, redirects included
        size_t maxBodyBytes = 4 * 1024 * 1024; // a longer reply is dropped: networkError, failure "reply too large"
        int maxRedirects = 5;
        bool abortWhenThreadExits = true;      // stop at once when the calling juce::Thread is asked to exit
        bool publicHttpsOnly = false;          // the address and every redirect must pass isPublicHttpsUrl
        std::function<bool()> shouldAbort;     // polled while the request runs; true aborts it
    };

    /** The general request. Header lines are "Name: value"; "Accept", "Accept-Language" and
        "User-Agent" are appended. A body is attached to every method but "GET". Redirects are
        followed here, each hop checked by the URL rule: https never goes to http, a body is never
        resent to another origin, and "Authorization" and "x-goog-api-key" are dropped when the
        origin changes. */
    HttpResponse sendRequest (const juce::String& method, const juce::String& url, const juce::String& body,
                              juce::StringArray headers, const Limits& limits = {});

    HttpResponse get (const juce::String& url, juce::StringArray headers, const Limits& limits = {});

    /** POST of the fields as application/x-www-form-urlencoded, in the array's order. */
    HttpResponse postForm (const juce::String& url, const juce::StringPairArray& fields, const Limits& limits = {});

    /** The value as single-line JSON with "Content-Type: application/json" after the caller's lines. */
    HttpResponse sendJson (const juce::String& method, const juce::String& url, const juce::var& body,
                           juce::StringArray headers, const Limits& limits = {});

    /** POST of the value as JSON; a void value sends an empty body (still typed as JSON). */
    HttpResponse postJson (const juce::String& url, const juce::var& body, juce::StringArray headers,
                           const Limits& limits = {});

    /** "ZarmikKestrunel/1.0.0 (" + operating system name + ")". */
    juce::String userAgent();

    /** The URL rule: https to any host; plain http only to exactly "127.0.0.1" or "localhost"
        (case-sensitive, any port); never an address with user-info ("user@"), an empty host, a bad
        port, white space, control characters or backslashes. */
    bool isAllowedUrl (const juce::String& url);
    bool isAllowedUrl (const juce::URL& url);

    /** An https address that passes the URL rule and does not name this machine: no "localhost"
        (nor a name under it), no loopback or unspecified IPv4 address in any of the forms a
        resolver reads ("127.1", "2130706433", "0x7f.0.0.1"), no IPv6 loopback, unspecified or
        IPv4-mapped loopback address. For addresses that come from other people's data. */
    bool isPublicHttpsUrl (const juce::String& url);

    /** The host of an address that passes the URL rule's form (http or https, no user-info);
        empty otherwise. */
    juce::String hostOf (const juce::String& url);

    /** Whether a redirect from one address may be followed to the next: the next passes the URL
        rule and an https address never leads to plain http. */
    bool isAllowedRedirect (const juce::String& from, const juce::String& to);

    /** The form body of postForm: name=value pairs joined with "&", each escaped in parameter mode. */
    juce::String formBody (const juce::StringPairArray& fields);
} // namespace CloudHttp
} // namespace Kestrunel
