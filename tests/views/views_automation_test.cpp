// Parameter changes from another thread (host automation, MIDI control changes in the audio
// callback) reach the controls only through the editor's timer, and raising them allocates nothing.
#include "ViewsTestSupport.h"
#include "alloc_counter.h"

#include <thread>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

TEST_F (ViewsTest, AutomationFromAnotherThreadReachesTheViewsThroughTheTimer)
{
    auto& column = editor->getControls();
    tick();
    const int speedBefore = column.getSpeedKnob().getRefreshCount();
    const int chainBefore = column.getChainView().getRefreshCount();
    const int fieldsBefore = column.getKeyScaleFields().getRefreshCount();
    const int stripBefore = editor->getOutputStrip().getRefreshCount();
    processor->getParameterRefs().setScale (processor->getParameterRefs().getScale() == 3 ? 4 : 3);
    tick();
    const int fieldsAfterScale = column.getKeyScaleFields().getRefreshCount();
    EXPECT_EQ (fieldsAfterScale, fieldsBefore + 1);

    // The mouse rests on the Speed knob: its footer text follows the automation.
    mouse->move (column.getSpeedKnob(), { 58.0f, 39.0f });

    std::uint64_t allocations = 1;
    std::thread automation ([&] {
        auto& tree = processor->getParameterTree();
        AllocationCounter::Scope scope;
        for (int i = 0; i < 50; ++i)
        {
            tree.getParameter ("speed")->setValueNotifyingHost ((float) i / 50.0f);
            tree.getParameter ("bypass_eq")->setValueNotifyingHost ((float) (i % 2));
            tree.getParameter ("output")->setValueNotifyingHost ((float) i / 50.0f);
        }
        tree.getParameter ("speed")->setValueNotifyingHost (0.25f);
        allocations = scope.allocations();
    });
    automation.join();
    EXPECT_EQ (allocations, 0u);

    // Nothing was posted: the views are untouched until the timer takes the flags, once.
    runMessages();
    EXPECT_EQ (column.getSpeedKnob().getRefreshCount(), speedBefore);
    EXPECT_EQ (column.getChainView().getRefreshCount(), chainBefore);
    tick();
    EXPECT_EQ (column.getSpeedKnob().getRefreshCount(), speedBefore + 1);
    EXPECT_EQ (column.getChainView().getRefreshCount(), chainBefore + 1);
    EXPECT_EQ (editor->getOutputStrip().getRefreshCount(), stripBefore + 1);
    EXPECT_EQ (column.getStrengthKnob().getRefreshCount(), 0);
    EXPECT_TRUE (editor->getFooter().getDescription().startsWith ("Speed 0.25 "));
    tick();
    EXPECT_EQ (column.getSpeedKnob().getRefreshCount(), speedBefore + 1);

    // MIDI control change 102 sets the key inside the audio callback.
    processor->prepareToPlay (48000.0, 512);
    runMessages();
    juce::AudioBuffer<float> buffer (2, 512);
    buffer.clear();
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 102, 7), 0);
    std::thread audio ([&] {
        AllocationCounter::Scope scope;
        processor->applyMidiControl (midi);
        allocations = scope.allocations();
    });
    audio.join();
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (processor->getParameterRefs().getKey(), 7);
    EXPECT_EQ (column.getKeyScaleFields().getRefreshCount(), fieldsAfterScale);
    tick();
    EXPECT_EQ (column.getKeyScaleFields().getRefreshCount(), fieldsAfterScale + 1);
    processor->releaseResources();
}

