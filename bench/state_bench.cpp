// Time to load a host chunk of about 10 MB into a prepared processor, for the shapes that make a
// JSON reader slow: many members in one object, many objects with many members, many distinct
// names, one long text, long arrays of numbers, deep nesting, and hiding nesting behind a lone
// minus sign, objects wider than an object may be, and a preset of 100,000 FM operators. Each
// must load (or be refused) in well under a second; the time grows with the chunk's size, not its
// square. The reader alone is measured on the same texts, and the check of a community download
// (effect expansion and the preset validator) on preset documents of the widest shapes. The
// settings file is read at the sizes its reader takes at the most: as many values as it holds
// names, values of one name repeated up to the file's cap, and elements with the most attributes.
#include "processor/BuiltInPresets.h"
#include "processor/KestrunelProcessor.h"
#include "processor/PresetCloud.h"
#include "services/DeviceSettings.h"
#include "services/FileReading.h"
#include "services/PropertiesXml.h"
#include "services/ServiceSupport.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <cstdlib>
#include <string>

namespace
{
constexpr size_t targetBytes = 10u << 20;

std::string chunkAround (const std::string& inner)
{
    return "{\"kestrunel_state\": 1, \"params\": {\"key\": 3, \"strength\": 0.5}, \"x\": " + inner
           + ", \"preset\": {\"name\": \"Big\"}}";
}

// One object of members with distinct names, up to the size.
std::string oneWideObject()
{
    std::string text ("{");
    for (int i = 0; text.size() < targetBytes; ++i)
        text += (i > 0 ? ",\"k" : "\"k") + std::to_string (i) + "\":" + std::to_string (i);
    return chunkAround (text + "}");
}

// Objects of the most members an object may have, all with the same names, up to the size.
std::string manyFullObjects()
{
    std::string object ("{");
    for (int i = 0; i < Kestrunel::jsonNarrowObjectMembers; ++i)
        object += (i > 0 ? ",\"k" : "\"k") + std::to_string (i) + "\":0";
    object += "}";
    std::string text ("[");
    while (text.size() < targetBytes)
        text += (text.size() > 1 ? "," : "") + object;
    return chunkAround (text + "]");
}

// Objects of 9,800 members each (more than an object may have), up to the size.
std::string wideObjects()
{
    std::string object ("{");
    for (int i = 0; i < 9800; ++i)
        object += (i > 0 ? ",\"k" : "\"k") + std::to_string (i) + "\":0";
    object += "}";
    std::string text ("[");
    while (text.size() < targetBytes)
        text += (text.size() > 1 ? "," : "") + object;
    return text + "]";
}

// A valid preset document whose first voice is an FM voice of count operators (an engine plays
// five), each complete.
std::string presetWithOperators (int count)
{
    auto document = juce::JSON::parse (Kestrunel::expandEffectReference (Kestrunel::factoryPresets()[0].data));
    auto* voice = document["voices"][0].getDynamicObject();
    voice->setProperty ("glottalSynthType", 12);
    voice->setProperty ("glottalSynthParams", "@fm@");
    std::string fm ("{\"fmVoiceParams\": {\"fmArchType\": 0, \"operators\": [");
    for (int i = 0; i < count; ++i)
        fm += (i > 0 ? "," : "") + std::string ("{\"operatorNumber\":1,\"tuningType\":1,\"f0Mul\":1}");
    fm += "]}}";
    auto text = juce::JSON::toString (document, true).toStdString();
    const std::string marker ("\"@fm@\"");
    return text.replace (text.find (marker), marker.size(), fm);
}

// A valid preset document with one more member holding inner.
std::string presetAround (const std::string& inner)
{
    auto text = juce::JSON::toString (juce::JSON::parse (Kestrunel::expandEffectReference (Kestrunel::factoryPresets()[0].data)), true)
                    .toStdString();
    return text.substr (0, text.size() - 1) + ", \"x\": " + inner + "}";
}

// Small objects that together use the most distinct names a document may have, then repeat them.
std::string manyNames()
{
    std::string text ("[");
    for (int i = 0; text.size() < targetBytes; ++i)
    {
        const int base = (i * 10) % Kestrunel::maxJsonMemberNames;
        text += i > 0 ? ",{" : "{";
        for (int k = 0; k < 10; ++k)
            text += (k > 0 ? ",\"name" : "\"name") + std::to_string (base + k) + "\":" + std::to_string (k);
        text += "}";
    }
    return chunkAround (text + "]");
}

std::string longName()
{
    return "{\"kestrunel_state\": 1, \"params\": {\"key\": 3}, \"preset\": {\"name\": \"" + std::string (targetBytes, 'n') + "\"}}";
}

std::string longArray()
{
    std::string text ("[");
    for (int i = 0; text.size() < targetBytes; ++i)
        text += (i > 0 ? "," : "") + std::to_string (i % 1000) + ".25";
    return chunkAround (text + "]");
}

std::string deepNesting()
{
    // The root and "x" are two levels: the rest reach the limit of 1,000 and no further.
    const std::string levels = std::string (997, '[') + std::string (997, ']');
    std::string text ("[");
    while (text.size() < targetBytes)
        text += (text.size() > 1 ? "," : "") + levels;
    return chunkAround (text + "]");
}

std::string hiddenNesting()
{
    return "{\"kestrunel_state\": 1, \"params\": {\"key\": 3}, \"x\": -\", \"y\": " + std::string (targetBytes, '[');
}

std::string shape (int index)
{
    switch (index)
    {
        case 0:  return oneWideObject();
        case 1:  return manyFullObjects();
        case 2:  return manyNames();
        case 3:  return longName();
        case 4:  return longArray();
        case 5:  return deepNesting();
        case 6:  return hiddenNesting();
        case 7:  return chunkAround (wideObjects());
        default: return "{\"kestrunel_state\": 1, \"params\": {\"key\": 3}, \"preset\": {\"name\": \"FM\", \"data\": "
                        + presetWithOperators (100000) + "}}";
    }
}

const char* const shapeNames[] = { "one_wide_object", "many_full_objects", "many_names", "long_name", "long_array",
                                   "deep_nesting", "hidden_nesting", "wide_objects_9800", "fm_operators_100000" };

void ChunkLoad (benchmark::State& state)
{
    const auto text = shape ((int) state.range (0));
    juce::ScopedJuceInitialiser_GUI juce;
    Kestrunel::KestrunelProcessor processor;
    processor.prepareToPlay (48000.0, 512);
    for (auto _ : state)
        processor.setStateInformation (text.data(), (int) text.size());
    processor.releaseResources();
    state.SetLabel (shapeNames[state.range (0)]);
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) text.size());
}

void ReaderAlone (benchmark::State& state)
{
    const auto text = juce::String::fromUTF8 (shape ((int) state.range (0)).c_str());
    bool damaged = false;
    for (auto _ : state)
        benchmark::DoNotOptimize (Kestrunel::parseJsonSalvaging (text, 1000, damaged));
    state.SetLabel (shapeNames[state.range (0)]);
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) text.getNumBytesAsUTF8());
}


// The check every community download goes through before it is kept, on preset documents.
void DownloadCheck (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const auto text = state.range (0) == 0 ? presetWithOperators (100000) : presetAround (wideObjects());
    const juce::MemoryBlock body (text.data(), text.size());
    for (auto _ : state)
    {
        Kestrunel::PresetCheck check;
        benchmark::DoNotOptimize (Kestrunel::PresetCloud::presetFromDownload (body, check));
    }
    state.SetLabel (state.range (0) == 0 ? "fm_operators_100000" : "wide_objects_9800");
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) text.size());
}

std::string settingsText (int shape)
{
    std::string text ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n");
    if (shape == 0) // one value for each name the reader takes
        for (int i = 0; i < Kestrunel::maxPropertiesXmlNames - 8; ++i)
            text += "  <VALUE name=\"key_" + std::to_string (i) + "\" val=\"" + std::to_string (i) + "\"/>\n";
    else if (shape == 1) // one name again and again, up to the most elements
        for (int i = 0; i < Kestrunel::maxPropertiesXmlElements - 2; ++i)
            text += "  <VALUE name=\"zoom_percent\" val=\"" + std::to_string (i % 200) + "\"/>\n";
    else // elements of the most attributes, the same names in each, up to the file's cap
        for (int i = 0; text.size() < Kestrunel::maxStoredDocumentBytes - 4096; ++i)
        {
            text += "  <VALUE name=\"k" + std::to_string (i % 100) + "\" val=\"v\"";
            for (int a = 0; a < Kestrunel::maxPropertiesXmlAttributes - 2; ++a)
                text += " a" + std::to_string (a) + "=\"\"";
            text += "/>\n";
        }
    return text + "</PROPERTIES>\n";
}

// Opening the settings store on a file of each shape: read, checked and held.
void SettingsRead (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const auto folder = juce::File::createTempFile ("settings_bench");
    folder.createDirectory();
    const auto text = settingsText ((int) state.range (0));
    folder.getChildFile ("settings.xml").replaceWithData (text.data(), text.size());
    setenv ("KESTRUNEL_SETTINGS_DIR", folder.getFullPathName().toRawUTF8(), 1);
    for (auto _ : state)
    {
        Kestrunel::DeviceSettings settings;
        benchmark::DoNotOptimize (settings.getString ("zoom_percent", {}));
    }
    unsetenv ("KESTRUNEL_SETTINGS_DIR");
    folder.deleteRecursively();
    const char* const names[] = { "many_names", "many_values_one_name", "most_attributes" };
    state.SetLabel (names[state.range (0)]);
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) text.size());
}

// One change saved to a settings file of the most values the reader takes (every value is written
// again), and to a quarter of that: the time grows with the values, not their square.
void SettingsSave (benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const auto folder = juce::File::createTempFile ("settings_bench");
    folder.createDirectory();
    std::string text ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n");
    for (int i = 0; i < (int) state.range (0); ++i)
        text += "  <VALUE name=\"key_" + std::to_string (i) + "\" val=\"" + std::to_string (i) + "\"/>\n";
    text += "</PROPERTIES>\n";
    folder.getChildFile ("settings.xml").replaceWithData (text.data(), text.size());
    setenv ("KESTRUNEL_SETTINGS_DIR", folder.getFullPathName().toRawUTF8(), 1);
    {
        Kestrunel::DeviceSettings settings;
        int count = 0;
        for (auto _ : state)
            settings.setInt ("window_opens", ++count);
    }
    unsetenv ("KESTRUNEL_SETTINGS_DIR");
    folder.deleteRecursively();
    state.SetLabel ("values_" + std::to_string (state.range (0)));
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) text.size());
}
} // namespace

BENCHMARK (SettingsSave)->Arg (Kestrunel::maxPropertiesXmlElements / 4)->Arg (Kestrunel::maxPropertiesXmlElements - 1)
    ->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (SettingsRead)->DenseRange (0, 2)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (ChunkLoad)->DenseRange (0, 8)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (ReaderAlone)->DenseRange (0, 8)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK (DownloadCheck)->DenseRange (0, 1)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK_MAIN();
