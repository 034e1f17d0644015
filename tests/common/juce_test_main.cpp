// main() for test programs that use JUCE: the message manager exists for the whole run and the
// calling thread is the message thread, as in the program itself. Unless the run names one, the
// settings live in a folder of the run's own, so tests never write the user's settings.
#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdlib>
#include <xmmintrin.h>
#include <pmmintrin.h>

int main (int argc, char** argv)
{
    // Flush-to-zero and denormals-are-zero, as on the audio thread.
    _MM_SET_FLUSH_ZERO_MODE (_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE (_MM_DENORMALS_ZERO_ON);

    juce::ScopedJuceInitialiser_GUI juce;
    juce::File settings;
    if (std::getenv ("KESTRUNEL_SETTINGS_DIR") == nullptr)
    {
        settings = juce::File::getSpecialLocation (juce::File::tempDirectory)
                       .getChildFile ("kestrunel-test-settings-" + juce::Uuid().toString());
        settings.createDirectory();
        ::setenv ("KESTRUNEL_SETTINGS_DIR", settings.getFullPathName().toRawUTF8(), 1);
    }
    ::testing::InitGoogleTest (&argc, argv);
    const int result = RUN_ALL_TESTS();
    if (settings != juce::File())
        settings.deleteRecursively();
    juce::DeletedAtShutdown::deleteAll();
    return result;
}
