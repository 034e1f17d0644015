// Downloads of community presets: the preset cache first, then the service; every download is
// checked as a preset before it is kept.
#include "processor/PresetCloud.h"
#include "processor/PresetCloudShared.h"

#include "processor/BuiltInPresets.h"
#include "processor/PresetValidator.h"
#include "services/CloudConfig.h"
#include "services/ServiceSupport.h"

namespace Kestrunel
{
juce::String PresetCloud::presetFromDownload (const juce::MemoryBlock& body, PresetCheck& check)
{
    // Bytes that are no text, or no JSON object, are a damaged preset (the validator's verdict
    // on whatever came); only a reference to an effect this build lacks is no preset at all.
    check = PresetCheck();
    juce::String text;
    if (! documentTextFromUtf8 (body, text))
        return {};
    const auto expanded = expandEffectReference (text);
    if (expanded.isEmpty())
    {
        const auto reference = parsePresetJson (text);
        const auto effect = reference["effect_uid"];
        if (reference.isObject() && effect.isString() && effect.toString().isNotEmpty())
            check.status = 0;
        else
            check = validatePreset (text);
        return {};
    }
    check = validatePreset (expanded);
    return check.status == 0 ? expanded : juce::String();
}

void PresetCloud::downloadPreset (const Item& item, std::function<void (const DataResult&)> callback)
{
    if (callback == nullptr)
        return;

    // "." and ".." would name another path of the service once put into the address.
    if (item.id.isEmpty() || item.id == "." || item.id == "..")
    {
        post ([callback] { callback ({ DataResult::notFound, {}, {} }); });
        return;
    }

    const auto cacheFile = presetCacheFile (item.id);
    juce::String cached;
    {
        const auto parsed = parseJson (readTextFile (cacheFile));
        if (parsed.isObject())
        {
            // Only a copy this build can load counts as one: a damaged or foreign file in its
            // place is fetched again, and replaced when the download succeeds.
            cached = textOf (parsed["data"]);
            if (cached.isNotEmpty() && validatePreset (cached).status != 0)
                cached = {};
            if (cached.isNotEmpty() && textOf (parsed["content_version"]) == item.updatedAt)
            {
                post ([callback, cached] { callback ({ DataResult::ok, cached, {} }); });
                return;
            }
        }
    }

    const auto headers = authHeaders();
    if (headers.isEmpty())
    {
        post ([callback] { callback ({ DataResult::notSignedIn, {}, {} }); });
        return;
    }

    const auto url = CloudConfig::get().apiBase + "/preset/" + juce::URL::addEscapeChars (item.id, true) + "/download";
    const auto acct = account;
    juce::WeakReference<PresetCloud> self (this);
    // Without a connection the copy in the cache serves, when there is one.
    const DataResult offline { cached.isNotEmpty() ? DataResult::ok : DataResult::noConnection, cached, {} };
    const auto deliver = [self, callback] (const DataResult& result) {
        post ([self, callback, result] {
            if (self.get() != nullptr)
                callback (result);
        });
    };
    addJob ([item, headers, url, offline, deliver, cacheFile, acct] (const CloudHttp::Limits& limits) {
        DataResult result;
        const auto response = CloudHttp::get (url, headers, limits);
        if (response.isSuccess())
        {
            // Only a preset this build can load is cached; a damaged one or one from a newer
            // engine is reported as what it is.
            result.data = presetFromDownload (response.body, result.check);
            result.status = result.data.isNotEmpty() ? DataResult::ok
                          : result.check.status == 0 ? DataResult::emptyData
                                                     : DataResult::invalidData;
            if (result.status == DataResult::ok)
            {
                auto* o = new juce::DynamicObject();
                o->setProperty ("content_version", item.updatedAt);
                o->setProperty ("data", result.data);
                writeJsonFile (cacheFile, juce::var (o));
            }
        }
        else
        {
            if (response.networkError || response.statusCode == 0)
            {
                result.status = offline.status;
                result.data = offline.data;
            }
            else if (response.statusCode == 403) result.status = DataResult::forbidden;
            else if (response.statusCode == 404) result.status = DataResult::notFound;
            else if (response.statusCode == 401) result.status = DataResult::notSignedIn;
            else result.status = DataResult::httpError;
            result.error = response.errorMessage();
            if (response.statusCode == 401)
                acct->requestRefresh();
        }
        deliver (result);
    }, [deliver, offline] { deliver (offline); });
}
} // namespace Kestrunel
