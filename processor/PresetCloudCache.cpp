// The community client's disk cache: where the lists, the downloaded presets and the cover art
// are kept, and the lists read back at start.
#include "processor/PresetCloud.h"
#include "processor/PresetCloudShared.h"

#include "services/CloudConfig.h"
#include "services/DeviceSettings.h"
#include "services/ServiceSupport.h"

namespace Kestrunel
{
// Production uses a plain "Cache" folder. Every other environment gets its own folder, named
// "Cache (" plus environmentKey plus ")", so data from different environments never shares files.
juce::File PresetCloud::cacheFolderFor (const juce::File& settingsFolder, CloudEnvironment environment)
{
    if (environment == CloudEnvironment::production)
        return settingsFolder.getChildFile ("Cache");
    return settingsFolder.getChildFile ("Cache (" + CloudConfig::environmentKey (environment) + ")");
}

juce::File PresetCloud::cacheFolder()
{
    const auto dir = settingsFolderFromEnvironment();
    // A default juce::File from settingsFolderFromEnvironment means no folder was given, and
    // appDataFolder is used instead.
    return cacheFolderFor (dir != juce::File() ? dir : appDataFolder(), CloudConfig::get().environment);
}

juce::File PresetCloud::listCacheFile (ListKind kind)
{
    return cacheFolder().getChildFile ("lists").getChildFile (listName (kind) + ".json");
}

juce::File PresetCloud::presetCacheFile (const juce::String& itemId)
{
    // The sanitised id is cut to 100 characters and then suffixed with a hash of the full id. Two
    // ids that sanitise or truncate to the same text still get names that differ in the hash.
    return cacheFolder().getChildFile ("presets").getChildFile (
        juce::File::createLegalFileName (itemId).substring (0, 100) + "-" + artHash (itemId) + ".json");
}

juce::String PresetCloud::artKey (const juce::String& imageUrl)
{
    // For example, "a/b.png?sig=1" and "a/b.png?sig=2" both give "a/b.png".
    return imageUrl.upToFirstOccurrenceOf ("?", false, false);
}

juce::String PresetCloud::artHash (const juce::String& key)
{
    // Hex form of the string's 64-bit hash, used as a file name.
    return juce::String::toHexString (key.hashCode64());
}

juce::File PresetCloud::artCacheFile (const juce::String& imageUrl)
{
    return cacheFolder().getChildFile ("art").getChildFile (artHash (artKey (imageUrl)) + ".png");
}

bool PresetCloud::readListCache (ListKind kind, juce::Array<Item>& items) const
{
    const auto parsed = parseJson (readTextFile (listCacheFile (kind)));
    // The cache is refused when no user is signed in or when the stored user_id differs from the
    // current one. Lists saved by one account are therefore never shown to another.
    if (! parsed.isObject() || userId.isEmpty() || textOf (parsed["user_id"]) != userId)
        return false;
    items = parseItems (parsed, false);
    return true;
}

void PresetCloud::writeListCache (ListKind kind) const
{
    // A list that was never loaded writes nothing, and any file already on disk is left as it was.
    const auto it = lists.find (kind);
    if (it == lists.end())
        return;
    juce::Array<juce::var> data;
    for (const auto& item : it->second.items)
        data.add (item.toVar());
    auto* o = new juce::DynamicObject();
    // Recorded so that readListCache can match the file to the signed-in user.
    o->setProperty ("user_id", userId);
    o->setProperty ("data", data);
    writeJsonFile (listCacheFile (kind), juce::var (o));
}

void PresetCloud::loadCachedLists()
{
    // Search results are never restored from the cache. Restored favourites also fill likedIds, so
    // isLiked answers correctly before the service replies.
    for (auto kind : { ListKind::featured, ListKind::new_, ListKind::favorited })
    {
        juce::Array<Item> items;
        if (! readListCache (kind, items))
            continue;
        for (const auto& item : items)
        {
            itemsById[item.id] = item;
            if (kind == ListKind::favorited)
                likedIds.insert (item.id);
        }
        auto& list = listFor (kind);
        list.items = std::move (items);
        // Marks the list as coming from the cache rather than from the service.
        list.fromCache = true;
    }
}
} // namespace Kestrunel
