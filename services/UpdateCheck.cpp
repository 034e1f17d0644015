#include "services/UpdateCheck.h"
#include "services/BrowserLauncher.h"
#include "services/CloudConfig.h"
#include "services/ServiceSupport.h"
#include "services/WorkerThreads.h"

namespace Kestrunel
{

UpdateCheck::UpdateCheck() : UpdateCheck (Options{}) {}

UpdateCheck::UpdateCheck (Options o)
    : juce::Thread ("Kestrunel update check"),
      options (std::move (o))
{
}

UpdateCheck::~UpdateCheck()
{
    // A download in progress aborts as soon as the exit is asked for.
    stopAndWait (*this);
}

CloudHttp::Limits UpdateCheck::defaultLimits()
{
    CloudHttp::Limits limits;
    limits.totalTimeoutMs = 30000;
    limits.maxBodyBytes = maxDocumentBytes;
    return limits;
}

namespace
{
    juce::String documentBase()
    {
        const auto& config = CloudConfig::get();
        return config.environment == CloudEnvironment::mock ? config.apiBase : config.updateBase;
    }
} // namespace

juce::String UpdateCheck::documentUrl()
{
    return documentBase() + "/kestrunel_update_doc.json";
}

bool UpdateCheck::isConfigured()
{
    return ! CloudConfig::isPlaceholder (documentBase());
}

void UpdateCheck::checkNow()
{
    {
        const juce::ScopedLock sl (lock);
        state = State::checking;
    }

    sendChangeMessage();
    requested.store (true);

    {
        const juce::ScopedLock sl (startLock);

        if (! isThreadRunning())
            startThread (juce::Thread::Priority::low);
    }

    notify();
}

void UpdateCheck::checkOnce()
{
    if (! checkOnceDone.exchange (true))
        checkNow();
}

UpdateCheck::State UpdateCheck::getState() const
{
    const juce::ScopedLock sl (lock);
    return state;
}

std::optional<UpdateInfo> UpdateCheck::getInfo() const
{
    const juce::ScopedLock sl (lock);

    if (state == State::updateAvailable)
        return info;

    return std::nullopt;
}

bool UpdateCheck::takeUpdateNotice()
{
    const juce::ScopedLock sl (lock);

    if (state == State::updateAvailable && ! noticeTaken)
    {
        noticeTaken = true;
        return true;
    }

    return false;
}

juce::String UpdateCheck::getUpdateUrl() const
{
    {
        const juce::ScopedLock sl (lock);

        if (info.has_value())
            return info->updateUrl;
    }

    // With no update known, "Update" leads to the product's page rather than nowhere.
    return CloudConfig::get().productPageUrl;
}

std::optional<UpdateInfo> UpdateCheck::parseDocument (const juce::MemoryBlock& body)
{
    if (body.getSize() > maxDocumentBytes)
        return std::nullopt;

    juce::String text;

    if (! documentTextFromUtf8 (body, text))
        return std::nullopt;

    auto doc = parseJson (text);

    if (! doc.isObject())
        return std::nullopt;

    // An integer written without fraction or exponent reads as int or int64; parseJson reads
    // integers too long to hold exactly as doubles, so they fail here too.
    auto build = doc.getProperty ("buildNum", {});

    if (! (build.isInt() || build.isInt64()))
        return std::nullopt;

    const auto buildNum = (juce::int64) build;

    if (buildNum < 1 || buildNum > 2147483647)
        return std::nullopt;

    for (auto* key : { "version", "updateNotes", "updateUrl" })
        if (! doc.getProperty (key, {}).isString())
            return std::nullopt;

    UpdateInfo result;
    result.buildNum = (juce::int32) buildNum;
    result.version = doc.getProperty ("version", {}).toString();
    result.updateNotes = doc.getProperty ("updateNotes", {}).toString();
    result.updateUrl = doc.getProperty ("updateUrl", {}).toString();

    // "Download Update" hands the address to the browser: one the browser launcher would refuse
    // (white space, a line break, a bad port, user-info) makes the document useless, so the check
    // failed. It also has to be https.
    if (! result.updateUrl.startsWithIgnoreCase ("https://") || ! isBrowsableUrl (result.updateUrl))
        return std::nullopt;

    return result;
}

void UpdateCheck::run()
{
    while (! threadShouldExit())
    {
        if (! requested.exchange (false))
        {
            wait (options.pollMs);
            continue;
        }

        ++downloads;
        auto response = CloudHttp::sendRequest ("GET", documentUrl(), {}, {}, options.limits);

        if (threadShouldExit())
            break;

        std::optional<UpdateInfo> document;

        if (response.isSuccess())
            document = parseDocument (response.body);

        {
            const juce::ScopedLock sl (lock);

            if (document.has_value())
            {
                info = document;
                state = document->buildNum > programBuildNumber ? State::updateAvailable : State::upToDate;
            }
            else
            {
                state = State::failed;
            }
        }

        sendChangeMessage();
    }
}
} // namespace Kestrunel
