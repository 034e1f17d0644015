// The banner, the footer and the editor's notices under Xvfb with a real processor, the real shared
// services and the fake cloud: the offline banner and its Retry, the footer's hints, badge, size
// text, message link and resize corner, the update toasts asked for and not, the daily footer
// message, and which addresses reach the browser.
#include "EditorTestSupport.h"
#include "ImageCompare.h"
#include "ServiceTestSupport.h"
#include "FakeAccount.h"
#include "FakeFirebase.h"
#include "editor/KestrunelEditor.h"
#include "kit/FontFallback.h"
#include "kit/Theme.h"
#include "processor/BuiltInPresets.h"
#include "services/AccountService.h"
#include "services/BrowserLauncher.h"
#include "services/CloudConfig.h"
#include "services/DeviceSettings.h"
#include "services/SharedInstance.h"
#include "services/TokenStore.h"
#include "services/UpdateCheck.h"

#include <gtest/gtest.h>

#include <limits>
#include <mutex>

using namespace Kestrunel;
using namespace Kestrunel::Testing;
namespace TI = Kestrunel::TestImages;

namespace
{
constexpr const char* docPath = "/kestrunel_update_doc.json";

std::string updateDocument (int build, const std::string& notes = "Sharper pitch tracking.",
                            const std::string& url = "https://example.com/download/kestrunel-1.7")
{
    return "{\"buildNum\": " + std::to_string (build) + ", \"version\": \"1.7.0\", \"updateNotes\": \"" + notes
           + "\", \"updateUrl\": \"" + url + "\"}";
}

bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 60000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (juce::Time::getMillisecondCounter() < end)
    {
        runMessages();
        if (condition())
            return true;
        juce::Thread::sleep (5);
    }
    runMessages();
    return condition();
}

/** Takes the pointer off the window and clears the hint a control under it left, so that a
    picture does not depend on where earlier tests left the mouse. */
void pointerAway (UIHost& host)
{
    juce::Desktop::setMousePosition ({ 1590, 990 });
    runMessages();
    host.setDescription ({});
}

juce::Image snapshot (juce::Component& c, float scale = 1.0f)
{
    return c.createComponentSnapshot (c.getLocalBounds(), true, scale).convertedToFormat (juce::Image::ARGB);
}

struct NoticesTest : public CloudTest
{
    void SetUp() override
    {
        CloudTest::SetUp();
        settings = SharedInstance<DeviceSettings>::get();
        settings->setBool (SettingsKeys::firstRunSeen, true);
        settings->setInt (SettingsKeys::zoomPercent, 100);
        settings->setInt (SettingsKeys::windowOpens, 0);
        for (auto* key : { SettingsKeys::footerMessageId, SettingsKeys::footerMessageDay })
            settings->setString (key, {});
        // A remote configuration fetched by an earlier test would be reused instead of fetched.
        for (auto* key : { SettingsKeys::remoteConfig, SettingsKeys::remoteConfigFetchedAt, SettingsKeys::firebaseInstallation })
            settings->setString (juce::String ("mock_") + key, {});
        cloud().setReply ("GET", docPath, FakeReply::json (200, updateDocument (6)));
        // The session store of these tests, set while no account thread can read the environment.
        storeFolder = std::make_unique<TempFolder>();
        storeEnv = std::make_unique<ScopedEnv> ("KESTRUNEL_TOKEN_STORE_FILE",
                                                storeFolder->get().getChildFile ("session.json").getFullPathName().toStdString());
        processor = std::make_unique<KestrunelProcessor>();
    }

    void TearDown() override
    {
        editors.clear();
        runMessages();
        processor.reset();
        other.reset();
        runMessages();
        cloud().releaseStalled();
        cloud().clearReplies();
        account.reset();
        firebase.reset();
        settings.reset();
        storeEnv.reset();
        storeFolder.reset();
    }

    KestrunelEditor& open (KestrunelProcessor& p)
    {
        editors.push_back (std::make_unique<KestrunelEditor> (p));
        return *editors.back();
    }

    void close (KestrunelEditor& e)
    {
        for (auto it = editors.begin(); it != editors.end(); ++it)
            if (it->get() == &e)
            {
                editors.erase (it);
                break;
            }
        runMessages();
    }

    /** Waits until the shared checker has finished its running check and its messages arrived. */
    bool checkFinished()
    {
        const bool finished = pumpUntil ([] {
            auto check = SharedInstance<UpdateCheck>::getIfAlive();
            if (check == nullptr)
                return false;
            const auto s = check->getState();
            return s != UpdateCheck::State::idle && s != UpdateCheck::State::checking;
        });
        // The checker announces the state it has just stored: let that message arrive.
        juce::Thread::sleep (100);
        runMessages();
        return finished;
    }

    /** The fake Firebase (remote configuration) and account services. */
    void startFakeServices (const std::string& entries = {})
    {
        const auto& config = CloudConfig::get();
        firebase = std::make_unique<FakeFirebase> (cloud(), config.projectId.toStdString(), config.apiKey.toStdString());
        account = std::make_unique<FakeAccount> (cloud(), *firebase);
        if (! entries.empty())
            firebase->setEntries (entries);
    }

    static Browser::ToastView& toastOf (KestrunelEditor& e) { return e.getBrowser().getToastView(); }

    std::shared_ptr<DeviceSettings> settings;
    std::unique_ptr<KestrunelProcessor> processor, other;
    std::vector<std::unique_ptr<KestrunelEditor>> editors;
    std::unique_ptr<FakeFirebase> firebase;
    std::unique_ptr<FakeAccount> account;
    std::unique_ptr<TempFolder> storeFolder;
    std::unique_ptr<ScopedEnv> storeEnv;
};

const char* threeMessages =
    R"({"kestrunel_footer_messages":"[{\"id\":\"m1\",\"text\":\"New vocal packs are out.\",\"link_text\":\"See them\",\"url\":\"https://example.com/packs\"},{\"id\":\"m2\",\"text\":\"Tip: hold Shift while dragging.\",\"link_text\":\"Learn more\",\"url\":\"https://example.com/tips\"},{\"id\":\"m3\",\"text\":\"Kestrunel works in every DAW.\",\"link_text\":\"Guide\",\"url\":\"https://example.com/guide\"}]"})";
} // namespace

//==============================================================================
TEST_F (NoticesTest, UpdateNoticesAskedAndUnasked)
{
    const struct
    {
        const char* name;
        FakeReply reply;
        bool available;
        juce::int32 askedKind;
        const char* askedTitle;
        const char* askedMessage;
    } cases[] = {
        { "up to date", FakeReply::json (200, updateDocument (6)), false, 1, "Zarmik Kestrunel is up to date",
          "Version 1.0.0 is the latest." },
        { "failed", FakeReply::json (500, "{}"), false, 0, "Couldn't check for updates", "Check your connection and try again." },
        { "no connection", FakeReply::redirect (302, "http://127.0.0.1:1/doc.json"), false, 0, "Couldn't check for updates",
          "Check your connection and try again." },
        // A Location that is not UTF-8: a lone continuation byte and more bytes after it.
        { "a redirect that is not text",
          FakeReply::redirect (302, "http://127.0.0.1:" + std::to_string (cloud().port()) + "/\x80" + std::string (300, 'x')), false, 0,
          "Couldn't check for updates", "Check your connection and try again." },
        { "available", FakeReply::json (200, updateDocument (7)), true, 0, "Zarmik Kestrunel 1.7.0 is available",
          "Sharper pitch tracking. You have version 1.0.0." },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        cloud().setReply ("GET", docPath, c.reply);

        // Unasked: the check every first window starts. Only an update is announced.
        auto& e = open (*processor);
        auto& toast = toastOf (e);
        ASSERT_TRUE (checkFinished());
        EXPECT_EQ (toast.serial, c.available ? 1u : 0u);
        if (c.available)
        {
            EXPECT_EQ (toast.request.kind, 0);
            EXPECT_EQ (toast.request.title, c.askedTitle);
            EXPECT_EQ (toast.request.message, c.askedMessage);
            EXPECT_EQ (toast.request.primaryLabel, "Download Update");
            EXPECT_EQ (toast.request.secondaryLabel, "Not Now");
        }

        // Asked: the answer comes when the check ends, not while it runs (the reply is held
        // meanwhile), and every outcome is reported.
        const auto before = toast.serial;
        const auto gate = std::string ("asked: ") + c.name;
        auto slow = c.reply;
        slow.afterGate (gate);
        cloud().setReply ("GET", docPath, slow);
        e.checkForUpdates();
        runMessages();
        ASSERT_TRUE (cloud().waitForHeld (gate, 1, 60000));
        runMessages();
        EXPECT_EQ (SharedInstance<UpdateCheck>::get()->getState(), UpdateCheck::State::checking);
        EXPECT_EQ (toast.serial, before);
        cloud().openGate (gate);
        ASSERT_TRUE (checkFinished());
        EXPECT_EQ (toast.serial, before + 1);
        EXPECT_EQ (toast.request.kind, c.askedKind);
        EXPECT_EQ (toast.request.title, c.askedTitle);
        EXPECT_EQ (toast.request.message, c.askedMessage);

        // The flag was used up: a later automatic result says nothing.
        SharedInstance<UpdateCheck>::get()->checkNow();
        ASSERT_TRUE (checkFinished());
        EXPECT_EQ (toast.serial, before + 1);
        close (e); // the last window releases the checker; the next case starts afresh
    }
}

TEST_F (NoticesTest, AnAutomaticUpdateNoticeIsShownOnceAcrossWindows)
{
    cloud().setReply ("GET", docPath, FakeReply::json (200, updateDocument (7)));
    auto& first = open (*processor);
    ASSERT_TRUE (checkFinished());
    EXPECT_EQ (toastOf (first).serial, 1u);

    // A second window of the same process, of another plug-in instance: no second check, no notice.
    other = std::make_unique<KestrunelProcessor>();
    auto& second = open (*other);
    auto& secondToast = toastOf (second);
    runMessages();
    juce::Thread::sleep (300);
    runMessages();
    EXPECT_EQ (secondToast.serial, 0u);
    EXPECT_EQ (cloud().requestsTo ("GET", docPath).size(), 1u);

    // The first closes and opens again while the second stays: still nothing.
    close (first);
    auto& reopened = open (*processor);
    runMessages();
    EXPECT_EQ (toastOf (reopened).serial, 0u);
    EXPECT_EQ (cloud().requestsTo ("GET", docPath).size(), 1u);

    // Asking is always answered, in the window that asked.
    reopened.checkForUpdates();
    ASSERT_TRUE (checkFinished());
    EXPECT_EQ (toastOf (reopened).serial, 1u);
    EXPECT_EQ (toastOf (reopened).request.title, "Zarmik Kestrunel 1.7.0 is available");
    EXPECT_EQ (secondToast.serial, 0u);
}

TEST_F (NoticesTest, AnUpdateNoteFromTheRightLeavesTheToastsOwnSentenceInOrder)
{
    cloud().setReply ("GET", docPath, FakeReply::json (200, updateDocument (7)));
    auto& e = open (*processor);
    OnScreen screen (e);
    ASSERT_TRUE (checkFinished());
    auto& toast = toastOf (e);
    ASSERT_EQ (toast.serial, 1u);

    // Notes written from the right, just long enough that the toast's own sentence wraps after
    // "You have": the note and the sentence each keep their direction, so that the sentence's
    // second line reads "version 1.0.0." with its full stop at its end, at every zoom.
    const juce::String word (juce::CharPointer_UTF8 ("\xd7\x92\xd7\x9d ")); // גם
    const auto font = Theme::font (400, 12.0f, 0.2f);
    const float width = (float) toast.getWidth() - 72.0f;
    juce::String notes (juce::CharPointer_UTF8 ("\xd7\x9e\xd7\xa2\xd7\xa7\xd7\x91 \xd7\x92\xd7\x95\xd7\x91\xd7\x94 \xd7\x97\xd7\x93 \xd7\x99\xd7\x95\xd7\xaa\xd7\xa8 ")); // מעקב גובה חד יותר
    while (font.getStringWidthFloat (notes + "You have version") <= width)
        notes << word;
    notes = notes.trimEnd() + ".";
    ASSERT_LE (font.getStringWidthFloat (notes + " You have"), width);
    cloud().setReply ("GET", docPath, FakeReply::json (200, updateDocument (7, notes.toStdString())));
    e.checkForUpdates();
    ASSERT_TRUE (checkFinished());
    ASSERT_EQ (toast.serial, 2u);
    EXPECT_EQ (toast.request.message, FontFallback::isolated (notes) + " You have version 1.0.0.");

    pointerAway (e);
    const auto expectPictures = [&] (const juce::String& name) {
        for (int percent : { 100, 125, 150 })
        {
            e.setZoom (percent);
            runMessages();
            const auto failure = TI::matchReference (snapshot (toast, (float) percent / 100.0f), name + "_" + juce::String (percent));
            EXPECT_TRUE (failure.isEmpty()) << failure;
        }
        e.setZoom (100);
    };
    expectPictures ("toast_update_right_to_left_note");

    // A note that itself wraps keeps reading from the right on its second line, its full stop at
    // its left end, and the sentence after it from the left.
    notes = notes.dropLastCharacters (1) + " " + notes;
    cloud().setReply ("GET", docPath, FakeReply::json (200, updateDocument (7, notes.toStdString())));
    e.checkForUpdates();
    ASSERT_TRUE (checkFinished());
    ASSERT_EQ (toast.serial, 3u);
    expectPictures ("toast_update_right_to_left_long_note");
}

TEST_F (NoticesTest, DownloadUpdateOpensTheDocumentsAddressThroughTheSafeOpener)
{
    RecordedOpener opener;
    cloud().setReply ("GET", docPath, FakeReply::json (200, updateDocument (9, "")));
    auto& e = open (*processor);
    OnScreen screen (e);
    ASSERT_TRUE (checkFinished());
    auto& toast = toastOf (e);
    ASSERT_EQ (toast.serial, 1u);
    EXPECT_EQ (toast.request.message, "You have version 1.0.0."); // no notes: no leading space
    runMessages();
    ASSERT_TRUE (toast.isShowing());
    ASSERT_TRUE (toast.primaryButton.isShowing());

    Mouse mouse (e);
    mouse.clickCentre (toast.primaryButton);
    runMessages();
    EXPECT_EQ (opener.take(), juce::StringArray ("https://example.com/download/kestrunel-1.7"));

    // A document whose address carries user-info is refused as a whole: the asked check fails.
    cloud().setReply ("GET", docPath,
                      FakeReply::json (200, updateDocument (9, "", "https://support:pw@example.com/download")));
    e.checkForUpdates();
    ASSERT_TRUE (checkFinished());
    EXPECT_EQ (toast.request.title, "Couldn't check for updates");
    EXPECT_EQ (SharedInstance<UpdateCheck>::get()->getUpdateUrl(), "https://example.com/download/kestrunel-1.7");
    EXPECT_TRUE (opener.take().isEmpty());
}

TEST_F (NoticesTest, OnlySafeAddressesReachTheBrowser)
{
    RecordedOpener opener;
    auto& e = open (*processor);
    const struct
    {
        const char* url;
        bool opened;
    } cases[] = {
        { "https://example.com/packs", true },
        { "HTTPS://EXAMPLE.COM/Packs?x=1#top", true },
        { "http://127.0.0.1:8123/callback", true },
        { "http://localhost/x", true },
        { "https://example.com/a@b", true },
        { "http://example.com/packs", false },       // plain http away from this machine
        { "https://user@example.com/", false },      // user-info
        { "https://user:pw@example.com/", false },
        { "https://example.com@evil.example/", false },
        { "https://example.com\\@evil.example/", false },
        { "https://example.com/a b", false },
        { " https://example.com/", false },
        { "https://example.com/\n--new-window", false },
        { "--help", false },
        { "javascript:alert(1)", false },
        { "file:///etc/passwd", false },
        { "mailto:someone@example.com", false },
        { "https://", false },
        { "", false },
    };
    for (const auto& c : cases)
    {
        e.openUrl (juce::String::fromUTF8 (c.url));
        const auto opened = opener.take();
        EXPECT_EQ (opened.size(), c.opened ? 1 : 0) << c.url;
        if (c.opened && opened.size() == 1)
            EXPECT_EQ (opened[0], juce::String::fromUTF8 (c.url));
    }
}

TEST_F (NoticesTest, WithoutAKnownUpdateTheUpdateAddressIsTheProductPage)
{
    RecordedOpener opener;
    cloud().setReply ("GET", docPath, FakeReply::json (500, "{}"));
    auto& e = open (*processor);
    ASSERT_TRUE (checkFinished());
    const auto url = SharedInstance<UpdateCheck>::get()->getUpdateUrl();
    EXPECT_EQ (url, CloudConfig::get().productPageUrl);

    // The test cloud sets no product page: its placeholder is never handed to the desktop.
    ASSERT_TRUE (CloudConfig::isPlaceholder (url));
    e.openUrl (url);
    EXPECT_TRUE (opener.take().isEmpty());
    EXPECT_TRUE (e.getBrowser().getToastView().isVisible());
    EXPECT_EQ (e.getBrowser().getToastView().request.title, "This link isn't available");
}

//==============================================================================
TEST_F (NoticesTest, OfflineBannerAndRetry)
{
    startFakeServices();
    account->addUser ({ "u1", "Ada", "", false });
    StoredSession session;
    session.serviceToken = account->issueServiceToken ("u1", 4102444800);
    session.userId = "u1";
    session.userName = "Ada";
    session.signedInAtMs = 1700000000000LL;
    ASSERT_TRUE (TokenStore::save (session));
    processor.reset();
    processor = std::make_unique<KestrunelProcessor>();
    auto& service = processor->getAccount();

    auto& e = open (*processor);
    OnScreen screen (e);
    auto& banner = e.getBanner();
    ASSERT_TRUE (pumpUntil ([&] { return service.isSignedIn(); }));
    EXPECT_FALSE (banner.isVisible());
    EXPECT_EQ (banner.getHeightForWidth (760), 0);
    EXPECT_EQ (e.getBrowser().getBounds(), juce::Rectangle<int> (10, 62, 416, 386));

    // The profile cannot be reached: offline, with the banner under the header and the body below it.
    cloud().queueReply ("GET", "/user/profile", FakeReply::redirect (302, "http://127.0.0.1:1/user/profile"));
    service.requestRefresh();
    ASSERT_TRUE (pumpUntil ([&] { return banner.getMode() == Banner::Mode::offline; }));
    ASSERT_TRUE (service.isOffline());
    EXPECT_TRUE (banner.isVisible());
    EXPECT_TRUE (banner.getRetryButton().isVisible());
    const int h = banner.getHeightForWidth (760);
    EXPECT_EQ (banner.getBounds(), juce::Rectangle<int> (0, 52, 760, h));
    EXPECT_EQ (e.getBrowser().getY(), 52 + h + 10);
    const auto retry = banner.getRetryButton().getBounds();
    EXPECT_EQ (retry.getRight(), 760 - 12);
    EXPECT_EQ (retry.getCentreY(), h / 2);

    // Offline, the community tabs list nothing and say why; Factory still lists its presets.
    auto& browser = e.getBrowser();
    for (auto [tab, caption] : { std::pair (PresetLibrary::Tab::featured, "Featured"), std::pair (PresetLibrary::Tab::new_, "New"),
                                 std::pair (PresetLibrary::Tab::favorited, "Favorited") })
    {
        browser.selectTab (tab);
        runMessages();
        auto& empty = browser.getEmptyState();
        EXPECT_TRUE (browser.getRowList().getEntries().isEmpty()) << caption;
        EXPECT_TRUE (empty.isVisible()) << caption;
        EXPECT_EQ (empty.getTitle(), juce::String (caption) + " needs a connection");
        EXPECT_EQ (empty.getMessage(), "Your files in My Presets and every factory preset still work offline.");
        EXPECT_TRUE (empty.actionButton.isVisible());
        EXPECT_EQ (empty.actionButton.getText(), "Retry");
        EXPECT_FALSE (browser.getSearchButton().isVisible());
        EXPECT_FALSE (browser.getSourceFilterView().isVisible());
    }
    browser.selectTab (PresetLibrary::Tab::factory);
    runMessages();
    EXPECT_FALSE (browser.getRowList().getEntries().isEmpty());
    EXPECT_TRUE (browser.getSearchButton().isVisible());

    // The message wraps into more 16 px lines in a narrower banner; hidden takes nothing.
    const int lineGap = 16;
    EXPECT_GE (banner.getHeightForWidth (300) - banner.getHeightForWidth (1440), 2 * lineGap);
    EXPECT_EQ ((banner.getHeightForWidth (300) - banner.getHeightForWidth (1440)) % lineGap, 0);

    e.stopTimer();
    pointerAway (e);
    for (int percent : { 100, 125, 150 })
    {
        const auto failure = TI::matchReference (snapshot (banner, percent / 100.0f), "banner_offline_" + juce::String (percent));
        EXPECT_TRUE (failure.isEmpty()) << failure;
    }
    e.setContentSize (640, 420);
    pointerAway (e);
    EXPECT_TRUE (e.getControls().isCompact());
    auto failure = TI::matchReference (snapshot (e), "window_640x420_offline");
    EXPECT_TRUE (failure.isEmpty()) << failure;
    e.setContentSize (760, 480);

    // Retry, clicked: the account tries again at once; the connection is back, the banner goes
    // and the body takes its space back.
    const auto profiles = cloud().requestsTo ("GET", "/user/profile").size();
    Mouse mouse (e);
    mouse.clickCentre (banner.getRetryButton());
    ASSERT_TRUE (pumpUntil ([&] { return banner.getMode() == Banner::Mode::hidden; }));
    EXPECT_GT (cloud().requestsTo ("GET", "/user/profile").size(), profiles);
    EXPECT_FALSE (banner.isVisible());
    EXPECT_FALSE (banner.getRetryButton().isVisible());
    EXPECT_EQ (e.getBrowser().getBounds(), juce::Rectangle<int> (10, 62, 416, 386));

    // Offline again, the empty state's own Retry also brings the account and the tab back (the
    // browser takes the account's news in on the window's frame timer, stopped above for pictures).
    e.startTimer (KestrunelEditor::timerMs);
    cloud().queueReply ("GET", "/user/profile", FakeReply::redirect (302, "http://127.0.0.1:1/user/profile"));
    service.requestRefresh();
    ASSERT_TRUE (pumpUntil ([&] { return service.isOffline(); }));
    browser.selectTab (PresetLibrary::Tab::featured);
    runMessages();
    ASSERT_TRUE (browser.getEmptyState().actionButton.isVisible());
    mouse.clickCentre (browser.getEmptyState().actionButton);
    ASSERT_TRUE (pumpUntil ([&] { return ! service.isOffline(); }));
    ASSERT_TRUE (pumpUntil ([&] {
        auto& empty = browser.getEmptyState();
        return ! empty.isVisible() || empty.getTitle() != "Featured needs a connection";
    }));
    EXPECT_TRUE (browser.getSearchButton().isVisible());

    close (e);
    processor.reset();
    TokenStore::save (StoredSession{});
}

//==============================================================================
TEST_F (NoticesTest, FooterMessagesStartWithTheSixthWindowAndChangeOnceADay)
{
    RecordedOpener opener;
    startFakeServices (threeMessages);
    const auto today = juce::Time::getCurrentTime().formatted ("%Y-%m-%d");

    // Four windows opened before: this one is the fifth and places nothing, even when the
    // remote configuration arrives.
    settings->setInt (SettingsKeys::windowOpens, 4);
    auto& fifth = open (*processor);
    EXPECT_EQ (fifth.getWindowOpens(), 5);
    ASSERT_TRUE (pumpUntil ([&] { return processor->getAccount().getFooterMessages().size() == 3; }));
    processor->loadPreset (makeStarterPresets()[1]);
    runMessages();
    EXPECT_TRUE (fifth.getFooter().getMessage().id.isEmpty());
    EXPECT_TRUE (settings->getString (SettingsKeys::footerMessageDay, {}).isEmpty());
    close (fifth);

    // The sixth places today's message on its first change message.
    auto& sixth = open (*processor);
    EXPECT_EQ (sixth.getWindowOpens(), 6);
    EXPECT_TRUE (sixth.getFooter().getMessage().id.isEmpty()); // not at construction
    processor->loadPreset (makeStarterPresets()[2]);
    runMessages();
    const auto chosen = sixth.getFooter().getMessage();
    EXPECT_TRUE (chosen.id == "m1" || chosen.id == "m2" || chosen.id == "m3") << chosen.id;
    EXPECT_EQ (settings->getString (SettingsKeys::footerMessageDay, {}), today);
    EXPECT_EQ (settings->getString (SettingsKeys::footerMessageId, {}), chosen.id);

    // Another window the same day shows the same one; the first keeps its message.
    other = std::make_unique<KestrunelProcessor>();
    auto& seventh = open (*other);
    other->loadPreset (makeStarterPresets()[1]);
    runMessages();
    EXPECT_EQ (seventh.getFooter().getMessage().id, chosen.id);

    // The message's link opens through the safe opener, clicked as a person does.
    {
        OnScreen screen (seventh);
        seventh.stopTimer();
        pointerAway (seventh); // a pointer resting on a control would show its description instead
        auto& footer = seventh.getFooter();
        Mouse mouse (seventh);
        const auto link = footer.linkBounds();
        ASSERT_FALSE (link.isEmpty());
        mouse.click (footer, link.getCentre());
        runMessages();
        EXPECT_EQ (opener.take(), juce::StringArray (chosen.url));
    }

    // The next local day (the stored day is an earlier one) a new pick is made and stored.
    settings->setString (SettingsKeys::footerMessageDay, "2001-01-01");
    settings->setString (SettingsKeys::footerMessageId, "gone");
    auto& nextDay = open (*other);
    other->loadPreset (makeStarterPresets()[2]);
    runMessages();
    const auto picked = nextDay.getFooter().getMessage().id;
    EXPECT_TRUE (picked == "m1" || picked == "m2" || picked == "m3") << picked;
    EXPECT_EQ (settings->getString (SettingsKeys::footerMessageDay, {}), today);
    EXPECT_EQ (settings->getString (SettingsKeys::footerMessageId, {}), picked);

    // An id no longer in the list (the list changed during the day) places nothing.
    settings->setString (SettingsKeys::footerMessageDay, today);
    settings->setString (SettingsKeys::footerMessageId, "gone");
    auto& stale = open (*other);
    other->loadPreset (makeStarterPresets()[1]);
    runMessages();
    EXPECT_TRUE (stale.getFooter().getMessage().id.isEmpty());
}

TEST_F (NoticesTest, AWindowCountAtItsLimitOrOutOfRangeStaysAtTheLargestAndShowsTheFooterMessages)
{
    // A count never wraps: one at the largest int stays there, and a stored number no count can
    // be (past the largest, below zero) reads as the largest. A window then starts and shows the
    // footer's messages as any window past the fifth does.
    startFakeServices (threeMessages);
    constexpr int largest = std::numeric_limits<int>::max();
    const struct
    {
        const char* stored;
        int counted; // what the first window's opening counts
    } cases[] = {
        { "2147483647", largest },
        { "2147483646", largest },
        { "2147483648", largest },
        { "4294967301", largest }, // 2^32 + 5: not read as 5
        { "99999999999999999999999", largest },
        { "-1", largest },
        { "-2147483648", largest },
        { "-9999999999", largest },
        { " 7", 8 },
        { "4", 5 },   // the fifth window shows none, the sixth does
        { "abc", 1 }, // no number: counted from nothing, as before
    };

    int preset = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String ("stored \"") + c.stored + "\"");
        settings->setString (SettingsKeys::windowOpens, c.stored);
        settings->setString (SettingsKeys::footerMessageDay, {});
        settings->setString (SettingsKeys::footerMessageId, {});

        // Opened twice: the count stays at its limit and the second window shows messages too.
        for (const int opening : { 1, 2 })
        {
            SCOPED_TRACE ("opening " + juce::String (opening));
            const auto expected = c.counted == largest ? largest : c.counted + opening - 1;
            auto& window = open (*processor);
            EXPECT_EQ (window.getWindowOpens(), expected);
            EXPECT_EQ (DeviceSettings().getString (SettingsKeys::windowOpens, {}), juce::String (expected)) << "the file's count";
            ASSERT_TRUE (pumpUntil ([&] { return processor->getAccount().getFooterMessages().size() == 3; }));
            processor->loadPreset (makeStarterPresets()[preset]);
            preset = 3 - preset;
            runMessages();
            EXPECT_EQ (window.getFooter().getMessage().id.isNotEmpty(), expected > 5);
            close (window);
        }
    }
}

TEST_F (NoticesTest, AFooterMessageIdOfDeepXmlFromTheCloudIsStoredAsTextAndReadBack)
{
    // The remote configuration names a message whose id is thirty thousand "<a>" (about 90 KB):
    // it is text to store like any other, in this run and the next.
    juce::String id;
    for (int i = 0; i < 30000; ++i)
        id << "<a>";
    auto* message = new juce::DynamicObject();
    message->setProperty ("id", id);
    message->setProperty ("text", "New vocal packs are out.");
    auto* entries = new juce::DynamicObject();
    entries->setProperty ("kestrunel_footer_messages", juce::JSON::toString (juce::var (juce::Array<juce::var> { juce::var (message) }), true));
    startFakeServices (juce::JSON::toString (juce::var (entries), true).toStdString());

    settings->setInt (SettingsKeys::windowOpens, 5);
    auto& sixth = open (*processor);
    ASSERT_TRUE (pumpUntil ([&] { return processor->getAccount().getFooterMessages().size() == 1; }));
    processor->loadPreset (makeStarterPresets()[2]);
    runMessages();
    EXPECT_EQ (sixth.getFooter().getMessage().id, id);
    EXPECT_EQ (settings->getString (SettingsKeys::footerMessageId, {}), id);

    // The next day a window picks again from the stored configuration.
    settings->setString (SettingsKeys::footerMessageDay, "2001-01-01");
    settings->setString (SettingsKeys::footerMessageId, {});
    other = std::make_unique<KestrunelProcessor>();
    auto& nextDay = open (*other);
    other->loadPreset (makeStarterPresets()[1]);
    runMessages();
    EXPECT_EQ (nextDay.getFooter().getMessage().id, id);

    // The file holds it as text, and another store reads it back.
    EXPECT_FALSE (settings->getFile().loadFileAsString().contains ("<a>"));
    EXPECT_EQ (DeviceSettings().getString (SettingsKeys::footerMessageId, {}), id);
}

TEST_F (NoticesTest, FooterHintsBadgeSizeTextLinkAndCorner)
{
    RecordedOpener opener;
    auto& e = open (*processor);
    OnScreen screen (e);
    e.stopTimer();
    pointerAway (e);
    auto& footer = e.getFooter();
    Mouse mouse (e);
    EXPECT_EQ (footer.getBounds(), juce::Rectangle<int> (0, 458, 760, 22));
    EXPECT_EQ (Footer::defaultHints(),
               juce::String (juce::CharPointer_UTF8 ("Drag or scroll a control \xc2\xb7 Shift for fine \xc2\xb7 Double-click to reset "
                                                     "\xc2\xb7 Click a chain module to bypass it")));
    EXPECT_EQ (footer.cornerBounds(), juce::Rectangle<int> (738, 0, 22, 22));

    const auto shoot = [&] (const juce::String& name) {
        for (int percent : { 100, 125, 150 })
        {
            const auto failure = TI::matchReference (snapshot (footer, percent / 100.0f), name + "_" + juce::String (percent));
            EXPECT_TRUE (failure.isEmpty()) << failure;
        }
    };
    shoot ("footer_hints");

    // Fine dragging and a zoom: the badge and the size text take room from the right of the hints.
    e.setFineMode (true);
    footer.setSizeText ("125%");
    shoot ("footer_fine_zoom");
    e.setFineMode (false);
    footer.setSizeText ({});

    // A message with its link; the link underlined under the mouse.
    FooterMessage message { "m1", "New vocal packs are out.", "See them", "https://example.com/packs" };
    footer.setMessage (message);
    const auto link = footer.linkBounds();
    EXPECT_FLOAT_EQ (link.getX(), 12.0f + Theme::textWidth ("New vocal packs are out. ", Theme::font (500, 10.5f, 0.2f)));
    EXPECT_FLOAT_EQ (link.getWidth(), Theme::textWidth ("See them", Theme::font (700, 10.5f, 0.2f)) + 2.0f);
    // From a point off the link first: a move to where the pointer already is sends no event.
    mouse.move (footer, { 2.0f, 2.0f });
    mouse.move (footer, link.getCentre());
    EXPECT_TRUE (footer.isLinkHovered());
    EXPECT_EQ (footer.getMouseCursor(), juce::MouseCursor (juce::MouseCursor::PointingHandCursor));
    shoot ("footer_message_hovered");

    // A description hides the message and its link, which then cannot be clicked.
    e.setDescription ("Strength: how firmly notes are pulled");
    EXPECT_TRUE (footer.linkBounds().isEmpty());
    mouse.click (footer, link.getCentre());
    EXPECT_TRUE (opener.take().isEmpty());
    e.setDescription ({});
    mouse.click (footer, link.getCentre());
    EXPECT_EQ (opener.take(), juce::StringArray ("https://example.com/packs"));

    // A press on the link dragged away and back is no click.
    mouse.move (footer, link.getCentre());
    mouse.down (footer, link.getCentre());
    mouse.drag (footer, link.getCentre() + juce::Point<float> (30.0f, 0.0f));
    mouse.drag (footer, link.getCentre());
    mouse.up (footer, link.getCentre());
    EXPECT_TRUE (opener.take().isEmpty());

    // The corner: the resize cursor, then start, drags and end; the size shows while resizing.
    const auto corner = footer.cornerBounds().getCentre().toFloat();
    mouse.move (footer, corner);
    EXPECT_EQ (footer.getMouseCursor(), juce::MouseCursor (juce::MouseCursor::BottomRightCornerResizeCursor));
    EXPECT_FALSE (footer.isLinkHovered());
    const auto cornerInContent = e.getContent().getLocalPoint (&footer, corner);
    mouse.down (footer, corner);
    mouse.drag (e.getContent(), cornerInContent + juce::Point<float> (40.0f, 20.0f));
    EXPECT_EQ (footer.getSizeText(), juce::String (juce::CharPointer_UTF8 ("800 \xc3\x97 500")));
    EXPECT_EQ (e.getContentSize(), juce::Point<int> (800, 500));
    shoot ("footer_resizing");
    mouse.up (e.getContent(), cornerInContent + juce::Point<float> (40.0f, 20.0f));
    EXPECT_EQ (footer.getSizeText(), "");
    EXPECT_TRUE (opener.take().isEmpty());

    // In a short footer the badge and the size text keep their room and the hint is cut.
    footer.setBounds (0, 0, 260, 22);
    e.setDescription ("Strength: how firmly notes are pulled to the scale");
    e.setFineMode (true);
    footer.setSizeText ("150%");
    shoot ("footer_narrow");
    e.setFineMode (false);
    footer.setSizeText ({});
    e.setDescription ({});

    // A footer of at most 38 px has no room for text but still draws its grip.
    footer.setBounds (0, 0, 38, 22);
    const auto narrow = snapshot (footer);
    EXPECT_GT (TI::countLit (narrow, { 24, 8, 10, 10 }, 60), 4);
    EXPECT_EQ (TI::countLit (narrow, { 0, 2, 22, 20 }, 60), 0);
    e.layoutContent();
}

TEST_F (NoticesTest, WindowWithAMessageAndFineBadgeAtEachZoom)
{
    auto& e = open (*processor);
    OnScreen screen (e);
    e.stopTimer();
    pointerAway (e);
    e.getControls().setInputPitch (61.0f, -100.0f);
    e.getFooter().setMessage ({ "m2", "Tip: hold Shift while dragging.", "Learn more", "https://example.com/tips" });
    e.setFineMode (true);
    for (int percent : { 100, 125, 150 })
    {
        e.setZoom (percent);
        runMessages();
        const auto failure = TI::matchReference (snapshot (e), "window_footer_message_" + juce::String (percent));
        EXPECT_TRUE (failure.isEmpty()) << failure;
    }
    e.setZoom (100);
}
