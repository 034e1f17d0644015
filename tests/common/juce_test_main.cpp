// main() for test programs that use JUCE: the message manager exists for the whole run and the
// calling thread is the message thread, as in the program itself.
#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <cfenv>
#include <xmmintrin.h>
#include <pmmintrin.h>

int main (int argc, char** argv)
{
    // Flush-to-zero and denormals-are-zero, as on the audio thread.
    _MM_SET_FLUSH_ZERO_MODE (_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE (_MM_DENORMALS_ZERO_ON);

    juce::ScopedJuceInitialiser_GUI juce;
    ::testing::InitGoogleTest (&argc, argv);
    const int result = RUN_ALL_TESTS();
    juce::DeletedAtShutdown::deleteAll();
    return result;
}
