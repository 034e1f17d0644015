// The editor of a build whose cloud settings still hold their placeholders (the build the README
// makes), under Xvfb: Sign In ends at once on the panel's error line, the community lists and the
// update check say they are not set up (not that the connection failed) and offer nothing to try
// again, and no control hands an address of an unconfigured service to the desktop; each says the
// link is not available instead. This program starts no fake cloud: nothing may point it at one.
#include "EditorTestSupport.h"
#include "ImageCompare.h"
#include "editor/KestrunelEditor.h"
#include "editor/SettingsMenu.h"
#include "processor/BuiltInPresets.h"
#include "processor/PresetLibrary.h"
#include "views/ChainView.h"
#include "services/AccountService.h"
#include "services/BrowserLauncher.h"
#include "services/CloudConfig.h"
#include "services/DeviceSettings.h"
#include "services/SharedInstance.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
/** Settings and the token store in a folder of this run; no replacement cloud. */
struct UnconfiguredEnvironment : ::testing::Environment
{
    void SetUp() override
    {
        folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("kestrunel-unconfigured", {});
        folder.createDirectory();
        ::unsetenv ("KESTRUNEL_CLOUD_URL");
        ::setenv ("KESTRUNEL_SETTINGS_DIR", folder.getFullPathName().toRawUTF8(), 1);
        ::setenv ("KESTRUNEL_TOKEN_STORE_FILE", folder.getChildFile ("session").getFullPathName().toRawUTF8(), 1);
    }

    void TearDown() override { folder.deleteRecursively(); }

    juce::File folder;
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment (new UnconfiguredEnvironment());

bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 60000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        if ((juce::int32) (juce::Time::getMillisecondCounter() - end) >= 0)
            return false;
        runMessages();
        juce::Thread::sleep (10);
    }
    return true;
}

struct UnconfiguredTest : public ::testing::Test
{
    void SetUp() override
    {
        ASSERT_EQ (CloudConfig::get().environment, CloudEnvironment::production);
        ASSERT_TRUE (CloudConfig::isPlaceholder (CloudConfig::get().apiBase));
        SharedInstance<DeviceSettings>::get()->setBool (SettingsKeys::firstRunSeen, true);
        previousOpener = setBrowserOpener ([this] (const juce::String& target) {
            opened.add (target);
            return true;
        });
        processor = std::make_unique<KestrunelProcessor>();
        editor = std::make_unique<KestrunelEditor> (*processor);
        screen = std::make_unique<OnScreen> (*editor);
        mouse = std::make_unique<Mouse> (*editor);
    }

    void TearDown() override
    {
        // A pointer that left the chain view schedules the tip's closing check; let it run, so
        // that no timer callback is still pending when the program ends.
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ChainView::closeDelayMs + 200;
        while (juce::Time::getMillisecondCounter() < end)
            runMessages();
        mouse.reset();
        screen.reset();
        editor.reset();
        runMessages();
        processor.reset();
        runMessages();
        setBrowserOpener (previousOpener);
    }

    const ToastRequest& toast() { return editor->getBrowser().getToastView().request; }
    bool toastShown() { return editor->getBrowser().getToastView().isVisible(); }

    /** Clicks a control and expects the "not available" toast and nothing opened. */
    void expectUnavailable (juce::Component& control, const char* what)
    {
        editor->getBrowser().getToastView().setVisible (false);
        mouse->clickCentre (control);
        runMessages();
        EXPECT_TRUE (opened.isEmpty()) << what << ": " << opened.joinIntoString (" ");
        EXPECT_TRUE (toastShown()) << what;
        EXPECT_EQ (toast().title, "This link isn't available") << what;
        EXPECT_EQ (toast().message, "This copy of Kestrunel has no address for it.") << what;
        opened.clear();
    }

    BrowserOpener previousOpener;
    juce::StringArray opened;
    std::unique_ptr<KestrunelProcessor> processor;
    std::unique_ptr<KestrunelEditor> editor;
    std::unique_ptr<OnScreen> screen;
    std::unique_ptr<Mouse> mouse;
};
} // namespace

TEST_F (UnconfiguredTest, SignInEndsAtOnceOnItsErrorLineAndOpensNothing)
{
    mouse->clickCentre (editor->getHeader().getSignInButton());
    runMessages();
    auto* panel = editor->getPanel();
    ASSERT_NE (panel, nullptr);
    ASSERT_EQ (panel->getKind(), PanelKind::signIn);
    ASSERT_EQ (panel->getPrimaryButton().getText(), "Open Browser");

    mouse->clickCentre (panel->getPrimaryButton());
    const auto status = processor->getAccount().getSignInStatus();
    EXPECT_EQ (status.state, AccountService::failed) << "no wait for a browser that was never sent anywhere";
    EXPECT_EQ (status.message, "Sign-in isn't set up in this copy of Kestrunel.");
    EXPECT_TRUE (status.url.isEmpty());
    ASSERT_TRUE (pumpUntil ([&] { return panel->getPrimaryButton().getText() == "Try Again"; }));
    EXPECT_TRUE (opened.isEmpty()) << opened.joinIntoString (" ");

    // The failure stays: the account thread has no attempt to time out or complete.
    juce::Thread::sleep (600);
    runMessages();
    EXPECT_EQ (processor->getAccount().getSignInStatus().state, AccountService::failed);

    // Trying again ends the same way.
    mouse->clickCentre (panel->getPrimaryButton());
    runMessages();
    EXPECT_EQ (processor->getAccount().getSignInStatus().state, AccountService::failed);
    EXPECT_TRUE (opened.isEmpty());
}

TEST_F (UnconfiguredTest, ProductLinksAndTheUpdatePageSayTheyAreNotAvailable)
{
    // The welcome panel's product links.
    editor->showPanel (PanelKind::welcome, {});
    runMessages();
    auto* panel = editor->getPanel();
    ASSERT_NE (panel, nullptr);
    ASSERT_TRUE (panel->getLinkButton1().isShowing());
    ASSERT_TRUE (panel->getLinkButton2().isShowing());
    expectUnavailable (panel->getLinkButton1(), "Loomsted link");
    expectUnavailable (panel->getLinkButton2(), "app link");
    mouse->clickCentre (panel->getPrimaryButton());
    runMessages();

    // "Update Kestrunel" of a preset made by a newer engine leads to the product's page, which this
    // build has no address for either.
    const auto file = juce::File (juce::SystemStats::getEnvironmentVariable ("KESTRUNEL_SETTINGS_DIR", {})).getChildFile ("Future.json");
    auto future = juce::JSON::parse (makeStarterPresets()[1].data);
    future.getDynamicObject()->setProperty ("engineVersion", 99);
    ASSERT_TRUE (file.replaceWithText (juce::JSON::toString (future)));
    editor->loadPreset (PresetLibrary::entryForFile (file.getFullPathName()));
    runMessages();
    ASSERT_TRUE (toastShown());
    ASSERT_EQ (toast().primaryLabel, "Update Kestrunel");
    auto& update = editor->getBrowser().getToastView().primaryButton;
    mouse->clickCentre (update);
    runMessages();
    EXPECT_TRUE (opened.isEmpty()) << opened.joinIntoString (" ");
    EXPECT_TRUE (toastShown());
    EXPECT_EQ (toast().title, "This link isn't available");

    // A real address still goes to the desktop.
    editor->openUrl ("https://example.com/page");
    EXPECT_EQ (opened, juce::StringArray ("https://example.com/page"));
}

TEST_F (UnconfiguredTest, CommunityListsAndTheUpdateCheckSayTheyAreNotSetUp)
{
    auto& browser = editor->getBrowser();
    auto& empty = browser.getEmptyState();
    auto& strip = browser.getTabStrip();
    auto& library = editor->getLibrary();

    for (const auto& t : Browser::TabStrip::tabs)
    {
        if (! Browser::isCommunityTab (t.tab))
            continue;
        SCOPED_TRACE (t.caption);
        const auto index = (int) (&t - Browser::TabStrip::tabs);
        mouse->click (strip, strip.tabBox (index).getCentre().translated (-strip.getCurrentScroll(), 0.0f));
        ASSERT_EQ (browser.getTab(), t.tab);
        // Whatever the list's request came to (the cloud client refuses to send it), and after the
        // frames that take its outcome in.
        ASSERT_TRUE (pumpUntil ([&] { return library.listStatus (t.tab, {}) != PresetCloud::LoadState::loading; }));
        for (int frame = 0; frame < 3; ++frame)
        {
            browser.frameTick();
            runMessages();
        }
        ASSERT_TRUE (empty.isVisible());
        EXPECT_EQ (empty.getTitle(), "Community presets aren't set up");
        EXPECT_EQ (empty.getMessage(),
                   "This copy of Kestrunel has no address for them. Your files in My Presets and every factory preset still work.");
        EXPECT_FALSE (empty.actionButton.isVisible()) << "no Try Again that cannot succeed: " << empty.actionButton.getText();
        EXPECT_FALSE (empty.linkButton.isVisible());
        EXPECT_FALSE (browser.getSearchButton().isVisible()) << "nothing to search";
        EXPECT_FALSE (browser.getSourceFilterView().isVisible()) << "nothing to filter";
        if (t.tab == PresetLibrary::Tab::featured)
        {
            const auto picture = browser.createComponentSnapshot (browser.getLocalBounds(), true, 1.0f);
            EXPECT_EQ (TestImages::matchReference (picture, "browser_community_not_set_up"), "");
        }
    }

    // Check for Updates, from the settings menu.
    mouse->clickCentre (editor->getHeader().getMenuButton());
    runMessages();
    auto* menu = dynamic_cast<SettingsMenu*> (editor->getPopupLayer().popup.get());
    ASSERT_NE (menu, nullptr);
    mouse->click (*menu, menu->itemBounds (SettingsMenu::checkForUpdates).getCentre());
    ASSERT_TRUE (pumpUntil ([&] { return toastShown(); }));
    EXPECT_EQ (toast().title, "Couldn't check for updates");
    EXPECT_EQ (toast().message, "Update checks aren't set up in this copy of Kestrunel.");
    EXPECT_TRUE (toast().primaryLabel.isEmpty()) << "no Try Again that cannot succeed";
    EXPECT_EQ (editor->getBrowser().getToastView().secondaryButton.getText(), "Dismiss");
}

TEST_F (UnconfiguredTest, ANoticeRaisedWhileAPanelIsOpenIsShownAboveIt)
{
    auto& toastView = editor->getBrowser().getToastView();
    auto& content = editor->getContent();
    for (const auto size : { juce::Point<int> (760, 480), juce::Point<int> (640, 420) })
    {
        SCOPED_TRACE (size.toString());
        editor->setContentSize (size.x, size.y);
        editor->showPanel (PanelKind::welcome, {});
        runMessages();
        auto* panel = editor->getPanel();
        ASSERT_NE (panel, nullptr);
        toastView.setVisible (false);
        mouse->clickCentre (panel->getLinkButton1());
        runMessages();
        ASSERT_TRUE (toastView.isShowing());
        ASSERT_EQ (toast().title, "This link isn't available");

        // On top: drawn after the panel, and what a click anywhere on it reaches.
        EXPECT_GT (content.getIndexOfChildComponent (&toastView), content.getIndexOfChildComponent (panel));
        const auto bounds = editor->getLocalArea (&toastView, toastView.getLocalBounds());
        for (auto p : { bounds.getCentre(), bounds.getTopLeft() + juce::Point<int> (20, 20), bounds.getBottomRight() - juce::Point<int> (50, 10) })
        {
            auto* hit = editor->getComponentAt (p);
            EXPECT_TRUE (hit == &toastView || toastView.isParentOf (hit)) << p.toString() << " reaches "
                                                                             << (hit != nullptr ? hit->getName() : juce::String ("nothing"));
        }
        // Not dimmed: a bare spot of the card has the card's own colour in the window's picture.
        const auto picture = editor->createComponentSnapshot (editor->getLocalBounds(), true, 1.0f);
        const auto bare = picture.getPixelAt (bounds.getRight() - 50, bounds.getBottom() - 10);
        EXPECT_LE (std::abs (bare.getBrightness() - Theme::line.getBrightness()), 0.03f) << bare.toString() << " for " << Theme::line.toString();
        // Nor does it cover the link the user clicked.
        EXPECT_FALSE (bounds.intersects (editor->getLocalArea (&panel->getLinkButton1(), panel->getLinkButton1().getLocalBounds())));

        // Dismissing it leaves the panel open; closing the panel leaves a notice in the browser.
        mouse->clickCentre (toastView.secondaryButton);
        runMessages();
        EXPECT_FALSE (toastView.isVisible());
        EXPECT_EQ (editor->getPanel(), panel);
        mouse->clickCentre (panel->getLinkButton1());
        mouse->clickCentre (panel->getPrimaryButton());
        runMessages();
        EXPECT_EQ (editor->getPanel(), nullptr);
        EXPECT_TRUE (toastView.isShowing());
        EXPECT_EQ (toastView.getParentComponent(), &editor->getBrowser());
    }
}
