/*
 * Plays the community presets service on a FakeCloud by installing handlers for the search and
 * featured lists, the new list, the liked list, liking and unliking, preset downloads and images.
 * Every handler is wrapped by guarded, which refuses with 503 once the object is being destroyed
 * and counts the handlers running, so the destructor can wait for them. Lists pass through
 * listReply, which applies the like changes accepted so far. Every reply passes through answer,
 * which can hold replies until release() and adds the extra delay. The scripted state is guarded
 * by mutex, and each handler releases that mutex before calling listReply or answer, which lock it
 * themselves.
 */
#include "FakeCommunity.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Kestrunel::Testing
{
namespace
{
    std::string joined (const std::vector<std::string>& parts)
    {
        // Joins the parts with commas; no parts gives "".
        std::string out;
        for (size_t i = 0; i < parts.size(); ++i)
            out += (i > 0 ? "," : "") + parts[i];
        return out;
    }

    /** The text value of a member of a JSON object's text ("" when there is none). */
    std::string textMember (const std::string& json, const std::string& name)
    {
        // Finds the first quoted name anywhere in the text, nested or not. For {"id":"a1"}, at is
        // 1, so the search starts at 5. It skips ':' to the quote at 6 and returns "a1". A member
        // whose value is not text gives "".
        const auto at = json.find ("\"" + name + "\"");
        if (at == std::string::npos)
            return {};
        auto start = json.find_first_not_of (": \t", at + name.size() + 2);
        if (start == std::string::npos || json[start] != '"')
            return {};
        ++start;
        return json.substr (start, json.find ('"', start) - start);
    }

    std::string percentDecoded (const std::string& text)
    {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i)
        {
            if (text[i] == '%' && i + 2 < text.size())
            {
                // Two hex digits after '%' become one byte. For "a%20b": at i = 1, "20" becomes a
                // space, i moves to 3, and the loop goes on with 'b'.
                out += (char) std::stoi (text.substr (i + 1, 2), nullptr, 16);
                i += 2;
            }
            else
            {
                out += text[i];
            }
        }
        return out;
    }
} // namespace

FakeCommunity::FakeCommunity (FakeCloud& c) : cloud (c)
{
    cloud.setHandler ("POST", "/search/presets", guarded ([this] (const RecordedRequest& r) {
        // A body with a "query" member is a search; any other body asks for the featured list.
        const auto at = r.body.find ("\"query\"");
        const bool isSearch = at != std::string::npos;
        std::vector<std::string> items;
        {
            const std::lock_guard<std::mutex> l (mutex);
            items = isSearch ? search : featured;
            if (isSearch)
            {
                // The query is the text between the first quote after the colon that follows
                // "query" and the next quote. For {"query":"reverb"} it is "reverb". A list set
                // for that query replaces the general search list.
                const auto start = r.body.find ('"', r.body.find (':', at)) + 1;
                const auto query = r.body.substr (start, r.body.find ('"', start) - start);
                if (auto it = searchByQuery.find (query); it != searchByQuery.end())
                    items = it->second;
            }
        }
        // The lock was released above because listReply and answer lock the same non-recursive
        // mutex.
        return answer (listReply (items, false));
    }));
    cloud.setHandler ("GET", "/preset/public", guarded ([this] (const RecordedRequest&) {
        std::vector<std::string> items;
        {
            const std::lock_guard<std::mutex> l (mutex);
            items = newItems;
        }
        return answer (listReply (items, false));
    }));
    cloud.setHandler ("GET", "/likes", guarded ([this] (const RecordedRequest&) {
        std::vector<std::string> items;
        {
            const std::lock_guard<std::mutex> l (mutex);
            items = favorited;
        }
        return answer (listReply (items, true));
    }));
    for (auto method : { "PUT", "DELETE" })
        cloud.setHandler (method, "/likes", guarded ([this, liking = std::string (method) == "PUT"] (const RecordedRequest& r) {
            int status;
            {
                const std::lock_guard<std::mutex> l (mutex);
                status = likeStatus;
                // As the service does, an accepted like counts in every list it sends afterwards.
                if (status / 100 == 2)
                    if (const auto id = textMember (r.body, "item_id"); ! id.empty())
                        likeDeltas[id] += liking ? 1 : -1;
            }
            return answer (FakeReply::json (status, status / 100 == 2 ? "{}" : R"({"error":{"message":"like refused"}})"));
        }));
    cloud.setPrefixHandler ("GET", "/preset/", guarded ([this] (const RecordedRequest& r) {
        const std::string suffix = "/download";
        // substr(8) drops "/preset/". For "/preset/ab%20c/download", the id becomes "ab c". A path
        // without "/download" keeps its id undecoded.
        auto id = r.path.substr (8);
        if (id.size() >= suffix.size() && id.compare (id.size() - suffix.size(), suffix.size(), suffix) == 0)
            id = percentDecoded (id.substr (0, id.size() - suffix.size()));
        FakeReply reply = FakeReply::json (404, R"({"errors":[{"message":"preset not found"}]})");
        {
            const std::lock_guard<std::mutex> l (mutex);
            // A download override answers every path under "/preset/", whatever the id.
            if (hasDownloadReply)
                reply = downloadOverride;
            else if (auto it = presets.find (id); it != presets.end())
                reply = FakeReply::json (200, it->second);
        }
        return answer (reply);
    }));
    cloud.setPrefixHandler ("GET", "/images/", guarded ([this] (const RecordedRequest& r) {
        FakeReply reply = FakeReply::json (404, R"({"error":{"message":"no image"}})");
        {
            const std::lock_guard<std::mutex> l (mutex);
            // Images are keyed by the full request path, "/images/" included.
            if (auto it = images.find (r.path); it != images.end())
                reply = FakeReply::bytes (200, it->second.first, it->second.second);
        }
        return answer (reply);
    }));
}

// alive is cleared first, so new requests get 503 without entering a handler. ending then frees
// replies held in answer. Finally the destructor waits until no handler is still running.
FakeCommunity::~FakeCommunity()
{
    {
        const std::lock_guard<std::mutex> g (gate->mutex);
        gate->alive = false;
    }
    {
        const std::lock_guard<std::mutex> l (mutex);
        ending = true;
        released.notify_all();
    }
    std::unique_lock<std::mutex> g (gate->mutex);
    gate->idle.wait (g, [this] { return gate->active == 0; });
}

FakeCommunity::Handler FakeCommunity::guarded (Handler body) const
{
    // Each handler checks alive and raises active under the gate's mutex, then runs body without
    // that lock.
    return [g = gate, body = std::move (body)] (const RecordedRequest& r) {
        {
            const std::lock_guard<std::mutex> l (g->mutex);
            if (! g->alive)
                return FakeReply::json (503, R"({"error":{"message":"community service gone"}})");
            ++g->active;
        }
        auto reply = body (r);
        const std::lock_guard<std::mutex> l (g->mutex);
        --g->active;
        // Wakes the destructor so it checks active again.
        g->idle.notify_all();
        return reply;
    };
}

std::string FakeCommunity::item (const std::string& id, int likeCount, int engineVersion,
                                 const std::string& updatedAt, const std::string& imageUrl)
{
    // The id also appears in the name and the description; the image URL goes under images."200".
    return R"({"id":")" + id + R"(","name":"Preset )" + id + R"(","description":"About )" + id
           + R"(","user_id":7,"username":"author","images":{"200":")" + imageUrl
           + R"("},"source":"community","engine_version":)" + std::to_string (engineVersion)
           + R"(,"like_count":)" + std::to_string (likeCount) + R"(,"created_at":"2026-02-01T09:00:00.000Z","updated_at":")"
           + updatedAt + R"("})";
}

FakeReply FakeCommunity::listReply (const std::vector<std::string>& items, bool nested)
{
    {
        const std::lock_guard<std::mutex> l (mutex);
        // An override answers every list endpoint as it is, with no items or like changes applied.
        if (hasListReply)
            return listOverride;
    }
    std::map<std::string, int> deltas;
    {
        const std::lock_guard<std::mutex> l (mutex);
        // The changes are copied so the loop below runs without the lock.
        deltas = likeDeltas;
    }
    std::vector<std::string> elements;
    // Each item is taken by value, so its copy can be edited.
    for (auto i : items)
    {
        const auto delta = deltas.find (textMember (i, "id"));
        const std::string countKey = "\"like_count\":";
        if (const auto at = i.find (countKey); delta != deltas.end() && at != std::string::npos)
        {
            const auto start = at + countKey.size();
            const auto end = i.find_first_not_of ("0123456789", start);
            // The count never goes below 0: like_count 3 with a change of -5 gives max(0, -2) = 0.
            const auto count = std::max (0, std::stoi (i.substr (start, end - start)) + delta->second);
            i = i.substr (0, start) + std::to_string (count) + i.substr (end);
        }
        // The liked list wraps each preset, unlike the other lists.
        elements.push_back (nested ? R"({"item_type":"PRESET","preset":)" + i + "}" : i);
    }
    return FakeReply::json (200, R"({"data":[)" + joined (elements) + "]}");
}

FakeReply FakeCommunity::answer (FakeReply reply)
{
    std::unique_lock<std::mutex> l (mutex);
    // While holding, each reply counts itself in held and waits until release() or destruction.
    if (holding)
    {
        ++held;
        released.wait (l, [this] { return ! holding || ending; });
        --held;
    }
    // The extra delay is added to the reply's own delay; the cloud waits it out after the hold
    // ends.
    reply.delayMs += delayMs;
    return reply;
}

void FakeCommunity::setFeatured (std::vector<std::string> items) { const std::lock_guard<std::mutex> l (mutex); featured = std::move (items); }
void FakeCommunity::setNew (std::vector<std::string> items) { const std::lock_guard<std::mutex> l (mutex); newItems = std::move (items); }
void FakeCommunity::setSearch (std::vector<std::string> items) { const std::lock_guard<std::mutex> l (mutex); search = std::move (items); }
void FakeCommunity::setSearchFor (const std::string& query, std::vector<std::string> items)
{
    const std::lock_guard<std::mutex> l (mutex);
    // Replaces any list set before for the same query.
    searchByQuery[query] = std::move (items);
}

void FakeCommunity::setFavorited (std::vector<std::string> items) { const std::lock_guard<std::mutex> l (mutex); favorited = std::move (items); }

void FakeCommunity::setListReply (FakeReply reply)
{
    const std::lock_guard<std::mutex> l (mutex);
    hasListReply = true;
    listOverride = std::move (reply);
}

void FakeCommunity::clearListReply()
{
    const std::lock_guard<std::mutex> l (mutex);
    // The stored override is kept, but it is no longer used.
    hasListReply = false;
}

void FakeCommunity::setLikeStatus (int status) { const std::lock_guard<std::mutex> l (mutex); likeStatus = status; }

void FakeCommunity::setPreset (const std::string& id, std::string body)
{
    const std::lock_guard<std::mutex> l (mutex);
    presets[id] = std::move (body);
}

void FakeCommunity::setDownloadReply (FakeReply reply)
{
    const std::lock_guard<std::mutex> l (mutex);
    hasDownloadReply = true;
    // Once set, this override answers every download that follows.
    downloadOverride = std::move (reply);
}

void FakeCommunity::setImage (const std::string& path, std::string bytes, std::string contentType)
{
    const std::lock_guard<std::mutex> l (mutex);
    images[path] = { std::move (bytes), std::move (contentType) };
}

// Holds only replies that reach answer after this call.
void FakeCommunity::hold() { const std::lock_guard<std::mutex> l (mutex); holding = true; }

void FakeCommunity::release()
{
    const std::lock_guard<std::mutex> l (mutex);
    holding = false;
    released.notify_all();
}

int FakeCommunity::heldCount() const
{
    const std::lock_guard<std::mutex> l (mutex);
    // The number of replies held in answer right now.
    return held;
}

void FakeCommunity::setDelayMs (int ms) { const std::lock_guard<std::mutex> l (mutex); delayMs = ms; }
} // namespace Kestrunel::Testing
