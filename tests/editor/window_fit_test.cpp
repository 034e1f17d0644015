// The editor's window on a laptop's display (the program runs on a 1366 x 768 screen): a zoom never
// grows the window past the usable area of its display; a window of our own that would hang over
// its edge moves back inside, and the size limits hold to what the display can show.
#include "EditorTestSupport.h"
#include "ImageCompare.h"
#include "ServiceTestSupport.h"
#include "editor/KestrunelEditor.h"
#include "services/DeviceSettings.h"
#include "services/SharedInstance.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
/** A window of our own around the editor, with a title bar drawn by the framework, as the
    standalone program shows it. */
struct EditorWindow : juce::DocumentWindow
{
    EditorWindow() : juce::DocumentWindow ("Zarmik Kestrunel", juce::Colours::black, juce::DocumentWindow::closeButton, false)
    {
        setUsingNativeTitleBar (false);
    }
    void closeButtonPressed() override {}
};

struct WindowFitTest : public CloudTest
{
    void SetUp() override
    {
        CloudTest::SetUp();
        auto settings = SharedInstance<DeviceSettings>::get();
        settings->setBool (SettingsKeys::firstRunSeen, true);
        settings->setInt (SettingsKeys::zoomPercent, 100);
        processor = std::make_unique<KestrunelProcessor>();
        editor = std::make_unique<KestrunelEditor> (*processor);
        editor->stopTimer();
        KestrunelTest::ignoreXErrors();
        window.setContentNonOwned (editor.get(), true);
    }

    void TearDown() override
    {
        window.clearContentComponent();
        window.removeFromDesktop();
        editor.reset();
        runMessages();
        processor.reset();
        runMessages();
        SharedInstance<DeviceSettings>::get()->setInt (SettingsKeys::zoomPercent, 100);
    }

    void showAt (juce::Point<int> topLeft)
    {
        window.setTopLeftPosition (topLeft);
        window.addToDesktop (juce::ComponentPeer::windowIsTemporary);
        window.setVisible (true);
        runMessages();
    }

    juce::Rectangle<int> usableArea() const
    {
        return juce::Desktop::getInstance().getDisplays().getDisplayForRect (window.getScreenBounds())->userArea;
    }

    std::unique_ptr<KestrunelProcessor> processor;
    std::unique_ptr<KestrunelEditor> editor;
    EditorWindow window;
};

TEST_F (WindowFitTest, TheDisplayIsALaptops)
{
    showAt ({ 0, 0 });
    EXPECT_EQ (usableArea(), juce::Rectangle<int> (0, 0, 1366, 768));
}

TEST_F (WindowFitTest, ZoomMovesAWindowThatWouldRunOffTheScreenBackInside)
{
    // The default window low on the screen: at 150 % its footer would be cut off.
    showAt ({ 300, 200 });
    ASSERT_EQ (editor->getContentSize(), juce::Point<int> (760, 480));
    const int titleBar = window.getHeight() - editor->getHeight();
    ASSERT_GT (titleBar, 0);

    editor->setZoom (150);
    runMessages();
    EXPECT_EQ (editor->getWidth(), 1140);
    EXPECT_EQ (editor->getHeight(), 720);
    EXPECT_EQ (editor->getContentSize(), juce::Point<int> (760, 480));
    const auto area = usableArea();
    EXPECT_TRUE (area.contains (window.getScreenBounds())) << window.getScreenBounds().toString();
    EXPECT_EQ (window.getScreenBounds().getBottom(), area.getBottom()) << "moved up only as far as needed";
    EXPECT_EQ (window.getScreenBounds().getRight(), area.getRight()) << "and left as far as needed";

    // The zoomed window as it shows: the footer is whole at the bottom of the screen.
    runMessages();
    const auto picture = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
    EXPECT_EQ (TestImages::matchReference (picture, "window_zoom150_fitted"), "");

    // Back at 100 % the window stays where it was moved to.
    const auto moved = window.getPosition();
    editor->setZoom (100);
    runMessages();
    EXPECT_EQ (window.getPosition(), moved);
}

TEST_F (WindowFitTest, SizeLimitsHoldToTheDisplayAtEveryZoom)
{
    showAt ({ 10, 10 });
    // What the window holds beside the editor: the title bar and the window's border.
    const int frameW = window.getWidth() - editor->getWidth(), frameH = window.getHeight() - editor->getHeight();
    for (int zoom : { 100, 125, 150 })
    {
        editor->setZoom (zoom);
        editor->setContentSize (KestrunelEditor::maxWidth, KestrunelEditor::maxHeight);
        runMessages();
        const auto area = usableArea();
        const double s = zoom / 100.0;
        EXPECT_TRUE (area.contains (window.getScreenBounds())) << zoom << " %: " << window.getScreenBounds().toString();

        // The largest content that fits beside the title bar, never below the minimum size.
        const int widthRoom = area.getWidth() - frameW, heightRoom = area.getHeight() - frameH;
        const int expectedW = juce::jlimit (KestrunelEditor::minWidth, KestrunelEditor::maxWidth, (int) std::floor (widthRoom / s));
        const int expectedH = juce::jlimit (KestrunelEditor::minHeight, KestrunelEditor::maxHeight, (int) std::floor (heightRoom / s));
        EXPECT_EQ (editor->getContentSize(), juce::Point<int> (expectedW, expectedH)) << zoom;
        auto* limits = editor->getConstrainer();
        ASSERT_NE (limits, nullptr);
        EXPECT_LE (limits->getMaximumWidth(), widthRoom) << zoom;
        EXPECT_LE (limits->getMaximumHeight(), heightRoom) << zoom;
        EXPECT_EQ (limits->getMinimumWidth(), juce::roundToInt (KestrunelEditor::minWidth * s)) << zoom;
        EXPECT_EQ (limits->getMinimumHeight(), juce::roundToInt (KestrunelEditor::minHeight * s)) << zoom;
    }
}
} // namespace
