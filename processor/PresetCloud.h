#pragma once
// The community preset client as the preset library sees it: the list kinds and states, one
// community item, a list snapshot, and the calls the library makes (request a list, read a list,
// ask whether an item is liked).
//
// For now this is only the seam: no request is sent, every list stays idle and empty, nothing is
// liked. The community client proper (requests on its own pool, the disk cache, likes, downloads
// and cover art) fills it in behind the same calls.

#include <juce_events/juce_events.h>

#include <cstdint>

namespace Kestrunel
{
class PresetCloud : public juce::ChangeBroadcaster
{
public:
    /** The four community lists. `new_` is the list of new presets ("new"). */
    enum class ListKind : int32_t
    {
        featured = 0,
        new_ = 1,
        favorited = 2,
        search = 3,
    };

    enum class LoadState : int32_t
    {
        idle = 0,
        loading = 1,
        loaded = 2,
        failed = 3,
    };

    /** One community preset, a plain value record. */
    struct Item
    {
        juce::String id;
        juce::String name;
        juce::String description;
        int32_t userId = 0;
        juce::String username;
        juce::String imageUrl;
        juce::String source;
        int32_t engineVersion = 0;
        int32_t likeCount = 0;
        juce::String updatedAt;
        int64_t timeMs = 0;
    };

    /** A copy of one list as getList hands it out. */
    struct ListSnapshot
    {
        LoadState state = LoadState::idle;
        juce::Array<Item> items;
        juce::String query;
        bool fromCache = false;
    };

    PresetCloud() = default;
    ~PresetCloud() override = default;

    /** Sends a change message each time a cover image has been stored. */
    juce::ChangeBroadcaster artBroadcaster;

    /** "featured", "new", "favorited", "search"; any other value gives the empty text. */
    static juce::String listName (ListKind kind);

    /** Asks for a fresh copy of one list; returns at once. */
    void requestList (ListKind kind, juce::String query);

    /** A copy of one list; a list never requested is idle and empty. */
    ListSnapshot getList (ListKind kind) const;

    /** Whether the signed-in user likes the community preset with this id. */
    bool isLiked (const juce::String& itemId) const;

    PresetCloud (const PresetCloud&) = delete;
    PresetCloud& operator= (const PresetCloud&) = delete;
};
} // namespace Kestrunel
