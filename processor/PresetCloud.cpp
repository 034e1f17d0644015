#include "processor/PresetCloud.h"

#include "processor/BuiltInPresets.h"
#include "processor/CoverImage.h"
#include "processor/PresetFiles.h"
#include "processor/PresetValidator.h"
#include "services/AccountService.h"
#include "services/CloudConfig.h"
#include "services/DeviceSettings.h"
#include "services/ServiceSupport.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

namespace Kestrunel
{
std::shared_ptr<PresetCloud::Account> makeProgramAccount(); // PresetCloudAccount.cpp

namespace
{
    std::mutex defaultOptionsMutex;
    PresetCloud::Options& defaultOptionsStore()
    {
        static PresetCloud::Options options;
        return options;
    }

    PresetCloud::Options withDefaults (PresetCloud::Options o)
    {
        if (o.account == nullptr)
            o.account = makeProgramAccount();
        return o;
    }

    /** Any JSON value as text (a number gives its digits); objects, arrays and void give "". */
    juce::String textOf (const juce::var& v)
    {
        if (v.isString())
            return v.toString();
        if (v.isInt() || v.isInt64() || v.isBool())
            return v.toString();
        if (v.isDouble())
        {
            const double d = v;
            if (std::isfinite (d) && d == std::floor (d) && std::abs (d) < 9.0e15)
                return juce::String ((juce::int64) d);
            return v.toString();
        }
        return {};
    }

    int32_t clampToInt32 (double d)
    {
        if (! std::isfinite (d))
            return 0;
        return (int32_t) juce::jlimit (-2147483648.0, 2147483647.0, std::trunc (d));
    }

    /** A number, or the leading digits of a text (an optional sign first); anything else 0. */
    int32_t integerOf (const juce::var& v)
    {
        if (v.isInt() || v.isBool())
            return (int32_t) (int) v;
        if (v.isInt64())
            return clampToInt32 ((double) (juce::int64) v);
        if (v.isDouble())
            return clampToInt32 ((double) v);
        if (v.isString())
        {
            auto t = v.toString().trimStart();
            const bool negative = t.startsWithChar ('-');
            if (negative || t.startsWithChar ('+'))
                t = t.substring (1);
            double value = 0;
            for (auto c : t)
            {
                if (c < '0' || c > '9')
                    break;
                value = value * 10.0 + (c - '0');
                if (value > 1.0e12)
                    break;
            }
            return clampToInt32 (negative ? -value : value);
        }
        return 0;
    }

    /** Whether the framework's JSON reader would overflow on a number of the text: more than 18
        digits in a row, or an exponent of more than 8 digits. */
    bool hasRiskyNumber (const juce::String& text)
    {
        int run = 0;
        bool exponent = false;
        juce::juce_wchar previous = 0;
        for (auto c : text)
        {
            const bool digit = c >= '0' && c <= '9';
            if (digit)
            {
                ++run;
                if (run > 18 || (exponent && run > 8))
                    return true;
            }
            else if ((c == 'e' || c == 'E') && ((previous >= '0' && previous <= '9') || previous == '.'))
            {
                exponent = true;
                run = 0;
            }
            else if (! ((c == '+' || c == '-') && (previous == 'e' || previous == 'E') && exponent))
            {
                exponent = false;
                run = 0;
            }
            previous = c;
        }
        return false;
    }

    /** A like count moved by delta, never below 0 nor past the 32-bit range. */
    int32_t adjustedLikeCount (int32_t count, int delta)
    {
        const auto sum = (int64_t) count + delta;
        return sum < 1 ? 0 : (int32_t) std::min<int64_t> (sum, std::numeric_limits<int32_t>::max());
    }

    // How many local like changes are remembered for replies still on their way.
    constexpr size_t maxLikeChanges = 256;

    int64_t timeOf (const juce::String& text)
    {
        if (text.isEmpty())
            return 0;
        return juce::Time::fromISO8601 (text).toMilliseconds();
    }

    /** Writes a JSON value as a whole new file (temporary file, then rename) with CR LF line ends. */
    void writeJsonFile (const juce::File& target, const juce::var& value)
    {
        if (! PresetFiles::makeFolder (target.getParentDirectory()))
            return;
        PresetFiles::writePresetText (target, juce::JSON::toString (value), PresetFiles::Replace::existing);
    }

    bool readFileLimited (const juce::File& file, size_t maxBytes, juce::MemoryBlock& out)
    {
        if (! file.existsAsFile() || file.getSize() <= 0 || (size_t) file.getSize() > maxBytes)
            return false;
        return file.loadFileAsData (out) && out.getSize() <= maxBytes;
    }

    /** Runs a function on the message thread later. */
    template <typename Fn>
    void post (Fn&& fn)
    {
        juce::MessageManager::callAsync (std::forward<Fn> (fn));
    }
} // namespace

//==============================================================================
/** A pool job: names its thread and hands the request limits, whose abort test is this job's
    stop flag, to its function, so that removing the jobs ends a running request at once. */
class PresetCloud::Job : public juce::ThreadPoolJob
{
public:
    Job (JobFunction f, const CloudHttp::Limits& l) : juce::ThreadPoolJob ("Kestrunel presets"), fn (std::move (f)), limits (l) {}

    JobStatus runJob() override
    {
        // The kernel keeps 15 bytes of a thread's name and refuses longer ones.
        juce::Thread::setCurrentThreadName (juce::String ("Kestrunel presets").substring (0, 15));
        auto l = limits;
        auto outer = l.shouldAbort;
        l.shouldAbort = [this, outer] { return shouldExit() || (outer != nullptr && outer()); };
        if (! shouldExit())
            fn (l);
        return jobHasFinished;
    }

private:
    JobFunction fn;
    CloudHttp::Limits limits;
};

//==============================================================================
PresetCloud::Item PresetCloud::Item::fromVar (const juce::var& o)
{
    Item item;
    if (! o.isObject())
        return item;
    item.id = textOf (o["id"]);
    item.name = textOf (o["name"]);
    item.description = textOf (o["description"]);
    item.userId = integerOf (o["user_id"]);
    item.username = textOf (o["username"]);
    const auto images = o["images"];
    item.imageUrl = images.isObject() ? textOf (images["200"]) : juce::String();
    if (item.imageUrl.isEmpty() && images.isObject())
        item.imageUrl = textOf (images["100"]);
    item.source = textOf (o["source"]);
    item.engineVersion = integerOf (o["engine_version"]);
    item.likeCount = integerOf (o["like_count"]);
    item.updatedAt = textOf (o["updated_at"]);
    for (auto key : { "created_at", "updated_at" })
    {
        const auto t = timeOf (textOf (o[key]));
        if (t != 0)
        {
            item.timeMs = t;
            break;
        }
    }
    return item;
}

juce::var PresetCloud::Item::toVar() const
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("id", id);
    o->setProperty ("name", name);
    o->setProperty ("description", description);
    o->setProperty ("user_id", userId);
    o->setProperty ("username", username);
    auto* images = new juce::DynamicObject();
    images->setProperty ("200", imageUrl);
    o->setProperty ("images", juce::var (images));
    o->setProperty ("source", source);
    o->setProperty ("engine_version", engineVersion);
    o->setProperty ("like_count", likeCount);
    const auto created = juce::Time (timeMs).toISO8601 (true);
    o->setProperty ("created_at", created);
    o->setProperty ("updated_at", updatedAt.isNotEmpty() ? updatedAt : created);
    return juce::var (o);
}

//==============================================================================
PresetCloud::PresetCloud() : PresetCloud ([] {
      const std::lock_guard<std::mutex> g (defaultOptionsMutex);
      return defaultOptionsStore();
  }())
{
}

PresetCloud::PresetCloud (Options o)
    : options (withDefaults (std::move (o))),
      account (options.account),
      pool (poolThreads)
{
    userId = account->getUserId();
    accountStatus = account->getStatus();
    {
        const juce::ScopedLock sl (lock);
        loadCachedLists();
    }
    account->changes().addChangeListener (this);
}

PresetCloud::~PresetCloud()
{
    account->changes().removeChangeListener (this);
    // Running jobs see their stop flag and abort their requests, so this never waits long and
    // the pool's threads are never stopped by force.
    pool.removeAllJobs (true, stopTimeoutMs);
    masterReference.clear();
}

void PresetCloud::setDefaultOptions (Options o)
{
    const std::lock_guard<std::mutex> g (defaultOptionsMutex);
    defaultOptionsStore() = std::move (o);
}

juce::String PresetCloud::listName (ListKind kind)
{
    switch (kind)
    {
        case ListKind::featured: return "featured";
        case ListKind::new_: return "new";
        case ListKind::favorited: return "favorited";
        case ListKind::search: return "search";
    }
    return {};
}

int64_t PresetCloud::now() const
{
    return options.clock != nullptr ? options.clock() : juce::Time::currentTimeMillis();
}

juce::StringArray PresetCloud::authHeaders() const
{
    const auto token = account->getServiceToken();
    if (token.isEmpty())
        return {};
    return juce::StringArray ("Authorization: Bearer " + token);
}

void PresetCloud::addJob (JobFunction job)
{
    pool.addJob (new Job (std::move (job), options.limits), true);
}

PresetCloud::ListState& PresetCloud::listFor (ListKind kind)
{
    return lists[kind];
}

//==============================================================================
void PresetCloud::requestList (ListKind kind, juce::String query)
{
    if (listName (kind).isEmpty())
        return; // no such list

    const auto headers = authHeaders();
    query = kind == ListKind::search ? query.trim() : juce::String();

    juce::String path;
    juce::var body;
    int32_t serial = 0;
    {
        const juce::ScopedLock sl (lock);
        auto& list = listFor (kind);
        if (query == list.query)
        {
            if (list.state == LoadState::loading)
                return;
            if (list.state == LoadState::loaded && (double) (now() - list.loadedAtMs) * 0.001 < (double) listFreshMs * 0.001)
                return;
            if (list.state == LoadState::failed && now() < list.heldUntilMs)
                return;
        }

        if ((kind == ListKind::favorited && headers.isEmpty()) || (kind == ListKind::search && query.isEmpty()))
        {
            list.state = LoadState::idle;
            list.items.clear();
            list.query = {};
            list.fromCache = false;
            ++list.serial;
            return;
        }

        auto pagination = [] {
            auto* p = new juce::DynamicObject();
            p->setProperty ("page_size", pageSize);
            return juce::var (p);
        };
        switch (kind)
        {
            case ListKind::featured:
            case ListKind::search:
            {
                auto* o = new juce::DynamicObject();
                o->setProperty ("pagination", pagination());
                if (kind == ListKind::search)
                    o->setProperty ("query", query);
                body = juce::var (o);
                path = "/search/presets";
                break;
            }
            case ListKind::new_: path = "/preset/public?type=new&page_size=" + juce::String (pageSize); break;
            case ListKind::favorited: path = "/likes?item_type=PRESET&expanded=true&offset=0&page_size=" + juce::String (pageSize); break;
        }

        list.state = LoadState::loading;
        list.query = query;
        list.likesAtRequest = likeChangeCount;
        serial = ++list.serial;
    }

    const auto url = CloudConfig::get().apiBase + path;
    juce::WeakReference<PresetCloud> self (this);
    addJob ([self, kind, serial, url, body, headers] (const CloudHttp::Limits& limits) {
        auto response = body.isObject() ? CloudHttp::sendJson ("POST", url, body, headers, limits)
                                        : CloudHttp::get (url, headers, limits);
        // Only the page asked for is read; the rest of a longer reply goes here, on this thread,
        // rather than with the reply on the message thread.
        if (auto* data = response.json["data"].getArray(); data != nullptr && data->size() > pageSize)
            data->removeRange (pageSize, data->size() - pageSize);
        post ([self, kind, serial, response = std::move (response)] {
            if (auto* cloud = self.get())
                cloud->handleListResult (kind, serial, response);
        });
    });
    sendChangeMessage();
}

PresetCloud::ListSnapshot PresetCloud::getList (ListKind kind) const
{
    const juce::ScopedLock sl (lock);
    const auto it = lists.find (kind);
    if (it == lists.end())
        return {};
    return { it->second.state, it->second.items, it->second.query, it->second.fromCache };
}

juce::Array<PresetCloud::Item> PresetCloud::parseItems (const juce::var& reply, bool nested, bool* ok)
{
    juce::Array<Item> items;
    const auto* data = reply.isObject() ? reply["data"].getArray() : nullptr;
    if (ok != nullptr)
        *ok = data != nullptr;
    if (data == nullptr)
        return items;
    for (int i = 0; i < juce::jmin (data->size(), pageSize); ++i)
    {
        const auto& element = data->getReference (i);
        auto item = Item::fromVar (nested ? element["preset"] : element);
        if (item.id.isNotEmpty())
            items.add (std::move (item));
    }
    return items;
}

void PresetCloud::handleListResult (ListKind kind, int32_t serial, const HttpResponse& response)
{
    bool unauthorised = false;
    {
        const juce::ScopedLock sl (lock);
        auto& list = listFor (kind);
        if (serial != list.serial)
            return;

        bool haveData = false;
        auto items = response.isSuccess() ? parseItems (response.json, kind == ListKind::favorited, &haveData)
                                          : juce::Array<Item>();
        if (! haveData)
        {
            // No reply, a refusal, or a reply that is no list at all (a portal page, a stray
            // document): the list failed and keeps what it holds.
            list.state = LoadState::failed;
            if (kind != ListKind::search && list.items.isEmpty())
            {
                juce::Array<Item> cached;
                if (readListCache (kind, cached))
                {
                    list.items = std::move (cached);
                    list.fromCache = true;
                }
            }
        }
        else
        {
            items.removeIf ([] (const Item& i) { return i.engineVersion > maxEngineVersion; });
            // Likes made here after the request went out are not in the reply yet.
            for (const auto& change : likeChanges)
                if (change.number > list.likesAtRequest)
                    for (auto& item : items)
                        if (item.id == change.id)
                            item.likeCount = adjustedLikeCount (item.likeCount, change.delta);
            // A preset shows one count in every list: the newest the service gave.
            for (const auto& item : items)
            {
                itemsById[item.id] = item;
                for (auto& [otherKind, other] : lists)
                    if (otherKind != kind)
                        for (auto& copy : other.items)
                            if (copy.id == item.id)
                                copy.likeCount = item.likeCount;
            }
            if (kind == ListKind::favorited)
            {
                likedIds.clear();
                for (const auto& item : items)
                    likedIds.insert (item.id);
                // Then the likes and unlikes made here after the request went out, in order.
                for (const auto& change : likeChanges)
                {
                    if (change.number <= list.likesAtRequest)
                        continue;
                    items.removeIf ([&] (const Item& i) { return i.id == change.id; });
                    if (change.delta < 0)
                    {
                        likedIds.erase (change.id);
                        continue;
                    }
                    likedIds.insert (change.id);
                    if (const auto known = itemsById.find (change.id); known != itemsById.end())
                        items.insert (0, known->second);
                }
            }
            list.items = std::move (items);
            list.state = LoadState::loaded;
            list.fromCache = false;
            list.loadedAtMs = now();
            if (kind != ListKind::search)
                writeListCache (kind);
        }
        unauthorised = response.statusCode == 401;
        if (unauthorised)
        {
            // The first refusal asks the account to renew its token. A list refused again after
            // that waits as the account's own failed refreshes do before it is fetched again, so
            // that a service that keeps refusing one list is not asked again at every change.
            list.refusals = juce::jmin (list.refusals + 1, AccountService::maxFailureCount + 1);
            list.heldUntilMs = list.refusals > 1 ? now() + AccountService::retryDelayMs (list.refusals - 1) : 0;
        }
        else if (haveData)
        {
            list.refusals = 0;
            list.heldUntilMs = 0;
        }
    }
    if (unauthorised)
        account->requestRefresh();
    sendChangeMessage();
}

void PresetCloud::changeListenerCallback (juce::ChangeBroadcaster*)
{
    const auto newUserId = account->getUserId();
    const auto newStatus = account->getStatus();
    {
        const juce::ScopedLock sl (lock);
        if (newUserId == userId && newStatus == accountStatus)
            return;
        for (auto& entry : lists)
        {
            entry.second.refusals = 0;
            entry.second.heldUntilMs = 0;
        }
        if (newUserId != userId)
        {
            for (auto& [kind, list] : lists)
            {
                list.state = LoadState::idle;
                list.items.clear();
                list.query = {};
                list.fromCache = false;
                ++list.serial;
            }
            itemsById.clear();
            likedIds.clear();
            likeChanges.clear();
            cacheFolder().getChildFile ("lists").deleteRecursively();
        }
        else
        {
            for (auto& entry : lists)
                entry.second.loadedAtMs = 0;
        }
        userId = newUserId;
        accountStatus = newStatus;
    }
    sendChangeMessage();
}

//==============================================================================
juce::File PresetCloud::cacheFolderFor (const juce::File& settingsFolder, CloudEnvironment environment)
{
    if (environment == CloudEnvironment::production)
        return settingsFolder.getChildFile ("Cache");
    return settingsFolder.getChildFile ("Cache (" + CloudConfig::environmentKey (environment) + ")");
}

juce::File PresetCloud::cacheFolder()
{
    const auto dir = settingsFolderFromEnvironment();
    return cacheFolderFor (dir != juce::File() ? dir : appDataFolder(), CloudConfig::get().environment);
}

juce::File PresetCloud::listCacheFile (ListKind kind)
{
    return cacheFolder().getChildFile ("lists").getChildFile (listName (kind) + ".json");
}

juce::File PresetCloud::presetCacheFile (const juce::String& itemId)
{
    return cacheFolder().getChildFile ("presets").getChildFile (
        juce::File::createLegalFileName (itemId).substring (0, 100) + "-" + artHash (itemId) + ".json");
}

juce::String PresetCloud::artKey (const juce::String& imageUrl)
{
    return imageUrl.upToFirstOccurrenceOf ("?", false, false);
}

juce::String PresetCloud::artHash (const juce::String& key)
{
    return juce::String::toHexString (key.hashCode64());
}

juce::File PresetCloud::artCacheFile (const juce::String& imageUrl)
{
    return cacheFolder().getChildFile ("art").getChildFile (artHash (artKey (imageUrl)) + ".png");
}

bool PresetCloud::readListCache (ListKind kind, juce::Array<Item>& items) const
{
    const auto parsed = parseJson (listCacheFile (kind).loadFileAsString());
    if (! parsed.isObject() || userId.isEmpty() || textOf (parsed["user_id"]) != userId)
        return false;
    items = parseItems (parsed, false);
    return true;
}

void PresetCloud::writeListCache (ListKind kind) const
{
    const auto it = lists.find (kind);
    if (it == lists.end())
        return;
    juce::Array<juce::var> data;
    for (const auto& item : it->second.items)
        data.add (item.toVar());
    auto* o = new juce::DynamicObject();
    o->setProperty ("user_id", userId);
    o->setProperty ("data", data);
    writeJsonFile (listCacheFile (kind), juce::var (o));
}

void PresetCloud::loadCachedLists()
{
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
        list.fromCache = true;
    }
}

//==============================================================================
bool PresetCloud::isLiked (const juce::String& itemId) const
{
    const juce::ScopedLock sl (lock);
    return likedIds.count (itemId) > 0;
}

void PresetCloud::setLiked (const juce::String& itemId, bool liked)
{
    if (isLiked (itemId) == liked)
        return;
    applyLike (itemId, liked, liked ? 1 : -1);

    const auto headers = authHeaders();
    const auto url = CloudConfig::get().apiBase + "/likes";
    juce::WeakReference<PresetCloud> self (this);
    addJob ([self, itemId, liked, url, headers] (const CloudHttp::Limits& limits) {
        auto* o = new juce::DynamicObject();
        o->setProperty ("item_type", "PRESET");
        o->setProperty ("item_id", itemId);
        const auto response = CloudHttp::sendJson (liked ? "PUT" : "DELETE", url, juce::var (o), headers, limits);
        if (response.isSuccess())
            return;
        post ([self, itemId, liked] {
            if (auto* cloud = self.get())
                cloud->applyLike (itemId, ! liked, liked ? -1 : 1);
        });
    });
}

void PresetCloud::applyLike (const juce::String& itemId, bool liked, int delta)
{
    {
        const juce::ScopedLock sl (lock);
        if (liked)
            likedIds.insert (itemId);
        else
            likedIds.erase (itemId);

        auto adjust = [delta] (Item& item) { item.likeCount = adjustedLikeCount (item.likeCount, delta); };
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
        if (liked && updated.has_value())
            favourites.insert (0, *updated);
    }
    sendChangeMessage();
}

//==============================================================================
juce::String PresetCloud::presetFromDownload (const juce::MemoryBlock& body, PresetCheck& check)
{
    // Bytes that are no text, or no JSON object, are a damaged preset.
    check = PresetCheck();
    juce::String text;
    if (! textFromUtf8 (body, text))
        return {};
    // A text with numbers that the framework's reader cannot take goes on in the form our own safe
    // reader gives it; any other text goes on exactly as it came.
    if (hasRiskyNumber (text))
    {
        const auto parsed = parseJson (text);
        if (! parsed.isObject())
            return {};
        text = juce::JSON::toString (parsed);
    }
    const auto expanded = expandEffectReference (text);
    if (expanded.isEmpty())
    {
        check.status = 0; // nothing, or an effect this build lacks
        return {};
    }
    check = validatePreset (expanded);
    return check.status == 0 ? expanded : juce::String();
}

void PresetCloud::downloadPreset (const Item& item, std::function<void (const DataResult&)> callback)
{
    if (callback == nullptr)
        return;

    // "." and ".." would name another path of the service once put into the address.
    if (item.id.isEmpty() || item.id == "." || item.id == "..")
    {
        post ([callback] { callback ({ DataResult::notFound, {}, {} }); });
        return;
    }

    const auto cacheFile = presetCacheFile (item.id);
    juce::String cached;
    {
        const auto parsed = parseJson (cacheFile.loadFileAsString());
        if (parsed.isObject())
        {
            cached = textOf (parsed["data"]);
            if (cached.isNotEmpty() && textOf (parsed["content_version"]) == item.updatedAt)
            {
                post ([callback, cached] { callback ({ DataResult::ok, cached, {} }); });
                return;
            }
        }
    }

    const auto headers = authHeaders();
    const auto url = CloudConfig::get().apiBase + "/preset/" + juce::URL::addEscapeChars (item.id, true) + "/download";
    const auto acct = account;
    juce::WeakReference<PresetCloud> self (this);
    addJob ([self, item, headers, url, cached, callback, cacheFile, acct] (const CloudHttp::Limits& limits) {
        DataResult result;
        if (headers.isEmpty())
        {
            result.status = DataResult::notSignedIn;
        }
        else
        {
            const auto response = CloudHttp::get (url, headers, limits);
            if (response.isSuccess())
            {
                // Only a preset this build can load is cached; a damaged one or one from a newer
                // engine is reported as what it is.
                result.data = presetFromDownload (response.body, result.check);
                result.status = result.data.isNotEmpty() ? DataResult::ok
                              : result.check.status == 0 ? DataResult::emptyData
                                                         : DataResult::invalidData;
                if (result.status == DataResult::ok)
                {
                    auto* o = new juce::DynamicObject();
                    o->setProperty ("content_version", item.updatedAt);
                    o->setProperty ("data", result.data);
                    writeJsonFile (cacheFile, juce::var (o));
                }
            }
            else
            {
                if (response.networkError || response.statusCode == 0)
                {
                    result.status = cached.isNotEmpty() ? DataResult::ok : DataResult::noConnection;
                    result.data = cached;
                }
                else if (response.statusCode == 403) result.status = DataResult::forbidden;
                else if (response.statusCode == 404) result.status = DataResult::notFound;
                else if (response.statusCode == 401) result.status = DataResult::notSignedIn;
                else result.status = DataResult::httpError;
                result.error = response.errorMessage();
                if (response.statusCode == 401)
                    acct->requestRefresh();
            }
        }
        post ([self, callback, result] {
            if (self.get() != nullptr)
                callback (result);
        });
    });
}

//==============================================================================
juce::Image PresetCloud::makeThumbnail (const juce::Image& image)
{
    juce::Image thumbnail (juce::Image::ARGB, thumbnailSize, thumbnailSize, true);
    juce::Graphics g (thumbnail);
    g.setImageResamplingQuality (juce::Graphics::highResamplingQuality);
    g.drawImageWithin (image, 0, 0, thumbnailSize, thumbnailSize, juce::RectanglePlacement::fillDestination);
    return thumbnail;
}

juce::Image PresetCloud::getArt (const juce::String& imageUrl)
{
    if (imageUrl.isEmpty())
        return {};
    const auto key = artKey (imageUrl);
    {
        const juce::ScopedLock sl (lock);
        if (const auto it = art.find (key); it != art.end())
            return it->second;
        if (! pendingArt.insert (key).second)
            return {};
    }

    const auto file = artCacheFile (imageUrl);
    juce::WeakReference<PresetCloud> self (this);
    addJob ([self, imageUrl, key, file] (const CloudHttp::Limits& baseLimits) {
        juce::Image result;
        juce::MemoryBlock stored;
        if (readFileLimited (file, CoverImage::maxBytes, stored))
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
                    result = makeThumbnail (decoded);
                    juce::MemoryOutputStream png;
                    if (PresetFiles::makeFolder (file.getParentDirectory()) && juce::PNGImageFormat().writeImageToStream (result, png))
                        PresetFiles::writeWhole (file, png.getData(), png.getDataSize(), PresetFiles::Replace::existing);
                }
            }
        }
        post ([self, key, result] {
            if (auto* cloud = self.get())
                cloud->storeArt (key, result);
        });
    });
    return {};
}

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
