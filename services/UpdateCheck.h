#pragma once

#include "services/CloudHttp.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <optional>

namespace Kestrunel
{
/** The parsed update document. */
struct UpdateInfo
{
    juce::int32 buildNum = 0;
    juce::String version;
    juce::String updateNotes;
    juce::String updateUrl;
};

/** Finds out whether a newer build has been published: on request, the "Kestrunel update check"
    thread downloads the update document, validates it and compares its build number with ours.
    Every change of state is announced as a change message. One process-wide instance, obtained
    through SharedInstance<UpdateCheck>::get(). */
class UpdateCheck : public juce::ChangeBroadcaster,
                    public juce::Thread
{
public:
    enum class State : juce::int32
    {
        idle = 0,
        checking = 1,
        upToDate = 2,
        updateAvailable = 3,
        failed = 4
    };

    struct Options
    {
        CloudHttp::Limits limits = defaultLimits();
        int pollMs = 1000;
    };

    static constexpr size_t maxDocumentBytes = 4096;

    UpdateCheck();
    explicit UpdateCheck (Options options);
    ~UpdateCheck() override;

    void checkNow();
    void checkOnce();

    State getState() const;
    std::optional<UpdateInfo> getInfo() const;
    bool takeUpdateNotice();
    /** The download address of the last valid update document (kept after a later failed
        check), or the product's web page when no document was read yet. */
    juce::String getUpdateUrl() const;

    /** Number of document downloads started so far. */
    int getDownloadCount() const noexcept { return downloads.load(); }

    static juce::String documentUrl();
    /** Whether this copy has an address for the update document: false while the cloud settings
        hold their placeholder, and then no check can succeed. */
    static bool isConfigured();
    static std::optional<UpdateInfo> parseDocument (const juce::MemoryBlock& body);
    static CloudHttp::Limits defaultLimits();

private:
    void run() override;

    const Options options;

    mutable juce::CriticalSection lock;
    State state = State::idle;
    std::optional<UpdateInfo> info;
    bool noticeTaken = false;
    std::atomic<bool> checkOnceDone { false };
    std::atomic<bool> requested { false };
    std::atomic<int> downloads { 0 };
    juce::CriticalSection startLock;
};
} // namespace Kestrunel
