// The plug-in's window opened through the real VST3 bundle, as a DAW opens it: the host asks the
// plug-in for its view, embeds it in a window of its own and shows it. Runs under Xvfb (CTest
// runs it with xvfb-run); without a display it is skipped. The screen is photographed with
// ImageMagick's import and compared with the kept reference picture.
#include "plugin_host.h"
#include "x11_errors.h"
#include "../editor/ImageCompare.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace KestrunelHost;
namespace TI = Kestrunel::TestImages;

TEST (Vst3Editor, OpensTheWindowAtItsDefaultSize)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "needs a display (run under xvfb-run)";
    KestrunelTest::ignoreXErrors();

    // The plug-in keeps its settings in a folder of this run's own, with the first run seen.
    const auto settings = useFreshSettings ("kestrunel-vst3-editor-");

    juce::String error;
    auto instance = createInstance (48000.0, 512, error);
    ASSERT_NE (instance, nullptr) << error;
    instance->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (instance->hasEditor());

    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        EXPECT_EQ (editor->getWidth(), 760);
        EXPECT_EQ (editor->getHeight(), 480);

        editor->setTopLeftPosition (0, 0);
        editor->addToDesktop (0);
        editor->setVisible (true);
        runMessagesFor (1500);

        const auto shot = TI::outputFolder().getChildFile ("vst3_screen.png");
        shot.deleteFile();
        const auto command = "import -window root '" + shot.getFullPathName() + "'";
        ASSERT_EQ (std::system (command.toRawUTF8()), 0) << command;
        const auto screen = TI::readPng (shot);
        ASSERT_TRUE (screen.isValid());
        const auto area = editor->getScreenBounds();
        EXPECT_EQ (area.getWidth(), 760);
        const auto window = screen.getClippedImage (area).createCopy().convertedToFormat (juce::Image::ARGB);
        // The plug-in painted its window: the black body, the header's wordmark and the panels.
        EXPECT_GT (TI::countLit (window, { 0, 0, 200, 52 }, 160), 100);
        const auto failure = TI::matchReference (window, "vst3_window_760x480");
        EXPECT_TRUE (failure.isEmpty()) << failure;

        editor->removeFromDesktop();
        instance->editorBeingDeleted (editor.get());
    }
    runMessagesFor (100);
    instance->releaseResources();
    instance.reset();
    settings.deleteRecursively();
}
