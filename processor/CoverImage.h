#pragma once
// Decoding of community cover images, which come from the network: the size is checked from the
// header before anything is decoded, and a damaged file gives a null image instead of reaching
// the image libraries' error paths that the framework's own loaders do not survive.

#include <juce_graphics/juce_graphics.h>

#include <cstddef>
#include <functional>

namespace Kestrunel::CoverImage
{
/** Larger encoded images are not decoded. */
constexpr size_t maxBytes = 4 * 1024 * 1024;
/** Images wider or taller than this are not decoded. */
constexpr int maxSide = 4096;
/** A progressive JPEG with more scans than this is not decoded. Encoders write about ten; every
    scan may walk the whole frame again, so a small file of many cheap scans would otherwise keep a
    thread busy for minutes. */
constexpr int maxJpegScans = 100;

/** Whether the bytes may be decoded: at most maxBytes, a PNG or JPEG whose header gives a size of
    at least 1 × 1 and at most maxSide × maxSide. Reads only the header. Other formats are not
    decoded at all (the framework's GIF reader reads outside its tables on damaged files). */
bool isAcceptable (const void* data, size_t size);

/** The image, or a null image when the bytes are not acceptable or do not decode. PNG and JPEG
    go through libpng and libjpeg with error handling of our own. shouldStop, when given, is polled
    while a JPEG decodes; true abandons the decode (a null image). */
juce::Image decode (const void* data, size_t size, const std::function<bool()>& shouldStop = nullptr);
} // namespace Kestrunel::CoverImage
