#pragma once
// The community preset client: the featured, new, favourites and search lists fetched from the
// maker's service on a pool of three "Kestrunel presets" threads and applied on the message thread,
// a disk cache of the lists, of downloaded presets and of cover thumbnails, likes, downloads and
// cover art. It follows the signed-in account: the bearer token of every request comes from there
// and a change of user empties the lists.
//
// One client per process (SharedInstance<PresetCloud>::get(), held by the preset library). Every
// public call is made on the message thread.

#include "processor/PresetValidator.h"
#include "services/CloudHttp.h"
#include "services/WorkerThreads.h"

#include <juce_events/juce_events.h>
#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace Kestrunel
{
enum class CloudEnvironment : juce::int32;

/** The community preset client. The lists are in PresetCloud.cpp, the disk cache in
    PresetCloudCache.cpp, likes in PresetCloudLikes.cpp, downloads in PresetCloudDownloads.cpp,
    cover art in PresetCloudArt.cpp and the JSON readers in PresetCloudJson.cpp. */
class PresetCloud : public juce::ChangeBroadcaster,
                    public juce::ChangeListener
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

    /** Items that need a newer engine than this one are left out of every list. */
    static constexpr int32_t maxEngineVersion = 16;
    /** A loaded list is not fetched again within this time unless its query or the account changed. */
    static constexpr int64_t listFreshMs = 60000;
    /** The number of items every list request asks for. A reply or a cache file with more keeps
        only the first this many. */
    static constexpr int pageSize = 100;
    static constexpr int thumbnailSize = 68;
    static constexpr int poolThreads = 3;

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

        /** Reads one item object of a reply or of the list cache. */
        static Item fromVar (const juce::var& object);
        /** The item object of the list cache. */
        juce::var toVar() const;
    };

    struct ListState
    {
        LoadState state = LoadState::idle;
        juce::Array<Item> items;
        juce::String query;
        bool fromCache = false;
        int64_t loadedAtMs = 0;
        int32_t serial = 0;
        /** Replies in a row that refused the account's token (401). */
        int32_t refusals = 0;
        /** A list refused again after the account's refresh is not asked for before this time. */
        int64_t heldUntilMs = 0;
        int64_t likesAtRequest = 0; // likeChangeCount when the running request was sent
    };

    /** A copy of one list as getList hands it out. */
    struct ListSnapshot
    {
        LoadState state = LoadState::idle;
        juce::Array<Item> items;
        juce::String query;
        bool fromCache = false;
    };

    /** What a download hands to its callback. */
    struct DataResult
    {
        enum Status : int32_t
        {
            ok = 0,
            noConnection = 1,
            forbidden = 2,
            notFound = 3,
            emptyData = 4,
            notSignedIn = 5,
            httpError = 6,
            invalidData = 7, // a reply within 200 to 299 that is no preset this build can load
        };

        int32_t status = ok;
        juce::String data;
        juce::String error;
        /** For invalidData, the validator's verdict: 1 damaged or incomplete, 2 saved with a newer
            engine (its version in engineVersion). */
        PresetCheck check {};
    };

    /** The signed-in account as this client uses it. The program's is the process-wide account
        service; tests give their own. getters may be called on any thread and requestRefresh on a
        pool thread; none of them may call back into this client. */
    class Account
    {
    public:
        virtual ~Account() = default;
        virtual juce::String getServiceToken() const = 0;
        virtual juce::String getUserId() const = 0;
        virtual int32_t getStatus() const = 0;
        virtual void requestRefresh() = 0;
        /** The broadcaster whose change messages announce a change of user or status. */
        virtual juce::ChangeBroadcaster& changes() = 0;
    };

    struct Options
    {
        std::shared_ptr<Account> account;     // the process-wide account service when empty
        std::function<int64_t()> clock;       // wall-clock ms since 1970; the system clock when empty
        CloudHttp::Limits limits;             // of every request (a job's stop always aborts it)
    };

    /** Whether this copy has an address for the community service: false when the cloud settings
        still hold their placeholders, and then no list can ever load. */
    static bool isConfigured();

    /** Takes the options of setDefaultOptions (the program's defaults unless a test set others). */
    PresetCloud();
    explicit PresetCloud (Options options);
    ~PresetCloud() override;

    /** The options that default-constructed clients take from now on (tests). */
    static void setDefaultOptions (Options options);

    /** Sends a change message each time a cover image has been stored. */
    juce::ChangeBroadcaster artBroadcaster;

    /** "featured", "new", "favorited", "search"; any other value gives the empty text. */
    static juce::String listName (ListKind kind);

    /** Asks for a fresh copy of one list; returns at once. The query (trimmed) counts only for
        the search list. */
    void requestList (ListKind kind, juce::String query);

    /** A copy of one list; a list never requested is idle and empty (and no entry is made). */
    ListSnapshot getList (ListKind kind) const;

    /** Likes or unlikes a preset: at once here, then at the service (undone when it refuses). */
    void setLiked (const juce::String& itemId, bool liked);

    /** Whether the signed-in user likes the community preset with this id. */
    bool isLiked (const juce::String& itemId) const;

    /** Delivers the item's preset text to the callback, later, on the message thread: from the
        cache when it holds the item's current version, else from the service. */
    void downloadPreset (const Item& item, std::function<void (const DataResult&)> callback);

    /** The 68 × 68 cover thumbnail for the image address, or a null image while there is none (a
        null image also starts the fetch when none is running). */
    juce::Image getArt (const juce::String& imageUrl);

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    //==============================================================================
    // The disk cache.

    /** The cache folder: "Cache" (production) or "Cache (<environment key>)" in the settings folder. */
    static juce::File cacheFolder();
    static juce::File cacheFolderFor (const juce::File& settingsFolder, CloudEnvironment environment);
    static juce::File listCacheFile (ListKind kind);
    /** The preset file of an id: the id as a legal file name, a hash of the whole id (so that ids
        that read alike as file names never share a file) and ".json". */
    static juce::File presetCacheFile (const juce::String& itemId);
    /** The image address up to its first "?". */
    static juce::String artKey (const juce::String& imageUrl);
    /** The key's 64-bit hash in lower-case hexadecimal. */
    static juce::String artHash (const juce::String& key);
    static juce::File artCacheFile (const juce::String& imageUrl);

    //==============================================================================
    // Reply readers (pure; any thread).

    /** The items of a reply's "data" array (each element's "preset" for a nested reply); items
        without an id are left out, and elements after the first pageSize are not read. ok is false
        when the reply holds no "data" array. */
    static juce::Array<Item> parseItems (const juce::var& reply, bool nested, bool* ok = nullptr);

    /** The preset text of a successful download reply: the body as UTF-8, effect references
        expanded, and only when the result passes the preset validator; else the empty text, with
        check the validator's verdict (an empty body, "{}" or bytes that are no text are damaged),
        or status 0 when the body is a reference naming a factory effect this build lacks. */
    static juce::String presetFromDownload (const juce::MemoryBlock& body, PresetCheck& check);

    /** The thumbnail of a decoded cover: thumbnailSize square, the image scaled to cover it and
        centred, the overflow cut off. */
    static juce::Image makeThumbnail (const juce::Image& image);

    PresetCloud (const PresetCloud&) = delete;
    PresetCloud& operator= (const PresetCloud&) = delete;

private:
    using JobFunction = std::function<void (const CloudHttp::Limits&)>;

    int64_t now() const;
    juce::StringArray authHeaders() const;
    /** Runs the job on the pool. The job may block (requests, files), so it never runs on the
        calling thread: when no pool thread exists or can be made, withoutThread runs in its place
        and reports the job's failure as a network error would. */
    void addJob (JobFunction job, const std::function<void()>& withoutThread);
    void handleListResult (ListKind kind, int32_t serial, const HttpResponse& response);
    void applyLike (const juce::String& itemId, bool liked, int delta);
    void storeArt (const juce::String& key, const juce::Image& image);

    // Lock held for these.
    ListState& listFor (ListKind kind);
    void loadCachedLists();
    bool readListCache (ListKind kind, juce::Array<Item>& items) const;
    void writeListCache (ListKind kind) const;

    const Options options;
    std::shared_ptr<Account> account;
    WorkerThreads pool;
    mutable juce::CriticalSection lock;
    std::map<ListKind, ListState> lists;
    std::map<juce::String, Item> itemsById;
    std::set<juce::String> likedIds;
    // The latest local like changes, numbered: a list reply to a request sent before a change
    // was made without it.
    struct LikeChange
    {
        juce::String id;
        int delta = 0;
        int64_t number = 0;
    };
    std::deque<LikeChange> likeChanges;
    int64_t likeChangeCount = 0;
    std::map<juce::String, juce::Image> art;
    std::set<juce::String> pendingArt;
    juce::String userId;
    int32_t accountStatus = 0;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PresetCloud)
};
} // namespace Kestrunel
