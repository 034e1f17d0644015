// The settings menu under Xvfb: its geometry signed out and in, the highlighted zoom chip, every
// row's action through the component tree, and the version line of each cloud environment.
#include "HeaderTestSupport.h"
#include "services/AccountService.h"

#include <gtest/gtest.h>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
using RF = juce::Rectangle<float>;
// Built from UTF-8 bytes and appended to the two captions that end in an ellipsis.
const juce::String ellipsis (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));

/** The colour at a point of a component's own picture. */
juce::Colour colourAt (juce::Component& c, juce::Point<float> p)
{
    // The snapshot is taken at scale 1, so menu coordinates map one to one onto pixels after
    // rounding.
    const auto image = c.createComponentSnapshot (c.getLocalBounds(), true, 1.0f);
    return image.getPixelAt (juce::roundToInt (p.x), juce::roundToInt (p.y));
}

// Allows 4 levels per channel and ignores alpha.
bool near (juce::Colour a, juce::Colour b)
{
    return std::abs (a.getRed() - b.getRed()) <= 4 && std::abs (a.getGreen() - b.getGreen()) <= 4
           && std::abs (a.getBlue() - b.getBlue()) <= 4;
}
} // namespace

TEST_F (HeaderTest, SettingsMenuGeometrySignedOutAndIn)
{
    for (bool signedIn : { false, true })
    {
        SCOPED_TRACE (signedIn ? "signed in" : "signed out");
        if (signedIn)
            signInAs ("Ana");
        // Constructed after signInAs, so the second pass builds its menu on a signed-in account.
        RecordingHost w (*processor, 416, 386);
        SettingsMenu menu (&w, 100, [] (int) {}, [] {});
        const auto rows = menu.visibleItems();
        EXPECT_EQ (menu.getWidth(), 240);
        // The two heights differ by 30, exactly one row: Sign Out.
        EXPECT_EQ (menu.getHeight(), signedIn ? 266 : 236);
        ASSERT_EQ (rows.size(), signedIn ? 5u : 4u);
        EXPECT_EQ (rows.back(), signedIn ? SettingsMenu::signOut : SettingsMenu::checkForUpdates);

        // The chips are 68 wide on a 72 pitch from x 14, starting at 14, 86 and 158; the last ends
        // at 226.
        EXPECT_EQ (menu.itemBounds (SettingsMenu::zoom100), RF (14, 36, 68, 28));
        EXPECT_EQ (menu.itemBounds (SettingsMenu::zoom125), RF (86, 36, 68, 28));
        EXPECT_EQ (menu.itemBounds (SettingsMenu::zoom150), RF (158, 36, 68, 28));
        const juce::String captions[] = { "Open File" + ellipsis, "Import to My Presets" + ellipsis, "Show Preset Folder",
                                          "Check for Updates", "Sign Out" };
        for (size_t k = 0; k < rows.size(); ++k)
        {
            // Rows are 30 tall from y 79 and span x 6 to 234. For example, row 4, Sign Out, covers
            // y 199 to 229.
            EXPECT_EQ (menu.itemBounds (rows[k]), RF (6, 79 + 30.0f * (float) k, 228, 30));
            EXPECT_EQ (SettingsMenu::captionOf (rows[k]), captions[k]);
            EXPECT_EQ (menu.itemAt (menu.itemBounds (rows[k]).getCentre()), rows[k]);
        }
        // Sign Out has empty bounds exactly when signed out.
        EXPECT_TRUE (menu.itemBounds (SettingsMenu::signOut).isEmpty() != signedIn);

        // Chips first; the gaps, the title, the hairline and the version line hit nothing.
        EXPECT_EQ (menu.itemAt ({ 15.0f, 37.0f }), SettingsMenu::zoom100);
        // (225, 63) sits just inside the last chip's right and bottom edges, 226 and 64.
        EXPECT_EQ (menu.itemAt ({ 225.0f, 63.0f }), SettingsMenu::zoom150);
        // These points are, in order: the gaps between chips (82 to 86 and 154 to 158), the title
        // band, y 74.5 between the chips and the first row, left and right of the rows, and the
        // version line near the bottom.
        for (auto p : { juce::Point<float> (84.0f, 50.0f), { 156.0f, 50.0f }, { 50.0f, 20.0f }, { 50.0f, 74.5f },
                        { 3.0f, 90.0f }, { 236.0f, 90.0f }, { 50.0f, (float) menu.getHeight() - 12.0f } })
            EXPECT_EQ (menu.itemAt (p), -1) << p.toString();
    }
}

TEST_F (HeaderTest, SettingsMenuHighlightsTheZoomItWasOpenedWith)
{
    RecordingHost w (*processor, 416, 386);
    // 110 matches no chip, so all three chips must show the surface colour.
    for (int zoom : { 100, 125, 150, 110 })
    {
        SettingsMenu menu (&w, zoom, [] (int) {}, [] {});
        for (int chip : { 0, 1, 2 })
        {
            const auto r = menu.itemBounds (chip);
            // Sampled 3 px inside the chip's left edge, on its fill rather than its caption.
            const auto c = colourAt (menu, { r.getX() + 3.0f, r.getCentreY() });
            const bool current = SettingsMenu::zoomOf (chip) == zoom;
            EXPECT_TRUE (near (c, current ? Theme::accent : Theme::surface)) << zoom << " chip " << chip << " " << c.toString();
        }
    }
}

TEST_F (HeaderTest, SettingsMenuRowsActInOrder)
{
    signInAs ("Ana");
    RecordingHost w (*processor, 416, 386);
    OnScreen screen (w);
    Mouse m (w);
    // Removed first so the test can see Show Preset Folder create it.
    const auto folder = myPresetsFolder();
    folder.deleteRecursively();

    // Builds a fresh menu at 125 % whose callbacks write to a log, shows it, and clicks one item.
    // It then appends the host's recorded calls and returns everything joined by commas. Callback
    // entries therefore always precede host calls in the string, whatever their actual timing.
    const auto click = [&] (int item) {
        juce::StringArray log;
        w.calls.clear();
        opened.clear();
        auto menu = std::make_unique<SettingsMenu> (
            &w, 125, [&] (int z) { log.add ("zoom " + juce::String (z)); },
            [&] {
                log.add ("close");
                w.closePopup();
            });
        auto* shown = menu.get();
        w.showPopup (std::move (menu), { 10, 10 });
        // Item -1 clicks the version line, 12 px above the bottom.
        const auto at = item >= 0 ? shown->itemBounds (item).getCentre() : juce::Point<float> (50.0f, (float) shown->getHeight() - 12.0f);
        m.click (*shown, at);
        log.addArray (w.calls);
        // A chip click does not close the menu itself, so it is closed here before the next click.
        w.closePopup();
        runMessages();
        return log.joinIntoString (",");
    };

    EXPECT_EQ (click (SettingsMenu::zoom100), "zoom 100") << "a chip calls onZoom and nothing else";
    EXPECT_EQ (click (SettingsMenu::zoom150), "zoom 150");
    EXPECT_EQ (click (SettingsMenu::openFile), "close,openPresetFile");
    EXPECT_EQ (click (SettingsMenu::importPresets), "close,importPresets");
    EXPECT_EQ (click (SettingsMenu::checkForUpdates), "close,checkForUpdates");
    EXPECT_EQ (click (-1), "") << "the version line does nothing";

    // Show Preset Folder makes the folder first and hands its path to the file manager.
    EXPECT_FALSE (folder.exists());
    // Only "close" appears, because the folder's path goes to the file-manager record `opened`,
    // not to the host's calls.
    EXPECT_EQ (click (SettingsMenu::showPresetFolder), "close");
    EXPECT_TRUE (folder.isDirectory());
    ASSERT_EQ (opened.size(), 1);
    EXPECT_EQ (opened[0], folder.getFullPathName());

    EXPECT_NE (w.getAccount().getStatus(), AccountService::signedOut);
    EXPECT_EQ (click (SettingsMenu::signOut), "close");
    EXPECT_EQ (w.getAccount().getStatus(), AccountService::signedOut);
}

TEST_F (HeaderTest, SettingsMenuInTheEditorZoomsAndClosesAndSignsOut)
{
    signInAs ("Ana");
    auto& e = openEditor();
    ASSERT_TRUE (header().getAccountPill().isVisible());

    editorMouse->clickCentre (header().getMenuButton());
    auto* menu = dynamic_cast<SettingsMenu*> (e.getPopupLayer().popup.get());
    ASSERT_NE (menu, nullptr);
    // The menu is right-aligned 10 px from the window's right edge, at y 46, with the signed-in
    // height of 266.
    EXPECT_EQ (menu->getBounds(), juce::Rectangle<int> (760 - 240 - 10, 46, 240, 266));
    editorMouse->click (*menu, menu->itemBounds (SettingsMenu::zoom150).getCentre());
    EXPECT_EQ (e.getZoom(), 150);
    EXPECT_EQ (e.getPopupLayer().popup, nullptr);
    runMessages();

    // At 150 % the menu keeps its logical place under the button.
    editorMouse->clickCentre (header().getMenuButton());
    menu = dynamic_cast<SettingsMenu*> (e.getPopupLayer().popup.get());
    ASSERT_NE (menu, nullptr);
    // The menu is built with the editor's current zoom, yet keeps the same logical position.
    EXPECT_EQ (menu->getZoom(), 150);
    EXPECT_EQ (menu->getPosition(), juce::Point<int> (760 - 240 - 10, 46));
    editorMouse->click (*menu, menu->itemBounds (SettingsMenu::signOut).getCentre());
    EXPECT_EQ (e.getPopupLayer().popup, nullptr);
    runMessages();
    EXPECT_EQ (e.getAccount().getStatus(), AccountService::signedOut);
    EXPECT_TRUE (header().getSignInButton().isVisible()) << "the account's change message refreshes the header";
    EXPECT_FALSE (header().getAccountPill().isVisible());
    // Returns the editor to 100 % before the test ends.
    e.setZoom (100);
}

TEST (SettingsMenuVersion, TheVersionLineNamesTheEnvironmentOutsideProduction)
{
    // Production shows only this line; other environments append the separator and their name.
    const juce::String base (juce::CharPointer_UTF8 ("Zarmik Kestrunel 1.0.0 \xc2\xb7 Engine 16"));
    const juce::String dot (juce::CharPointer_UTF8 (" \xc2\xb7 "));
    EXPECT_EQ (SettingsMenu::versionText (CloudEnvironment::production), base);
    EXPECT_EQ (SettingsMenu::versionText (CloudEnvironment::qa), base + dot + "QA");
    EXPECT_EQ (SettingsMenu::versionText (CloudEnvironment::mock), base + dot + "Mock cloud");
}

TEST_F (HeaderTest, TheRunningMenuShowsTheFakeCloudsEnvironment)
{
    // The tests point the program at the fake cloud, which is the mock environment.
    RecordingHost w (*processor, 416, 386);
    SettingsMenu menu (&w, 100, [] (int) {}, [] {});
    // Confirms the fake cloud reports the mock environment, so the version line's ending is the
    // mock name.
    EXPECT_EQ (CloudConfig::get().environment, CloudEnvironment::mock);
    EXPECT_TRUE (menu.getVersionText().endsWith ("Mock cloud"));
}
