// Pictures of the header for each kind of current preset and account state, and of the settings
// menu, at 100, 125 and 150 %, compared with the kept references.
#include "HeaderTestSupport.h"
#include "ImageCompare.h"

#include <gtest/gtest.h>

using namespace Kestrunel;
using namespace Kestrunel::Testing;
namespace TI = Kestrunel::TestImages;

namespace
{
void matchAtEachZoom (juce::Component& c, const juce::String& name)
{
    for (int percent : { 100, 125, 150 })
    {
        // Over the window's black, as the content paints it behind every view.
        const float scale = percent / 100.0f;
        juce::Image image (juce::Image::ARGB, juce::roundToInt (c.getWidth() * scale), juce::roundToInt (c.getHeight() * scale), true);
        {
            juce::Graphics g (image);
            g.fillAll (juce::Colours::black);
            g.addTransform (juce::AffineTransform::scale (scale));
            c.paintEntireComponent (g, false);
        }
        const auto failure = TI::matchReference (image, name + "_" + juce::String (percent));
        EXPECT_TRUE (failure.isEmpty()) << failure;
    }
}

std::string coverPng()
{
    juce::Image cover (juce::Image::ARGB, 200, 200, true);
    {
        juce::Graphics g (cover);
        g.setGradientFill (juce::ColourGradient (juce::Colour (0xff2ec4a6), 0, 0, juce::Colour (0xff102a4a), 200, 200, false));
        g.fillAll();
        g.setColour (juce::Colours::white.withAlpha (0.8f));
        g.fillEllipse (60.0f, 60.0f, 80.0f, 80.0f);
    }
    juce::MemoryOutputStream png;
    juce::PNGImageFormat().writeImageToStream (cover, png);
    return std::string ((const char*) png.getData(), png.getDataSize());
}
} // namespace

TEST_F (HeaderTest, HeaderPicturesSignedOut)
{
    const TempFolder elsewhere;
    community->setImage ("/images/c2.png", coverPng());
    openEditor();
    auto& h = header();
    auto& presets = editor->getLibrary().getCloud();

    load (makeStarterPresets()[0]);
    matchAtEachZoom (h, "header_starter");

    load (communityPreset ("c1", "Night Choir", "Ana"));
    matchAtEachZoom (h, "header_community_unliked");

    const auto liked = communityPreset ("c2", "Glass Lead", "Bo Berglund", url ("/images/c2.png"));
    presets.setLiked ("c2", true);
    load (liked);
    ASSERT_TRUE (pumpUntil ([&] { return presets.getArt (liked.artwork_url).isValid() && presets.isLiked ("c2"); }));
    runMessages();
    matchAtEachZoom (h, "header_community_liked");

    const auto file = filePreset (elsewhere.get().getChildFile ("Take 2\\final.json"));
    load (file);
    matchAtEachZoom (h, "header_opened_file");
    edit();
    matchAtEachZoom (h, "header_opened_file_edited");
    processor->applyKnobSnapshot (processor->getKnobSnapshot(), false);

    load (filePreset (myPresetsFolder().getChildFile ("Warm Lead.json")));
    matchAtEachZoom (h, "header_my_presets");

    // The source line under the mouse: white and underlined when it opens the author's page.
    load (communityPreset ("c1", "Night Choir", "Ana"));
    editorMouse->move (h, h.getSourceBounds().getCentre());
    matchAtEachZoom (h, "header_source_hovered");
    editorMouse->move (h, { 5.0f, 5.0f });
}

TEST_F (HeaderTest, HeaderPicturesSignedInNarrowAndOffline)
{
    signInAs ("Ana Lindqvist");
    auto& e = openEditor (760);
    auto& h = header();
    load (communityPreset ("c3", "An Extraordinarily Long Community Preset Name That Never Ends", "Ana"));
    edit();
    matchAtEachZoom (h, "header_signed_in_long_name");

    e.setContentSize (640, 480);
    matchAtEachZoom (h, "header_signed_in_640");

    signInAs ("Ana Lindqvist", true);
    openEditor (760);
    load (makeStarterPresets()[2]);
    matchAtEachZoom (header(), "header_offline");
}

TEST_F (HeaderTest, SettingsMenuPictures)
{
    auto& e = openEditor();
    editorMouse->clickCentre (header().getMenuButton());
    auto* menu = dynamic_cast<SettingsMenu*> (e.getPopupLayer().popup.get());
    ASSERT_NE (menu, nullptr);
    editorMouse->move (*menu, menu->itemBounds (SettingsMenu::showPresetFolder).getCentre());
    matchAtEachZoom (*menu, "settings_menu_signed_out");
    e.closePopup();
    runMessages();

    signInAs ("Ana");
    auto& signedIn = openEditor();
    editorMouse->clickCentre (header().getMenuButton());
    menu = dynamic_cast<SettingsMenu*> (signedIn.getPopupLayer().popup.get());
    ASSERT_NE (menu, nullptr);
    editorMouse->move (*menu, menu->itemBounds (SettingsMenu::zoom150).getCentre());
    matchAtEachZoom (*menu, "settings_menu_signed_in");

    // The whole window with the menu open under its button.
    const auto window = signedIn.createComponentSnapshot (signedIn.getLocalBounds(), true, 1.0f).convertedToFormat (juce::Image::ARGB);
    const auto failure = TI::matchReference (window, "window_settings_menu");
    EXPECT_TRUE (failure.isEmpty()) << failure;
    signedIn.closePopup();
    runMessages();
}
