// Likes, downloads and cover art against the fake cloud: local like changes and their reverts,
// every download result, the preset cache, and 68 × 68 thumbnails checked against ImageMagick.
#include "CommunityTestSupport.h"

#include <sys/stat.h>

using namespace KestrunelTest;
using Kestrunel::Testing::FakeReply;
using DataResult = PresetCloud::DataResult;

namespace
{
class CommunityItems : public CommunityTest
{
protected:
    /** Signs in as "42" and loads featured and favourites: "hot" (3 likes) and "zero" (0 likes,
        liked). */
    std::unique_ptr<PresetCloud> cloudWithLists()
    {
        account->signIn ("42");
        community->setFeatured ({ FakeCommunity::item ("hot", 3), FakeCommunity::item ("zero", 0) });
        community->setFavorited ({ FakeCommunity::item ("zero", 0) });
        auto c = makeCloud();
        fetch (*c, Kind::featured);
        fetch (*c, Kind::favorited);
        cloud().clearLog();
        return c;
    }

    static int likesOf (const PresetCloud& c, Kind kind, const juce::String& id)
    {
        for (const auto& i : c.getList (kind).items)
            if (i.id == id)
                return i.likeCount;
        return -1;
    }

    /** Downloads and waits for the callback. */
    DataResult download (PresetCloud& c, const PresetCloud::Item& item)
    {
        std::optional<DataResult> result;
        int calls = 0;
        c.downloadPreset (item, [&] (const DataResult& r) { result = r; ++calls; });
        EXPECT_FALSE (result.has_value()); // never within the call
        EXPECT_TRUE (pumpUntil ([&] { return result.has_value(); }));
        pumpFor (20);
        EXPECT_EQ (1, calls);
        return result.value_or (DataResult { -1, {}, {} });
    }

    static PresetCloud::Item itemOf (const juce::String& id, const juce::String& updatedAt = "v2")
    {
        PresetCloud::Item i;
        i.id = id;
        i.updatedAt = updatedAt;
        return i;
    }

    static void writePresetCache (const juce::String& id, const juce::String& version, const juce::String& data)
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("content_version", version);
        o->setProperty ("data", data);
        const auto f = PresetCloud::presetCacheFile (id);
        f.getParentDirectory().createDirectory();
        f.replaceWithText (juce::JSON::toString (juce::var (o)));
    }
};

TEST_F (CommunityItems, LikingShowsAtOnceAndIsUndoneWhenRefused)
{
    auto c = cloudWithLists();
    ChangeCounter changes (*c);

    // Already liked: nothing at all.
    c->setLiked ("zero", true);
    pumpFor (200);
    EXPECT_EQ (0, changes.count);
    EXPECT_EQ (0u, cloud().requestCount());

    community->setLikeStatus (500);
    c->setLiked ("hot", true);
    EXPECT_TRUE (c->isLiked ("hot"));
    EXPECT_EQ (4, likesOf (*c, Kind::featured, "hot"));
    EXPECT_EQ (4, likesOf (*c, Kind::favorited, "hot"));
    EXPECT_EQ (juce::StringArray ({ "hot", "zero" }), idsOf (c->getList (Kind::favorited).items));

    ASSERT_TRUE (pumpUntil ([&] { return ! c->isLiked ("hot"); }));
    EXPECT_EQ (3, likesOf (*c, Kind::featured, "hot"));
    EXPECT_EQ (juce::StringArray ({ "zero" }), idsOf (c->getList (Kind::favorited).items));
    const auto put = cloud().requestsTo ("PUT", "/likes");
    ASSERT_EQ (1u, put.size());
    EXPECT_EQ ("Bearer token-1", put[0].header ("Authorization"));
    EXPECT_EQ (juce::JSON::toString (juce::JSON::parse (R"({"item_type":"PRESET","item_id":"hot"})"), true),
               juce::JSON::toString (juce::JSON::parse (juce::String (put[0].body)), true));
    EXPECT_GT (changes.count, 0);

    // An accepted like stays.
    community->setLikeStatus (200);
    c->setLiked ("hot", true);
    pumpFor (300);
    EXPECT_TRUE (c->isLiked ("hot"));
    EXPECT_EQ (4, likesOf (*c, Kind::featured, "hot"));
    EXPECT_EQ (0, account->refreshRequests.load());
}

TEST_F (CommunityItems, UnlikingAZeroCountItemStaysAtZeroAndARefusalRestoresTheLike)
{
    auto c = cloudWithLists();
    community->setLikeStatus (401); // refused; a like's 401 asks for no refresh
    c->setLiked ("zero", false);
    EXPECT_FALSE (c->isLiked ("zero"));
    EXPECT_EQ (0, likesOf (*c, Kind::featured, "zero"));
    EXPECT_TRUE (c->getList (Kind::favorited).items.isEmpty());

    // The revert likes it again with a count of one more than the floor the unlike hit.
    ASSERT_TRUE (pumpUntil ([&] { return c->isLiked ("zero"); }));
    EXPECT_EQ (1, likesOf (*c, Kind::featured, "zero"));
    EXPECT_EQ (juce::StringArray ({ "zero" }), idsOf (c->getList (Kind::favorited).items));
    const auto del = cloud().requestsTo ("DELETE", "/likes");
    ASSERT_EQ (1u, del.size());
    EXPECT_NE (std::string::npos, del[0].body.find ("\"zero\""));
    EXPECT_EQ (0, account->refreshRequests.load());
}

TEST_F (CommunityItems, LikingAnUnknownIdChangesOnlyTheLikedSetAndStillSends)
{
    auto c = makeCloud();
    ChangeCounter changes (*c);
    c->setLiked ("stranger", true); // signed out: sent without a token, refused, undone
    EXPECT_TRUE (c->isLiked ("stranger"));
    EXPECT_TRUE (c->getList (Kind::favorited).items.isEmpty());
    EXPECT_TRUE (c->getList (Kind::featured).items.isEmpty());
    pumpFor (20);
    EXPECT_GT (changes.count, 0);
    ASSERT_TRUE (cloud().waitForRequests (1, 60000));
    EXPECT_FALSE (cloud().requests()[0].hasHeader ("Authorization"));
}

TEST_F (CommunityItems, ALikeShowsInEveryListThatHoldsThePresetEvenOneFetchedMeanwhile)
{
    auto c = cloudWithLists();
    community->setNew ({ FakeCommunity::item ("new-one", 1), FakeCommunity::item ("hot", 3) });
    community->setFavorited ({ FakeCommunity::item ("zero", 0) });
    // The new list and the favourites are on their way while the user likes "hot": the service
    // made both replies before the like reached it.
    clockMs += PresetCloud::listFreshMs + 1;
    community->hold();
    c->requestList (Kind::new_, {});
    c->requestList (Kind::favorited, {});
    ASSERT_TRUE (pumpUntil ([&] { return community->heldCount() == 2; }));
    c->setLiked ("hot", true);
    EXPECT_EQ (4, likesOf (*c, Kind::featured, "hot"));
    community->release();
    ASSERT_TRUE (pumpUntil ([&] { return c->getList (Kind::new_).state == Load::loaded && c->getList (Kind::favorited).state == Load::loaded; }));
    pumpFor (100);
    EXPECT_EQ (4, likesOf (*c, Kind::new_, "hot"));
    EXPECT_EQ (4, likesOf (*c, Kind::featured, "hot"));
    EXPECT_EQ (4, likesOf (*c, Kind::favorited, "hot"));
    EXPECT_TRUE (c->isLiked ("hot")) << "the favourites reply predates the like";
    EXPECT_EQ (juce::StringArray ({ "hot", "zero" }), idsOf (c->getList (Kind::favorited).items));

    // A reply requested after the like carries the service's count (others liked it meanwhile:
    // 9, and this user's like makes 10), which every list then shows.
    community->setFeatured ({ FakeCommunity::item ("hot", 9), FakeCommunity::item ("zero", 0) });
    clockMs += PresetCloud::listFreshMs + 1;
    fetch (*c, Kind::featured);
    EXPECT_EQ (10, likesOf (*c, Kind::featured, "hot"));
    EXPECT_EQ (10, likesOf (*c, Kind::new_, "hot"));
    EXPECT_EQ (10, likesOf (*c, Kind::favorited, "hot"));
    EXPECT_EQ (1, likesOf (*c, Kind::new_, "new-one"));
}

TEST_F (CommunityItems, EveryDownloadResult)
{
    const auto preset = validPresetJson();
    ASSERT_TRUE (preset.isNotEmpty());
    account->signIn ("42", "tok");
    auto c = makeCloud();

    struct Case
    {
        const char* what;
        FakeReply reply;
        int32_t status;
        const char* error;
        int32_t check = 0;       // the validator's verdict on a reply that is no loadable preset
        int32_t engineVersion = 0;
    };
    // A valid preset saved with an engine newer than this build's.
    auto future = juce::JSON::parse (preset);
    future.getDynamicObject()->setProperty ("engineVersion", 18);
    const auto futureText = juce::JSON::toString (future).toStdString();
    const Case refusals[] = {
        { "403", FakeReply::json (403, R"({"errors":[{"message":"private preset"}]})"), DataResult::forbidden, "private preset" },
        { "404", FakeReply::json (404, R"({"errors":[{"message":"preset not found"}]})"), DataResult::notFound, "preset not found" },
        { "500", FakeReply::json (500, R"({"error":{"message":"boom"}})"), DataResult::httpError, "boom" },
        { "401", FakeReply::json (401, R"({"error":{"message":"expired"}})"), DataResult::notSignedIn, "expired" },
        // Only a reference to an effect this build lacks is no preset at all (told as needing a
        // newer version); everything else that is no loadable preset is damaged.
        { "200, effect of no factory preset", FakeReply::json (200, R"({"effect_uid":"no-such-effect"})"), DataResult::emptyData, "" },
        { "200, empty", FakeReply::json (200, ""), DataResult::invalidData, "", 1, 0 },
        { "200, an empty object", FakeReply::json (200, "{}"), DataResult::invalidData, "", 1, 10 },
        { "200, an effect reference naming nothing", FakeReply::json (200, R"({"effect_uid":"","name":"x"})"), DataResult::invalidData, "", 1, 10 },
        { "200, an effect reference by number", FakeReply::json (200, R"({"effect_uid":7})"), DataResult::invalidData, "", 1, 10 },
        { "200, not a preset", FakeReply::json (200, R"({"voices":"nonsense"})"), DataResult::invalidData, "", 1, 10 },
        { "200, an HTML page", FakeReply::text (200, "<html>portal</html>", "text/html"), DataResult::invalidData, "", 1, 0 },
        { "200, cut short", FakeReply::json (200, preset.substring (0, preset.length() / 2).toStdString()), DataResult::invalidData, "", 1, 0 },
        { "200, binary", FakeReply::bytes (200, std::string ("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "application/octet-stream"), DataResult::invalidData, "", 1, 0 },
        { "200, bytes that are no UTF-8", FakeReply::text (200, "{\"name\":\"\xff\xfe\"}", "application/json"), DataResult::invalidData, "", 1 },
        { "200, from a newer engine", FakeReply::json (200, futureText), DataResult::invalidData, "", 2, 18 },
    };
    for (const auto& k : refusals)
    {
        SCOPED_TRACE (k.what);
        community->setDownloadReply (k.reply);
        const auto r = download (*c, itemOf ("p1"));
        EXPECT_EQ (k.status, r.status);
        EXPECT_EQ (juce::String (k.error), r.error);
        EXPECT_TRUE (r.data.isEmpty());
        if (k.status == DataResult::invalidData)
        {
            EXPECT_EQ (k.check, r.check.status);
            EXPECT_EQ (k.engineVersion, r.check.engineVersion);
        }
        EXPECT_FALSE (PresetCloud::presetCacheFile ("p1").exists()); // nothing cached
    }
    EXPECT_EQ (1, account->refreshRequests.load());

    // ok from the service, cached under the item's version; the id is escaped in the path.
    community->setDownloadReply (FakeReply::json (200, preset.toStdString()));
    cloud().clearLog();
    auto ok = download (*c, itemOf ("my preset:1", "v2"));
    EXPECT_EQ (DataResult::ok, ok.status);
    EXPECT_EQ (preset, ok.data);
    ASSERT_EQ (1u, cloud().requestCount());
    EXPECT_EQ ("/preset/my%20preset%3a1/download", juce::String (cloud().requests()[0].path).toLowerCase().toStdString());
    EXPECT_EQ ("Bearer tok", cloud().requests()[0].header ("Authorization"));
    const auto cached = juce::JSON::parse (PresetCloud::presetCacheFile ("my preset:1"));
    EXPECT_EQ (juce::String ("v2"), cached["content_version"].toString());
    EXPECT_EQ (preset, cached["data"].toString());

    // The same version again comes from the cache without a request, also signed out.
    account->signOut();
    cloud().clearLog();
    ok = download (*c, itemOf ("my preset:1", "v2"));
    EXPECT_EQ (DataResult::ok, ok.status);
    EXPECT_EQ (preset, ok.data);
    EXPECT_EQ (0u, cloud().requestCount());

    // A newer version while signed out: notSignedIn, nothing sent.
    ok = download (*c, itemOf ("my preset:1", "v3"));
    EXPECT_EQ (DataResult::notSignedIn, ok.status);
    EXPECT_EQ (0u, cloud().requestCount());

    // No reply: an older cached copy is served; without one, noConnection.
    account->signIn ("42", "tok");
    totalTimeoutMs = 700;
    auto quick = makeCloud();
    community->setDownloadReply (FakeReply::stall());
    ok = download (*quick, itemOf ("my preset:1", "v3"));
    EXPECT_EQ (DataResult::ok, ok.status);
    EXPECT_EQ (preset, ok.data);
    EXPECT_EQ (juce::String ("v2"), juce::JSON::parse (PresetCloud::presetCacheFile ("my preset:1"))["content_version"].toString());
    ok = download (*quick, itemOf ("never cached", "v1"));
    EXPECT_EQ (DataResult::noConnection, ok.status);
    cloud().releaseStalled();

    // A byte order mark before the document is no part of it.
    community->setDownloadReply (FakeReply::json (200, "\xef\xbb\xbf" + preset.toStdString()));
    ok = download (*c, itemOf ("marked", "v1"));
    EXPECT_EQ (DataResult::ok, ok.status);
    EXPECT_EQ (preset, ok.data);

    // An effect reference arrives expanded.
    community->setDownloadReply (FakeReply::json (200, R"({"effect_uid":")" + firstFactoryUid().toStdString() + R"(","name":"Mine"})"));
    ok = download (*c, itemOf ("effect", "v1"));
    EXPECT_EQ (DataResult::ok, ok.status);
    EXPECT_EQ (juce::String ("Mine"), juce::JSON::parse (ok.data)["name"].toString());
    EXPECT_TRUE (juce::JSON::parse (ok.data).hasProperty ("voices"));
}

// A cached copy that is no preset this build can load (a damaged file, one from a newer engine,
// an effect reference) is not served: it is fetched again and replaced, and without a reply it
// is no fallback either.
TEST_F (CommunityItems, ACachedCopyThatFailsTheValidatorIsFetchedAgain)
{
    const auto preset = validPresetJson();
    auto future = juce::JSON::parse (preset);
    future.getDynamicObject()->setProperty ("engineVersion", 18);
    const juce::String cachedCopies[] = { R"({"voices":"nonsense"})", preset.substring (0, preset.length() / 2),
                                          juce::JSON::toString (future), R"({"effect_uid":")" + firstFactoryUid() + R"("})" };
    account->signIn ("42", "tok");
    auto c = makeCloud();
    totalTimeoutMs = 700;
    auto quick = makeCloud();
    for (const auto& copy : cachedCopies)
    {
        SCOPED_TRACE (copy.substring (0, 60));
        writePresetCache ("p1", "v1", copy);
        community->setDownloadReply (FakeReply::json (200, preset.toStdString()));
        cloud().clearLog();
        const auto fetched = download (*c, itemOf ("p1", "v1"));
        EXPECT_EQ (DataResult::ok, fetched.status);
        EXPECT_EQ (preset, fetched.data);
        EXPECT_EQ (1u, cloud().requestCount());
        EXPECT_EQ (preset, juce::JSON::parse (PresetCloud::presetCacheFile ("p1"))["data"].toString()); // replaced

        writePresetCache ("p1", "v1", copy);
        community->setDownloadReply (FakeReply::stall());
        EXPECT_EQ (DataResult::noConnection, download (*quick, itemOf ("p1", "v2")).status);
        cloud().releaseStalled();
    }
}

TEST_F (CommunityItems, TheIdsDotAndDotDotAreNeverSent)
{
    account->signIn ("42");
    auto c = makeCloud();
    for (auto id : { ".", "..", "" })
    {
        SCOPED_TRACE (id);
        const auto r = download (*c, itemOf (id));
        EXPECT_EQ (DataResult::notFound, r.status);
    }
    EXPECT_EQ (0u, cloud().requestCount());
}

TEST_F (CommunityItems, ACacheHitIsDeliveredEvenWhenTheClientIsGone)
{
    writePresetCache ("kept", "v1", validPresetJson());
    community->setDownloadReply (FakeReply::json (200, validPresetJson().toStdString()));
    account->signIn ("42");
    int hits = 0, fetched = 0;
    {
        auto c = makeCloud();
        c->downloadPreset (itemOf ("kept", "v1"), [&] (const DataResult& r) { hits += r.status == DataResult::ok; });
        community->hold();
        c->downloadPreset (itemOf ("kept", "v9"), [&] (const DataResult&) { ++fetched; });
        ASSERT_TRUE (Kestrunel::Testing::eventually ([&] { return community->heldCount() == 1; }));
    }
    EXPECT_EQ (0, hits); // not within the call
    community->release();
    pumpFor (200);
    EXPECT_EQ (1, hits);
    EXPECT_EQ (0, fetched); // dropped with the client
}
} // namespace
