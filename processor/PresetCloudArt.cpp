// Cover art of community presets: thumbnails kept in memory and in the cache, fetched and checked
// on the pool.
#include "processor/PresetCloud.h"
#include "processor/PresetCloudShared.h"

#include "processor/CoverImage.h"
#include "processor/PresetFiles.h"
#include "services/CloudConfig.h"

namespace Kestrunel
{
// Draws onto a square of thumbnailSize that starts fully transparent. fillDestination scales the
// source until it covers the whole square and crops the overflow. For example, a 400×200 picture
// is scaled to a height of thumbnailSize, and its left and right ends are cut off.
juce::Image PresetCloud::makeThumbnail (const juce::Image& image)
{
    juce::Image thumbnail (juce::Image::ARGB, thumbnailSize, thumbnailSize, true);
    juce::Graphics g (thumbnail);
    g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
    g.drawImageWithin (image, 0, 0, thumbnailSize, thumbnailSize, juce::RectanglePlacement::fillDestination);
    return thumbnail;
}

// Returns art only when it is already in memory. Otherwise it starts at most one fetch per key and
// returns an empty image. The caller hears of the result through artBroadcaster and must call
// again to get it.
juce::Image PresetCloud::getArt (const juce::String& imageUrl)
{
    if (imageUrl.isEmpty())
        return {};
    // The key ignores everything from "?" on. Addresses that differ only in their query therefore
    // share one memory entry and one cache file.
    const auto key = artKey (imageUrl);
    {
        const juce::ScopedLock sl (lock);
        if (const auto it = art.find (key); it != art.end())
            return it->second;
        // The insert fails while a fetch for this key is still pending, so a repeated request
        // returns empty without starting a second job.
        if (! pendingArt.insert (key).second)
            return {};
    }

    const auto file = artCacheFile (imageUrl);
    juce::WeakReference<PresetCloud> self (this);
    // The result is handed to storeArt on the message thread. It is dropped if this PresetCloud
    // was destroyed before the job finished.
    const auto deliver = [self, key] (const juce::Image& result) {
        post ([self, key, result] {
            if (auto* cloud = self.get())
                cloud->storeArt (key, result);
        });
    };
    addJob ([imageUrl, file, deliver] (const CloudHttp::Limits& baseLimits) {
        juce::Image result;
        juce::MemoryBlock stored;
        // The cached PNG is tried first. The network is used only when that file is missing, empty
        // or does not decode.
        if (readWholeFile (file, { CoverImage::maxBytes }, stored) == FileRead::ok && ! stored.isEmpty())
            result = CoverImage::decode (stored.getData(), stored.getSize(), baseLimits.shouldAbort);

        if (! result.isValid())
        {
            auto limits = baseLimits;
            limits.maxBodyBytes = std::min (limits.maxBodyBytes, CoverImage::maxBytes);
            // Image addresses come from other users' uploads: against the real service only public
            // https addresses are fetched, never a port of this machine.
            limits.publicHttpsOnly = CloudConfig::get().environment != CloudEnvironment::mock;
            const auto response = CloudHttp::sendRequest ("GET", imageUrl, {}, {}, limits);
            if (response.isSuccess())
            {
                const auto decoded = CoverImage::decode (response.body.getData(), response.body.getSize(), limits.shouldAbort);
                if (decoded.isValid())
                {
                    // Only the reduced thumbnail is cached, never the original bytes. If the
                    // folder or the PNG encoding fails, the thumbnail is still delivered, just not
                    // written.
                    result = makeThumbnail (decoded);
                    juce::MemoryOutputStream png;
                    if (PresetFiles::makeFolder (file.getParentDirectory()) && juce::PNGImageFormat().writeImageToStream (result, png))
                        PresetFiles::writeWhole (file, png.getData(), png.getDataSize(), PresetFiles::Replace::existing);
                }
            }
        }
        // A failed fetch, and a cancelled job through the second lambda, both deliver an invalid
        // image. storeArt keeps that image, so later getArt calls return it at once and start no
        // new fetch.
        deliver (result);
    }, [deliver] { deliver ({}); });
    return {};
}

// Stores the result and clears the pending mark under the lock. Listeners are notified only after
// the lock is released.
void PresetCloud::storeArt (const juce::String& key, const juce::Image& image)
{
    {
        const juce::ScopedLock sl (lock);
        art[key] = image;
        pendingArt.erase (key);
    }
    artBroadcaster.sendChangeMessage();
}
} // namespace Kestrunel
