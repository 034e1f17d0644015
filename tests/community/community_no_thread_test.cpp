// The community client when the system has no thread to give it (a process at its limit of
// threads, a host that has used them all): a request is never sent from the thread that asked for
// it, the message thread, which it would hold for as long as the request lasts and which
// cancelling could not free. It fails at once as a request without a connection does, so the
// window says what it says without a connection.
//
// The program stands in for the C library's thread creation (thread_limit.h).
#include "CommunityTestSupport.h"

#include "../common/thread_limit.h"

using namespace KestrunelTest;
using Kestrunel::Testing::ThreadLimit;

namespace
{
class CommunityWithoutThreads : public CommunityTest
{
};

TEST_F (CommunityWithoutThreads, ARequestWithNoThreadToRunOnFailsAsWithoutAConnection)
{
    account->signIn ("42");
    community->setFeatured ({ FakeCommunity::item ("f1", 3, 16, "v1", "/images/f1.png") });
    community->setPreset ("f1", validPresetJson().toStdString());

    const ThreadLimit none (0);
    auto c = makeCloud();
    const auto caller = std::this_thread::get_id();

    const auto list = fetch (*c, Kind::featured);
    EXPECT_EQ (Load::failed, list.state);
    EXPECT_TRUE (list.items.isEmpty());

    PresetCloud::Item item;
    item.id = "f1";
    item.updatedAt = "v1";
    std::optional<PresetCloud::DataResult> download;
    c->downloadPreset (item, [&] (const PresetCloud::DataResult& r) { download = r; });
    ASSERT_TRUE (pumpUntil ([&] { return download.has_value(); }, 60000));
    EXPECT_EQ ((int) PresetCloud::DataResult::noConnection, (int) download->status);

    // A like shows at once and is taken back as when the service cannot be reached.
    ChangeCounter changes (*c);
    c->setLiked ("f1", true);
    EXPECT_TRUE (c->isLiked ("f1"));
    ASSERT_TRUE (pumpUntil ([&] { return ! c->isLiked ("f1"); }, 60000));

    ChangeCounter stored (c->artBroadcaster);
    const auto cover = juce::String (cloud().baseUrl()) + "/images/f1.png";
    EXPECT_FALSE (c->getArt (cover).isValid());
    ASSERT_TRUE (pumpUntil ([&] { return stored.count > 0; }, 60000));
    EXPECT_FALSE (c->getArt (cover).isValid());

    EXPECT_EQ (caller, std::this_thread::get_id());
    EXPECT_TRUE (cloud().requests().empty()) << cloud().requests().front().path;
}
} // namespace
