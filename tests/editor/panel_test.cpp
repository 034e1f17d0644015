// The sign-in, welcome and Save As panels and the first-run overlay inside the editor under Xvfb:
// the real processor and shared services against the fake cloud's account service, a real
// headless browser for the sign-in, and clicks and key presses handed to the window's peer.
#include "AccountTestSupport.h"
#include "ChromiumEdits.h"
#include "EditorTestSupport.h"
#include "ImageCompare.h"
#include "editor/KestrunelEditor.h"
#include "services/BrowserLauncher.h"
#include "services/DeviceSettings.h"
#include "services/SharedInstance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

using namespace Kestrunel;
using namespace Kestrunel::Testing;
namespace TI = Kestrunel::TestImages;

namespace
{
const juce::String ellipsis (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));

struct PanelTest : public AccountTest
{
    void SetUp() override
    {
        // Each test has its own settings and My Presets folder, from the start: the analytics the
        // account's set-up makes holds the settings store of the folder it finds.
        settingsFolder = std::make_unique<TempFolder>();
        settingsEnv = std::make_unique<ScopedEnv> ("KESTRUNEL_SETTINGS_DIR", settingsFolder->get().getFullPathName().toStdString());
        AccountTest::SetUp();
        account->addUser ({ "u1", "Ada", "fb-refresh-1", false });
        TokenStore::save (StoredSession {});
        // The events the window sends go through the process-wide instance.
        analytics = SharedInstance<Analytics>::get();
        settings()->setBool (SettingsKeys::firstRunSeen, true);
        processor = std::make_unique<KestrunelProcessor>();

        previousOpener = setBrowserOpener ([this] (const juce::String& target) {
            // The sign-in page comes as a private page that forwards the browser to it.
            const auto forwarded = juce::File::isAbsolutePath (target) ? forwardingPageAddress (juce::File (target)) : juce::String();
            opened.add (forwarded.isNotEmpty() ? forwarded : target);
            if (! launchBrowser)
                return true;
            browser = std::make_unique<HeadlessChromium> (target);
            return browser->started();
        });
    }

    /** Signs in as a person does from the header's Sign In: the panel's button, then the browser
        hands the refresh token back. */
    void signInThroughTheBrowser (KestrunelEditor& e)
    {
        e.showSignInPanel ("header");
        click (panel().getPrimaryButton());
        ASSERT_EQ (opened.size(), 1);
        ASSERT_TRUE (pumpUntil ([&] { return signInState() == AccountService::waitingForBrowser; }));
        EXPECT_EQ (handBack (opened[0], "refresh_token=fb-refresh-1"), 200);
    }

    void TearDown() override
    {
        setBrowserOpener (previousOpener);
        closeEditor();
        processor.reset();
        runMessages();
        browser.reset();
        AccountTest::TearDown();
        settingsEnv.reset();
        settingsFolder.reset();
    }

    std::shared_ptr<DeviceSettings> settings() { return SharedInstance<DeviceSettings>::get(); }
    AccountService& accountService() { return processor->getAccount(); }

    KestrunelEditor& open()
    {
        closeEditor();
        editor = std::make_unique<KestrunelEditor> (*processor);
        screen = std::make_unique<OnScreen> (*editor);
        mouse = std::make_unique<Mouse> (*editor);
        return *editor;
    }

    void closeEditor()
    {
        mouse.reset();
        screen.reset();
        editor.reset();
        runMessages();
    }

    PanelOverlay& panel()
    {
        auto* p = editor->getPanel();
        EXPECT_NE (p, nullptr);
        return *p;
    }

    void click (juce::Component& c) { mouse->clickCentre (c); }

    /** A key press for the focused component; the field reports edits, Return and Escape through
        posted messages, which are delivered before this returns. */
    void key (const juce::KeyPress& k)
    {
        editor->getPeer()->handleKeyPress (k);
        runMessages();
    }
    void type (const juce::String& text)
    {
        for (auto c : text)
            key (juce::KeyPress ((int) c, {}, c));
    }
    void selectAllAndType (const juce::String& text)
    {
        key (juce::KeyPress ('a', juce::ModifierKeys::commandModifier, 0));
        if (text.isEmpty())
            key (juce::KeyPress (juce::KeyPress::backspaceKey));
        type (text);
    }
    void pressReturn() { key (juce::KeyPress (juce::KeyPress::returnKey)); }

    /** The sign-in and link events sent since the last call, as "name:from" (other events left out). */
    std::vector<std::string> panelEvents()
    {
        std::vector<std::string> kept;
        for (auto& e : sentEvents())
            if (e.rfind ("sign_in", 0) == 0 || e.rfind ("loomsted", 0) == 0)
                kept.push_back (e);
        return kept;
    }

    /** The next count panel events; the account thread sends some of them a moment after the
        change that a test waits for. */
    std::vector<std::string> takeEvents (size_t count)
    {
        std::vector<std::string> got;
        pumpUntil ([&] {
            const auto more = panelEvents();
            got.insert (got.end(), more.begin(), more.end());
            return got.size() >= count;
        });
        return got;
    }

    juce::int32 signInState() { return accountService().getSignInStatus().state; }

    /** Lit pixels of the panel's error line, as the editor draws it. */
    int errorLinePixels()
    {
        auto& p = panel();
        const auto image = p.createComponentSnapshot (p.getLocalBounds(), true).convertedToFormat (juce::Image::RGB);
        return TI::countLit (image, p.getErrorLine().toNearestInt(), 96);
    }

    /** The editor as it is drawn now, with nothing under the mouse (no hover look). */
    juce::Image picture()
    {
        mouse->move (editor->getContent(), { 2.0f, 2.0f });
        editor->stopTimer();
        runMessages();
        auto image = editor->createComponentSnapshot (editor->getLocalBounds(), true).convertedToFormat (juce::Image::ARGB);
        editor->startTimer (KestrunelEditor::timerMs);
        return image;
    }

    static void expectPicture (const juce::Image& image, const juce::String& name)
    {
        const auto failure = TI::matchReference (image, name);
        EXPECT_TRUE (failure.isEmpty()) << failure;
    }

    void expectPicture (const juce::String& name) { expectPicture (picture(), name); }

    /** A file in My Presets. */
    juce::File presetFile (const juce::String& fileName)
    {
        auto folder = myPresetsFolder();
        folder.createDirectory();
        auto file = folder.getChildFile (fileName);
        file.replaceWithText (R"({"name":")" + file.getFileNameWithoutExtension() + R"(","modules":[]})");
        return file;
    }

    /** Opens the Save As panel for an entry as the editor's save flows do and records the saves. */
    PanelOverlay& openSaveAs (const juce::String& name, const juce::String& author, bool currentSound,
                              const juce::String& filePath = {})
    {
        PresetLibrary::Entry entry;
        entry.info.name = name;
        entry.info.author = author;
        entry.filePath = filePath;
        entry.kind = filePath.isNotEmpty() ? PresetLibrary::EntryKind::file : PresetLibrary::EntryKind::cloud;
        editor->showPanel (PanelKind::saveAs, {});
        panel().setSaveAsEntry (entry, currentSound, [this] (juce::String n) { saved.add (n); });
        runMessages(); // the field takes the focus once the panel is on screen
        return panel();
    }

    std::unique_ptr<TempFolder> settingsFolder;
    std::unique_ptr<ScopedEnv> settingsEnv;
    std::unique_ptr<KestrunelProcessor> processor;
    std::unique_ptr<KestrunelEditor> editor;
    std::unique_ptr<OnScreen> screen;
    std::unique_ptr<Mouse> mouse;
    BrowserOpener previousOpener;
    juce::StringArray opened;
    bool launchBrowser = false;
    std::unique_ptr<HeadlessChromium> browser;
    juce::StringArray saved;
};
} // namespace

//==============================================================================
TEST_F (PanelTest, SignInFromThePanelWithARealBrowserEndsOnTheWelcome)
{
    if (! HeadlessChromium::installed())
        GTEST_SKIP() << "chromium is not installed (tools/install-deps.sh installs it)";

    auto& e = open();
    e.showSignInPanel ("header");
    auto* p = &panel();
    ASSERT_EQ (p->getKind(), PanelKind::signIn);
    EXPECT_EQ (p->getPrimaryButton().getText(), "Open Browser");
    EXPECT_TRUE (p->getPrimaryButton().isVisible());
    EXPECT_FALSE (p->getQuietButton().isVisible());
    EXPECT_TRUE (p->getCloseButton().isVisible());
    expectPicture ("panel_sign_in");

    // Two attempts whose addresses are only recorded: each is the one the launcher got, and
    // Copy Link copies the address of the attempt on screen.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        click (p->getPrimaryButton());
        ASSERT_EQ (opened.size(), attempt + 1);
        ASSERT_TRUE (pumpUntil ([&] { return p->getPrimaryButton().getText() == "Copy Link"; }));
        const auto status = accountService().getSignInStatus();
        EXPECT_EQ (status.state, AccountService::waitingForBrowser);
        EXPECT_EQ (opened[attempt], status.url);
        EXPECT_TRUE (opened[attempt].startsWith (cloud().baseUrl() + "/dashboard/plugin/signin?")) << opened[attempt];
        EXPECT_TRUE (p->getQuietButton().isVisible());
        EXPECT_EQ (p->getQuietButton().getText(), "Cancel");
        if (attempt == 0)
            expectPicture ("panel_sign_in_waiting");

        click (p->getPrimaryButton());
        EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), opened[attempt]);

        click (p->getQuietButton());
        EXPECT_EQ (signInState(), AccountService::idle);
        ASSERT_TRUE (pumpUntil ([&] { return p->getPrimaryButton().getText() == "Open Browser"; }));
        EXPECT_FALSE (p->getQuietButton().isVisible());
    }
    EXPECT_NE (opened[0], opened[1]);

    // The third goes to a real browser, which follows the sign-in page back to the receiver.
    account->setPageResult ("refresh_token", "fb-refresh-1");
    launchBrowser = true;
    click (p->getPrimaryButton());
    ASSERT_TRUE (pumpUntil ([&] { return e.getPanel() != nullptr && e.getPanel()->getKind() == PanelKind::welcome; }, 60000));
    EXPECT_TRUE (accountService().isSignedIn());
    EXPECT_EQ (accountService().getUserName(), "Ada");
    EXPECT_TRUE (settings()->getBool (SettingsKeys::welcomeSeen, false)) << "showing the welcome marks it as seen";
    EXPECT_EQ (takeEvents (5), (std::vector<std::string> { "sign_in_panel_open:header", "sign_in_start:sign_in_panel",
                                                          "sign_in_start:sign_in_panel", "sign_in_start:sign_in_panel",
                                                          "sign_in_complete:firebase" }));

    // The welcome: its links leave it open; Start Using Kestrunel closes it.
    auto& welcome = panel();
    EXPECT_TRUE (welcome.getCloseButton().isVisible());
    expectPicture ("panel_welcome");
    const int before = opened.size();
    launchBrowser = false;
    click (welcome.getLinkButton1());
    click (welcome.getLinkButton2());
    // The test cloud gives neither product address: their placeholders are not opened.
    EXPECT_EQ (opened.size(), before);
    EXPECT_EQ (e.getBrowser().getToastView().request.title, "This link isn't available");
    EXPECT_EQ (e.getPanel(), &welcome);
    EXPECT_EQ (takeEvents (1), (std::vector<std::string> { "loomsted_link_open:welcome" }));
    click (welcome.getPrimaryButton());
    EXPECT_EQ (e.getPanel(), nullptr);
}

TEST_F (PanelTest, ASignInWhenTheWelcomeWasSeenJustClosesThePanel)
{
    settings()->setBool (SettingsKeys::welcomeSeen, true);
    auto& e = open();
    e.showSignInPanel ("first_run");
    click (panel().getPrimaryButton());
    ASSERT_EQ (opened.size(), 1);
    ASSERT_TRUE (pumpUntil ([&] { return signInState() == AccountService::waitingForBrowser; }));

    // The browser's hand-back, as a browser sends it, to the real receiver.
    EXPECT_EQ (handBack (opened[0], "refresh_token=fb-refresh-1"), 200);
    ASSERT_TRUE (pumpUntil ([&] { return accountService().isSignedIn(); }));
    ASSERT_TRUE (pumpUntil ([&] { return e.getPanel() == nullptr; }));
    runMessages();
    EXPECT_EQ (e.getPanel(), nullptr);
}

// A sign-in whose session the keyring did not keep lasts for this run: the welcome says so, even
// when it was seen before.
TEST_F (PanelTest, ASignInTheKeyringDidNotKeepIsWelcomedWithANoteAtEachZoom)
{
    settings()->setBool (SettingsKeys::welcomeSeen, true);
    vault.failWrites = true;
    auto& e = open();
    ASSERT_NO_FATAL_FAILURE (signInThroughTheBrowser (e));
    ASSERT_TRUE (pumpUntil ([&] { return accountService().isSignedIn(); }));
    EXPECT_FALSE (accountService().isSessionKept());
    ASSERT_TRUE (pumpUntil ([&] { return e.getPanel() != nullptr && e.getPanel()->getKind() == PanelKind::welcome; }));

    for (int percent : { 100, 125, 150 })
    {
        e.setZoom (percent);
        e.showPanel (PanelKind::welcome, {});
        expectPicture ("panel_welcome_not_kept_" + juce::String (percent));
    }

    e.showPanel (PanelKind::none, {});
    e.setZoom (100);
}

// When the keyring takes the sign-in after all (its save is tried again), the open welcome drops
// its note.
TEST_F (PanelTest, ASignInTheKeyringKeepsAfterAllLosesTheWelcomesNote)
{
    settings()->setBool (SettingsKeys::welcomeSeen, true);
    vault.failWrites = true;
    auto& e = open();
    ASSERT_NO_FATAL_FAILURE (signInThroughTheBrowser (e));
    ASSERT_TRUE (pumpUntil ([&] { return e.getPanel() != nullptr && e.getPanel()->getKind() == PanelKind::welcome; }));
    EXPECT_FALSE (accountService().isSessionKept());
    expectPicture ("panel_welcome_not_kept_100");

    vault.failWrites = false;
    ASSERT_TRUE (pumpUntil ([&] { return accountService().isSessionKept(); }, 60000));
    runMessages();
    expectPicture ("panel_welcome");
}

TEST_F (PanelTest, WhileSigningInNoButtonShowsAndClosingLeavesTheSignInRunning)
{
    // The account service holds its answer to the service token the browser hands back until the
    // test has photographed the panel while signing in (should the test stop first, at most as long
    // as the request may take). The request's own limit runs meanwhile: the photograph is compared
    // once the answer has gone, so that only the wait for the busy panel and one snapshot count
    // against it on a loaded machine.
    const auto token = account->issueServiceToken ("u1", 4102444800);
    auto answer = std::make_shared<std::atomic<bool>> (false);
    cloud().setHandler ("GET", "/user/profile", [answer] (const RecordedRequest&) {
        eventually ([answer] { return answer->load(); }, AccountService::defaultLimits().totalTimeoutMs);
        return FakeReply::json (200, R"({"user_id":"u1","username":"Ada"})");
    });
    auto& e = open();
    e.showSignInPanel ("header");
    auto* p = &panel();
    click (p->getPrimaryButton());
    ASSERT_TRUE (pumpUntil ([&] { return signInState() == AccountService::waitingForBrowser; }));
    EXPECT_EQ (handBack (opened[0], "zarmik_token=" + juce::String (token)), 200);
    ASSERT_TRUE (pumpUntil ([&] { return signInState() == AccountService::signingIn && ! p->getPrimaryButton().isVisible(); }));
    EXPECT_FALSE (p->getQuietButton().isVisible());
    EXPECT_TRUE (p->getCloseButton().isVisible());
    EXPECT_EQ (errorLinePixels(), 0);
    const auto busy = picture();
    answer->store (true);
    expectPicture (busy, "panel_sign_in_busy");

    // The sign-in completes while its change message still waits for the message thread; the X
    // closes the panel before that message arrives, and nothing shows the welcome afterwards.
    ASSERT_TRUE (eventually ([&] { return accountService().isSignedIn(); }));
    click (p->getCloseButton());
    EXPECT_EQ (e.getPanel(), nullptr);
    runMessages();
    EXPECT_EQ (e.getPanel(), nullptr) << "a closed panel no longer follows the sign-in";
    EXPECT_FALSE (settings()->getBool (SettingsKeys::welcomeSeen, false));
    EXPECT_EQ (accountService().getUserName(), "Ada");
}

TEST_F (PanelTest, AListenFailureAndABrowserCancelShowOnTheErrorLine)
{
    auto& e = open();
    e.showSignInPanel ("header");
    auto* p = &panel();

    // One attempt first, so that whatever the first one sets up for good needs no descriptor later.
    click (p->getPrimaryButton());
    ASSERT_TRUE (pumpUntil ([&] { return p->getPrimaryButton().getText() == "Copy Link"; }));
    click (p->getQuietButton());
    ASSERT_TRUE (pumpUntil ([&] { return p->getPrimaryButton().getText() == "Open Browser"; }));
    EXPECT_EQ (errorLinePixels(), 0);
    EXPECT_EQ (takeEvents (2), (std::vector<std::string> { "sign_in_panel_open:header", "sign_in_start:sign_in_panel" }));

    // Analytics is fire-and-forget: when its thread's once-a-second batch falls inside the moment
    // without descriptors, the batch cannot be sent and is dropped. The failure is then simply
    // brought about again (Try Again, still without descriptors), as often as that happens.
    const std::vector<std::string> failureEvents { "sign_in_start:sign_in_panel", "sign_in_failed:listen_failed" };
    std::vector<std::string> sent;
    for (int attempt = 0; attempt < 3 && sent != failureEvents; ++attempt)
    {
        {
            NoFreeDescriptors exhausted;
            click (p->getPrimaryButton());
        }
        EXPECT_EQ (opened.size(), 1) << "nothing is opened without an address";
        EXPECT_EQ (signInState(), AccountService::failed);
        ASSERT_TRUE (pumpUntil ([&] { return p->getPrimaryButton().getText() == "Try Again"; }));
        EXPECT_EQ (accountService().getSignInStatus().message, "Kestrunel couldn't get ready for the browser. Try again.");
        EXPECT_GT (errorLinePixels(), 40);
        sent = takeEvents (2);
    }
    EXPECT_EQ (sent, failureEvents);

    // Try Again starts a new attempt, which the browser then cancels.
    click (p->getPrimaryButton());
    ASSERT_EQ (opened.size(), 2);
    ASSERT_TRUE (pumpUntil ([&] { return p->getPrimaryButton().getText() == "Copy Link"; }));
    EXPECT_EQ (errorLinePixels(), 0);
    EXPECT_EQ (handBack (opened[1], "error=access_denied"), 200);
    ASSERT_TRUE (pumpUntil ([&] { return p->getPrimaryButton().getText() == "Try Again"; }));
    EXPECT_EQ (accountService().getSignInStatus().message, "Sign-in was cancelled in the browser.");
    EXPECT_GT (errorLinePixels(), 40);
    expectPicture ("panel_sign_in_failed");
}

TEST (PanelTexts, AFailureWithoutAMessageShowsTheFixedText)
{
    const struct
    {
        const char* message;
        const char* shown;
    } cases[] = {
        { "", "Couldn't reach Zarmik. Check your connection and try again." },
        { "Sign-in timed out. Try again.", "Sign-in timed out. Try again." },
    };
    for (const auto& c : cases)
        EXPECT_EQ (PanelOverlay::failureText (c.message), c.shown);
}

TEST_F (PanelTest, ClicksOutsideTheCardCloseAPanelAndClicksInsideDoNot)
{
    auto& e = open();
    e.showSignInPanel ("header");
    auto* p = &panel();
    const auto card = p->getCardBounds();
    EXPECT_LE (card.getWidth(), 460.0f);
    EXPECT_GE (card.getX(), 16.0f);
    EXPECT_GE (card.getY(), 16.0f);
    EXPECT_LE (card.getBottom(), (float) p->getHeight() - 16.0f);

    const juce::Point<float> inside (card.getX() + 30.0f, card.getY() + 60.0f), outside (card.getX() - 8.0f, card.getY() + 60.0f);
    mouse->click (*p, inside);
    EXPECT_EQ (e.getPanel(), p);

    // A press inside the card that ends outside it closes, as a release outside does.
    mouse->down (*p, inside);
    mouse->up (*p, outside);
    EXPECT_EQ (e.getPanel(), nullptr);

    e.showSignInPanel ("header");
    mouse->click (panel(), outside);
    EXPECT_EQ (e.getPanel(), nullptr);
    runMessages();

    // A panel closed just before its window goes is deleted after the window and its services.
    e.showSignInPanel ("header");
    click (panel().getCloseButton());
    closeEditor();
}

TEST_F (PanelTest, ACardNeverOutgrowsItsOverlayAndKeepsItsLayoutFromTheTop)
{
    auto& e = open();
    const struct
    {
        juce::int32 kind;
        int w, h;
        float widest;
    } cases[] = {
        { PanelKind::signIn, 760, 480, 460.0f }, { PanelKind::signIn, 300, 200, 460.0f }, { PanelKind::welcome, 760, 480, 560.0f },
        { PanelKind::welcome, 500, 300, 560.0f }, { PanelKind::saveAs, 760, 480, 420.0f }, { PanelKind::saveAs, 20, 10, 420.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.kind) + " " + juce::String (c.w) + "x" + juce::String (c.h));
        PanelOverlay overlay (&e, c.kind);
        overlay.setSize (c.w, c.h);
        const auto card = overlay.getCardBounds();
        const float roomW = std::max (c.w - 32.0f, 0.0f), roomH = std::max (c.h - 32.0f, 0.0f);
        EXPECT_FLOAT_EQ (card.getWidth(), std::min (roomW, c.widest));
        EXPECT_LE (card.getHeight(), roomH);
        // Centred, with 16 px on each side at least (an overlay under 32 px gets an empty card at 16, 16).
        EXPECT_FLOAT_EQ (card.getCentreX(), std::max (c.w, 32) / 2.0f);
        EXPECT_FLOAT_EQ (card.getCentreY(), std::max (c.h, 32) / 2.0f);
        if (c.kind == PanelKind::signIn)
        {
            // The status box is placed from the card's top whatever the card's height.
            EXPECT_GT (overlay.getStatusBox().getY(), card.getY() + 70.0f);
            EXPECT_EQ (overlay.getStatusBox().getBottom() > card.getBottom(), c.h < 400);
        }
    }
}

//==============================================================================
TEST_F (PanelTest, SaveAsBlocksANameMyPresetsHasInAnyLetterCase)
{
    presetFile ("Warm Lead.json");
    auto& e = open();
    auto& p = openSaveAs ("Warm Lead", "Ada", false);
    EXPECT_FALSE (p.getCloseButton().isVisible());
    EXPECT_TRUE (p.getNameField().hasKeyboardFocus (true));
    EXPECT_EQ (p.getNameField().getText(), "Warm Lead");

    // The conflict shows at once; neither the button nor Return saves.
    auto texts = p.getSaveAsTexts();
    EXPECT_TRUE (texts.nameConflicts);
    EXPECT_EQ (texts.status, "My Presets already has a preset named Warm Lead. Choose another name.");
    EXPECT_EQ (texts.subtitle, "Saves Warm Lead by Ada to My Presets as a preset file. Its cover and description stay with the "
                               "published preset.");
    EXPECT_FALSE (p.getPrimaryButton().isEnabled());
    EXPECT_FLOAT_EQ (p.getPrimaryButton().getAlpha(), 0.4f);
    expectPicture ("panel_save_as_conflict");
    pressReturn();
    click (p.getPrimaryButton());
    EXPECT_TRUE (saved.isEmpty());

    for (auto* name : { "warm lead", "WARM LEAD", "  wArM lEaD  " })
    {
        selectAllAndType (name);
        EXPECT_EQ (p.getNameField().getText(), name);
        EXPECT_TRUE (p.getSaveAsTexts().nameConflicts) << name;
        EXPECT_FALSE (p.getPrimaryButton().isEnabled()) << name;
        pressReturn();
    }
    EXPECT_TRUE (saved.isEmpty());

    // Another name clears the conflict.
    selectAllAndType ("Warm Lift");
    texts = p.getSaveAsTexts();
    EXPECT_FALSE (texts.nameConflicts);
    EXPECT_TRUE (texts.status.isEmpty());
    EXPECT_TRUE (p.getPrimaryButton().isEnabled());
    EXPECT_EQ (p.getPrimaryButton().getText(), "Save");
    click (p.getPrimaryButton());
    EXPECT_EQ (saved, juce::StringArray ("Warm Lift"));
    EXPECT_EQ (e.getPanel(), &p) << "the save flow closes the panel, not the panel itself";
}

TEST_F (PanelTest, SaveAsReturnPressedTwiceSavesOnce)
{
    auto& e = open();
    auto& p = openSaveAs ("Hard Tune", "Zarmik", true);
    EXPECT_EQ (p.getSaveAsTexts().subtitle,
               "Saves Hard Tune with your Strength, Speed and chain settings to My Presets as a preset file.");
    expectPicture ("panel_save_as");
    pressReturn();
    pressReturn();
    EXPECT_EQ (saved, juce::StringArray ("Hard Tune"));
    EXPECT_TRUE (p.isSaving());
    EXPECT_EQ (p.getPrimaryButton().getText(), "Saving" + ellipsis);
    EXPECT_FALSE (p.getPrimaryButton().isEnabled());
    click (p.getPrimaryButton());
    EXPECT_EQ (saved.size(), 1);

    // A click outside the card still closes it while saving.
    mouse->click (p, { 4.0f, 4.0f });
    EXPECT_EQ (e.getPanel(), nullptr);
    runMessages();
}

TEST_F (PanelTest, SaveAsOfTheCurrentSoundReplacesItsOwnFileOnly)
{
    const auto own = presetFile ("Warm Lead.json");
    presetFile ("Airy.json");
    open();
    auto& p = openSaveAs ("Warm Lead", "Ada", true, own.getFullPathName());

    for (auto* name : { "Warm Lead", "warm LEAD" })
    {
        selectAllAndType (name);
        const auto texts = p.getSaveAsTexts();
        EXPECT_TRUE (texts.replacesOwnFile) << name;
        EXPECT_FALSE (texts.nameConflicts) << name;
        EXPECT_EQ (texts.status, "Replaces Warm Lead.json in My Presets.");
        EXPECT_EQ (p.getPrimaryButton().getText(), "Replace");
        EXPECT_TRUE (p.getPrimaryButton().isEnabled());
    }
    selectAllAndType ("Warm Lead");
    expectPicture ("panel_save_as_replace");

    // Another file's name is a conflict even for the current sound.
    selectAllAndType ("Airy");
    EXPECT_TRUE (p.getSaveAsTexts().nameConflicts);
    EXPECT_FALSE (p.getSaveAsTexts().replacesOwnFile);
    EXPECT_FALSE (p.getPrimaryButton().isEnabled());

    selectAllAndType ("Warm Lead");
    pressReturn();
    EXPECT_EQ (saved, juce::StringArray ("Warm Lead"));
}

TEST_F (PanelTest, SaveAsNamesAreTrimmedBlankOnesAndLongOnesAreRefused)
{
    auto& e = open();
    auto& p = openSaveAs ("Hard Tune", "Zarmik", false);

    // Blank names, also once the characters a file name cannot hold are dropped: nothing to save.
    for (auto* blank : { "", "   ", "\t ", "???", "#@;", " ? ?" })
    {
        selectAllAndType (blank);
        EXPECT_TRUE (p.getSaveAsTexts().blank) << "[" << blank << "]";
        EXPECT_FALSE (p.getPrimaryButton().isEnabled()) << "[" << blank << "]";
        pressReturn();
        click (p.getPrimaryButton());
    }
    EXPECT_TRUE (saved.isEmpty());
    selectAllAndType ("?a");
    EXPECT_TRUE (p.getPrimaryButton().isEnabled());

    // At most 100 characters, typed or pasted.
    juce::SystemClipboard::copyTextToClipboard (juce::String::repeatedString ("x", 150));
    selectAllAndType ({});
    key (juce::KeyPress ('v', juce::ModifierKeys::commandModifier, 0));
    EXPECT_EQ (p.getNameField().getText().length(), 100);
    type ("yz");
    EXPECT_EQ (p.getNameField().getText(), juce::String::repeatedString ("x", 100));

    // Spaces around a name are not part of it.
    selectAllAndType ("  New One  ");
    EXPECT_TRUE (p.getPrimaryButton().isEnabled());
    pressReturn();
    EXPECT_EQ (saved, juce::StringArray ("New One"));
    EXPECT_EQ (e.getPanel(), &p);

    // A preset whose name is longer than the limit (a community upload, a file) starts cut to it.
    auto& longName = openSaveAs (juce::String::repeatedString ("Verse ", 30), "Zarmik", false);
    EXPECT_EQ (longName.getNameField().getText(), juce::String::repeatedString ("Verse ", 30).substring (0, 100));
    pressReturn();
    EXPECT_EQ (saved[1], juce::String::repeatedString ("Verse ", 30).substring (0, 100).trim());

    // A name of pointed Hebrew words is cut between letters, each keeping all its points: 100
    // characters would end on a shin with its hiriq but not its dot. So is a pasted one.
    const juce::String words (juce::CharPointer_UTF8 ("\xd7\xa9\xd6\xb4\xd7\x81\xd7\x99\xd7\xa8 \xd7\x90\xd6\xb7\xd7\x94\xd6\xb2\xd7\x91\xd6\xb8\xd7\x94 ")); // שִׁיר אַהֲבָה
    ASSERT_EQ (words.length(), 14);
    const auto pointed = juce::String::repeatedString (words, 22);
    auto& pointedName = openSaveAs (pointed, "Zarmik", false);
    EXPECT_EQ (pointedName.getNameField().getText(), juce::String::repeatedString (words, 7));
    juce::SystemClipboard::copyTextToClipboard (pointed);
    selectAllAndType ({});
    key (juce::KeyPress ('v', juce::ModifierKeys::commandModifier, 0));
    EXPECT_EQ (pointedName.getNameField().getText(), juce::String::repeatedString (words, 7));
    pressReturn();
    EXPECT_EQ (saved[2], juce::String::repeatedString (words, 7).trim());
}

TEST_F (PanelTest, SaveAsFieldEditsTheOfferedNameAsChromiumDoes)
{
    // The panel offers the name selected, as Ctrl+A selects it in Chromium's fields: the keys
    // after it then leave the field holding what Chromium's editing holds.
    const std::vector<EditCase> cases {
        { "Right puts the caret after the name", "Hard Tune", "selectall right type:_v2", "Hard Tune v2" },
        { "Left puts it before", "Hard Tune", "selectall left type:New_", "New Hard Tune" },
        { "Shift+Left takes back from the end", "Hard Tune", "selectall shift+left shift+left shift+left shift+left type:Soft_", "Soft Tune" },
        { "Shift+Right keeps the whole name", "Hard Tune", "selectall shift+right type:X", "X" },
    };
    ASSERT_TRUE (haveChromium()) << "chromium is missing: run tools/install-deps.sh";
    const auto chromium = chromiumEdits (cases);
    ASSERT_EQ (chromium.size(), cases.size()) << "Chromium gave no answer";
    open();
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (juce::String (c.name) + ": " + c.keys);
        EXPECT_EQ (chromium[i], juce::String (c.expected));
        auto& field = openSaveAs (c.text, "Zarmik", false).getNameField();
        ASSERT_TRUE (field.hasKeyboardFocus (true));
        ASSERT_EQ (field.getHighlightedRegion(), juce::Range<int> (0, field.getText().length())) << "the name is offered selected";
        for (const auto& k : keysOf (c))
            if (k.startsWith ("type:"))
                type (typedText (k));
            else if (k != "selectall")
                key (keyPressOf (k));
        EXPECT_EQ (field.getText(), chromium[i]);
    }
}

TEST_F (PanelTest, SaveAsCaretStandsBeforeTheFirstLetterNotOnIt)
{
    open();
    auto& p = openSaveAs ("Big Chorus", "Zarmik", false);
    auto& field = p.getNameField();
    ASSERT_TRUE (field.hasKeyboardFocus (true));
    key (juce::KeyPress (juce::KeyPress::homeKey));
    ASSERT_EQ (field.getCaretPosition(), 0);

    juce::CaretComponent* caret = nullptr;
    std::function<void (juce::Component&)> find = [&] (juce::Component& c) {
        for (auto* child : c.getChildren())
        {
            if (auto* found = dynamic_cast<juce::CaretComponent*> (child))
                caret = found;
            find (*child);
        }
    };
    find (field);
    ASSERT_NE (caret, nullptr);
    const auto caretArea = field.getLocalArea (caret->getParentComponent(), caret->getBounds());

    // Where the first letter's ink starts, in the field drawn without its caret.
    caret->setVisible (false);
    const auto image = field.createComponentSnapshot (field.getLocalBounds(), true).convertedToFormat (juce::Image::ARGB);
    int inkLeft = -1;
    for (int x = 0; x < image.getWidth() && inkLeft < 0; ++x)
        for (int y = 0; y < image.getHeight(); ++y)
            if (image.getPixelAt (x, y).getBrightness() > 0.5f && image.getPixelAt (x, y).getAlpha() > 128)
            {
                inkLeft = x;
                break;
            }
    ASSERT_GE (inkLeft, 0) << "the name is drawn";
    EXPECT_GE (caretArea.getX(), 0) << "the caret is inside the field";
    EXPECT_LE (caretArea.getRight(), inkLeft) << "the caret ends where the B begins";
    EXPECT_EQ (p.getLocalPoint (&field, juce::Point<int> (field.getLeftIndent(), 0)).x, juce::roundToInt (p.getNameBox().getX()) + 10)
        << "the text keeps its place, 10 pixels into the field's box";
}

TEST_F (PanelTest, SaveAsCaretStandsBetweenLettersAtEachZoom)
{
    open();
    auto& p = openSaveAs ("Hard Tune", "Zarmik", false);
    auto& field = p.getNameField();
    ASSERT_TRUE (field.hasKeyboardFocus (true));
    for (const char* text : { "lll", "Big", "abcdefghijkl", "Wolf Ii 11" })
    {
        selectAllAndType (text);
        for (int i = 0; i <= field.getText().length(); ++i)
        {
            field.setCaretPosition (i);
            for (float scale : { 1.0f, 1.25f, 1.5f })
            {
                const auto failure = TI::caretHidesText (field, scale);
                EXPECT_TRUE (failure.isEmpty()) << failure;
            }
        }
    }
    // A picture for the eye: the caret after "ijkl", drawn four times as large.
    selectAllAndType ("abcdefghijkl");
    TI::writePng (field.createComponentSnapshot (field.getLocalBounds(), true, 4.0f),
                  TI::outputFolder().getChildFile ("save_as_caret_after_ijkl.png"));
}

TEST_F (PanelTest, SaveAsNameFieldShowsRightToLeftNamesAsTheyAreRead)
{
    open();
    auto& p = openSaveAs ("Hard Tune", "Zarmik", false);
    auto& field = p.getNameField();
    ASSERT_TRUE (field.hasKeyboardFocus (true));
    const struct
    {
        const char* name;
        const char* text;
    } cases[] = { { "hebrew", "\xd7\xa7\xd7\x95\xd7\x9c \xd7\x97\xd7\x9d" },                       // "warm voice"
                  { "arabic", "\xd8\xb5\xd9\x88\xd8\xaa \xd8\xa7\xd9\x84\xd9\x84\xd9\x8a\xd9\x84" } }; // "night voice"
    for (const auto& c : cases)
    {
        const juce::String text (juce::CharPointer_UTF8 (c.text));
        selectAllAndType (text);
        ASSERT_EQ (field.getText(), text);
        const auto failure = TI::rightToLeftFieldFaults (field, [&] (juce::Point<float> at) { mouse->click (field, at); });
        EXPECT_TRUE (failure.isEmpty()) << failure;
        for (int percent : { 100, 125, 150 })
        {
            field.setCaretPosition (text.length());
            const auto mismatch = TI::matchReference (TI::fieldPicture (field, (float) percent / 100.0f),
                                                      "save_as_field_" + juce::String (c.name) + "_" + juce::String (percent));
            EXPECT_TRUE (mismatch.isEmpty()) << mismatch;
        }
    }
}

TEST_F (PanelTest, SaveAsFieldScrollsALongRightToLeftNameToItsCaret)
{
    open();
    auto& p = openSaveAs ("Hard Tune", "Zarmik", false);
    auto& field = p.getNameField();
    ASSERT_TRUE (field.hasKeyboardFocus (true));
    // The caret and the text beside it stay in view: typing on at the end, after Home, stepping
    // with the arrows, and typing in the middle.
    selectAllAndType (juce::String (juce::CharPointer_UTF8 ("\xd7\xa9\xd7\x99\xd7\xa8 \xd7\x90\xd7\x94\xd7\x91\xd7\x94 \xd7\x99\xd7\xa9\xd7\x9f \xd7\x9e\xd7\x90\xd7\x95\xd7\x93 \xd7\x90\xd7\xa8\xd7\x95\xd7\x9a \xd7\xa2\xd7\x9d \xd7\x94\xd7\xa8\xd7\x91\xd7\x94 \xd7\x9e\xd7\x90\xd7\x95\xd7\x93 \xd7\x9e\xd7\x99\xd7\x9c\xd7\x99\xd7\x9d \xd7\x9b\xd7\x93\xd7\x99 \xd7\x9c\xd7\x92\xd7\x9c\xd7\x95\xd7\x9c \xd7\x90\xd7\xaa \xd7\x94\xd7\xa9\xd7\x93\xd7\x94 \xd7\x94\xd7\x96\xd7\x94 \xd7\xa2\xd7\x93 \xd7\x94\xd7\xa1\xd7\x95\xd7\xa3")));
    EXPECT_TRUE (TI::caretOutOfView (field).isEmpty()) << TI::caretOutOfView (field);
    type (juce::String (juce::CharPointer_UTF8 (" \xd7\x95\xd7\xa2\xd7\x95\xd7\x93 \xd7\x9e\xd7\x99\xd7\x9c\xd7\x99\xd7\x9d \xd7\xa8\xd7\x91\xd7\x95\xd7\xaa")));
    EXPECT_TRUE (TI::caretOutOfView (field).isEmpty()) << TI::caretOutOfView (field);
    ASSERT_GT (TI::fieldInk (field).getLength(), field.getWidth() / 2);
    const auto picture = [&] (const juce::String& name) {
        for (int percent : { 100, 150 })
        {
            const auto mismatch = TI::matchReference (TI::fieldPicture (field, (float) percent / 100.0f), name + "_" + juce::String (percent));
            EXPECT_TRUE (mismatch.isEmpty()) << mismatch;
        }
    };
    picture ("save_as_field_long_hebrew_end");
    key (juce::KeyPress (juce::KeyPress::homeKey));
    EXPECT_TRUE (TI::caretOutOfView (field).isEmpty()) << TI::caretOutOfView (field);
    picture ("save_as_field_long_hebrew_home");
    for (int i = 0; i < 30; ++i)
    {
        key (juce::KeyPress (juce::KeyPress::leftKey));
        EXPECT_TRUE (TI::caretOutOfView (field).isEmpty()) << TI::caretOutOfView (field);
    }
    type (juce::String (juce::CharPointer_UTF8 ("\xd7\x97\xd7\x9d ")));
    EXPECT_TRUE (TI::caretOutOfView (field).isEmpty()) << TI::caretOutOfView (field);
    key (juce::KeyPress (juce::KeyPress::endKey));
    EXPECT_TRUE (TI::caretOutOfView (field).isEmpty()) << TI::caretOutOfView (field);
}

TEST_F (PanelTest, SaveAsShowsNamesInEveryScriptAtEachZoom)
{
    // Pictures for the eye (written into the build folder); the glyphs themselves are checked by
    // the design kit's tests.
    auto& e = open();
    const juce::String name (juce::CharPointer_UTF8 ("\xe5\xa4\x9c\xe3\x81\xae\xe5\xa3\xb0 Night Voice \xd0\x93\xd0\xbe\xd0\xbb\xd0\xbe\xd1\x81"));
    const juce::String author (juce::CharPointer_UTF8 ("\xd7\x93\xd7\xa0\xd7\x94 \xd8\xb3\xd8\xa7\xd8\xb1\xd8\xa9 \xe0\xa4\xb0\xe0\xa4\xbe\xe0\xa4\xa7\xe0\xa4\xbe \xeb\xb0\xa4"));
    for (int percent : { 100, 125, 150 })
    {
        e.setZoom (percent);
        auto& p = openSaveAs (name, author, false);
        EXPECT_EQ (p.getNameField().getText(), name);
        key (juce::KeyPress (juce::KeyPress::endKey)); // the name opens selected
        type (juce::String (juce::CharPointer_UTF8 (" \xd7\xa7\xd7\x95\xd7\x9c")));
        runMessages();
        const auto image = e.createComponentSnapshot (e.getLocalBounds(), true);
        EXPECT_TRUE (TI::writePng (image, TI::outputFolder().getChildFile ("save_as_scripts_" + juce::String (percent) + ".png")));
    }
    e.showPanel (PanelKind::none, {});
    e.setZoom (100);
}

TEST_F (PanelTest, SaveAsCancelEscapeAndAClickOutsideCloseWithoutSaving)
{
    auto& e = open();
    const std::function<void (PanelOverlay&)> closers[] = {
        [this] (PanelOverlay& p) { click (p.getSecondaryButton()); },
        [this] (PanelOverlay&) { key (juce::KeyPress (juce::KeyPress::escapeKey)); },
        [this] (PanelOverlay& p) { mouse->click (p, p.getCardBounds().getTopLeft() - juce::Point<float> (6.0f, 6.0f)); },
    };
    for (auto& close : closers)
    {
        auto& p = openSaveAs ("Hard Tune", "Zarmik", false);
        EXPECT_EQ (p.getSecondaryButton().getText(), "Cancel");
        type (" 2");
        close (p);
        EXPECT_EQ (e.getPanel(), nullptr);
        runMessages();
    }
    EXPECT_TRUE (saved.isEmpty());
}

//==============================================================================
TEST_F (PanelTest, FirstRunSignInDismissesTheOverlayThenOpensTheSignInPanel)
{
    settings()->setBool (SettingsKeys::firstRunSeen, false);
    auto& e = open();
    auto* overlay = e.getFirstRunOverlay();
    ASSERT_NE (overlay, nullptr);

    // A second window opened meanwhile shows the overlay too: nothing is stored before a click.
    {
        KestrunelEditor second (*processor);
        EXPECT_NE (second.getFirstRunOverlay(), nullptr);
    }

    click (overlay->getSignInButton());
    EXPECT_FALSE (overlay->isVisible());
    EXPECT_TRUE (settings()->getBool (SettingsKeys::firstRunSeen, false));
    ASSERT_NE (e.getPanel(), nullptr);
    EXPECT_EQ (e.getPanel()->getKind(), PanelKind::signIn);
    EXPECT_EQ (takeEvents (1), (std::vector<std::string> { "sign_in_panel_open:first_run" }));
    runMessages();
    EXPECT_EQ (e.getFirstRunOverlay(), nullptr);

    // Closing the panel leaves the overlay dismissed, in this window and the next.
    click (panel().getCloseButton());
    runMessages();
    EXPECT_EQ (e.getFirstRunOverlay(), nullptr);
    EXPECT_EQ (open().getFirstRunOverlay(), nullptr);
}

TEST_F (PanelTest, FirstRunOverlayAtEachZoom)
{
    settings()->setBool (SettingsKeys::firstRunSeen, false);
    auto& e = open();
    ASSERT_NE (e.getFirstRunOverlay(), nullptr);
    for (int percent : { 125, 150 })
    {
        e.setZoom (percent);
        expectPicture ("window_first_run_" + juce::String (percent));
    }
    // The buttons stay centred on the content.
    auto& signIn = e.getFirstRunOverlay()->getSignInButton();
    EXPECT_EQ (signIn.getBounds(), juce::Rectangle<int> (760 / 2 - 165, 480 / 2 + 34, 330, 44));
    EXPECT_EQ (e.getFirstRunOverlay()->getContinueButton().getBounds(), signIn.getBounds().translated (0, 52));
    e.setZoom (100);
}

// A right-to-left name with digits and Latin in the Save As texts, at each zoom: the subtitle and the
// line that says which file the save replaces show it as it reads alone. (The words' order is
// checked as text by the preset actions' tests; the pictures keep how the panel looks.)
// Each zoom a test of its own: while the name is typed at a large zoom, much of the window is drawn
// again and again, which takes a sanitizer build minutes.
class PanelZoomTest : public PanelTest, public ::testing::WithParamInterface<int>
{
};

TEST_P (PanelZoomTest, SaveAsTextsShowARightToLeftNameAsItReadsAlone)
{
    const int percent = GetParam();
    const juce::String name (juce::CharPointer_UTF8 ("\xd7\xa9\xd7\x99\xd7\xa8 42 Live"));
    const auto own = presetFile (name + ".json");
    auto& e = open();
    e.setZoom (percent);
    auto& p = openSaveAs (name, "Ada", true, own.getFullPathName());
    selectAllAndType (name);
    ASSERT_TRUE (p.getSaveAsTexts().replacesOwnFile);
    expectPicture ("panel_save_as_replace_right_to_left_" + juce::String (percent));
    e.showPanel (PanelKind::none, {});
    e.setZoom (100);
}

INSTANTIATE_TEST_SUITE_P (Zooms, PanelZoomTest, ::testing::Values (100, 125, 150),
                          [] (const ::testing::TestParamInfo<int>& info) { return std::to_string (info.param); });

TEST_F (PanelTest, PanelsAtLargerZooms)
{
    auto& e = open();
    for (int percent : { 125, 150 })
    {
        e.setZoom (percent);
        e.showSignInPanel ("header");
        expectPicture ("panel_sign_in_" + juce::String (percent));
        openSaveAs ("Hard Tune", "Zarmik", true);
        expectPicture ("panel_save_as_" + juce::String (percent));
    }
    e.showPanel (PanelKind::none, {});
    e.setZoom (100);
}
