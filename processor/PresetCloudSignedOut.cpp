// The community client's account while the program has no account service: nobody is signed in
// and nothing ever changes.
#include "processor/PresetCloud.h"

namespace Kestrunel
{
namespace
{
    class SignedOutAccount final : public PresetCloud::Account
    {
    public:
        juce::String getServiceToken() const override { return {}; }
        juce::String getUserId() const override { return {}; }
        int32_t getStatus() const override { return 0; }
        void requestRefresh() override {}
        juce::ChangeBroadcaster& changes() override { return broadcaster; }

    private:
        juce::ChangeBroadcaster broadcaster;
    };
} // namespace

std::shared_ptr<PresetCloud::Account> makeProgramAccount()
{
    return std::make_shared<SignedOutAccount>();
}
} // namespace Kestrunel
