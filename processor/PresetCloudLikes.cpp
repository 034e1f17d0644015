// Likes of community presets: the local change at once, the request after it, and the change
// undone when the service refuses it.
#include "processor/PresetCloud.h"
#include "processor/PresetCloudShared.h"

#include "services/CloudConfig.h"

#include <limits>
#include <optional>

namespace Kestrunel
{
namespace
{
    // How many local like changes are remembered for replies still on their way.
    constexpr size_t maxLikeChanges = 256;
} // namespace

/** A like count moved by delta, never below 0 nor past the 32-bit range. */
int32_t adjustedLikeCount (int32_t count, int delta)
{
    const auto sum = (int64_t) count + delta;
    // The sum is taken in 64 bits, so it cannot overflow before clamping. For example, 0 with -1
    // gives 0, and 2147483647 with +1 stays 2147483647.
    return sum < 1 ? 0 : (int32_t) std::min<int64_t> (sum, std::numeric_limits<int32_t>::max());
}

bool PresetCloud::isLiked (const juce::String& itemId) const
{
    const juce::ScopedLock sl (lock);
    return likedIds.count (itemId) > 0;
}

void PresetCloud::setLiked (const juce::String& itemId, bool liked)
{
    // A request that matches the current state sends nothing.
    if (isLiked (itemId) == liked)
        return;
    // The local change is applied before the request is sent. undo, passed as both the failure
    // path and addJob's second callback, reverses it when the service refuses or the job is
    // cancelled.
    applyLike (itemId, liked, liked ? 1 : -1);

    const auto headers = authHeaders();
    const auto url = CloudConfig::get().apiBase + "/likes";
    juce::WeakReference<PresetCloud> self (this);
    const auto undo = [self, itemId, liked] {
        post ([self, itemId, liked] {
            if (auto* cloud = self.get())
                cloud->applyLike (itemId, ! liked, liked ? -1 : 1);
        });
    };
    addJob ([itemId, liked, url, headers, undo] (const CloudHttp::Limits& limits) {
        auto* o = new juce::DynamicObject();
        o->setProperty ("item_type", "PRESET");
        o->setProperty ("item_id", itemId);
        const auto response = CloudHttp::sendJson (liked ? "PUT" : "DELETE", url, juce::var (o), headers, limits);
        if (! response.isSuccess())
            undo();
    }, undo);
}

// Runs under the lock. It updates likedIds, records the change, moves the count in itemsById and
// in every copy of the item in every list, and then rebuilds that item's place in favourites.
void PresetCloud::applyLike (const juce::String& itemId, bool liked, int delta)
{
    {
        const juce::ScopedLock sl (lock);
        if (liked)
            likedIds.insert (itemId);
        else
            likedIds.erase (itemId);

        auto adjust = [delta] (Item& item) { item.likeCount = adjustedLikeCount (item.likeCount, delta); };
        // Each change gets the next sequence number. Once more than 256 changes are stored, the
        // oldest are dropped.
        likeChanges.push_back ({ itemId, delta, ++likeChangeCount });
        while (likeChanges.size() > maxLikeChanges)
            likeChanges.pop_front();

        std::optional<Item> updated;
        if (auto it = itemsById.find (itemId); it != itemsById.end())
        {
            adjust (it->second);
            updated = it->second;
        }
        for (auto kind : { ListKind::featured, ListKind::new_, ListKind::favorited, ListKind::search })
            if (auto it = lists.find (kind); it != lists.end())
                for (auto& item : it->second.items)
                    if (item.id == itemId)
                        adjust (item);

        auto& favourites = listFor (ListKind::favorited).items;
        favourites.removeIf ([&] (const Item& i) { return i.id == itemId; });
        // The item is removed from favourites in every case. It is put back at the front only when
        // liked and present in itemsById, so liking an item unknown there leaves it out of
        // favourites.
        if (liked && updated.has_value())
            favourites.insert (0, *updated);
    }
    // Listeners are notified after the lock is released.
    sendChangeMessage();
}
} // namespace Kestrunel
