// Fuzz target over what the community client reads from the network: list replies (plain and
// nested), preset downloads, and cover images (the header check and the decoders behind it).
// The standard LLVMFuzzerTestOneInput entry point, run by our own driver (fuzz_driver.cpp) in the
// sanitizer builds.
//
// Each input, besides surviving every sanitizer, must keep these properties:
// - a reply gives items only when it holds a "data" array, every item has an id, and every item
//   written as a cache entry reads back with the same fields;
// - a download gives either nothing or a preset that the preset validator accepts;
// - a cover image is decoded only when its header passed the check, and never larger than
//   4096 × 4096.
//
// - every reply that reads, written and read again, reads the same; salvaging it changes nothing.
//
// In debug builds the framework prints "JUCE Assertion failure" lines for some hostile input;
// they are expected and harmless.
#include "processor/CoverImage.h"
#include "processor/PresetCloud.h"
#include "processor/PresetValidator.h"
#include "services/ServiceSupport.h"

#include <cstdio>
#include <cstdlib>

namespace
{
using Kestrunel::PresetCloud;

[[noreturn]] void broken (const char* property)
{
    std::fprintf (stderr, "community_fuzz: broken property: %s\n", property);
    std::fflush (stderr);
    std::abort();
}

void require (bool holds, const char* property)
{
    if (! holds)
        broken (property);
}

void checkReply (const juce::var& reply)
{
    for (bool nested : { false, true })
    {
        bool ok = false;
        const auto items = PresetCloud::parseItems (reply, nested, &ok);
        require (ok || items.isEmpty(), "items only from a data array");
        require (items.size() <= PresetCloud::pageSize, "never more items than a page");
        for (const auto& item : items)
        {
            require (item.id.isNotEmpty(), "every item has an id");
            const auto back = PresetCloud::Item::fromVar (item.toVar());
            require (back.id == item.id && back.name == item.name && back.description == item.description
                         && back.userId == item.userId && back.username == item.username
                         && back.imageUrl == item.imageUrl && back.source == item.source
                         && back.engineVersion == item.engineVersion && back.likeCount == item.likeCount,
                     "a cached item reads back the same");
            if (item.updatedAt.isNotEmpty())
                require (back.updatedAt == item.updatedAt, "the content version survives the cache");
        }
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const juce::MemoryBlock body (data, size);

    // Every cloud reply, read as the requests read them (list replies among them): what reads,
    // written and read again, is the same; salvaging text that reads whole changes nothing.
    juce::String text;
    if (Kestrunel::textFromUtf8 (body, text))
    {
        const auto reply = Kestrunel::parseJson (text);
        checkReply (reply);
        if (! reply.isVoid())
        {
            const auto written = Kestrunel::toJsonText (reply);
            require (Kestrunel::toJsonText (Kestrunel::parseJson (written)) == written, "a reply written and read again is the same");
            bool damaged = true;
            const auto salvaged = Kestrunel::parseJsonSalvaging (text, 256, damaged);
            require (! damaged && Kestrunel::toJsonText (salvaged) == written, "salvaging a whole reply changes nothing");
        }
    }

    // Preset downloads.
    Kestrunel::PresetCheck check;
    const auto preset = PresetCloud::presetFromDownload (body, check);
    require (preset.isEmpty() || Kestrunel::validatePreset (preset).status == 0, "a delivered preset is valid");
    require (preset.isEmpty() || check.status == 0, "a delivered preset carries no refusal");

    // Cover images.
    const bool acceptable = Kestrunel::CoverImage::isAcceptable (data, size);
    const auto image = Kestrunel::CoverImage::decode (data, size);
    if (image.isValid())
    {
        require (acceptable, "decoded only after the header check");
        require (image.getWidth() <= Kestrunel::CoverImage::maxSide && image.getHeight() <= Kestrunel::CoverImage::maxSide,
                 "no decoded image beyond 4096 a side");
    }
    return 0;
}
