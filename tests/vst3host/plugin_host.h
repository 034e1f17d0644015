#pragma once
// Loads the built VST3 bundle through JUCE's hosting code, as a DAW would, and drives it.

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace KestrunelHost
{
/** The bundle folder ("… .vst3") of the plug-in built with this test host. */
juce::File bundleFolder();

/** Describes the plug-in in the bundle; fails the test when the bundle does not scan. */
juce::PluginDescription describeBundle();

/** Creates a fresh instance of the plug-in, or null (with the reason in error). */
std::unique_ptr<juce::AudioPluginInstance> createInstance (double sampleRate, int blockSize, juce::String& error);

/** Points the plug-in's settings at a new folder of this run with the first run seen and the zoom
    at 100 %; returns the folder (the caller deletes it). */
juce::File useFreshSettings (const juce::String& prefix);

/** Prepares the plug-in and lets the host take the latency it reports and the parameters the
    preset's knob values. The plug-in announces the latency with a restart request from its own
    message thread, which the host handles later on its message thread, so a latency is waited
    for (up to two seconds) when one is expected. */
int prepareAndReadLatency (juce::AudioPluginInstance& plugin, double rate, int blockSize, bool expectLatency = true);

/** Runs the message thread (and the plug-in's run-loop handlers) for a while. */
void runMessagesFor (int ms);
/** A host state whose component state is the given chunk, restored as a host restores a saved
    project. */
void restoreComponentState (juce::AudioPluginInstance& plugin, const juce::String& chunk);

/** A state chunk that loads the built-in preset document uid (its file name in the presets
    folder) and keeps the plug-in's parameters as they are (no "params"). */
juce::String factoryPresetChunk (const juce::String& uid);

/** Fills a buffer with a deterministic test signal (a different tone and noise per channel). */
void fillTestSignal (juce::AudioBuffer<float>& buffer, double sampleRate, int startSample);
} // namespace KestrunelHost
