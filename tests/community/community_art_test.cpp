// Cover art: one fetch per address without its query, 68 × 68 thumbnails cropped to the centre and
// compared with the same crop made by ImageMagick's convert, the thumbnail file, and covers that are
// too large, lie about their size or fail.
#include "CommunityTestSupport.h"
#include "cpu_time.h"
#include "processor/CoverImage.h"
#include "processor/PresetFiles.h"

#include <sys/stat.h>

#include <cstdio>
#include <optional>
#include <jpeglib.h>

using namespace KestrunelTest;
using Kestrunel::Testing::FakeReply;

namespace
{
std::string pngBytes (const juce::Image& image)
{
    juce::MemoryOutputStream out;
    juce::PNGImageFormat().writeImageToStream (image, out);
    return std::string (static_cast<const char*> (out.getData()), out.getDataSize());
}

/** A wide cover: a red band on the left and a blue one on the right that the centre crop cuts
    off, and smooth gradients between them. */
juce::Image wideCover()
{
    juce::Image image (juce::Image::RGB, 240, 120, false);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 240; ++x)
        {
            juce::Colour c;
            if (x < 50)
                c = juce::Colours::red;
            else if (x >= 190)
                c = juce::Colours::blue;
            else
                c = juce::Colour ((juce::uint8) (40 + (x - 50)), (juce::uint8) (30 + y * 1.5), (juce::uint8) (200 - y));
            image.setPixelAt (x, y, c);
        }
    return image;
}

/** A progressive JPEG of one flat colour, as libjpeg's own progression writes it (ten scans). */
std::string progressiveJpeg (int side)
{
    jpeg_compress_struct info {};
    jpeg_error_mgr errors {};
    info.err = jpeg_std_error (&errors);
    jpeg_create_compress (&info);
    unsigned char* out = nullptr;
    unsigned long outSize = 0;
    jpeg_mem_dest (&info, &out, &outSize);
    info.image_width = (JDIMENSION) side;
    info.image_height = (JDIMENSION) side;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults (&info);
    jpeg_simple_progression (&info);
    jpeg_start_compress (&info, TRUE);
    std::vector<JSAMPLE> row ((size_t) side * 3);
    for (size_t i = 0; i < row.size(); i += 3)
    {
        row[i] = 90;
        row[i + 1] = 140;
        row[i + 2] = 200;
    }
    while (info.next_scanline < info.image_height)
    {
        JSAMPROW rows[] = { row.data() };
        jpeg_write_scanlines (&info, rows, 1);
    }
    jpeg_finish_compress (&info);
    jpeg_destroy_compress (&info);
    std::string bytes (reinterpret_cast<const char*> (out), outSize);
    std::free (out);
    return bytes;
}

/** The scans of a JPEG: each from its start-of-scan marker to the next marker. */
std::vector<std::pair<size_t, size_t>> scansOf (const std::string& jpeg)
{
    std::vector<std::pair<size_t, size_t>> scans;
    const auto* p = reinterpret_cast<const uint8_t*> (jpeg.data());
    size_t i = 2;
    while (i + 4 <= jpeg.size() && p[i] == 0xff && p[i + 1] != 0xd9)
    {
        const size_t length = (size_t (p[i + 2]) << 8) | p[i + 3];
        size_t end = i + 2 + length;
        if (p[i + 1] == 0xda)
        {
            // Entropy-coded data runs to the next marker that is neither a stuffed zero nor a restart.
            while (end + 1 < jpeg.size() && ! (p[end] == 0xff && p[end + 1] != 0 && (p[end + 1] < 0xd0 || p[end + 1] > 0xd7)))
                ++end;
            scans.emplace_back (i, end);
        }
        i = end;
    }
    return scans;
}

/** A valid 4096 × 4096 progressive JPEG just under the size limit that repeats its cheapest scan
    until the limit is reached: a little over a hundred thousand scans, each walking a whole
    component again. */
const std::string& manyScanJpeg()
{
    static const std::string bytes = [] {
        const auto base = progressiveJpeg (Kestrunel::CoverImage::maxSide);
        const auto scans = scansOf (base);
        auto cheapest = scans.front();
        for (auto s : scans)
            if (s.second - s.first < cheapest.second - cheapest.first)
                cheapest = s;
        const auto scan = base.substr (cheapest.first, cheapest.second - cheapest.first);
        const auto end = base.rfind ("\xff\xd9");
        std::string out = base.substr (0, end);
        while (out.size() + scan.size() + 2 <= Kestrunel::CoverImage::maxBytes)
            out += scan;
        return out + "\xff\xd9";
    }();
    return bytes;
}

class CommunityArt : public CommunityTest
{
protected:
    /** Calls getArt until the art broadcaster has spoken and the cover is stored. */
    juce::Image artAfterFetch (PresetCloud& c, const juce::String& url)
    {
        ChangeCounter stored (c.artBroadcaster);
        c.getArt (url);
        EXPECT_TRUE (pumpUntil ([&] { return stored.count > 0; }));
        return c.getArt (url);
    }

    juce::String imageUrl (const char* path) { return juce::String (cloud().baseUrl()) + path; }
};

TEST_F (CommunityArt, ThumbnailsAreTheCentreCropThatImageMagickMakes)
{
    const auto source = root.get().getChildFile ("cover.png");
    ASSERT_TRUE (source.replaceWithData (pngBytes (wideCover()).data(), pngBytes (wideCover()).size()));
    community->setImage ("/images/cover.png", pngBytes (wideCover()));
    auto c = makeCloud();

    const auto url = imageUrl ("/images/cover.png?size=200");
    EXPECT_FALSE (c->getArt (url).isValid());
    const auto thumb = artAfterFetch (*c, url);
    ASSERT_TRUE (thumb.isValid());
    EXPECT_EQ (68, thumb.getWidth());
    EXPECT_EQ (68, thumb.getHeight());

    const auto reference = root.get().getChildFile ("reference.png");
    int exitCode = -1;
    runShell ("convert " + shellQuote (source.getFullPathName()) + " -resize 68x68^ -gravity center -extent 68x68 "
                  + shellQuote ("png32:" + reference.getFullPathName()),
              &exitCode);
    ASSERT_EQ (0, exitCode);
    const auto expected = juce::ImageFileFormat::loadFrom (reference);
    ASSERT_EQ (68, expected.getWidth());
    ASSERT_EQ (68, expected.getHeight());

    // The two resamplers differ a little at the borders; the picture must be the same one.
    double sum = 0;
    int far = 0;
    for (int y = 0; y < 68; ++y)
        for (int x = 0; x < 68; ++x)
        {
            const auto a = thumb.getPixelAt (x, y), b = expected.getPixelAt (x, y);
            const int d = std::max ({ std::abs (a.getRed() - b.getRed()), std::abs (a.getGreen() - b.getGreen()),
                                      std::abs (a.getBlue() - b.getBlue()) });
            sum += d;
            far += d > 24 ? 1 : 0;
            EXPECT_GE (a.getAlpha(), 250); // edges may be a shade short of opaque after scaling
        }
    EXPECT_LT (sum / (68 * 68), 3.0);
    EXPECT_LT (far, 68 * 2);
    // Nothing of the red or blue bands is left.
    for (int y = 0; y < 68; ++y)
    {
        EXPECT_LT (thumb.getPixelAt (1, y).getRed(), 120);
        EXPECT_LT (thumb.getPixelAt (66, y).getBlue(), 220);
    }

    // The thumbnail is on disk as a PNG, and a new client reads it instead of fetching.
    const auto file = PresetCloud::artCacheFile (url);
    const auto onDisk = juce::ImageFileFormat::loadFrom (file);
    ASSERT_TRUE (onDisk.isValid());
    EXPECT_EQ (68, onDisk.getWidth());
    cloud().clearLog();
    c.reset();
    auto again = makeCloud();
    const auto fromFile = artAfterFetch (*again, imageUrl ("/images/cover.png?size=100"));
    ASSERT_TRUE (fromFile.isValid());
    EXPECT_EQ (thumb.getPixelAt (34, 34), fromFile.getPixelAt (34, 34));
    EXPECT_EQ (0u, cloud().requestCount());
}

TEST_F (CommunityArt, OneFetchPerAddressWithoutItsQuery)
{
    community->setImage ("/images/a.png", pngBytes (wideCover()));
    auto c = makeCloud();
    ChangeCounter stored (c->artBroadcaster);

    EXPECT_FALSE (c->getArt ({}).isValid());
    pumpFor (100);
    EXPECT_EQ (0u, cloud().requestCount());

    community->hold();
    c->getArt (imageUrl ("/images/a.png?v=1"));
    c->getArt (imageUrl ("/images/a.png?v=1"));
    c->getArt (imageUrl ("/images/a.png?v=2"));
    ASSERT_TRUE (pumpUntil ([&] { return community->heldCount() == 1; }));
    community->release();
    ASSERT_TRUE (pumpUntil ([&] { return stored.count > 0; }));
    EXPECT_EQ (1u, cloud().requestCount());
    EXPECT_EQ ("v=1", cloud().requests()[0].query); // the full address is fetched
    EXPECT_TRUE (c->getArt (imageUrl ("/images/a.png?v=3")).isValid());
    EXPECT_TRUE (c->getArt (imageUrl ("/images/a.png")).isValid());
}

TEST_F (CommunityArt, CoversThatFailAreNullForGoodAndNeverWritten)
{
    // A cover whose header claims more than 4096 pixels a side is not decoded; a real one that
    // large is refused the same way.
    std::string lying = pngBytes (juce::Image (juce::Image::RGB, 8, 8, true));
    lying[16] = 0; lying[17] = 0; lying[18] = 0x40; lying[19] = 0x01; // width 16385
    const std::string noHeader = "\x89PNG\r\n\x1a\n";
    // Sound headers over damaged data: the decoders' error paths must not take the program down.
    auto damagedPng = pngBytes (wideCover());
    damagedPng[damagedPng.size() / 2] ^= 0x5a;
    juce::MemoryOutputStream jpegOut;
    juce::JPEGImageFormat().writeImageToStream (wideCover(), jpegOut);
    auto damagedJpeg = std::string (static_cast<const char*> (jpegOut.getData()), jpegOut.getDataSize() / 2);

    struct Case
    {
        const char* what;
        const char* path;
        FakeReply reply;
    };
    const Case cases[] = {
        { "not found", "/images/missing.png", FakeReply::json (404, "{}") },
        { "not an image", "/images/text.png", FakeReply::text (200, "hello there, not a picture") },
        { "four bytes", "/images/tiny.png", FakeReply::bytes (200, "\x89PNG", "image/png") },
        { "a header that lies", "/images/lying.png", FakeReply::bytes (200, lying, "image/png") },
        { "a truncated header", "/images/cut.png", FakeReply::bytes (200, noHeader, "image/png") },
        { "a damaged PNG", "/images/damaged.png", FakeReply::bytes (200, damagedPng, "image/png") },
        { "half a JPEG", "/images/half.jpg", FakeReply::bytes (200, damagedJpeg, "image/jpeg") },
        { "4097 pixels wide", "/images/wide.png", FakeReply::bytes (200, pngBytes (juce::Image (juce::Image::RGB, 4097, 2, true)), "image/png") },
        { "more than 4 MiB", "/images/huge.png", FakeReply::oversized (5 * 1024 * 1024) },
    };
    auto c = makeCloud();
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);
        cloud().setReply ("GET", k.path, k.reply);
        cloud().clearLog();
        const auto url = imageUrl (k.path);
        EXPECT_FALSE (artAfterFetch (*c, url).isValid());
        EXPECT_FALSE (c->getArt (url).isValid());
        pumpFor (50);
        EXPECT_EQ (1u, cloud().requestCount()); // never fetched again
        EXPECT_FALSE (PresetCloud::artCacheFile (url).exists());
    }

    // The header check itself, on the formats the decoder knows.
    const auto png = pngBytes (juce::Image (juce::Image::RGB, 4096, 1, true));
    EXPECT_TRUE (Kestrunel::CoverImage::isAcceptable (png.data(), png.size()));
    juce::MemoryOutputStream jpeg;
    juce::JPEGImageFormat().writeImageToStream (juce::Image (juce::Image::RGB, 300, 20, true), jpeg);
    EXPECT_TRUE (Kestrunel::CoverImage::isAcceptable (jpeg.getData(), jpeg.getDataSize()));
    EXPECT_FALSE (Kestrunel::CoverImage::isAcceptable (jpeg.getData(), 40)); // no frame header yet
    // GIF is not decoded at all, whatever its size.
    const uint8_t smallGif[] = { 'G', 'I', 'F', '8', '9', 'a', 0x02, 0x00, 0x02, 0x00 };
    EXPECT_FALSE (Kestrunel::CoverImage::isAcceptable (smallGif, sizeof (smallGif)));
}

TEST (CoverImages, AProgressiveJpegOfTooManyScansIsRefusedSoon)
{
    using Kestrunel::CoverImage::decode;
    const auto& bomb = manyScanJpeg();
    ASSERT_GT (scansOf (bomb).size(), 50000u);
    ASSERT_TRUE (Kestrunel::CoverImage::isAcceptable (bomb.data(), bomb.size()));

    // Decoding every scan costs minutes of a core; the decoder gives up after the scan limit.
    // Counted in the processor time the decode takes, which a loaded machine does not stretch.
    const auto start = Kestrunel::Testing::threadCpuMs();
    EXPECT_FALSE (decode (bomb.data(), bomb.size()).isValid());
    EXPECT_LT (Kestrunel::Testing::threadCpuMs() - start, 30000.0);

    // A progressive file as encoders write it still decodes, up to the largest side.
    for (const int side : { 64, Kestrunel::CoverImage::maxSide })
    {
        const auto plain = progressiveJpeg (side);
        ASSERT_LE (scansOf (plain).size(), (size_t) Kestrunel::CoverImage::maxJpegScans);
        const auto image = decode (plain.data(), plain.size());
        ASSERT_TRUE (image.isValid()) << side;
        EXPECT_EQ (side, image.getWidth());
        const auto centre = image.getPixelAt (side / 2, side / 2);
        EXPECT_NEAR (90, centre.getRed(), 3);
        EXPECT_NEAR (140, centre.getGreen(), 3);
        EXPECT_NEAR (200, centre.getBlue(), 3);
    }
}

TEST (CoverImages, AJpegDecodeStopsWhenAsked)
{
    const auto plain = progressiveJpeg (Kestrunel::CoverImage::maxSide);
    std::atomic<int> polls { 0 };
    std::atomic<bool> stop { false };
    const std::function<bool()> shouldStop = [&] { ++polls; return stop.load(); };

    ASSERT_TRUE (Kestrunel::CoverImage::decode (plain.data(), plain.size(), shouldStop).isValid());
    const int pollsOfAWholeDecode = polls.load();
    EXPECT_GT (pollsOfAWholeDecode, 100); // asked all along, not only at the start

    polls = 0;
    stop = true;
    EXPECT_FALSE (Kestrunel::CoverImage::decode (plain.data(), plain.size(), shouldStop).isValid());
    EXPECT_EQ (1, polls.load());
}

TEST_F (CommunityArt, CoversOfTooManyScansNeitherHoldThePoolNorTheQuit)
{
    const auto& bomb = manyScanJpeg();
    for (const auto* path : { "/images/bomb1.jpg", "/images/bomb2.jpg", "/images/bomb3.jpg" })
        community->setImage (path, bomb, "image/jpeg");
    community->setNew ({ FakeCommunity::item ("n1") });

    // Three such covers at once would take every thread of the pool; the list still loads.
    auto c = makeCloud();
    for (const auto* path : { "/images/bomb1.jpg", "/images/bomb2.jpg", "/images/bomb3.jpg" })
        c->getArt (imageUrl (path));
    // (The list waits for a thread as long as the covers take: on a loaded machine, where each
    // cover's decode up to the scan limit may take minutes, far longer than a fetch's usual wait.)
    constexpr int decodesWaitMs = 240000;
    c->requestList (Kind::new_, {});
    ASSERT_TRUE (pumpUntil ([&] { return c->getList (Kind::new_).state == Load::loaded; }, decodesWaitMs));
    EXPECT_EQ (juce::StringArray ({ "n1" }), idsOf (c->getList (Kind::new_).items));

    // Then every thread comes free: three more requests are answered side by side. (Counting the
    // art broadcaster's messages cannot tell this: covers stored close together share a message.)
    community->hold();
    for (const auto* path : { "/images/after1.png", "/images/after2.png", "/images/after3.png" })
        c->getArt (imageUrl (path));
    ASSERT_TRUE (pumpUntil ([&] { return community->heldCount() == 3; }, decodesWaitMs));
    community->release();
    for (const auto* path : { "/images/bomb1.jpg", "/images/bomb2.jpg", "/images/bomb3.jpg" })
        EXPECT_FALSE (c->getArt (imageUrl (path)).isValid());

    // Quitting while three of them decode ends at once: the decodes see their jobs stop, and no
    // thread is killed (a killed pool thread later aborts the process).
    c = makeCloud();
    for (const auto* path : { "/images/bomb1.jpg?again", "/images/bomb2.jpg?again", "/images/bomb3.jpg?again" })
        c->getArt (imageUrl (path));
    ASSERT_TRUE (pumpUntil ([&] { return cloud().requestCount() >= 10; }, decodesWaitMs));
    // Counted in the processor time the whole program spends meanwhile: decodes that went on to
    // their limit would spend seconds of it, while on a loaded machine the wait for them to see
    // their stop may take as long.
    const auto start = Kestrunel::Testing::processCpuMs();
    c.reset();
    EXPECT_LT (Kestrunel::Testing::processCpuMs() - start, 10000.0);
}

/** Runs the community client in a process of its own for the addresses: its line for each. */
juce::StringArray coversInChild (const juce::StringArray& addresses, bool mockCloud)
{
    std::optional<Kestrunel::Testing::ScopedEnv> realService;
    if (! mockCloud)
        realService.emplace ("KESTRUNEL_CLOUD_URL", std::nullopt);
    juce::StringArray args (KESTRUNEL_ART_CHILD);
    args.addArray (addresses);
    juce::ChildProcess child;
    if (! child.start (args, juce::ChildProcess::wantStdOut))
        return {};
    realService.reset();
    return juce::StringArray::fromLines (child.readAllProcessOutput().trim());
}

TEST_F (CommunityArt, AgainstTheRealServiceOnlyPublicHttpsCoversAreFetched)
{
    community->setImage ("/images/a.png", pngBytes (wideCover()));
    // Any connection to this port, TLS or not, would show here.
    juce::StreamingSocket listener;
    ASSERT_TRUE (listener.createListener (0, "127.0.0.1"));
    const auto port = juce::String (listener.getBoundPort());

    const juce::StringArray local { imageUrl ("/images/a.png"), "https://127.0.0.1:" + port + "/a.png",
                                    "https://localhost:" + port + "/a.png", "https://127.1:" + port + "/a.png",
                                    "https://[::ffff:127.0.0.1]:" + port + "/a.png" };
    juce::StringArray none;
    for (int i = 0; i < local.size(); ++i)
        none.add ("none");
    EXPECT_EQ (coversInChild (local, false), none);
    EXPECT_EQ (0u, cloud().requestCount());
    EXPECT_EQ (0, listener.waitUntilReady (true, 200));

    // The same process against the mock cloud fetches the fake cloud's cover.
    EXPECT_EQ (coversInChild (juce::StringArray (imageUrl ("/images/a.png")), true), juce::StringArray ("image"));
    EXPECT_EQ (1u, cloud().requestCount());
}

TEST_F (CommunityArt, ArtFilesAreReplacedWhole)
{
    community->setImage ("/images/b.png", pngBytes (wideCover()));
    const auto url = imageUrl ("/images/b.png");
    const auto file = PresetCloud::artCacheFile (url);
    // A torn file left by a crash does not decode: it is fetched again and replaced by a rename.
    file.getParentDirectory().createDirectory();
    const auto torn = pngBytes (wideCover()).substr (0, 100);
    file.replaceWithData (torn.data(), torn.size());
    struct stat before {};
    ::stat (file.getFullPathName().toRawUTF8(), &before);

    auto c = makeCloud();
    ASSERT_TRUE (artAfterFetch (*c, url).isValid());
    struct stat after {};
    ::stat (file.getFullPathName().toRawUTF8(), &after);
    EXPECT_NE (before.st_ino, after.st_ino);
    EXPECT_EQ (68, juce::ImageFileFormat::loadFrom (file).getWidth());
    EXPECT_EQ (1, file.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles, "*"));
}

TEST_F (CommunityArt, ThirtyCoversAtOnceAndSavesOnTheMessageThreadAllLand)
{
    // Opening the browser fetches a screenful of covers at once: the pool's threads write their
    // thumbnails while the message thread saves presets, each through a hidden temporary file.
    const auto bytes = pngBytes (wideCover());
    juce::StringArray urls;
    for (int i = 0; i < 30; ++i)
    {
        const auto path = "/images/cover-" + std::to_string (i) + ".png";
        community->setImage (path, bytes);
        urls.add (imageUrl (path.c_str()));
    }

    auto c = makeCloud();
    for (const auto& url : urls)
        c->getArt (url);

    const auto folder = root.get().getChildFile ("saved");
    ASSERT_TRUE (folder.createDirectory());
    int saved = 0;
    for (int i = 0; i < 200; ++i)
        saved += Kestrunel::PresetFiles::writePresetText (folder.getChildFile ("Same Name.json"), "{}",
                                                          Kestrunel::PresetFiles::Replace::existing) ? 1 : 0;
    EXPECT_EQ (200, saved);

    EXPECT_TRUE (pumpUntil ([&] {
        for (const auto& url : urls)
            if (! c->getArt (url).isValid())
                return false;
        return true;
    }, 30000));
    for (const auto& url : urls)
        EXPECT_EQ (68, juce::ImageFileFormat::loadFrom (PresetCloud::artCacheFile (url)).getWidth()) << url;
    // Nothing but the covers is left in the art folder, and only the preset in the other.
    EXPECT_EQ (30, PresetCloud::artCacheFile (urls[0]).getParentDirectory().getNumberOfChildFiles (juce::File::findFiles, "*"));
    EXPECT_EQ (1, folder.getNumberOfChildFiles (juce::File::findFiles, "*"));
}
} // namespace
