// A second process for the cover-art tests, so that the community client runs in the environment
// the caller gives it (the real service when KESTRUNEL_CLOUD_URL is unset):
//   art_child <address>...   asks for the cover of each address in turn and prints one line for
//                            each once its fetch has ended: "image" or "none" ("pending" when it
//                            did not end within 30 s).
#include "processor/PresetCloud.h"

#include <juce_events/juce_events.h>

#include <iostream>

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
struct SignedOut : Kestrunel::PresetCloud::Account
{
    juce::String getServiceToken() const override { return {}; }
    juce::String getUserId() const override { return {}; }
    int32_t getStatus() const override { return 0; }
    void requestRefresh() override {}
    juce::ChangeBroadcaster& changes() override { return broadcaster; }
    juce::ChangeBroadcaster broadcaster;
};

struct Counter : juce::ChangeListener
{
    int count = 0;
    void changeListenerCallback (juce::ChangeBroadcaster*) override { ++count; }
};
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    Kestrunel::PresetCloud::Options options;
    options.account = std::make_shared<SignedOut>();
    options.limits.connectTimeoutMs = 2000;
    options.limits.totalTimeoutMs = 10000;
    Kestrunel::PresetCloud cloud (options);
    Counter stored;
    cloud.artBroadcaster.addChangeListener (&stored);

    // One address at a time, so that each stored result brings its own change message.
    for (int i = 1; i < argc; ++i)
    {
        const auto address = juce::String::fromUTF8 (argv[i]);
        const int before = stored.count;
        cloud.getArt (address);
        const auto end = juce::Time::getMillisecondCounter() + 30000;
        while (stored.count == before && juce::Time::getMillisecondCounter() < end)
        {
            while (juce::dispatchNextMessageOnSystemQueue (true)) {}
            juce::Thread::sleep (5);
        }
        std::cout << (stored.count == before ? "pending" : cloud.getArt (address).isValid() ? "image" : "none") << std::endl;
    }

    cloud.artBroadcaster.removeChangeListener (&stored);
    return 0;
}
