// A community list that the service keeps refusing (401) while the account itself is fine, with
// the real browser, community client and account service against the fake cloud: the refusal asks
// the account for one refresh, a refresh that changes nothing is not announced, and a list refused
// again waits as the account's own failed refreshes do, so the window sends a handful of requests
// rather than hundreds.
#include "HeaderTestSupport.h"

#include <gtest/gtest.h>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

TEST_F (HeaderTest, AListTheServiceKeepsRefusingIsNotFetchedOverAndOver)
{
    signInAs ("Ana");
    community->setFeatured (items (3, "f"));
    cloud().setHandler ("GET", "/likes", [] (const RecordedRequest&) {
        return FakeReply::json (401, R"({"error":{"message":"token not accepted here"}})");
    });
    cloud().clearLog();

    auto& b = open().browser();
    window->getLibrary().setLoomstedPresetsOnly (false);
    b.selectTab (PresetLibrary::Tab::featured);
    pumpFor (30000);

    const auto likes = cloud().requestsTo ("GET", "/likes").size();
    const auto profiles = cloud().requestsTo ("GET", "/user/profile").size();
    const auto featured = cloud().requestsTo ("POST", "/search/presets").size();
    std::cout << "in 30 s: /likes " << likes << ", /user/profile " << profiles << ", /search/presets " << featured << "\n";
    EXPECT_GE (likes, 1u);
    EXPECT_LE (likes, 4u);
    EXPECT_LE (profiles, 4u);
    EXPECT_LE (featured, 2u);
    EXPECT_TRUE (processor->getAccount().isSignedIn()) << "the account itself is fine";
}
