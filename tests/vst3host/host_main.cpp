// The test host's main(): JUCE's message manager runs on the main thread, as in a DAW.
#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

int main (int argc, char** argv)
{
    // The plug-in's module really unmaps when a host unloads it (vst3_module_unload checks that it
    // goes without a trace). Here it stays mapped until the program ends: the module has
    // thread-local storage, and LeakSanitizer's exit scan, walking the threads' TLS, faults on the
    // slot of a module unloaded while those threads lived ("Tracer caught signal 11").
    void* keptLoaded = dlopen (KESTRUNEL_VST3_BINARY, RTLD_NOW | RTLD_LOCAL);
    (void) keptLoaded;
    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    const int result = RUN_ALL_TESTS();
    juce::DeletedAtShutdown::deleteAll();
    return result;
}
