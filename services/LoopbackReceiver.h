#pragma once

#include <juce_core/juce_core.h>

#include <chrono>
#include <functional>
#include <memory>

namespace Kestrunel
{
/** A one-shot HTTP listener on 127.0.0.1 that takes the browser's redirect at the end of a browser
    sign-in. It answers every request with a small page, ignores requests that are not the expected
    callback, and delivers at most one result, on its own thread, through the callback. */
class LoopbackReceiver : public juce::Thread
{
public:
    struct Result
    {
        juce::String refreshToken; // "refresh_token"
        juce::String zarmikToken;  // "zarmik_token"
        juce::String error;        // "error"; "missing_token" when all three are empty
    };

    /** How one request is answered. */
    struct Reply
    {
        int status = 404;
        juce::String title;
        juce::String message;
        bool delivers = false; // a valid callback: result is delivered and listening stops
        Result result;
    };

    static constexpr int maxRequestBytes = 65536;
    static constexpr int readWaitMs = 5000;
    /** The most connections read side by side. */
    static constexpr int maxConnections = 128;

    LoopbackReceiver (juce::String expectedState, std::function<void (const Result&)> callback);
    ~LoopbackReceiver() override;

    /** Listens on an ephemeral port of 127.0.0.1 and starts the thread; true only when it runs. */
    bool startListening();

    /** "http://127.0.0.1:<port>/callback". */
    juce::String getRedirectUri() const;

    int getPort() const noexcept { return port; }

    void run() override;

    /** Answers the request read from a connection, closes it and delivers the result of a valid
        callback; true only when a result was delivered. */
    bool handleConnection (juce::StreamingSocket& connection, const juce::MemoryBlock& request);

    /** Writes one complete reply. */
    static void sendPage (juce::StreamingSocket& connection, int status, const juce::String& title,
                          const juce::String& message);

    /** Writes all bytes to the connection; false when the client has gone (never a signal). */
    static bool sendQuietly (juce::StreamingSocket& connection, const void* data, size_t size);

    /** The reply bytes of sendPage: header then body. */
    static juce::MemoryBlock pageBytes (int status, const juce::String& title, const juce::String& message);

    /** How many bytes of a request read so far make it complete: the header end plus the
        announced body length (at most maxRequestBytes); -1 while the header is incomplete. */
    static juce::int64 completeRequestLength (const void* data, size_t size);

    /** The answer to one raw request for the expected state. Works on bytes: nothing in the
        request is trusted to be UTF-8. */
    static Reply answerRequest (const void* data, size_t size, const juce::String& expectedState);

private:
    using Clock = std::chrono::steady_clock;

    /** An accepted connection and what it has sent so far. */
    struct Connection
    {
        std::unique_ptr<juce::StreamingSocket> socket;
        juce::MemoryBlock request;
        Clock::time_point deadline; // when it must have sent more
        bool finished = false;
    };

    /** Reads what the connection has; true when its request is whole or reading has ended. */
    static bool readAvailable (Connection& connection);

    juce::String expectedState;
    std::function<void (const Result&)> callback;
    juce::StreamingSocket listener;
    juce::int32 port = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoopbackReceiver)
};

/** Splits form or query text into decoded name/value pairs; names compare ignoring case and a
    name met again replaces the value. A pair whose name or value is not valid UTF-8 or holds
    control characters is left out. */
juce::StringPairArray parseParameters (const juce::String& text);
juce::StringPairArray parseParameters (const char* data, size_t size);
} // namespace Kestrunel
