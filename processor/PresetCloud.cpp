/*
 * Fetches the four community lists and keeps them current. requestList decides under the lock
 * whether a fetch is needed, marks the list loading with a new serial and queues an HTTP job on
 * the worker pool. Each job posts its reply back to the message thread, where handleListResult
 * applies it only if the serial still matches. The lists, itemsById, likedIds and likeChanges are
 * shared state guarded by `lock`. The account listener empties the lists on a change of user and
 * marks them stale on a change of status.
 */
#include "processor/PresetCloud.h"
#include "processor/PresetCloudShared.h"

#include "services/AccountService.h"
#include "services/CloudConfig.h"

#include <mutex>

namespace Kestrunel
{
namespace
{
    // Guards the defaults that default-constructed clients copy. The store is a function-local
    // static, so it exists from its first use.
    std::mutex defaultOptionsMutex;
    PresetCloud::Options& defaultOptionsStore()
    {
        static PresetCloud::Options options;
        return options;
    }

    // Fills in the program's account when none was given. An empty clock is handled later, in
    // now().
    PresetCloud::Options withDefaults (PresetCloud::Options o)
    {
        if (o.account == nullptr)
            o.account = makeProgramAccount();
        return o;
    }
} // namespace

//==============================================================================
PresetCloud::PresetCloud() : PresetCloud ([] {
      // The defaults are copied while the mutex is held, so a concurrent setDefaultOptions cannot
      // change them halfway through the copy.
      const std::lock_guard<std::mutex> g (defaultOptionsMutex);
      return defaultOptionsStore();
  }())
{
}

// The initialisers rely on declaration order: options is filled before account copies its pointer,
// and both come before the pool.
PresetCloud::PresetCloud (Options o)
    : options (withDefaults (std::move (o))),
      account (options.account),
      pool ("Kestrunel presets", poolThreads)
{
    // The user and status are cached so that changeListenerCallback can tell a real change from a
    // repeat message.
    userId = account->getUserId();
    accountStatus = account->getStatus();
    {
        const juce::ScopedLock sl (lock);
        // loadCachedLists expects the lock to be held.
        loadCachedLists();
    }
    // The client starts listening only after its state is ready. The destructor removes the
    // listener first.
    account->changes().addChangeListener (this);
}

PresetCloud::~PresetCloud()
{
    account->changes().removeChangeListener (this);
    // Running jobs see their stop test and abort their requests; their threads are waited for,
    // never stopped by force.
    pool.cancelAll();
    // After this, the weak references captured by queued deliveries read null, so replies posted
    // after destruction are dropped.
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
    // Tests can supply a clock. Otherwise this is the system time in milliseconds.
    return options.clock != nullptr ? options.clock() : juce::Time::currentTimeMillis();
}

juce::StringArray PresetCloud::authHeaders() const
{
    // Without a token no header is sent. requestList then treats favourites as signed out.
    const auto token = account->getServiceToken();
    if (token.isEmpty())
        return {};
    return juce::StringArray ("Authorization: Bearer " + token);
}

void PresetCloud::addJob (JobFunction job, const std::function<void()>& withoutThread)
{
    // The request limits' abort test is also the job's stop test, so that cancelling the jobs
    // ends a running request at once.
    const bool queued = pool.addIfThreadAvailable ([fn = std::move (job), limits = options.limits] (const WorkerThreads::StopTest& shouldStop) {
        auto l = limits;
        l.shouldAbort = [shouldStop, outer = limits.shouldAbort] { return shouldStop() || (outer != nullptr && outer()); };
        fn (l);
    });

    // When the pool cannot take the job, the fallback runs at once on the calling thread.
    if (! queued)
        withoutThread();
}

PresetCloud::ListState& PresetCloud::listFor (ListKind kind)
{
    // map::operator[] makes an idle, empty entry on first use. This is why only the locked request
    // and reply paths call it, and getList uses find.
    return lists[kind];
}

bool PresetCloud::isConfigured()
{
    return ! CloudConfig::isPlaceholder (CloudConfig::get().apiBase);
}

//==============================================================================
void PresetCloud::requestList (ListKind kind, juce::String query)
{
    // Guards against a value outside the four kinds.
    if (listName (kind).isEmpty())
        return; // no such list

    const auto headers = authHeaders();
    // Non-search lists always compare with an empty query, so their repeat checks below depend
    // only on state and time.
    query = kind == ListKind::search ? query.trim() : juce::String();

    juce::String path;
    juce::var body;
    int32_t serial = 0;
    {
        const juce::ScopedLock sl (lock);
        auto& list = listFor (kind);
        // A different query always fetches again and supersedes a running request. For example,
        // typing "bass" and then "pad" bumps the serial, so the "bass" reply is later discarded.
        if (query == list.query)
        {
            if (list.state == LoadState::loading)
                return;
            // A loaded list younger than listFreshMs (60 s) is not fetched again.
            if (list.state == LoadState::loaded && (double) (now() - list.loadedAtMs) * 0.001 < (double) listFreshMs * 0.001)
                return;
            // A failed list stays held after repeated 401 refusals until heldUntilMs.
            if (list.state == LoadState::failed && now() < list.heldUntilMs)
                return;
        }

        // Favourites without a token, or a search with an empty query, reset the list to idle. The
        // serial is bumped so that any reply still in flight is dropped.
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
        // Featured and search go as a POST with a JSON body. New and favourites go as a GET with
        // the page size in the address. The job picks the method by whether body holds an object.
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
        // Records the like counter, so that likes made after this point can be replayed onto the
        // reply.
        list.likesAtRequest = likeChangeCount;
        serial = ++list.serial;
    }

    const auto url = CloudConfig::get().apiBase + path;
    // The client may be destroyed before the reply arrives. Each delivery therefore checks a weak
    // reference on the message thread.
    juce::WeakReference<PresetCloud> self (this);
    const auto deliver = [self, kind, serial] (HttpResponse response) {
        post ([self, kind, serial, response = std::move (response)] {
            if (auto* cloud = self.get())
                cloud->handleListResult (kind, serial, response);
        });
    };
    addJob ([url, body, headers, deliver] (const CloudHttp::Limits& limits) {
        auto response = body.isObject() ? CloudHttp::sendJson ("POST", url, body, headers, limits)
                                        : CloudHttp::get (url, headers, limits);
        // Only the page asked for is read; the rest of a longer reply goes here, on this thread,
        // rather than with the reply on the message thread.
        if (auto* data = response.json["data"].getArray(); data != nullptr && data->size() > pageSize)
            data->removeRange (pageSize, data->size() - pageSize);
        deliver (std::move (response));
    }, [deliver] {
        // The fallback's reply reaches handleListResult carrying this request's serial, so the
        // list does not stay in the loading state.
        HttpResponse noReply;
        noReply.networkError = true;
        noReply.failure = "no thread to send it";
        deliver (noReply);
    });
    // Lets views show the loading state at once.
    sendChangeMessage();
}

PresetCloud::ListSnapshot PresetCloud::getList (ListKind kind) const
{
    const juce::ScopedLock sl (lock);
    // find is used rather than listFor, so a read never creates an entry.
    const auto it = lists.find (kind);
    if (it == lists.end())
        return {};
    return { it->second.state, it->second.items, it->second.query, it->second.fromCache };
}

juce::Array<PresetCloud::Item> PresetCloud::parseItems (const juce::var& reply, bool nested, bool* ok)
{
    juce::Array<Item> items;
    // A reply that is not an object, or that has no "data" array, yields no items and reports ok
    // as false.
    const auto* data = reply.isObject() ? reply["data"].getArray() : nullptr;
    if (ok != nullptr)
        *ok = data != nullptr;
    if (data == nullptr)
        return items;
    for (int i = 0; i < juce::jmin (data->size(), pageSize); ++i)
    {
        const auto& element = data->getReference (i);
        // Favourite replies wrap each preset in a "preset" member. Elements without an id are
        // dropped, so fewer than pageSize items may come back.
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
        // A stale reply is ignored. Its serial was superseded by a newer request, a reset or a
        // change of user.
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
            // A failed list keeps its current items. When it has none, it falls back to the disk
            // copy, except for search, which is never cached.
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
                // The newest copy of each preset is remembered and its like count is copied into
                // every other list that shows it.
                itemsById[item.id] = item;
                for (auto& [otherKind, other] : lists)
                    if (otherKind != kind)
                        for (auto& copy : other.items)
                            if (copy.id == item.id)
                                copy.likeCount = item.likeCount;
            }
            if (kind == ListKind::favorited)
            {
                // likedIds is rebuilt from the reply, then the later local changes are replayed in
                // order. For example, if the reply holds A, and afterwards A was unliked and a
                // known B liked, the result is items [B] and likedIds {B}.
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
            // The load time starts the freshness window that requestList checks.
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
            // The first refusal has refusals at 1, so nothing is held and the list can be fetched
            // right after the token refresh. Later refusals wait retryDelayMs(refusals - 1), with
            // the count capped at maxFailureCount + 1.
            list.heldUntilMs = list.refusals > 1 ? now() + AccountService::retryDelayMs (list.refusals - 1) : 0;
        }
        else if (haveData)
        {
            // A reply with data clears the refusal state.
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
        // A message with the same user and status changes nothing and sends no change message.
        if (newUserId == userId && newStatus == accountStatus)
            return;
        for (auto& entry : lists)
        {
            // Any account change lifts the refusal holds, so the lists can be fetched again under
            // the new token.
            entry.second.refusals = 0;
            entry.second.heldUntilMs = 0;
        }
        if (newUserId != userId)
        {
            // On a change of user, every list is emptied and its serial bumped, so that replies
            // still in flight are dropped. The like data and the list cache on disk are removed,
            // so the next user never sees the previous user's lists.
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
} // namespace Kestrunel
