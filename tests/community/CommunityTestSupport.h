#pragma once
// The community client tests' world: the fake cloud with the community service on it, an account
// the test signs in and out, a clock the test moves, and a settings folder of the test's own.

#include "FakeCommunity.h"
#include "LibraryTestSupport.h"
#include "processor/PresetCloud.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace KestrunelTest
{
using Kestrunel::PresetCloud;
using Kestrunel::Testing::FakeCommunity;
using Kind = PresetCloud::ListKind;
using Load = PresetCloud::LoadState;

/** The account as the test drives it. Sign-in and sign-out announce themselves at once. */
class TestAccount : public PresetCloud::Account
{
public:
    juce::String getServiceToken() const override;
    juce::String getUserId() const override;
    int32_t getStatus() const override;
    void requestRefresh() override { ++refreshRequests; }
    juce::ChangeBroadcaster& changes() override { return broadcaster; }

    void signIn (const juce::String& userId, const juce::String& token = "token-1");
    void signOut();
    /** Another status for the same user (the session went offline and back, say). */
    void setStatus (int32_t status);

    std::atomic<int> refreshRequests { 0 };

private:
    mutable std::mutex mutex;
    juce::String token, user;
    int32_t status = 0;
    juce::ChangeBroadcaster broadcaster;
};

/** Runs posted messages until the condition holds; false after timeoutMs. */
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 60000);

/** Runs posted messages for a while. */
void pumpFor (int ms);

/** The names of the threads of this process ("comm", at most 15 characters). */
juce::StringArray threadNames();

/** A valid preset document (the first factory preset). */
juce::String validPresetJson();

/** The uid of a factory preset (for effect references). */
juce::String firstFactoryUid();

class CommunityTest : public LibraryTest
{
protected:
    CommunityTest();
    ~CommunityTest() override;

    Kestrunel::Testing::FakeCloud& cloud() { return Kestrunel::Testing::testCloud(); }

    PresetCloud::Options options();
    std::unique_ptr<PresetCloud> makeCloud() { return std::make_unique<PresetCloud> (options()); }

    /** Requests a list and waits until it is loaded or failed. */
    PresetCloud::ListSnapshot fetch (PresetCloud& c, Kind kind, const juce::String& query = {});

    std::unique_ptr<FakeCommunity> community;
    std::shared_ptr<TestAccount> account = std::make_shared<TestAccount>();
    std::atomic<juce::int64> clockMs { 1773489600000LL };
    int totalTimeoutMs = 15000;
};

juce::StringArray idsOf (const juce::Array<PresetCloud::Item>& items);
} // namespace KestrunelTest
