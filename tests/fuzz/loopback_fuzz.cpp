// Fuzz target over the sign-in receiver's request handling: the completeness rule, the routing and
// state check, the parameter decoding and the reply, all fed raw bytes as a browser (or anything
// else on this computer) could send them. Built with our own driver (fuzz_driver.cpp) in the
// sanitizer builds.
//
// Each input, besides surviving every sanitizer, must keep these properties:
// - a complete request's length is -1 or lies between its header end and 65536 bytes after it;
// - the answer is 200, 400 or 404; exactly the 200 answers deliver a result, and a delivered
//   result never has all three fields empty;
// - no decoded name or value holds a control character or comes out empty-named;
// - the reply's Content-Length equals the length of its body.
#include "services/LoopbackReceiver.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace
{
using namespace Kestrunel;

const juce::String expectedState ("0123456789abcdef0123456789abcdef");

void require (bool holds, const char* property)
{
    if (! holds)
    {
        std::fprintf (stderr, "loopback_fuzz: broken property: %s\n", property);
        std::fflush (stderr);
        std::abort();
    }
}

bool hasControlCharacter (const juce::String& s)
{
    for (auto c : s)
        if (c < 0x20 || c == 0x7f)
            return true;

    return false;
}

void checkParameters (const juce::StringPairArray& pairs)
{
    for (int i = 0; i < pairs.size(); ++i)
    {
        require (pairs.getAllKeys()[i].isNotEmpty(), "no empty names");
        require (! hasControlCharacter (pairs.getAllKeys()[i]), "no control character in a name");
        require (! hasControlCharacter (pairs.getAllValues()[i]), "no control character in a value");
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const std::string_view text (reinterpret_cast<const char*> (data), size);

    const auto complete = LoopbackReceiver::completeRequestLength (data, size);
    const auto headerEnd = text.find ("\r\n\r\n");

    if (headerEnd == std::string_view::npos)
        require (complete == -1, "no header end, no length");
    else
        require (complete >= (juce::int64) headerEnd + 4 && complete <= (juce::int64) headerEnd + 4 + LoopbackReceiver::maxRequestBytes,
                 "length within the header end and 64 KiB after it");

    auto reply = LoopbackReceiver::answerRequest (data, size, expectedState);
    require (reply.status == 200 || reply.status == 400 || reply.status == 404, "status 200, 400 or 404");
    require (reply.delivers == (reply.status == 200), "exactly the 200 answers deliver");

    if (reply.delivers)
    {
        auto& r = reply.result;
        require (r.refreshToken.isNotEmpty() || r.zarmikToken.isNotEmpty() || r.error.isNotEmpty(), "a result is never empty");
        require (! hasControlCharacter (r.refreshToken) && ! hasControlCharacter (r.zarmikToken) && ! hasControlCharacter (r.error),
                 "no control character in a result");
    }

    checkParameters (parseParameters (reinterpret_cast<const char*> (data), size));

    auto page = LoopbackReceiver::pageBytes (reply.status, reply.title, reply.message);
    const std::string_view pageText (static_cast<const char*> (page.getData()), page.getSize());
    const auto bodyStart = pageText.find ("\r\n\r\n") + 4;
    const auto lengthAt = pageText.find ("Content-Length: ") + 16;
    require (std::atoll (std::string (pageText.substr (lengthAt, 12)).c_str()) == (long long) (pageText.size() - bodyStart),
             "Content-Length is the body's length");
    return 0;
}
