/*
 * Decodes network-supplied PNG and JPEG bytes into juce images after a header-only size check.
 * isAcceptable reads width and height from the PNG IHDR chunk, or by walking JPEG segments to the
 * first frame header, and decode calls it before handing the bytes to libpng's simplified API or
 * to libjpeg. The JPEG path installs its own error manager, which longjmps out of the library, and
 * a progress monitor that aborts on too many scans or when shouldStop returns true. Both paths
 * copy rows into juce bitmaps, with PNG alpha premultiplied.
 */
#include "processor/CoverImage.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <png.h>

namespace Kestrunel::CoverImage
{
namespace
{
    // Big-endian reads, as PNG and JPEG store their integers; callers make sure the bytes are in
    // range.
    uint32_t bigEndian32 (const uint8_t* p) { return (uint32_t (p[0]) << 24) | (uint32_t (p[1]) << 16) | (uint32_t (p[2]) << 8) | p[3]; }
    uint32_t bigEndian16 (const uint8_t* p) { return (uint32_t (p[0]) << 8) | p[1]; }

    bool sidesAcceptable (uint32_t width, uint32_t height)
    {
        // Both sides must lie in 1..maxSide: 4096 × 1 passes, while 4097 × 10 and 0 × 10 fail.
        return width >= 1 && height >= 1 && width <= (uint32_t) maxSide && height <= (uint32_t) maxSide;
    }

    bool isPng (const uint8_t* p, size_t size)
    {
        static const uint8_t signature[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
        // Requiring at least 24 bytes lets isAcceptable read the IHDR width at offset 16 and
        // height at offset 20.
        return size >= 24 && std::memcmp (p, signature, 8) == 0 && std::memcmp (p + 12, "IHDR", 4) == 0;
    }

    /** The frame size of a JPEG from its first start-of-frame segment; false when there is none. */
    bool jpegSize (const uint8_t* p, size_t size, uint32_t& width, uint32_t& height)
    {
        // A JPEG must open with the SOI marker FF D8.
        if (size < 4 || p[0] != 0xff || p[1] != 0xd8)
            return false;
        size_t i = 2;
        while (i + 4 <= size)
        {
            if (p[i] != 0xff)
                return false;
            const uint8_t marker = p[i + 1];
            // Fill bytes: a run of 0xff before a marker is skipped one byte at a time.
            if (marker == 0xff)
            {
                ++i;
                continue;
            }
            // TEM, RST0–RST7 and a repeated SOI carry no length field, so only their two marker
            // bytes are skipped.
            if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8))
            {
                i += 2;
                continue;
            }
            if (marker == 0xd9 || marker == 0xda)
                return false; // scan data or the end before any frame header
            // The length counts its own two bytes but not the marker, so the next segment starts
            // at i + 2 + length.
            const size_t length = bigEndian16 (p + i + 2);
            if (length < 2)
                return false;
            // Takes SOF0–SOF15 except DHT (c4), JPG (c8) and DAC (cc), which share that range but
            // are not frame headers.
            const bool frameHeader = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
            if (frameHeader)
            {
                // After the length come precision at i+4, height at i+5 and width at i+7; i + 9 >
                // size rejects a header cut off before the width ends.
                if (length < 7 || i + 9 > size)
                    return false;
                height = bigEndian16 (p + i + 5);
                width = bigEndian16 (p + i + 7);
                return true;
            }
            i += 2 + length;
        }
        return false;
    }

    juce::Image fromBgra (const uint8_t* pixels, int width, int height)
    {
        juce::Image image (juce::Image::ARGB, width, height, false);
        const juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
            {
                const auto* s = pixels + ((size_t) y * (size_t) width + (size_t) x) * 4;
                // PixelARGB takes alpha, red, green and blue, so the BGRA bytes are passed in
                // reverse order; juce ARGB images hold premultiplied colour.
                juce::PixelARGB p (s[3], s[2], s[1], s[0]);
                p.premultiply();
                *reinterpret_cast<juce::PixelARGB*> (bitmap.getPixelPointer (x, y)) = p;
            }
        return image;
    }

    juce::Image decodePng (const void* data, size_t size)
    {
        png_image png {};
        // libpng's simplified API needs version set before begin_read.
        png.version = PNG_IMAGE_VERSION;
        if (! png_image_begin_read_from_memory (&png, data, size))
            return {};
        // Checked again against the header libpng itself read, since that header sizes the buffer
        // below.
        if (! sidesAcceptable (png.width, png.height))
        {
            png_image_free (&png);
            return {};
        }
        png.format = PNG_FORMAT_BGRA;
        // Row stride 0 in finish_read means tightly packed rows of width × 4 bytes, matching this
        // buffer and fromBgra's indexing.
        std::vector<uint8_t> pixels (PNG_IMAGE_SIZE (png));
        if (! png_image_finish_read (&png, nullptr, pixels.data(), 0, nullptr))
        {
            png_image_free (&png);
            return {};
        }
        return fromBgra (pixels.data(), (int) png.width, (int) png.height);
    }

    struct JpegErrors
    {
        // Must stay the first member, so the jpeg_error_mgr pointer libjpeg hands back can be cast
        // to JpegErrors.
        jpeg_error_mgr manager;
        std::jmp_buf jump;
    };

    void jpegFailed (j_common_ptr info)
    {
        // error_exit must not return into libjpeg; jumping to the setjmp in decodeJpegRgb ends the
        // decode there.
        std::longjmp (reinterpret_cast<JpegErrors*> (info->err)->jump, 1);
    }

    // Warnings are not printed, but libjpeg still counts them in num_warnings, which decodeJpegRgb
    // checks at the end.
    void jpegQuiet (j_common_ptr) {}

    /** Called by the library between rows of every pass, including while it reads each scan of a
        progressive file: gives up on too many scans, and when the caller asks to stop. */
    struct JpegProgress
    {
        // First member for the same cast as in JpegErrors.
        jpeg_progress_mgr manager;
        const std::function<bool()>* shouldStop;
        unsigned calls;
    };

    void jpegProgressed (j_common_ptr info)
    {
        auto& progress = *reinterpret_cast<JpegProgress*> (info->progress);
        const auto scans = reinterpret_cast<j_decompress_ptr> (info)->input_scan_number;
        // The caller's test may cost a lock or two: one call in 16 rows is soon enough.
        const bool stopAsked = (progress.calls++ & 15u) == 0 && *progress.shouldStop != nullptr && (*progress.shouldStop)();
        // A 101st scan or a stop request leaves through the same jump as a library error.
        if (scans > maxJpegScans || stopAsked)
            jpegFailed (info);
    }

    /** Decodes into rgb (3 bytes a pixel); only plain data lives in this frame, so that a jump
        back from the library skips no destructor. */
    bool decodeJpegRgb (const void* data, size_t size, const std::function<bool()>& shouldStop,
                        std::vector<uint8_t>& rgb, int& width, int& height)
    {
        jpeg_decompress_struct info {};
        JpegErrors errors {};
        info.err = jpeg_std_error (&errors.manager);
        errors.manager.error_exit = jpegFailed;
        errors.manager.output_message = jpegQuiet;
        JpegProgress progress {};
        progress.manager.progress_monitor = jpegProgressed;
        progress.shouldStop = &shouldStop;

        // jpegFailed lands here, and info is destroyed on this path.
        if (setjmp (errors.jump) != 0)
        {
            jpeg_destroy_decompress (&info);
            return false;
        }

        jpeg_create_decompress (&info);
        // Set after jpeg_create_decompress, which clears the struct apart from err.
        info.progress = &progress.manager;
        jpeg_mem_src (&info, static_cast<const unsigned char*> (data), (unsigned long) size);
        // The sides libjpeg parsed are checked again, since they may differ from the frame header
        // isAcceptable found first.
        if (jpeg_read_header (&info, TRUE) != JPEG_HEADER_OK || ! sidesAcceptable (info.image_width, info.image_height))
        {
            jpeg_destroy_decompress (&info);
            return false;
        }
        info.out_color_space = JCS_RGB;
        jpeg_start_decompress (&info);
        // Only three-component output is accepted, and the output size is checked because it sizes
        // the buffer.
        if (info.output_components != 3 || ! sidesAcceptable (info.output_width, info.output_height))
        {
            jpeg_destroy_decompress (&info);
            return false;
        }
        // At the 4096 × 4096 limit this is 50,331,648 bytes.
        rgb.resize ((size_t) info.output_width * info.output_height * 3);
        while (info.output_scanline < info.output_height)
        {
            // Each row is decoded straight into its place in rgb.
            JSAMPROW row = rgb.data() + (size_t) info.output_scanline * info.output_width * 3;
            jpeg_read_scanlines (&info, &row, 1);
        }
        width = (int) info.output_width;
        height = (int) info.output_height;
        jpeg_finish_decompress (&info);
        jpeg_destroy_decompress (&info);
        // The library fills what a damaged or cut-off file lacks and only warns: such a picture is
        // not shown.
        return errors.manager.num_warnings == 0;
    }

    juce::Image decodeJpeg (const void* data, size_t size, const std::function<bool()>& shouldStop)
    {
        std::vector<uint8_t> rgb;
        int width = 0, height = 0;
        if (! decodeJpegRgb (data, size, shouldStop, rgb, width, height))
            return {};
        juce::Image image (juce::Image::RGB, width, height, false);
        const juce::Image::BitmapData bitmap (image, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
            {
                const auto* s = rgb.data() + ((size_t) y * (size_t) width + (size_t) x) * 3;
                // juce RGB images have no alpha channel; setARGB is given 255 and the three
                // channels in R, G, B order.
                reinterpret_cast<juce::PixelRGB*> (bitmap.getPixelPointer (x, y))->setARGB (255, s[0], s[1], s[2]);
            }
        return image;
    }
} // namespace

bool isAcceptable (const void* data, size_t size)
{
    // Anything over maxBytes (4 MiB) is refused before any header is read.
    if (data == nullptr || size > maxBytes)
        return false;
    const auto* p = static_cast<const uint8_t*> (data);
    if (isPng (p, size))
        return sidesAcceptable (bigEndian32 (p + 16), bigEndian32 (p + 20));
    uint32_t width = 0, height = 0;
    // Bytes that are neither PNG nor JPEG fail here, since jpegSize requires FF D8 first.
    return jpegSize (p, size, width, height) && sidesAcceptable (width, height);
}

juce::Image decode (const void* data, size_t size, const std::function<bool()>& shouldStop)
{
    // Too short for either format's header.
    if (size <= 4 || ! isAcceptable (data, size))
        return {};
    const auto* p = static_cast<const uint8_t*> (data);
    // The PNG test is repeated to pick the decoder; anything else that passed isAcceptable is a
    // JPEG.
    if (isPng (p, size))
        return decodePng (data, size);
    return decodeJpeg (data, size, shouldStop);
}
} // namespace Kestrunel::CoverImage
