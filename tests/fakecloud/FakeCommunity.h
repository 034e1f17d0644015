#pragma once

// The community preset service on the fake cloud: the four list requests, likes, preset downloads
// and cover images, with replies that can be held until the test lets them go, slowed down, or
// replaced by any scripted reply.

#include "FakeCloud.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace Kestrunel::Testing
{
class FakeCommunity
{
public:
    /** Answers on cloud from now on (replacing its community handlers). */
    explicit FakeCommunity (FakeCloud& cloud);
    /** Lets every held reply go. */
    ~FakeCommunity();

    /** One item object as the service sends it. */
    static std::string item (const std::string& id, int likeCount = 0, int engineVersion = 16,
                             const std::string& updatedAt = "2026-03-01T10:00:00.000Z",
                             const std::string& imageUrl = {});

    // What the lists hold: item objects (see item()).
    void setFeatured (std::vector<std::string> items);
    void setNew (std::vector<std::string> items);
    void setSearch (std::vector<std::string> items); // the reply to every search
    void setSearchFor (const std::string& query, std::vector<std::string> items); // to this query only
    /** The favourites reply holds these items, nested under "preset". */
    void setFavorited (std::vector<std::string> items);

    /** The reply of any list request instead of its items (for failures and odd bodies). */
    void setListReply (FakeReply reply);
    void clearListReply();

    /** Status of every like and unlike (200 unless set). An accepted like or unlike moves the
        preset's like count in every list reply that follows, as the service does. */
    void setLikeStatus (int status);

    /** The body of a preset download for an id (200); other ids get 404 "preset not found". */
    void setPreset (const std::string& id, std::string body);
    /** The reply of every download instead. */
    void setDownloadReply (FakeReply reply);

    /** An image served at path (starting with "/images/"). */
    void setImage (const std::string& path, std::string bytes, std::string contentType = "image/png");

    /** While held, every community reply waits until release() (or this object goes). */
    void hold();
    void release();
    /** How many requests are waiting in hold right now. */
    int heldCount() const;

    /** Each community reply is sent this late. */
    void setDelayMs (int ms);

private:
    /** Lets a handler run only while this object is alive; the destructor waits for the handlers
        running at that moment, so a server thread never answers through a destroyed object. */
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable idle;
        bool alive = true;
        int active = 0;
    };
    using Handler = std::function<FakeReply (const RecordedRequest&)>;
    Handler guarded (Handler body) const;

    FakeReply answer (FakeReply reply);
    FakeReply listReply (const std::vector<std::string>& items, bool nested);

    FakeCloud& cloud;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    mutable std::mutex mutex;
    std::condition_variable released;
    bool holding = false;
    bool ending = false;
    int held = 0;
    int delayMs = 0;
    int likeStatus = 200;
    std::map<std::string, int> likeDeltas;
    std::vector<std::string> featured, newItems, search, favorited;
    std::map<std::string, std::vector<std::string>> searchByQuery;
    bool hasListReply = false;
    FakeReply listOverride;
    bool hasDownloadReply = false;
    FakeReply downloadOverride;
    std::map<std::string, std::string> presets;
    std::map<std::string, std::pair<std::string, std::string>> images;
};
} // namespace Kestrunel::Testing
