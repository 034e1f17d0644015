#include "services/UpdateCheck.h"
#include "services/CloudConfig.h"
#include "services/ServiceSupport.h"

namespace Kestrunel
{
namespace
{
    // The host of an https address: after "://" and any further "/", up to the first "/", ":",
    // "?" or "#". An address with user-info ("name:password@" before the host) is refused: it is
    // opened in the browser, where it could pass for the maker's own site.
    bool hasHttpsHost (const juce::String& url)
    {
        if (! url.startsWithIgnoreCase ("https://"))
            return false;

        auto rest = url.substring (8);

        while (rest.startsWithChar ('/'))
            rest = rest.substring (1);

        const auto authorityEnd = rest.indexOfAnyOf ("/?#");

        if ((authorityEnd < 0 ? rest : rest.substring (0, authorityEnd)).containsChar ('@'))
            return false;

        auto end = rest.indexOfAnyOf ("/:?#");
        return (end < 0 ? rest.length() : end) > 0;
    }
} // namespace

UpdateCheck::UpdateCheck() : UpdateCheck (Options{}) {}

UpdateCheck::UpdateCheck (Options o)
    : juce::Thread ("Kestrunel update check"),
      options (std::move (o))
{
}

UpdateCheck::~UpdateCheck()
{
    // A download in progress aborts as soon as the exit is asked for, so this never runs out of time.
    stopThread (stopTimeoutMs);
}

CloudHttp::Limits UpdateCheck::defaultLimits()
{
    CloudHttp::Limits limits;
    limits.totalTimeoutMs = 30000;
    limits.maxBodyBytes = maxDocumentBytes;
    return limits;
}

juce::String UpdateCheck::documentUrl()
{
    const auto& config = CloudConfig::get();
    auto base = config.environment == CloudEnvironment::mock ? config.apiBase : config.updateBase;
    return base + "/kestrunel_update_doc.json";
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

    if (! textFromUtf8 (body, text))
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

    if (! hasHttpsHost (result.updateUrl))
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
