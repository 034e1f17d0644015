// The community lists against the fake cloud: the four requests as the service sees them, the
// 60-second rule on the test's clock, replies dropped by serial, the lists following the account,
// the engine-version filter, failures and odd replies, and the pool's three named threads.
#include "CommunityTestSupport.h"

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

using namespace KestrunelTest;
using Kestrunel::Testing::FakeReply;

namespace
{
juce::var jsonOf (const std::string& text)
{
    return juce::JSON::parse (juce::String (text));
}

class CommunityLists : public CommunityTest
{
};

TEST_F (CommunityLists, TheFourRequestsCarryTheirMethodPathBodyAndToken)
{
    account->signIn ("42", "tok-42");
    community->setFeatured ({ FakeCommunity::item ("f1", 3) });
    community->setNew ({ FakeCommunity::item ("n1"), FakeCommunity::item ("n2") });
    community->setFavorited ({ FakeCommunity::item ("l1") });
    community->setSearch ({ FakeCommunity::item ("s1") });
    auto c = makeCloud();

    // Never requested, never cached: idle and empty, and asking makes no entry.
    const auto before = c->getList (Kind::search);
    EXPECT_EQ (Load::idle, before.state);
    EXPECT_TRUE (before.items.isEmpty());
    EXPECT_FALSE (before.fromCache);

    EXPECT_EQ (juce::StringArray ({ "f1" }), idsOf (fetch (*c, Kind::featured).items));
    EXPECT_EQ (juce::StringArray ({ "n1", "n2" }), idsOf (fetch (*c, Kind::new_).items));
    EXPECT_EQ (juce::StringArray ({ "l1" }), idsOf (fetch (*c, Kind::favorited).items));
    // The query is trimmed: what is stored matches what the browser shows as the search text.
    const auto search = fetch (*c, Kind::search, "  warm pad \t");
    EXPECT_EQ (Load::loaded, search.state);
    EXPECT_EQ (juce::String ("warm pad"), search.query);
    EXPECT_EQ (juce::StringArray ({ "s1" }), idsOf (search.items));
    EXPECT_TRUE (c->isLiked ("l1"));
    EXPECT_FALSE (c->isLiked ("f1"));

    const auto requests = cloud().requests();
    ASSERT_EQ (4u, requests.size());
    EXPECT_EQ ("POST", requests[0].method);
    EXPECT_EQ ("/search/presets", requests[0].path);
    EXPECT_EQ (juce::JSON::toString (jsonOf (R"({"pagination":{"page_size":100}})"), true),
               juce::JSON::toString (jsonOf (requests[0].body), true));
    EXPECT_EQ ("GET", requests[1].method);
    EXPECT_EQ ("/preset/public", requests[1].path);
    EXPECT_EQ (std::string ("type=new&page_size=100"), requests[1].query);
    EXPECT_EQ ("GET", requests[2].method);
    EXPECT_EQ ("/likes", requests[2].path);
    EXPECT_EQ (std::string ("item_type=PRESET&expanded=true&offset=0&page_size=100"), requests[2].query);
    EXPECT_EQ ("POST", requests[3].method);
    EXPECT_EQ ("/search/presets", requests[3].path);
    const auto body = jsonOf (requests[3].body);
    EXPECT_EQ (100, (int) body["pagination"]["page_size"]);
    EXPECT_TRUE (body["query"].isString());
    EXPECT_EQ (juce::String ("warm pad"), body["query"].toString());
    for (const auto& r : requests)
        EXPECT_EQ ("Bearer tok-42", r.header ("Authorization")) << r.path;
}

TEST_F (CommunityLists, ALoadedListIsFetchedAgainOnlyAfterSixtySecondsOrAStatusChange)
{
    community->setFeatured ({ FakeCommunity::item ("f1") });
    auto c = makeCloud();
    ChangeCounter changes (*c);

    EXPECT_EQ (Load::loaded, fetch (*c, Kind::featured).state);
    EXPECT_EQ (1u, cloud().requestCount());
    // Signed out, featured goes without the header.
    EXPECT_FALSE (cloud().requests()[0].hasHeader ("Authorization"));

    c->requestList (Kind::featured, {});
    clockMs += 59999;
    c->requestList (Kind::featured, {});
    pumpFor (100);
    EXPECT_EQ (1u, cloud().requestCount());

    clockMs += 1;
    EXPECT_EQ (Load::loaded, fetch (*c, Kind::featured).state);
    EXPECT_EQ (2u, cloud().requestCount());

    // Same user, another status: the items stay, the next request goes out at once.
    account->setStatus (2);
    pumpFor (20);
    EXPECT_EQ (juce::StringArray ({ "f1" }), idsOf (c->getList (Kind::featured).items));
    EXPECT_EQ (Load::loaded, fetch (*c, Kind::featured).state);
    EXPECT_EQ (3u, cloud().requestCount());
    EXPECT_GT (changes.count, 0);
}

TEST_F (CommunityLists, AReplyToAnOlderRequestIsDropped)
{
    community->setSearchFor ("a", { FakeCommunity::item ("from-a") });
    community->setSearchFor ("b", { FakeCommunity::item ("from-b") });
    auto c = makeCloud();
    ChangeCounter changes (*c);

    community->hold();
    c->requestList (Kind::search, "a");
    ASSERT_TRUE (pumpUntil ([&] { return community->heldCount() == 1; }));
    c->requestList (Kind::search, "a"); // loading with the same query: nothing new
    c->requestList (Kind::search, "b"); // another query goes at once
    ASSERT_TRUE (pumpUntil ([&] { return community->heldCount() == 2; }));
    EXPECT_EQ (2u, cloud().requestCount());
    EXPECT_EQ (Load::loading, c->getList (Kind::search).state);
    EXPECT_EQ (juce::String ("b"), c->getList (Kind::search).query);

    community->release();
    ASSERT_TRUE (pumpUntil ([&] { return c->getList (Kind::search).state == Load::loaded; }));
    pumpFor (300); // the reply for "a" arrives too, whichever came first
    const auto list = c->getList (Kind::search);
    EXPECT_EQ (juce::StringArray ({ "from-b" }), idsOf (list.items));
    EXPECT_EQ (juce::String ("b"), list.query);

    // The empty query empties the list without a request and without a change message.
    pumpFor (20);
    const auto messages = changes.count;
    c->requestList (Kind::search, "   ");
    pumpFor (50);
    EXPECT_EQ (messages, changes.count);
    EXPECT_EQ (2u, cloud().requestCount());
    EXPECT_EQ (Load::idle, c->getList (Kind::search).state);
    EXPECT_TRUE (c->getList (Kind::search).items.isEmpty());
}

TEST_F (CommunityLists, ListsFollowSignInAndSignOut)
{
    community->setFeatured ({ FakeCommunity::item ("f1") });
    community->setNew ({ FakeCommunity::item ("n1") });
    community->setFavorited ({ FakeCommunity::item ("l1") });
    auto c = makeCloud();

    // Signed out: the favourites are emptied without a request.
    EXPECT_EQ (Load::idle, fetch (*c, Kind::favorited).state);
    EXPECT_EQ (0u, cloud().requestCount());

    account->signIn ("42");
    EXPECT_EQ (Load::loaded, fetch (*c, Kind::featured).state);
    EXPECT_EQ (Load::loaded, fetch (*c, Kind::favorited).state);
    EXPECT_TRUE (c->isLiked ("l1"));
    const auto listsFolder = PresetCloud::cacheFolder().getChildFile ("lists");
    EXPECT_TRUE (listsFolder.getChildFile ("featured.json").existsAsFile());

    // Signing out while a request is on its way: everything empties and the reply is dropped.
    community->hold();
    c->requestList (Kind::new_, {});
    ASSERT_TRUE (pumpUntil ([&] { return community->heldCount() == 1; }));
    account->signOut();
    for (auto kind : { Kind::featured, Kind::new_, Kind::favorited })
    {
        const auto s = c->getList (kind);
        EXPECT_EQ (Load::idle, s.state);
        EXPECT_TRUE (s.items.isEmpty());
    }
    EXPECT_FALSE (c->isLiked ("l1"));
    EXPECT_FALSE (listsFolder.exists());
    community->release();
    pumpFor (300);
    EXPECT_EQ (Load::idle, c->getList (Kind::new_).state);
    EXPECT_TRUE (c->getList (Kind::new_).items.isEmpty());

    // Signing in again fetches at once (the lists were reset).
    account->signIn ("7");
    EXPECT_EQ (juce::StringArray ({ "n1" }), idsOf (fetch (*c, Kind::new_).items));
}

TEST_F (CommunityLists, ItemsForANewerEngineAreLeftOutEverywhere)
{
    account->signIn ("42");
    community->setFeatured ({ FakeCommunity::item ("v16", 0, 16), FakeCommunity::item ("v17", 0, 17),
                              FakeCommunity::item ("v3", 0, 3) });
    auto c = makeCloud();
    EXPECT_EQ (juce::StringArray ({ "v16", "v3" }), idsOf (fetch (*c, Kind::featured).items));

    // Not in the cache either, and not known by id: liking it touches no list.
    const auto cached = juce::JSON::parse (PresetCloud::listCacheFile (Kind::featured));
    EXPECT_EQ (2, cached["data"].size());
    c->setLiked ("v17", true);
    EXPECT_TRUE (c->getList (Kind::favorited).items.isEmpty());
    c->setLiked ("v16", true);
    EXPECT_EQ (juce::StringArray ({ "v16" }), idsOf (c->getList (Kind::favorited).items));
}

TEST_F (CommunityLists, FailedAndOddRepliesLeaveTheListAndItsCacheAlone)
{
    account->signIn ("42");
    community->setFeatured ({ FakeCommunity::item ("f1"), FakeCommunity::item ("f2") });
    {
        auto first = makeCloud();
        EXPECT_EQ (Load::loaded, fetch (*first, Kind::featured).state);
    }
    const auto cacheFile = PresetCloud::listCacheFile (Kind::featured);
    const auto goodCache = bytesOf (cacheFile);
    ASSERT_FALSE (goodCache.empty());

    struct Case
    {
        const char* what;
        FakeReply reply;
    };
    const Case cases[] = {
        { "server error", FakeReply::json (500, R"({"error":{"message":"down"}})") },
        { "a captive portal's page", FakeReply::text (200, "<html><body>Sign in to the hotel network</body></html>", "text/html") },
        { "JSON without a data array", FakeReply::json (200, R"({"message":"ok"})") },
        { "data that is no array", FakeReply::json (200, R"({"data":{"id":"x"}})") },
        { "no reply at all", FakeReply::stall() },
    };
    totalTimeoutMs = 1000;
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);
        community->setListReply (k.reply);
        // A fresh client adopts the cache; its failed fetch keeps the cached items.
        auto c = makeCloud();
        EXPECT_TRUE (c->getList (Kind::featured).fromCache);
        const auto s = fetch (*c, Kind::featured);
        EXPECT_EQ (Load::failed, s.state);
        EXPECT_EQ (juce::StringArray ({ "f1", "f2" }), idsOf (s.items));
        EXPECT_TRUE (s.fromCache);
        EXPECT_EQ (goodCache, bytesOf (cacheFile));
    }

    // An explicit empty list is loaded, empty, and cached as such.
    community->clearListReply();
    community->setNew ({});
    auto c = makeCloud();
    const auto s = fetch (*c, Kind::new_);
    EXPECT_EQ (Load::loaded, s.state);
    EXPECT_TRUE (s.items.isEmpty());
    const auto written = juce::JSON::parse (PresetCloud::listCacheFile (Kind::new_));
    EXPECT_TRUE (written["data"].isArray());
    EXPECT_EQ (0, written["data"].size());

    // The search list has no cache to fall back to.
    community->setListReply (FakeReply::json (503, "{}"));
    const auto search = fetch (*c, Kind::search, "x");
    EXPECT_EQ (Load::failed, search.state);
    EXPECT_TRUE (search.items.isEmpty());
    EXPECT_FALSE (search.fromCache);
}

// Ids of 19 digits (integers up to 63 bits) keep every digit, and a reply that
// begins with a byte order mark is read.
TEST_F (CommunityLists, NumericIdsKeepEveryDigitAndAByteOrderMarkIsNoPartOfTheReply)
{
    account->signIn ("42");
    const std::string list = R"({"data":[{"id":1234567890123456789,"name":"a"},{"id":9223372036854775807,"name":"b"},)"
                             R"({"id":"c"}]})";
    for (const auto& body : { list, "\xef\xbb\xbf" + list })
    {
        SCOPED_TRACE (body.substr (0, 3));
        community->setListReply (FakeReply::json (200, body));
        auto c = makeCloud();
        const auto s = fetch (*c, Kind::featured);
        EXPECT_EQ (Load::loaded, s.state);
        EXPECT_EQ (juce::StringArray ({ "1234567890123456789", "9223372036854775807", "c" }), idsOf (s.items));
    }
}

TEST_F (CommunityLists, AReplyLongerThanThePageKeepsOnlyThePageAskedFor)
{
    account->signIn ("42");
    // Five hundred pages at once (and a favourites reply of two hundred), small enough together
    // to pass the reply size limit.
    auto reply = [] (bool nested) {
        std::string body = R"({"data":[)";
        for (int i = 0; i < (nested ? 20000 : 50000); ++i)
            body += (i > 0 ? "," : "") + (nested ? R"({"preset":{"id":)" + std::to_string (i) + "}}" : R"({"id":)" + std::to_string (i) + "}");
        return body + "]}";
    };
    juce::StringArray firstPage;
    for (int i = 0; i < PresetCloud::pageSize; ++i)
        firstPage.add (juce::String (i));

    auto c = makeCloud();
    for (const auto kind : { Kind::new_, Kind::favorited })
    {
        SCOPED_TRACE (PresetCloud::listName (kind));
        const auto body = reply (kind == Kind::favorited);
        ASSERT_LT (body.size(), (size_t) 4 * 1024 * 1024);
        community->setListReply (FakeReply::json (200, body));
        c->requestList (kind, {});

        // The reply is applied on the message thread in a moment, not in seconds.
        double longestMessageMs = 0;
        ASSERT_TRUE (pumpUntil ([&] {
            for (bool any = true; any;)
            {
                const auto start = juce::Time::getMillisecondCounterHiRes();
                any = juce::dispatchNextMessageOnSystemQueue (true);
                longestMessageMs = std::max (longestMessageMs, juce::Time::getMillisecondCounterHiRes() - start);
            }
            return c->getList (kind).state == Load::loaded;
        }, 120000));
        EXPECT_LT (longestMessageMs, 1000.0);

        const auto ids = idsOf (c->getList (kind).items);
        ASSERT_EQ (firstPage.size(), ids.size());
        EXPECT_EQ (firstPage, ids);
        const auto cacheFile = PresetCloud::listCacheFile (kind);
        EXPECT_EQ (PresetCloud::pageSize, juce::JSON::parse (cacheFile)["data"].size());
        EXPECT_LT (cacheFile.getSize(), 200 * 1024);
    }
    EXPECT_TRUE (c->isLiked ("99"));
    EXPECT_FALSE (c->isLiked ("100"));

    // A list copy written longer than a page is read only as far as the page.
    const auto cacheFile = PresetCloud::listCacheFile (Kind::new_);
    auto* copy = new juce::DynamicObject();
    copy->setProperty ("user_id", "42");
    juce::Array<juce::var> items;
    for (int i = 0; i < 1000; ++i)
    {
        PresetCloud::Item item;
        item.id = juce::String (i);
        items.add (item.toVar());
    }
    copy->setProperty ("data", items);
    ASSERT_TRUE (cacheFile.replaceWithText (juce::JSON::toString (juce::var (copy))));
    c.reset();
    auto again = makeCloud();
    const auto ids = idsOf (again->getList (Kind::new_).items);
    ASSERT_EQ (firstPage.size(), ids.size());
    EXPECT_EQ (firstPage, ids);
}

TEST_F (CommunityLists, UnauthorisedRepliesAskForARefreshUnlessStale)
{
    account->signIn ("42");
    community->setListReply (FakeReply::json (401, R"({"error":{"message":"expired"}})"));
    auto c = makeCloud();
    EXPECT_EQ (Load::failed, fetch (*c, Kind::new_).state);
    EXPECT_EQ (1, account->refreshRequests.load());

    // A 401 that arrives after the list was asked for again with another query is dropped.
    community->hold();
    c->requestList (Kind::search, "old");
    ASSERT_TRUE (pumpUntil ([&] { return community->heldCount() == 1; }));
    community->clearListReply();
    community->setSearch ({ FakeCommunity::item ("s") });
    c->requestList (Kind::search, "new");
    ASSERT_TRUE (pumpUntil ([&] { return community->heldCount() == 2; }));
    community->setListReply (FakeReply::json (401, "{}"));
    community->release();
    pumpUntil ([&] { return c->getList (Kind::search).state != Load::loading; });
    pumpFor (300);
    EXPECT_EQ (1, account->refreshRequests.load());
    EXPECT_NE (Load::failed, c->getList (Kind::search).state);
}

TEST_F (CommunityLists, ThreeNamedPoolThreadsServeTheRequestsInOrder)
{
    account->signIn ("42");
    auto c = makeCloud();
    community->hold();
    c->requestList (Kind::featured, {});
    c->requestList (Kind::new_, {});
    c->requestList (Kind::favorited, {});
    c->requestList (Kind::search, "q");
    c->setLiked ("x", true);
    ASSERT_TRUE (pumpUntil ([&] { return community->heldCount() == 3; }));
    pumpFor (300);
    EXPECT_EQ (3, community->heldCount()); // no more than three at once
    EXPECT_EQ (3u, cloud().requestCount());
    int named = 0;
    for (const auto& name : threadNames())
        named += name == "Kestrunel prese" ? 1 : 0; // the kernel keeps 15 characters of a name
    EXPECT_EQ (3, named);

    community->release();
    ASSERT_TRUE (pumpUntil ([&] { return cloud().requestCount() == 5; }));
    // The first three queued went first; the two that waited follow (in either order, as two
    // threads take them at once).
    const auto requests = cloud().requests();
    std::set<std::string> firstThree, lastTwo;
    for (size_t i = 0; i < requests.size(); ++i)
        (i < 3 ? firstThree : lastTwo).insert (requests[i].method + " " + requests[i].path + "?" + requests[i].query);
    EXPECT_EQ ((std::set<std::string> { "POST /search/presets?", "GET /preset/public?type=new&page_size=100",
                                        "GET /likes?item_type=PRESET&expanded=true&offset=0&page_size=100" }),
               firstThree);
    EXPECT_EQ ((std::set<std::string> { "POST /search/presets?", "PUT /likes?" }), lastTwo);
}
} // namespace

namespace
{
TEST_F (CommunityLists, TheDefaultClientFollowsTheProcessAccountService)
{
    // No options: the client takes the process-wide account service, here with nobody signed in.
    community->setFeatured ({ FakeCommunity::item ("f1") });
    PresetCloud c;
    EXPECT_EQ (Load::idle, fetch (c, Kind::favorited).state);
    EXPECT_EQ (0u, cloud().requestCount());
    EXPECT_EQ (juce::StringArray ({ "f1" }), idsOf (fetch (c, Kind::featured).items));
    ASSERT_EQ (1u, cloud().requestsTo ("POST", "/search/presets").size());
    EXPECT_FALSE (cloud().requestsTo ("POST", "/search/presets")[0].hasHeader ("Authorization"));
}
} // namespace

namespace
{
TEST_F (CommunityLists, ASearchWithBlanksAroundItFinishesLoadingInTheLibrary)
{
    community->setSearchFor ("pad", { FakeCommunity::item ("s1") });
    PresetCloud::setDefaultOptions (options());
    {
        PresetLibrary library;
        library.refresh (PresetLibrary::Tab::featured, "  pad  ");
        EXPECT_EQ (Load::loading, library.listStatus (PresetLibrary::Tab::featured, "  pad  "));
        EXPECT_TRUE (pumpUntil ([&] { return library.listStatus (PresetLibrary::Tab::featured, "  pad  ") == Load::loaded; }));
        EXPECT_EQ (juce::StringArray ({ "Preset s1" }), namesOf (library.entriesFor (PresetLibrary::Tab::featured, "  pad  ")));
    }
    PresetCloud::setDefaultOptions ({});
}
} // namespace
