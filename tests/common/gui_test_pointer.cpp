// Linked into every test program that opens windows. The pointer under Xvfb is real and shared by
// the whole run: a test that clicks leaves it where it clicked, and the next test's window, opened
// at the same place, would find a control hovered (a description in the footer, a lit button).
// Each test therefore starts with the pointer parked in the screen's far corner.
#include <juce_gui_basics/juce_gui_basics.h>
#include <gtest/gtest.h>

namespace
{
struct ParkPointer : public ::testing::EmptyTestEventListener
{
    void OnTestStart (const ::testing::TestInfo&) override
    {
        if (auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
            juce::Desktop::setMousePosition (display->totalArea.getBottomRight() - juce::Point<int> (4, 4));
    }
};

const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append (new ParkPointer());
    return true;
}();
} // namespace
