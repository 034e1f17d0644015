// The community client's view of the process-wide account service.
#include "processor/PresetCloud.h"
#include "processor/PresetCloudShared.h"

#include "services/AccountService.h"
#include "services/SharedInstance.h"

namespace Kestrunel
{
namespace
{
    // Adapts the process-wide AccountService to PresetCloud::Account. Each call is forwarded
    // unchanged, except that getStatus casts the service's status to int32_t. changes() returns
    // the service itself, so listeners register directly on the service.
    class ProgramAccount final : public PresetCloud::Account
    {
    public:
        juce::String getServiceToken() const override { return service->getServiceToken(); }
        juce::String getUserId() const override { return service->getUserId(); }
        int32_t getStatus() const override { return (int32_t) service->getStatus(); }
        void requestRefresh() override { service->requestRefresh(); }
        juce::ChangeBroadcaster& changes() override { return *service; }

    private:
        // Taken once, at construction. The shared_ptr keeps this account's share of the service
        // for as long as the account lives.
        std::shared_ptr<AccountService> service = SharedInstance<AccountService>::get();
    };
} // namespace

std::shared_ptr<PresetCloud::Account> makeProgramAccount()
{
    // Each call builds a new adapter, which fetches its own SharedInstance pointer.
    return std::make_shared<ProgramAccount>();
}
} // namespace Kestrunel
