#pragma once

// What the files of PresetCloud share and nothing else uses.

#include "processor/PresetCloud.h"
#include "services/FileReading.h"
#include "services/ServiceSupport.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace Kestrunel
{
/** The process-wide account service as the client sees it (PresetCloudAccount.cpp). */
std::shared_ptr<PresetCloud::Account> makeProgramAccount();

// The JSON readers and the cache's file writer (PresetCloudJson.cpp); text is read by textOf
// (ServiceSupport.h).
int32_t integerOf (const juce::var& v);
int64_t timeOf (const juce::String& text);
void writeJsonFile (const juce::File& target, const juce::var& value);

// Like counts as the lists and the likes move them (PresetCloudLikes.cpp).
int32_t adjustedLikeCount (int32_t count, int delta);

/** Runs a function on the message thread later. */
template <typename Fn>
void post (Fn&& fn)
{
    juce::MessageManager::callAsync (std::forward<Fn> (fn));
}
} // namespace Kestrunel
