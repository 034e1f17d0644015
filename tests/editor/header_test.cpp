// The header and its account pill in the editor under Xvfb: what each kind of current preset
// shows, the hints and clicks of its source line, the name column under crowding, the pill at
// each width and offline, the favourite, and the buttons' callbacks.
#include "HeaderTestSupport.h"
#include "ImageCompare.h"
#include "services/AccountService.h"

#include <gtest/gtest.h>

using namespace Kestrunel;
using namespace Kestrunel::Testing;
namespace TI = Kestrunel::TestImages;

namespace
{
const juce::String dot (juce::CharPointer_UTF8 (" \xc2\xb7 "));

/** Pixels of a button's snapshot close to a colour. */
int pixelsNear (juce::Component& c, juce::Colour colour)
{
    const auto image = c.createComponentSnapshot (c.getLocalBounds(), true, 2.0f);
    int n = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto p = image.getPixelAt (x, y);
            n += std::abs (p.getRed() - colour.getRed()) < 24 && std::abs (p.getGreen() - colour.getGreen()) < 24
                         && std::abs (p.getBlue() - colour.getBlue()) < 24 && p.getAlpha() > 200
                     ? 1
                     : 0;
        }
    return n;
}
} // namespace

TEST_F (HeaderTest, EachKindOfPresetShowsItsButtonsSourceLineHintAndClick)
{
    const TempFolder elsewhere;
    auto& e = openEditor();
    auto& h = header();
    auto cloudPreset = communityPreset ("c1", "Night Choir", "Ana");
    auto likedPreset = communityPreset ("c2", "Glass Lead", "Bo");
    e.getLibrary().getCloud().setLiked ("c2", true);
    ASSERT_TRUE (pumpUntil ([&] { return e.getLibrary().getCloud().isLiked ("c2"); }));

    // On this system a backslash is part of a file's name, not a folder separator.
    const auto openedFile = filePreset (elsewhere.get().getChildFile ("Take 2\\final.json"));
    const auto mine = filePreset (myPresetsFolder().getChildFile ("Warm Lead.json"));
    const auto starter = makeStarterPresets()[0];
    const auto authorHint = [] (const juce::String& author) {
        return "Opens " + author + "'s public presets at zarmik.com in your browser";
    };
    const juce::String fileHint ("This preset is a file on this computer");

    const struct
    {
        const char* name;
        PresetInfo preset;
        bool edited;
        juce::String source;
        bool favourite, liked, saveToMyPresets, saveAs, art;
        juce::String hint, opens;
    } cases[] = {
        { "starter", starter, false, "By " + starter.author, false, false, false, false, false, "", "" },
        { "starter edited", starter, true, "By " + starter.author, false, false, false, true, false, "", "" },
        { "community unliked", cloudPreset, false, "By Ana", true, false, false, false, true, authorHint ("Ana"), cloudPreset.author_url },
        { "community liked", likedPreset, false, "By Bo", true, true, false, false, true, authorHint ("Bo"), likedPreset.author_url },
        { "community edited", cloudPreset, true, "By Ana", true, false, false, true, true, authorHint ("Ana"), cloudPreset.author_url },
        { "opened file", openedFile, false, "From a file" + dot + "Take 2\\final.json", false, false, true, false, false, fileHint, "" },
        { "opened file edited", openedFile, true, "From a file" + dot + "Take 2\\final.json", false, false, false, true, false, fileHint, "" },
        { "My Presets file", mine, false, "My Presets" + dot + "Warm Lead.json", false, false, false, false, false, fileHint, "" },
        { "My Presets file edited", mine, true, "My Presets" + dot + "Warm Lead.json", false, false, false, true, false, fileHint, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        load (c.preset);
        if (c.edited)
            edit();
        ASSERT_EQ (h.getPreset().id, c.preset.id);
        EXPECT_EQ (h.isShowingEdited(), c.edited);
        EXPECT_EQ (Header::sourceLineText (h.getPreset()), c.source);
        EXPECT_EQ (h.getFavouriteButton().isVisible(), c.favourite);
        EXPECT_EQ (h.getSaveToMyPresetsButton().isVisible(), c.saveToMyPresets);
        EXPECT_EQ (h.getSaveAsButton().isVisible(), c.saveAs);
        EXPECT_EQ (! h.getArtBounds().isEmpty(), c.art);
        EXPECT_TRUE (h.getSignInButton().isVisible());
        EXPECT_FALSE (h.getAccountPill().isVisible());
        if (c.favourite)
            EXPECT_EQ (pixelsNear (h.getFavouriteButton(), Theme::accent) > 20, c.liked);

        // The preset's actions follow the name column from left to right, 10 px apart.
        int x = juce::roundToInt (h.getNameBounds().getRight() + 10.0f);
        for (auto* b : { &h.getSaveToMyPresetsButton(), &h.getSaveAsButton(), &h.getFavouriteButton() })
            if (b->isVisible())
            {
                EXPECT_NEAR (b->getX(), x, 1);
                EXPECT_EQ (b->getHeight(), 26);
                x = b->getRight() + 10;
            }
        EXPECT_LT (x - 10, h.getSignInButton().getX());

        // Hovering the source line: its hint; leaving it: the footer's own text again.
        auto& footer = e.getFooter();
        editorMouse->move (h, h.getSourceBounds().getCentre());
        EXPECT_TRUE (h.isSourceHovered());
        EXPECT_EQ (footer.getDescription(), c.hint);
        editorMouse->move (h, { h.getSourceBounds().getCentreX(), 2.0f });
        EXPECT_FALSE (h.isSourceHovered());
        EXPECT_EQ (footer.getDescription(), "");

        opened.clear();
        editorMouse->click (h, h.getSourceBounds().getCentre());
        EXPECT_EQ (opened.joinIntoString ("|"), c.opens);
        // A press that ends in a drag opens nothing.
        opened.clear();
        const auto from = h.getSourceBounds().getCentre().withX (h.getSourceBounds().getX() + 1.0f);
        const auto to = from.withX (h.getSourceBounds().getRight() - 1.0f);
        editorMouse->move (h, from);
        editorMouse->down (h, from);
        editorMouse->drag (h, to);
        editorMouse->up (h, to);
        EXPECT_TRUE (opened.isEmpty());
        editorMouse->move (h, { 5.0f, 5.0f });
        processor->applyKnobSnapshot (processor->getKnobSnapshot(), false);
    }
}

TEST_F (HeaderTest, AuthorAddressesReachTheBrowserOnlyWhenTheyArePlainWebAddresses)
{
    // The author's address travels with the preset (host projects, preset descriptors), so the
    // header hands it to the host's checked opener and nothing else (the opener's own rules are
    // tested with the notices).
    openEditor();
    auto& h = header();
    const struct
    {
        const char* address;
        bool opens;
    } cases[] = {
        { "https://zarmik.com/u/ana", true },
        { "https://ana:secret@zarmik.com/u/ana", false },
        { "file:///etc/passwd", false },
        { "javascript:alert(1)", false },
    };
    for (const auto& c : cases)
    {
        auto info = communityPreset ("c9", "Odd Author", "Eve");
        info.author_url = c.address;
        load (info);
        ASSERT_TRUE (Header::isSourceClickable (h.getPreset())) << c.address;
        opened.clear();
        editorMouse->click (h, h.getSourceBounds().getCentre());
        EXPECT_EQ (opened.contains (c.address), c.opens) << c.address;
        EXPECT_EQ (opened.size(), c.opens ? 1 : 0) << c.address;
        editorMouse->move (h, { 5.0f, 5.0f });
    }
}

TEST_F (HeaderTest, ALongNameIsCutBeforeTheBadgeAndTheNameColumnKeepsFortyPixels)
{
    signInAs ("Ana Lindqvist");
    auto& e = openEditor (760);
    auto& h = header();
    auto info = communityPreset ("c3", "An Extraordinarily Long Community Preset Name That Never Ends", "Ana");
    load (info);
    edit();
    ASSERT_TRUE (h.getSaveAsButton().isVisible());
    ASSERT_TRUE (h.getFavouriteButton().isVisible());
    ASSERT_TRUE (h.getAccountPill().isVisible());

    // The name is cut: its column ends where the buttons leave room before the pill.
    const auto name = h.getNameBounds();
    EXPECT_LT (name.getWidth(), Theme::textWidth (info.name, Theme::font (800, 15.0f, 0.2f)));
    EXPECT_GT (name.getWidth(), 40.0f);
    EXPECT_EQ (h.getFavouriteButton().getRight(), h.getAccountPill().getX() - 14);
    EXPECT_EQ (h.getSaveAsButton().getX(), juce::roundToInt (name.getRight() + 10.0f));
    EXPECT_GE (name.getX(), h.getArtBounds().getRight() + 10.0f);

    // Squeezed below what the buttons need, the column keeps 40 px and the buttons move right.
    h.setSize (420, 52);
    EXPECT_FLOAT_EQ (h.getNameBounds().getWidth(), 40.0f);
    EXPECT_EQ (h.getSaveAsButton().getX(), juce::roundToInt (h.getNameBounds().getRight() + 10.0f));
    EXPECT_LE (h.getSourceBounds().getWidth(), 40.0f) << "the source line is cut to the column too";
    e.layoutContent();
    EXPECT_EQ (h.getWidth(), 760);
}

TEST_F (HeaderTest, ThePillShowsTheNameFromSevenHundredPixelsAndNeverOffline)
{
    signInAs ("Ana Lindqvist");
    auto& e = openEditor (760);
    auto& h = header();
    auto& pill = h.getAccountPill();
    EXPECT_FALSE (h.getSignInButton().isVisible());
    ASSERT_TRUE (pill.isVisible());

    const float nameWidth = Theme::textWidth ("Ana Lindqvist", Theme::font (600, 12.0f, 0.2f));
    const struct
    {
        int width;
        bool showsName;
    } widths[] = { { 760, true }, { 700, true }, { 699, false }, { 640, false }, { 1440, true } };
    for (const auto& w : widths)
    {
        h.setSize (w.width, 52);
        EXPECT_EQ (pill.isShowingName(), w.showsName) << w.width;
        EXPECT_EQ (pill.getWidth(), w.showsName ? juce::roundToInt (33.0f + nameWidth + 7.0f + 10.0f) : 43) << w.width;
        EXPECT_EQ (pill.getBounds(), juce::Rectangle<int> (w.width - 48 - pill.getWidth(), 11, pill.getWidth(), 30)) << w.width;
        EXPECT_EQ (h.getMenuButton().getBounds(), juce::Rectangle<int> (w.width - 38, 12, 28, 28)) << w.width;
    }
    e.layoutContent();

    // Its hint and its click: the account page, through the checked launcher.
    editorMouse->move (pill, pill.getLocalBounds().getCentre().toFloat());
    EXPECT_EQ (e.getFooter().getDescription(), "Opens your Zarmik account on the Zarmik website");
    opened.clear();
    editorMouse->click (pill, pill.getLocalBounds().getCentre().toFloat());
    ASSERT_EQ (opened.size(), 1);
    EXPECT_EQ (opened[0], e.getAccount().getAccountUrl());
    EXPECT_TRUE (opened[0].endsWith ("/dashboard/profile"));
    editorMouse->move (h, { 5.0f, 5.0f });
    EXPECT_EQ (e.getFooter().getDescription(), "");

    // Offline: no name at any width, the OFFLINE badge, and the hint says so.
    signInAs ("Ana Lindqvist", true);
    openEditor (1440);
    auto& offlinePill = header().getAccountPill();
    EXPECT_FALSE (offlinePill.isShowingName());
    const float badge = Theme::textWidth ("OFFLINE", Theme::font (700, 9.0f, 0.5f)) + 14.0f;
    EXPECT_EQ (offlinePill.getWidth(), juce::roundToInt (33.0f + 20.0f + badge + 10.0f));
    editorMouse->move (offlinePill, offlinePill.getLocalBounds().getCentre().toFloat());
    EXPECT_EQ (editor->getFooter().getDescription(), "Offline");
}

TEST_F (HeaderTest, TheFavouriteAsksForASignInWhileSignedOut)
{
    auto& e = openEditor();
    load (communityPreset ("c4", "Velvet", "Ana"));
    ASSERT_TRUE (header().getFavouriteButton().isVisible());
    eventNames();

    editorMouse->clickCentre (header().getFavouriteButton());
    ASSERT_NE (e.getPanel(), nullptr);
    EXPECT_EQ (e.getPanel()->getKind(), PanelKind::signIn);
    EXPECT_FALSE (e.getLibrary().getCloud().isLiked ("c4"));
    EXPECT_EQ (pixelsNear (header().getFavouriteButton(), Theme::accent), 0) << "the heart stays white";
    bool reported = false;
    ASSERT_TRUE (pumpUntil ([&] {
        for (auto& ev : sentEvents())
        {
            EXPECT_FALSE (ev.first.startsWith ("preset_fav")) << ev.first;
            reported = reported || (ev.first == "sign_in_panel_open" && ev.second["from"].toString() == "favorite");
        }
        return reported;
    }));
    EXPECT_TRUE (cloud().requestsTo ("PUT", "/likes").empty());
    e.showPanel (PanelKind::none, {});
}

TEST_F (HeaderTest, TheFavouriteLikesAndUnlikesAndReportsFromTheHeader)
{
    signInAs ("Ana Lindqvist");
    auto& e = openEditor();
    auto& h = header();
    auto& presets = e.getLibrary().getCloud();
    load (communityPreset ("c4", "Velvet", "Ana"));
    eventNames();

    editorMouse->clickCentre (h.getFavouriteButton());
    EXPECT_TRUE (presets.isLiked ("c4"));
    ASSERT_TRUE (pumpUntil ([&] { return pixelsNear (h.getFavouriteButton(), Theme::accent) > 20; }))
        << "the cloud's change message refreshes the header";

    editorMouse->clickCentre (h.getFavouriteButton());
    EXPECT_FALSE (presets.isLiked ("c4"));
    ASSERT_TRUE (pumpUntil ([&] { return pixelsNear (h.getFavouriteButton(), Theme::accent) == 0; }));

    std::vector<std::pair<juce::String, juce::var>> favourites;
    ASSERT_TRUE (pumpUntil ([&] {
        for (auto& ev : sentEvents())
            if (ev.first.startsWith ("preset_"))
                favourites.push_back (ev);
        return favourites.size() >= 2;
    }));
    ASSERT_EQ (favourites.size(), 2u);
    EXPECT_EQ (favourites[0].first, "preset_favorite");
    EXPECT_EQ (favourites[1].first, "preset_unfavorite");
    for (auto& ev : favourites)
    {
        EXPECT_EQ (ev.second["list"].toString(), "header");
        EXPECT_EQ (ev.second["preset_id"].toString(), "c4");
        EXPECT_EQ (ev.second["preset_name"].toString(), "Velvet");
    }

    // One like and one unlike reach the service, each from the client's own threads.
    EXPECT_TRUE (pumpUntil ([&] { return cloud().requestsTo ("PUT", "/likes").size() == 1 && cloud().requestsTo ("DELETE", "/likes").size() == 1; }));
}

TEST_F (HeaderTest, ARowHeartLikesInEveryListAndARefusalIsUndone)
{
    signInAs ("Ana Lindqvist");
    community->setFeatured ({ FakeCommunity::item ("c7", 103), FakeCommunity::item ("c8", 5) });
    community->setNew ({ FakeCommunity::item ("c9", 1), FakeCommunity::item ("c7", 103) });
    auto& e = openEditor();
    e.getLibrary().setLoomstedPresetsOnly (false);
    auto& b = e.getBrowser();
    auto& rows = b.getRowList();
    const auto c7 = [&] {
        b.frameTick(); // the editor's timer, stopped here, takes the list changes in
        for (const auto& entry : rows.getEntries())
            if (entry.cloud.id == "c7")
                return std::make_pair (entry.liked, (int) entry.cloud.likeCount);
        return std::make_pair (false, -1);
    };
    b.selectTab (PresetLibrary::Tab::featured);
    ASSERT_TRUE (pumpUntil ([&] { return c7().second == 103 && rows.getEntries().size() == 2; }));
    const float W = (float) rows.getWidth();

    // Refused: liked at once, then undone.
    community->setLikeStatus (403);
    community->hold();
    editorMouse->click (rows, { W - 40.0f, 24.0f });
    ASSERT_TRUE (pumpUntil ([&] { return c7() == std::make_pair (true, 104); }));
    community->release();
    ASSERT_TRUE (pumpUntil ([&] { return c7() == std::make_pair (false, 103); }));

    // Accepted: every list that shows the preset shows the new count, also one fetched later.
    community->setLikeStatus (200);
    editorMouse->click (rows, { W - 40.0f, 24.0f });
    ASSERT_TRUE (pumpUntil ([&] { return c7() == std::make_pair (true, 104) && cloud().requestsTo ("PUT", "/likes").size() == 2; }));
    for (auto tab : { PresetLibrary::Tab::new_, PresetLibrary::Tab::favorited, PresetLibrary::Tab::featured })
    {
        b.selectTab (tab);
        EXPECT_TRUE (pumpUntil ([&] { return c7() == std::make_pair (true, 104); })) << PresetLibrary::tabName (tab) << " " << c7().second;
    }
    EXPECT_EQ (cloud().requestsTo ("PUT", "/likes").size(), 2u);
}

TEST_F (HeaderTest, SignInAndTheMenuButtonGoThroughTheEditor)
{
    auto& e = openEditor();
    auto& h = header();
    eventNames();

    editorMouse->clickCentre (h.getMenuButton());
    auto* menu = dynamic_cast<SettingsMenu*> (e.getPopupLayer().popup.get());
    ASSERT_NE (menu, nullptr);
    EXPECT_EQ (menu->getPosition(), juce::Point<int> (760 - 240 - 10, 46));
    e.closePopup();
    runMessages();

    editorMouse->clickCentre (h.getSignInButton());
    ASSERT_NE (e.getPanel(), nullptr);
    EXPECT_EQ (e.getPanel()->getKind(), PanelKind::signIn);
    bool reported = false;
    ASSERT_TRUE (pumpUntil ([&] {
        for (auto& ev : sentEvents())
            reported = reported || (ev.first == "sign_in_panel_open" && ev.second["from"].toString() == "header");
        return reported;
    }));
    e.showPanel (PanelKind::none, {});
}

TEST_F (HeaderTest, SaveButtonsAskForTheirFlowsAndShowTheirHints)
{
    // A recording host shows which preset flow each button asks the editor for.
    RecordingHost w (*processor, 416, 386);
    OnScreen screen (w);
    Mouse m (w);
    Header h (&w);
    w.addAndMakeVisible (h);
    h.setBounds (0, 0, 716, 52);
    const TempFolder elsewhere;
    prepare();
    load (filePreset (elsewhere.get().getChildFile ("Loose.json")));
    h.refresh();
    ASSERT_TRUE (h.getSaveToMyPresetsButton().isVisible());
    m.move (h.getSaveToMyPresetsButton(), { 4.0f, 4.0f });
    EXPECT_TRUE (w.description.contains ("My Presets so it shows up in your library and Zarmik Loomsted"));
    m.clickCentre (h.getSaveToMyPresetsButton());
    EXPECT_EQ (w.calls.joinIntoString (","), "importOpenedFile");
    m.move (h, { 5.0f, 5.0f });
    EXPECT_EQ (w.description, "");

    auto* p = processor->getParameterTree().getParameter ("speed");
    p->setValueNotifyingHost (p->getValue() > 0.5f ? 0.1f : 0.9f);
    h.refresh();
    ASSERT_TRUE (h.getSaveAsButton().isVisible());
    EXPECT_FALSE (h.getSaveToMyPresetsButton().isVisible());
    m.move (h.getSaveAsButton(), { 4.0f, 4.0f });
    EXPECT_EQ (w.description, "Save this preset with your Strength, Speed and chain settings to My Presets");
    m.clickCentre (h.getSaveAsButton());
    EXPECT_EQ (w.calls.joinIntoString (","), "importOpenedFile,saveCurrentAs");
    m.move (h, { 5.0f, 5.0f });
    w.removeChildComponent (&h);
}
