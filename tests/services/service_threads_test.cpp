#include "ServiceTestSupport.h"

#include "services/Analytics.h"
#include "services/BrowserLauncher.h"
#include "services/CloudHttp.h"
#include "services/SharedInstance.h"
#include "services/UpdateCheck.h"
#include "services/WorkerThreads.h"

#include <chrono>
#include <future>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
int eventCount (const std::vector<RecordedRequest>& requests)
{
    int n = 0;

    for (auto& r : requests)
        n += juce::JSON::parse (juce::String (r.body)).size();

    return n;
}

const char* docPath = "/kestrunel_update_doc.json";

std::string document (int buildNum, const std::string& url = "https://example.com/dl")
{
    return R"({"buildNum": )" + std::to_string (buildNum) + R"(, "version": "1.)" + std::to_string (buildNum)
         + R"(", "updateNotes": "Notes", "updateUrl": ")" + url + "\"}";
}

UpdateCheck::Options quickPolls()
{
    UpdateCheck::Options options;
    options.pollMs = 20;
    return options;
}

struct ChangeCounter : juce::ChangeListener
{
    int count = 0;
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
};

class ServiceThreadTest : public CloudTest
{
protected:
    void waitForState (UpdateCheck& check, UpdateCheck::State state)
    {
        EXPECT_TRUE (eventually ([&] { return check.getState() == state; }));
    }
};
} // namespace

TEST_F (ServiceThreadTest, AnalyticsThreadSendsWhatIsQueued)
{
    cloud().setReply ("POST", "/mixpanel/track", FakeReply::json (200, "{}"));
    Analytics::Options options;
    options.cycleMs = 20;
    Analytics analytics (options);

    for (int i = 0; i < 3; ++i)
        analytics.track ("e", {});

    analytics.trackCoalesced ("key_change", {});
    EXPECT_TRUE (eventually ([&] { return eventCount (cloud().requestsTo ("POST", "/mixpanel/track")) == 4; }));
}

TEST_F (ServiceThreadTest, AnalyticsStopsInTimeWhileTheServiceStalls)
{
    cloud().setReply ("POST", "/mixpanel/track", FakeReply::stall());
    Analytics::Options options;
    options.cycleMs = 20;
    options.finalFlushTimeoutMs = 300;
    // A request of its own would wait ten minutes: a stop that waited for the stalled one, or a
    // last cycle without its deadline, would still be waiting when the test looks.
    options.limits.totalTimeoutMs = 600000;
    auto analytics = std::make_unique<Analytics> (options);

    analytics->track ("first", {});
    ASSERT_TRUE (cloud().waitForRequests (1, 60000)); // the thread is now inside a stalled request
    analytics->track ("second", {});

    // The stalled request is abandoned at once; the last cycle gives up after its own deadline.
    // The stalls are released only after the stop has been given a minute.
    auto stop = std::async (std::launch::async, [&] { analytics.reset(); });
    const bool stopped = stop.wait_for (std::chrono::seconds (60)) == std::future_status::ready;
    cloud().releaseStalled();
    stop.get();
    EXPECT_TRUE (stopped) << "the stop waited for a reply that never came";
    EXPECT_EQ (cloud().requestsTo ("POST", "/mixpanel/track").size(), 2u);
}

TEST_F (ServiceThreadTest, AStalledServiceHoldsUpTheStopForOneShortDeadlineAtMost)
{
    // The program's own limits: a quit, or a host releasing the last plug-in, waits for the last
    // cycle's posts together for finalFlushTimeoutMs, not for each of them in turn.
    cloud().setReply ("POST", "/mixpanel/track", FakeReply::stall());
    cloud().setReply ("POST", "/mixpanel/engage", FakeReply::stall());
    Analytics::Options options;
    options.cycleMs = 20;
    auto analytics = std::make_unique<Analytics> (options);

    analytics->track ("first", {});
    ASSERT_TRUE (cloud().waitForRequests (1, 60000)); // the thread is now inside a stalled request
    // Left for the last cycle: an event and a profile.
    analytics->track ("second", {});
    analytics->setAccountStatus ("signed_in");

    const auto start = std::chrono::steady_clock::now();
    analytics.reset();
    const auto stopMs = elapsedMs (start);
    cloud().releaseStalled();

    // The last cycle's event post ran into the deadline; the profile was not posted after it.
    EXPECT_EQ (cloud().requestsTo ("POST", "/mixpanel/track").size(), 2u);
    EXPECT_TRUE (cloud().requestsTo ("POST", "/mixpanel/engage").empty());
    EXPECT_GE (stopMs, options.finalFlushTimeoutMs - 50) << "the last cycle's post is given its time";
    // Far below the stalled request's own 30 s limit, with room for a loaded machine.
    EXPECT_LT (stopMs, 20000);
}

TEST_F (ServiceThreadTest, TheLastHolderReleasingAnalyticsSendsWhatWaits)
{
    cloud().setReply ("POST", "/mixpanel/track", FakeReply::json (200, "{}"));
    trackEvent ("window_open", {});

    // trackEvent created the instance and released it again; its last cycle sent the event.
    EXPECT_EQ (SharedInstance<Analytics>::getIfAlive(), nullptr);
    auto sent = cloud().requestsTo ("POST", "/mixpanel/track");
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (juce::JSON::parse (juce::String (sent[0].body))[0]["event"].toString(), "window_open");
}

TEST_F (ServiceThreadTest, ARequestOnAStoppingThreadEndsAtOnce)
{
    cloud().setReply ("GET", "/stall", FakeReply::stall());

    struct Requester : juce::Thread
    {
        std::string address;
        HttpResponse response;
        Requester() : juce::Thread ("requester") {}
        void run() override { response = CloudHttp::get (address, {}); }
    } requester;

    requester.address = url ("/stall");
    requester.startThread();
    ASSERT_TRUE (cloud().waitForRequests (1, 60000));

    // Stopped as the product stops its threads (a stop with a limit would kill the thread and
    // take the test program with it when a loaded machine runs the limit out).
    const auto start = std::chrono::steady_clock::now();
    stopAndWait (requester);
    EXPECT_LT (elapsedMs (start), 20000); // the request's own limit is 60 s
    EXPECT_EQ (requester.response.failure, "aborted");
    cloud().releaseStalled();
}

TEST_F (ServiceThreadTest, UpdateCheckStates)
{
    UpdateCheck check (quickPolls());
    ChangeCounter changes;
    check.addChangeListener (&changes);
    EXPECT_EQ (check.getState(), UpdateCheck::State::idle);
    EXPECT_FALSE (check.getInfo().has_value());

    // The reply waits until the test has seen the checking state.
    std::promise<void> seen;
    auto seenFuture = seen.get_future().share();
    cloud().setHandler ("GET", docPath, [seenFuture] (const RecordedRequest&)
    {
        seenFuture.wait_for (std::chrono::seconds (5));
        return FakeReply::json (200, document (7));
    });
    check.checkNow();
    EXPECT_EQ (check.getState(), UpdateCheck::State::checking);
    seen.set_value();
    waitForState (check, UpdateCheck::State::updateAvailable);
    cloud().clearReplies();

    auto info = check.getInfo();
    ASSERT_TRUE (info.has_value());
    EXPECT_EQ (info->buildNum, 7);
    EXPECT_EQ (info->version, "1.7");
    EXPECT_EQ (info->updateNotes, "Notes");
    EXPECT_EQ (info->updateUrl, "https://example.com/dl");
    EXPECT_TRUE (check.takeUpdateNotice());
    EXPECT_FALSE (check.takeUpdateNotice());

    check.dispatchPendingMessages();
    EXPECT_GE (changes.count, 1);

    // Up to date: no info offered.
    cloud().setReply ("GET", docPath, FakeReply::json (200, document (6)));
    check.checkNow();
    waitForState (check, UpdateCheck::State::upToDate);
    EXPECT_FALSE (check.getInfo().has_value());
    EXPECT_FALSE (check.takeUpdateNotice());

    // An update again, then a failure: the notice is not offered twice; the last address stays.
    cloud().setReply ("GET", docPath, FakeReply::json (200, document (8, "https://example.com/dl8")));
    check.checkNow();
    waitForState (check, UpdateCheck::State::updateAvailable);
    EXPECT_FALSE (check.takeUpdateNotice());

    cloud().setReply ("GET", docPath, FakeReply::json (500, "{}"));
    check.checkNow();
    waitForState (check, UpdateCheck::State::failed);
    EXPECT_FALSE (check.getInfo().has_value());
    EXPECT_EQ (check.getUpdateUrl(), "https://example.com/dl8");

    auto requests = cloud().requests();
    ASSERT_EQ (requests.size(), 4u);
    EXPECT_EQ (requests[0].method, "GET");
    EXPECT_EQ (requests[0].path, docPath);
    check.removeChangeListener (&changes);
}

TEST_F (ServiceThreadTest, UpdateCheckFailsOnBadReplies)
{
    UpdateCheck check (quickPolls());
    const std::vector<FakeReply> replies {
        FakeReply::json (200, document (7, "http://example.com/dl")),
        FakeReply::json (404, document (7)),
        FakeReply::oversized (64u * 1024 * 1024),
        FakeReply::json (200, document (7) + std::string (4097 - document (7).size(), ' ')),
        FakeReply::redirect (302, "http://other.host/doc.json"),
    };

    for (auto& reply : replies)
    {
        cloud().clearLog();
        cloud().setReply ("GET", docPath, reply);
        check.checkNow();
        waitForState (check, UpdateCheck::State::failed);
        EXPECT_EQ (cloud().requestCount(), 1u);
    }
}

TEST_F (ServiceThreadTest, AnUpdateAddressTheBrowserWouldDropFailsTheCheck)
{
    // "Download Update" hands the address to the browser launcher; what it would refuse (and so
    // silently not open) must not pass as an update.
    std::vector<juce::String> opened;
    const auto previous = setBrowserOpener ([&opened] (const juce::String& target) { opened.push_back (target); return true; });
    UpdateCheck check (quickPolls());

    const std::vector<std::string> dropped {
        "https://example.com/new build.zip",
        "https://example.com/dl\\nX-Extra: 1",           // a line break (JSON escape)
        "https://example.com/dl\\r\\n",
        "https://example.com\\t/dl",
        "https://example.com:99999/dl",
        "https://example.com:/dl",
        "https://example.com\\\\@evil.example/dl",      // a backslash
        "https:///example.com/dl",                      // no host right after the slashes
        "https://[::1/dl",
    };

    for (const auto& url : dropped)
    {
        SCOPED_TRACE (url);
        cloud().setReply ("GET", docPath, FakeReply::json (200, document (9, "https://example.com/good")));
        check.checkNow();
        waitForState (check, UpdateCheck::State::updateAvailable);

        cloud().setReply ("GET", docPath, FakeReply::json (200, document (9, url)));
        check.checkNow();
        waitForState (check, UpdateCheck::State::failed);
        EXPECT_FALSE (check.getInfo().has_value());
        EXPECT_EQ (check.getUpdateUrl(), "https://example.com/good");
    }

    // What a check accepts, the launcher opens.
    cloud().setReply ("GET", docPath, FakeReply::json (200, document (9, "https://example.com:8443/dl?v=9")));
    check.checkNow();
    waitForState (check, UpdateCheck::State::updateAvailable);
    EXPECT_TRUE (openInBrowser (check.getUpdateUrl()));
    ASSERT_EQ (opened.size(), 1u);
    EXPECT_EQ (opened[0], "https://example.com:8443/dl?v=9");
    setBrowserOpener (previous);
}

TEST_F (ServiceThreadTest, RequestsDuringADownloadLeadToOneMoreDownload)
{
    UpdateCheck check (quickPolls());
    cloud().queueReply ("GET", docPath, FakeReply::stall()); // the first download waits for the test
    cloud().setReply ("GET", docPath, FakeReply::json (200, document (6)));

    check.checkNow();
    ASSERT_TRUE (cloud().waitForRequests (1, 60000));
    check.checkNow();
    check.checkNow();
    check.checkNow();
    cloud().releaseStalled();

    ASSERT_TRUE (cloud().waitForRequests (2, 60000));
    waitForState (check, UpdateCheck::State::upToDate);
    std::this_thread::sleep_for (std::chrono::milliseconds (200)); // several polls: no third download
    EXPECT_EQ (cloud().requestCount(), 2u);
    EXPECT_EQ (check.getDownloadCount(), 2);
}

TEST_F (ServiceThreadTest, CheckOnceChecksOncePerObject)
{
    cloud().setReply ("GET", docPath, FakeReply::json (200, document (6)));
    UpdateCheck check (quickPolls());
    check.checkOnce();
    waitForState (check, UpdateCheck::State::upToDate);
    check.checkOnce();
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_EQ (check.getState(), UpdateCheck::State::upToDate);
    EXPECT_EQ (cloud().requestCount(), 1u);
}

TEST_F (ServiceThreadTest, UpdateCheckStopsAtOnceDuringAStalledDownload)
{
    cloud().setReply ("GET", docPath, FakeReply::stall());
    auto check = std::make_unique<UpdateCheck>();
    check->checkNow();
    ASSERT_TRUE (cloud().waitForRequests (1, 60000));

    const auto start = std::chrono::steady_clock::now();
    check.reset();
    EXPECT_LT (elapsedMs (start), 15000); // the download's own limit is 30 s
    cloud().releaseStalled();
}

TEST_F (ServiceThreadTest, OneSharedUpdateCheckPerProcess)
{
    auto a = SharedInstance<UpdateCheck>::get();
    auto b = SharedInstance<UpdateCheck>::get();
    EXPECT_EQ (a.get(), b.get());
    EXPECT_EQ (UpdateCheck::documentUrl().toStdString(), cloud().baseUrl() + docPath);
}
