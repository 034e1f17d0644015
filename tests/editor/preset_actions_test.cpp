// The editor's preset actions under Xvfb with the real processor, library and community client
// against the fake cloud: loads (with downloads), the Open Preset dialog, saving the current sound
// and community presets through the Save As panel, copying an opened file into My Presets, and
// removal with Undo. Each action is checked by the toast it leaves, word for word, by what lands on
// disk and by the analytics events it sends. Events come in through the component tree.
#include "ChromiumEdits.h"
#include "EditorTestSupport.h"
#include "ImageCompare.h"
#include "FakeCommunity.h"
#include "ServiceTestSupport.h"
#include "../common/raw_files.h"
#include "editor/KestrunelEditor.h"
#include "kit/FontFallback.h"
#include "views/PresetMenu.h"
#include "processor/BuiltInPresets.h"
#include "processor/PresetFiles.h"
#include "services/DeviceSettings.h"
#include "services/SharedInstance.h"
#include "services/UpdateCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

using namespace Kestrunel;
using namespace Kestrunel::Testing;
using Tab = PresetLibrary::Tab;

namespace
{
const juce::String myPresetsText (juce::CharPointer_UTF8 ("Documents \xe2\x80\xba Zarmik \xe2\x80\xba My Presets"));

juce::String validPresetText()
{
    for (const auto& p : factoryPresets())
        if (p.data.isNotEmpty())
            return p.data;
    return factoryPresetJson (factoryPresets()[0].id.fromLastOccurrenceOf ("/", false, false));
}

/** A valid preset document told apart from others by its description. */
std::string presetDescribedAs (const juce::String& description)
{
    auto parsed = juce::JSON::parse (validPresetText());
    parsed.getDynamicObject()->setProperty ("description", description);
    return juce::JSON::toString (parsed).toStdString();
}

/** A valid preset document that says it was made for another engine version. */
juce::String presetForEngine (int version)
{
    auto parsed = juce::JSON::parse (validPresetText());
    parsed.getDynamicObject()->setProperty ("engineVersion", version);
    return juce::JSON::toString (parsed);
}

/** A signed-in account for the community client, as the program's account service would be. */
class SignedInAccount : public PresetCloud::Account
{
public:
    juce::String getServiceToken() const override { return "token-1"; }
    juce::String getUserId() const override { return "42"; }
    int32_t getStatus() const override { return 1; }
    void requestRefresh() override {}
    juce::ChangeBroadcaster& changes() override { return broadcaster; }

private:
    juce::ChangeBroadcaster broadcaster;
};

/** The toast as the user sees it. */
struct Toast
{
    bool shown = false;
    int kind = 0;
    juce::String title, message, primary, secondary;

    bool operator== (const Toast& o) const
    {
        return shown == o.shown && kind == o.kind && title == o.title && message == o.message && primary == o.primary
            && secondary == o.secondary;
    }
};

std::ostream& operator<< (std::ostream& os, const Toast& t)
{
    return os << (t.shown ? "shown" : "hidden") << " kind " << t.kind << " [" << t.title << "] [" << t.message << "] ["
              << t.primary << "] [" << t.secondary << "]";
}

Toast problem (const juce::String& title, const juce::String& message, const juce::String& primary = {},
               const juce::String& secondary = "Dismiss")
{
    return { true, 0, title, message, primary, secondary };
}

Toast done (const juce::String& title, const juce::String& message, const juce::String& primary = {})
{
    return { true, 1, title, message, primary, {} };
}

juce::String utf8 (const char* text)
{
    return juce::String (juce::CharPointer_UTF8 (text));
}

} // namespace

//==============================================================================
class PresetActionsTest : public CloudTest
{
protected:
    void SetUp() override
    {
        CloudTest::SetUp();
        root = std::make_unique<TempFolder>();
        if (realTrash)
        {
            // My Presets in a home of the test's own, where removal goes to the desktop's Trash.
            const auto home = root->get().getChildFile ("home");
            home.createDirectory();
            env.push_back (std::make_unique<ScopedEnv> ("HOME", home.getFullPathName().toStdString()));
            for (auto* name : { "KESTRUNEL_SETTINGS_DIR", "XDG_DATA_HOME", "XDG_CONFIG_HOME" })
                env.push_back (std::make_unique<ScopedEnv> (name, std::nullopt));
        }
        else
        {
            env.push_back (std::make_unique<ScopedEnv> ("KESTRUNEL_SETTINGS_DIR", root->get().getFullPathName().toStdString()));
        }

        cloud().setReply ("POST", "/mixpanel/track", FakeReply::json (200, R"({"status":1})"));
        cloud().setReply ("POST", "/mixpanel/engage", FakeReply::json (200, R"({"status":1})"));
        community = std::make_unique<FakeCommunity> (cloud());
        PresetCloud::Options options;
        options.account = account;
        // A reply that never comes counts as no connection after a while; one that comes is never
        // cut short, however loaded the machine.
        options.limits.connectTimeoutMs = 15000;
        options.limits.totalTimeoutMs = 15000;
        PresetCloud::setDefaultOptions (options);

        auto settings = SharedInstance<DeviceSettings>::get();
        settings->setBool (SettingsKeys::firstRunSeen, true);
        settings->setInt (SettingsKeys::zoomPercent, 100);
        processor = std::make_unique<KestrunelProcessor>();
        editor = std::make_unique<KestrunelEditor> (*processor);
        editor->stopTimer(); // frames are driven by pump()
        editor->setContentSize (900, 900); // room for a dozen rows
        screen = std::make_unique<OnScreen> (*editor);
        mouse = std::make_unique<Mouse> (*editor);
        sentAnalyticsEvents (eventsSeen);
    }

    void TearDown() override
    {
        mouse.reset();
        screen.reset();
        editor.reset();
        runMessages();
        processor.reset();
        runMessages();
        cloud().releaseStalled();
        community.reset();
        PresetCloud::setDefaultOptions ({});
        while (! env.empty())
            env.pop_back();
        root.reset();
    }

    Browser& browser() { return editor->getBrowser(); }
    PresetLibrary& library() { return editor->getLibrary(); }
    juce::File myPresets() const { return myPresetsFolder(); }
    juce::String current() const { return processor->getCurrentPreset().name; }

    /** Messages and the editor's frames for a while. */
    void pump (int ms)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
        do
        {
            runMessages();
            browser().frameTick();
            juce::Thread::sleep (5);
        } while ((juce::int32) (juce::Time::getMillisecondCounter() - end) < 0);
    }

    bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 60000)
    {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (! condition())
        {
            if ((juce::int32) (juce::Time::getMillisecondCounter() - end) >= 0)
                return false;
            pump (10);
        }
        return true;
    }

    Toast toast()
    {
        auto& view = browser().getToastView();
        Toast t;
        t.shown = view.isVisible();
        t.kind = view.request.kind;
        t.title = view.request.title;
        t.message = view.request.message;
        t.primary = view.primaryButton.isVisible() ? view.primaryButton.getText() : juce::String();
        t.secondary = view.secondaryButton.isVisible() ? view.secondaryButton.getText() : juce::String();
        return t;
    }

    void hideToast() { browser().getToastView().setVisible (false); }

    /** The events sent since the last call, without the session's own. */
    std::vector<std::pair<juce::String, juce::var>> events()
    {
        std::vector<std::pair<juce::String, juce::var>> out;
        for (auto& e : sentAnalyticsEvents (eventsSeen))
            if (e.first != "session_start" && e.first != "engine_init" && ! e.first.startsWith ("$"))
                out.push_back (e);
        return out;
    }

    juce::StringArray eventNames()
    {
        juce::StringArray names;
        for (auto& e : events())
            names.add (e.first);
        return names;
    }

    /** Shows a community tab with these items and waits for its rows. */
    void showFeatured (std::vector<std::string> items)
    {
        const int count = (int) items.size();
        community->setFeatured (std::move (items));
        library().setLoomstedPresetsOnly (false);
        browser().selectTab (Tab::featured);
        ASSERT_TRUE (pumpUntil ([&] { return browser().getRowList().getEntries().size() == count; }));
    }

    void showMyPresets()
    {
        library().rescan();
        browser().selectTab (Tab::my_presets);
        pump (30);
    }

    int rowOf (const juce::String& name)
    {
        const auto& entries = browser().getRowList().getEntries();
        for (int i = 0; i < entries.size(); ++i)
            if (entries.getReference (i).info.name == name)
                return i;
        return -1;
    }

    /** The row of the file named by these bytes (rows of names that are not UTF-8 show alike). */
    int rowOfFile (const std::string& path)
    {
        const auto& entries = browser().getRowList().getEntries();
        for (int i = 0; i < entries.size(); ++i)
            if (entries.getReference (i).filePath.toStdString() == path)
                return i;
        return -1;
    }

    void clickRow (int row)
    {
        ASSERT_GE (row, 0);
        mouse->click (browser().getRowList(), { 120.0f, 48.0f * (float) row + 20.0f });
    }

    /** The row's menu, opened by its menu button. */
    PresetMenu* openRowMenu (int row)
    {
        auto& rows = browser().getRowList();
        const juce::Point<float> button ((float) rows.getWidth() - 100.0f, 48.0f * (float) row + 24.0f);
        mouse->move (rows, button);
        mouse->click (rows, button);
        return dynamic_cast<PresetMenu*> (editor->getPopupLayer().popup.get());
    }

    void chooseMenuItem (PresetMenu& menu, const juce::String& text)
    {
        for (int i = 0; i < menu.getNumItems(); ++i)
            if (menu.getItem (i).text == text)
            {
                mouse->click (menu, menu.rowBounds (i).getCentre());
                runMessages();
                return;
            }
        ADD_FAILURE() << "no menu item " << text;
    }

    juce::File writePreset (const juce::File& file, const juce::String& text, juce::int64 modifiedMs = 0)
    {
        file.getParentDirectory().createDirectory();
        EXPECT_TRUE (file.replaceWithText (text));
        if (modifiedMs != 0)
            file.setLastModificationTime (juce::Time (modifiedMs));
        return file;
    }

    juce::StringArray myPresetFiles() const
    {
        juce::StringArray names;
        for (const auto& f : myPresets().findChildFiles (juce::File::findFiles, false, "*.json"))
            names.add (f.getFileName());
        names.sort (true);
        return names;
    }

    PanelOverlay& saveAsPanel()
    {
        auto* panel = editor->getPanel();
        EXPECT_NE (panel, nullptr);
        EXPECT_EQ (panel->getKind(), PanelKind::saveAs);
        runMessages(); // the field takes the focus once the panel is on screen
        return *panel;
    }

    /** Replaces the name field's text by typing, as a person does after selecting all. */
    void typeName (PanelOverlay& panel, const juce::String& text)
    {
        auto& field = panel.getNameField();
        field.grabKeyboardFocus();
        field.selectAll();
        auto* peer = editor->getPeer();
        if (text.isEmpty())
            peer->handleKeyPress (juce::KeyPress (juce::KeyPress::deleteKey));
        for (auto c : text)
            peer->handleKeyPress (juce::KeyPress ((int) c, {}, c));
        runMessages(); // the field tells its listeners of changes through a posted message
    }

    /** The pointer over a bare part of the header, so that nothing shows a hover look or hint. */
    void restThePointer()
    {
        mouse->move (editor->getHeader(), { 200.0f, 6.0f });
        pump (20);
    }

    /** One press of Return in the focused field; with `deliver` false its posted notice waits. */
    void pressReturn (bool deliver = true)
    {
        editor->getPeer()->handleKeyPress (juce::KeyPress (juce::KeyPress::returnKey));
        if (deliver)
            runMessages();
    }

    bool realTrash = false;
    std::unique_ptr<TempFolder> root;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    std::shared_ptr<SignedInAccount> account = std::make_shared<SignedInAccount>();
    std::unique_ptr<FakeCommunity> community;
    std::unique_ptr<KestrunelProcessor> processor;
    std::unique_ptr<KestrunelEditor> editor;
    std::unique_ptr<OnScreen> screen;
    std::unique_ptr<Mouse> mouse;
    size_t eventsSeen = 0;
};

//==============================================================================
// Loading

TEST_F (PresetActionsTest, CommunityDownloadOutcomesWordForWord)
{
    struct Case
    {
        const char* what;
        FakeReply reply;
        Toast expected; // its texts name "Preset <id>" and the current preset; see below
    };
    const juce::String still = " is still loaded.";
    const auto cur = current();
    const std::vector<Case> cases {
        { "f0: 200 with a preset", FakeReply::json (200, validPresetText().toStdString()), {} },
        { "f1: no reply at all", FakeReply::stall(),
          problem ("Couldn't download Preset f1", "Check your connection and try again. " + cur + still) },
        { "f2: 404", FakeReply::json (404, R"({"errors":[{"message":"preset not found"}]})"),
          problem ("Preset f2 isn't available any more", "Its creator unpublished it. " + cur + still) },
        { "f3: 200 naming an effect this build lacks", FakeReply::json (200, R"({"effect_uid":"no-such-effect","polish":{}})"),
          problem ("Preset f3 needs a newer version of Kestrunel",
                   "It's built on a Zarmik effect this copy of Kestrunel doesn't have. " + cur + still, "Update Kestrunel", "Not Now") },
        { "f4: 500 with a message", FakeReply::json (500, R"({"error":{"message":"Service busy"}})"),
          problem ("Couldn't load Preset f4", "Service busy " + cur + still) },
        { "f5: 500 without one", FakeReply::json (500, ""),
          problem ("Couldn't load Preset f5", "Zarmik didn't send it. " + cur + still) },
        { "f6: 403", FakeReply::json (403, R"({"errors":[{"message":"Not yours"}]})"),
          problem ("Couldn't load Preset f6", "Not yours " + cur + still) },
        // An update cannot mend a damaged download: it is told as damaged, with nothing to show
        // in a folder; one saved with a newer engine names that engine.
        { "f7: 200 cut short", FakeReply::json (200, validPresetText().substring (0, 40).toStdString()),
          problem ("Couldn't load Preset f7",
                   "Preset f7 is damaged or incomplete. Ask the person who sent it for a new copy. " + cur + still) },
        { "f8: 200 saved with a newer engine", FakeReply::json (200, presetForEngine (18).toStdString()),
          problem ("Preset f8 needs a newer version of Kestrunel",
                   "It was saved with engine 18, and this copy of Kestrunel runs 16. Update Kestrunel to load it. " + cur + still,
                   "Update Kestrunel", "Not Now") },
        // Nothing at all, an empty object or bytes that are no text are damaged too: an update
        // would not mend them.
        { "f9: 200 with an empty body", FakeReply::json (200, ""),
          problem ("Couldn't load Preset f9",
                   "Preset f9 is damaged or incomplete. Ask the person who sent it for a new copy. " + cur + still) },
        { "f10: 200 with an empty object", FakeReply::json (200, "{}"),
          problem ("Couldn't load Preset f10",
                   "Preset f10 is damaged or incomplete. Ask the person who sent it for a new copy. " + cur + still) },
        { "f11: 200 with binary bytes", FakeReply::bytes (200, std::string ("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png"),
          problem ("Couldn't load Preset f11",
                   "Preset f11 is damaged or incomplete. Ask the person who sent it for a new copy. " + cur + still) },
    };
    const int signedOutRow = (int) cases.size();
    const auto signedOutId = "f" + std::to_string (signedOutRow);
    std::vector<std::string> items;
    for (int i = 0; i <= signedOutRow; ++i)
        items.push_back (FakeCommunity::item ("f" + std::to_string (i)));
    showFeatured (items);
    for (size_t i = 0; i < cases.size(); ++i)
        cloud().queueReply ("GET", "/preset/f" + std::to_string (i) + "/download", cases[i].reply);
    cloud().queueReply ("GET", "/preset/" + signedOutId + "/download", FakeReply::json (401, R"({"errors":[{"message":"expired"}]})"));

    // The successful download first: everything after it names it as the current preset.
    for (size_t i = 1; i < cases.size(); ++i)
    {
        SCOPED_TRACE (cases[i].what);
        hideToast();
        clickRow ((int) i);
        EXPECT_EQ (browser().getLoadingId(), "cloud/f" + juce::String ((int) i)) << "its row shows the spinner";
        ASSERT_TRUE (pumpUntil ([&] { return browser().getLoadingId().isEmpty(); }, 60000));
        pump (20);
        EXPECT_EQ (toast(), cases[i].expected);
        EXPECT_EQ (current(), cur) << "a failed download changes nothing";
        EXPECT_FALSE (PresetCloud::presetCacheFile ("f" + std::to_string (i)).exists()) << "nothing is kept of it";
    }
    EXPECT_EQ (browser().statusOf ("cloud/f3"), 0) << "an effect this build lacks marks no row";
    for (auto damaged : { "cloud/f7", "cloud/f9", "cloud/f10", "cloud/f11" })
        EXPECT_EQ (browser().statusOf (damaged), 1) << damaged;
    EXPECT_EQ (browser().statusOf ("cloud/f8"), 2);

    hideToast();
    clickRow (0);
    ASSERT_TRUE (pumpUntil ([&] { return processor->getCurrentPreset().id == "cloud/f0"; }, 60000));
    EXPECT_EQ (current(), "Preset f0");
    EXPECT_FALSE (toast().shown);
    EXPECT_EQ (browser().getLoadingId(), "");
    EXPECT_TRUE (PresetCloud::presetCacheFile ("f0").existsAsFile()) << "the download is kept";

    // A community entry that already carries its data loads at once, without a download.
    auto known = browser().getRowList().getEntries()[signedOutRow];
    known.info.data = validPresetText();
    editor->loadPreset (known);
    EXPECT_EQ (processor->getCurrentPreset().id, juce::String ("cloud/" + signedOutId));
    EXPECT_EQ (browser().getLoadingId(), "");
    processor->loadPreset (makeStarterPresets()[0]);
    pump (50);
    EXPECT_TRUE (cloud().requestsTo ("GET", "/preset/" + signedOutId + "/download").empty());

    // 401: the sign-in panel opens in place of a toast.
    clickRow (signedOutRow);
    ASSERT_TRUE (pumpUntil ([&] { return editor->getPanel() != nullptr; }, 60000));
    EXPECT_EQ (editor->getPanel()->getKind(), PanelKind::signIn);
    EXPECT_FALSE (toast().shown);
    EXPECT_EQ (browser().getLoadingId(), "");
    bool fromDownload = false;
    for (auto& e : events())
        if (e.first == "sign_in_panel_open")
            fromDownload = e.second["from"].toString() == "download";
    EXPECT_TRUE (fromDownload);
}

TEST_F (PresetActionsTest, OnlyTheLatestDownloadLoadsAndClearsTheSpinner)
{
    const auto preset = validPresetText().toStdString();
    showFeatured ({ FakeCommunity::item ("a"), FakeCommunity::item ("b"), FakeCommunity::item ("c"), FakeCommunity::item ("d") });
    const auto starter = processor->getCurrentPreset().id;

    // a is slow, b answers at once: b loads, and a's late result is dropped but cached. a's reply
    // is held until b has loaded.
    cloud().queueReply ("GET", "/preset/a/download", FakeReply::json (200, preset).afterGate ("a"));
    cloud().queueReply ("GET", "/preset/b/download", FakeReply::json (200, preset));
    clickRow (0);
    clickRow (1);
    EXPECT_EQ (browser().getLoadingId(), "cloud/b");
    ASSERT_TRUE (pumpUntil ([&] { return processor->getCurrentPreset().id == "cloud/b"; }));
    EXPECT_EQ (browser().getLoadingId(), "");
    cloud().openGate ("a");
    ASSERT_TRUE (pumpUntil ([&] { return PresetCloud::presetCacheFile ("a").existsAsFile(); }));
    // a's result is posted right after its cache file is written.
    pump (300);
    EXPECT_EQ (processor->getCurrentPreset().id, "cloud/b") << "the older download does not load after the newer";

    // c is slow and clicked last; an earlier result arriving meanwhile leaves c's spinner alone.
    // a's result from the cache is posted at its click, so the pumping delivers it; c's reply is
    // held until that has been checked.
    processor->loadPreset (makeStarterPresets()[0]);
    pump (20);
    cloud().queueReply ("GET", "/preset/c/download", FakeReply::json (200, preset).afterGate ("c"));
    clickRow (0); // a, served from the cache
    clickRow (2);
    EXPECT_EQ (browser().getLoadingId(), "cloud/c");
    pump (300);
    EXPECT_EQ (browser().getLoadingId(), "cloud/c") << "a's result does not clear c's spinner";
    EXPECT_EQ (processor->getCurrentPreset().id, starter) << "nor does it load";
    cloud().openGate ("c");
    ASSERT_TRUE (pumpUntil ([&] { return processor->getCurrentPreset().id == "cloud/c"; }));
    EXPECT_EQ (browser().getLoadingId(), "");

    // Picking a factory preset while a download runs: it loads at once, the spinner goes, and
    // the download's late failure shows nothing. d's reply is held until the factory preset is in.
    hideToast();
    cloud().queueReply ("GET", "/preset/d/download", FakeReply::json (500, "").afterGate ("d"));
    clickRow (3);
    EXPECT_EQ (browser().getLoadingId(), "cloud/d");
    browser().selectTab (Tab::factory);
    clickRow (1);
    const auto factoryId = browser().getRowList().getEntries()[1].info.id;
    EXPECT_EQ (processor->getCurrentPreset().id, factoryId);
    EXPECT_EQ (browser().getLoadingId(), "");
    ASSERT_TRUE (cloud().waitForHeld ("d", 1, 60000));
    cloud().openGate ("d");
    // The failure reaches the editor soon after the reply goes out: any toast it raised shows
    // within the wait.
    EXPECT_FALSE (pumpUntil ([&] { return toast().shown; }, 2000)) << "an overtaken download says nothing";
    EXPECT_EQ (processor->getCurrentPreset().id, factoryId);
}

TEST_F (PresetActionsTest, FileLoadProblemsWordForWord)
{
    const auto now = juce::Time::currentTimeMillis();
    writePreset (myPresets().getChildFile ("Damaged.json"), "{ \"voices\": [", now - 1000);
    writePreset (myPresets().getChildFile ("Future.json"), presetForEngine (18), now - 2000);
    const auto gone = writePreset (myPresets().getChildFile ("Gone.json"), validPresetText(), now - 3000);
    writePreset (myPresets().getChildFile ("Fine.json"), validPresetText(), now - 4000);
    showMyPresets();
    ASSERT_EQ (browser().getRowList().getEntries().size(), 4);
    gone.deleteFile(); // listed, then deleted by another program
    const auto cur = current();
    const juce::String still = " is still loaded.";

    // A newer engine: "Update Kestrunel" opens the update's address once one is known.
    cloud().setReply ("GET", "/kestrunel_update_doc.json",
                      FakeReply::json (200, R"({"buildNum":99999,"version":"9.0","updateNotes":"","updateUrl":"https://downloads.example.com/kestrunel"})"));
    auto updates = SharedInstance<UpdateCheck>::get();
    updates->checkNow();
    ASSERT_TRUE (pumpUntil ([&] { return updates->getState() == UpdateCheck::State::updateAvailable; }));

    RecordedOpener opener;
    clickRow (rowOf ("Future"));
    EXPECT_EQ (toast(), problem ("Future needs a newer version of Kestrunel",
                                 "It was saved with engine 18, and this copy of Kestrunel runs 16. Update Kestrunel to load it. "
                                     + cur + still,
                                 "Update Kestrunel", "Not Now"));
    EXPECT_EQ (browser().statusOf ("file/Future.json"), 2);
    mouse->clickCentre (browser().getToastView().primaryButton);
    EXPECT_EQ (opener.take(), juce::StringArray ("https://downloads.example.com/kestrunel"));
    EXPECT_FALSE (toast().shown);

    clickRow (rowOf ("Damaged"));
    EXPECT_EQ (toast(), problem ("Couldn't load Damaged",
                                 "Damaged.json is damaged or incomplete. Ask the person who sent it for a new copy. " + cur + still,
                                 "Show in Folder"));
    EXPECT_EQ (browser().statusOf ("file/Damaged.json"), 1);
    mouse->clickCentre (browser().getToastView().primaryButton);
    EXPECT_EQ (opener.take(), juce::StringArray (myPresets().getFullPathName()));

    clickRow (rowOf ("Gone"));
    EXPECT_EQ (toast(), problem ("Couldn't load Gone", "Gone.json can't be read. " + cur + still));
    EXPECT_EQ (browser().statusOf ("file/Gone.json"), 1);
    EXPECT_EQ (current(), cur);

    // A file name is the last part of its path as the file system has it: a backslash is just a
    // character of the name.
    const auto odd = root->get().getChildFile ("Odd\\Name.json").getFullPathName();
    const auto oddEntry = PresetLibrary::entryForFile (odd);
    editor->loadPreset (oddEntry);
    EXPECT_EQ (toast(), problem ("Couldn't load " + oddEntry.info.name, "Odd\\Name.json can't be read. " + cur + still));

    // An entry without any file names the preset itself.
    PresetLibrary::Entry ghost;
    ghost.info.id = "factory/ghost";
    ghost.info.name = "Ghost";
    editor->loadPreset (ghost);
    EXPECT_EQ (toast(), problem ("Couldn't load Ghost", "Ghost can't be read. " + cur + still));

    // A good file loads, hides the toast and clears nothing else.
    clickRow (rowOf ("Fine"));
    EXPECT_EQ (processor->getCurrentPreset().id, "file/Fine.json");
    EXPECT_FALSE (toast().shown);
    EXPECT_EQ (browser().statusOf ("file/Damaged.json"), 1);
}

TEST_F (PresetActionsTest, PicturesOfAProblemToastWithTwoButtonsAndADoneToast)
{
    writePreset (myPresets().getChildFile ("Future Sound.json"), presetForEngine (18));
    editor->setContentSize (760, 480);
    editor->loadPreset (PresetLibrary::entryForFile (myPresets().getChildFile ("Future Sound.json").getFullPathName()));
    ASSERT_EQ (toast().primary, "Update Kestrunel");
    for (int percent : { 100, 150 })
    {
        editor->setZoom (percent);
        restThePointer();
        const auto image = editor->createComponentSnapshot (editor->getLocalBounds()).convertedToFormat (juce::Image::ARGB);
        const auto failure = TestImages::matchReference (image, "preset_toast_newer_engine_" + juce::String (percent));
        EXPECT_TRUE (failure.isEmpty()) << failure;
    }

    editor->setZoom (100);
    editor->saveCurrentAs();
    typeName (saveAsPanel(), "Kept Sound");
    mouse->clickCentre (editor->getPanel()->getPrimaryButton());
    ASSERT_EQ (toast().title, "Saved Kept Sound to My Presets");
    restThePointer();
    const auto image = editor->createComponentSnapshot (editor->getLocalBounds()).convertedToFormat (juce::Image::ARGB);
    const auto failure = TestImages::matchReference (image, "preset_toast_saved_100");
    EXPECT_TRUE (failure.isEmpty()) << failure;
}

TEST_F (PresetActionsTest, AToastLeavesTheEmptyListsButtonsInViewAndClickable)
{
    // A damaged file outside My Presets gives a problem toast with two buttons; removing the one
    // file of My Presets gives the toast with Undo. Each leaves a list without rows behind.
    const auto damaged = writePreset (root->get().getChildFile ("Damaged Take.json"), "{ \"voices\": [");
    struct Case
    {
        const char* what;
        std::function<void()> makeEmptyListUnderAToast;
        juce::String title;
        juce::String action, link;
    };
    const Case cases[] = {
        { "a factory search that matches nothing", [&] {
             browser().selectTab (Tab::factory);
             editor->loadPreset (PresetLibrary::entryForFile (damaged.getFullPathName()));
             mouse->clickCentre (browser().getSearchButton());
             for (auto c : juce::String ("zzqx"))
                 editor->getPeer()->handleKeyPress (juce::KeyPress ((int) c, {}, c));
             pump (30);
         },
          "No factory presets match", "Clear Search", {} },
        { "My Presets after its last file went", [&] {
             writePreset (myPresets().getChildFile ("Last Take.json"), validPresetText());
             showMyPresets();
             auto* menu = openRowMenu (rowOf ("Last Take"));
             ASSERT_NE (menu, nullptr);
             chooseMenuItem (*menu, "Move to Trash");
             pump (30);
             EXPECT_EQ (toast().primary, "Undo");
         },
          "No presets yet", "Import File", utf8 ("Get Zarmik Loomsted \xe2\x80\xba") },
    };

    auto& empty = browser().getEmptyState();
    auto& toastView = browser().getToastView();
    const auto expectReachable = [&] (DesignButton& button) {
        SCOPED_TRACE (button.getText());
        ASSERT_TRUE (button.isShowing());
        EXPECT_TRUE (empty.getLocalBounds().contains (button.getBounds())) << "whole inside the empty state";
        const auto inBrowser = browser().getLocalArea (&empty, button.getBounds());
        EXPECT_FALSE (inBrowser.intersects (toastView.getBounds())) << inBrowser.toString() << " under " << toastView.getBounds().toString();
        const auto centre = editor->getLocalPoint (&button, button.getLocalBounds().getCentre());
        EXPECT_EQ (editor->getComponentAt (centre), &button) << "a click at its centre reaches it";
    };

    for (const auto size : { juce::Point<int> (760, 480), juce::Point<int> (640, 420) })
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.what + juce::String (" at ") + size.toString());
            editor->setContentSize (size.x, size.y);
            hideToast();
            c.makeEmptyListUnderAToast();
            ASSERT_TRUE (toast().shown);
            ASSERT_TRUE (empty.isVisible());
            EXPECT_EQ (empty.getTitle(), c.title);
            EXPECT_EQ (empty.actionButton.getText(), c.action);
            EXPECT_EQ (empty.linkButton.isVisible() ? empty.linkButton.getText() : juce::String(), c.link);
            expectReachable (empty.actionButton);
            if (c.link.isNotEmpty())
                expectReachable (empty.linkButton);
            if (size.y == 420 && c.link.isNotEmpty())
            {
                restThePointer();
                const auto failure = TestImages::matchReference (browser().createComponentSnapshot (browser().getLocalBounds()),
                                                                 "browser_empty_above_toast");
                EXPECT_TRUE (failure.isEmpty()) << failure;
            }
            if (c.action == "Clear Search")
            {
                mouse->clickCentre (empty.actionButton);
                pump (30);
                EXPECT_EQ (browser().searchText(), "");
                EXPECT_FALSE (empty.isVisible()) << "the factory rows are back";
                browser().leaveSearch();
            }
        }

    // Once the toast goes, the empty state has its whole room again.
    hideToast();
    pump (30);
    EXPECT_TRUE (empty.showsIcon());
    EXPECT_EQ (empty.getBottom(), browser().getHeight() - 10);
}

TEST_F (PresetActionsTest, WithoutAudioAFactoryPresetSetsItsKnobsAndItsEditedSoundCanBeSaved)
{
    // No audio device: nothing prepares the processor in this window.
    ASSERT_FALSE (processor->isPrepared());
    browser().selectTab (Tab::factory);
    mouse->clickCentre (browser().getSearchButton());
    runMessages();
    for (auto c : juce::String ("Big Chorus"))
        editor->getPeer()->handleKeyPress (juce::KeyPress ((int) c, {}, c));
    pump (100);
    const int row = rowOf ("Big Chorus");
    ASSERT_GE (row, 0);
    const auto chosen = browser().getRowList().getEntries()[row].info;
    KnobSnapshot knobs;
    auto expanded = chosen;
    expanded.data = expandEffectReference (chosen.data);
    ASSERT_NE (KestrunelProcessor::parsePresetForEngine (expanded, 48000, 512, knobs), nullptr);
    ASSERT_FALSE (std::abs (knobs.strength - 1.0f) < 0.01f && std::abs (knobs.speed - 1.0f) < 0.01f)
        << "a preset whose knobs differ from the starter's";

    clickRow (row);
    ASSERT_TRUE (pumpUntil ([&] { return processor->isSnapshotValid(); }));
    EXPECT_EQ (current(), "Big Chorus");
    const auto& refs = processor->getParameterRefs();
    EXPECT_NEAR (refs.getStrength(), knobs.strength, 1.0e-3f);
    EXPECT_NEAR (refs.getSpeed(), knobs.speed, 1.0e-3f);
    for (int slot = 0; slot < numEffectSlots; ++slot)
        EXPECT_EQ (refs.isBypassed (slot), ! knobs.enabled[(size_t) slot]) << "slot " << slot;
    editor->timerCallback();
    EXPECT_FALSE (editor->getHeader().isShowingEdited());
    EXPECT_FALSE (editor->getHeader().getSaveAsButton().isVisible());

    // Strength turned with the mouse: the sound is edited and can be saved.
    auto& knob = editor->getControls().getStrengthKnob();
    const auto centre = knob.getLocalBounds().getCentre().toFloat();
    mouse->move (knob, centre);
    mouse->down (knob, centre);
    for (int step = 1; step <= 8; ++step)
        mouse->drag (knob, centre + juce::Point<float> (0.0f, (knobs.strength > 0.5f ? 8.0f : -8.0f) * (float) step));
    mouse->up (knob, centre + juce::Point<float> (0.0f, knobs.strength > 0.5f ? 64.0f : -64.0f));
    editor->timerCallback();
    EXPECT_TRUE (processor->isModifiedFromSnapshot());
    EXPECT_TRUE (editor->getHeader().isShowingEdited());
    ASSERT_TRUE (editor->getHeader().getSaveAsButton().isVisible());
    mouse->clickCentre (editor->getHeader().getSaveAsButton());
    typeName (saveAsPanel(), "Chorus Without Audio");
    mouse->clickCentre (editor->getPanel()->getPrimaryButton());
    EXPECT_EQ (toast().title, "Saved Chorus Without Audio to My Presets");
    EXPECT_TRUE (myPresets().getChildFile ("Chorus Without Audio.json").existsAsFile());
}

TEST_F (PresetActionsTest, AToastReplacedByOneOfTheSameHeightIsDrawnAnewOnScreen)
{
    // The toast of a damaged file opened from elsewhere, as Open File shows it.
    TempFolder folder;
    const auto broken = writePreset (folder.get().getChildFile ("broken.json"), "{ \"voices\": [");
    editor->setContentSize (760, 480);
    editor->loadPreset (PresetLibrary::entryForFile (broken.getFullPathName()));
    const auto damaged = browser().getToastView().request;
    ASSERT_EQ (toast(), problem ("Couldn't load broken",
                                 "broken.json is damaged or incomplete. Ask the person who sent it for a new copy. "
                                     + current() + " is still loaded.",
                                 "Show in Folder"));

    // The toast of a save on screen, then the damaged file's in its place. Nothing else in the
    // window changes meanwhile (a row's mark would repaint the rows and the toast over them).
    editor->saveCurrentAs();
    typeName (saveAsPanel(), "Ember Pulse");
    mouse->clickCentre (editor->getPanel()->getPrimaryButton());
    ASSERT_EQ (toast().title, "Saved Ember Pulse to My Presets");
    restThePointer();
    auto& view = browser().getToastView();
    const auto before = view.getBounds();
    pump (300);
    editor->showToast (damaged);
    ASSERT_EQ (toast().title, "Couldn't load broken");
    ASSERT_EQ (view.getBounds(), before) << "the case that needs its own repaint: the same place and size";

    // What the screen shows is what the toast draws now, not the old title, icon and message.
    // The window repaints on its own timer: a few looks allow for a slow machine. Only messages
    // run meanwhile, not the browser's frames, whose list refreshes would repaint everything.
    const auto area = editor->getLocalArea (&view, view.getLocalBounds());
    const auto expected = editor->createComponentSnapshot (area).convertedToFormat (juce::Image::RGB);
    juce::Image shown;
    TestImages::Difference difference;
    for (int look = 0; look < 10; ++look)
    {
        runMessages();
        juce::Thread::sleep (200);
        runMessages();
        shown = TestImages::screenArea (area + editor->getScreenPosition());
        ASSERT_TRUE (shown.isValid()) << "import -window root";
        difference = TestImages::compare (shown, expected, 24);
        if (difference.sameSize && difference.fractionOver() < 0.002)
            break;
    }
    EXPECT_TRUE (difference.sameSize);
    EXPECT_LT (difference.fractionOver(), 0.002) << difference.pixelsOver << " pixels on screen differ from the new toast";
    const auto failure = TestImages::matchReference (shown, "preset_toast_replaced_100");
    EXPECT_TRUE (failure.isEmpty()) << failure;
}

TEST_F (PresetActionsTest, OpenPresetDialogLoadsAndReportsTheOutcomeAfterwards)
{
    TempFolder folder;
    writePreset (folder.get().getChildFile ("Opened Good.json"), validPresetText());
    writePreset (folder.get().getChildFile ("Opened Bad.json"), "not a preset");
    const auto cur = current();
    events();

    // Picks a file in the chooser's own dialog (or cancels it when the name is empty).
    const auto choose = [&] (const juce::String& fileName) {
        editor->openPresetFile();
        ASSERT_NE (editor->getFileChooser(), nullptr);
        juce::FileBrowserComponent* files = nullptr;
        pumpUntil ([&] { return (files = shownFileBrowser()) != nullptr; }, 60000);
        ASSERT_NE (files, nullptr) << "the chooser's dialog is shown";
        EXPECT_EQ (files->getRoot(), juce::File::getSpecialLocation (juce::File::userHomeDirectory));
        files->setRoot (folder.get());
        if (fileName.isNotEmpty())
            files->setFileName (fileName);
        juce::Button* button = nullptr;
        for (auto* c : files->getParentComponent()->getChildren())
            if (auto* b = dynamic_cast<juce::TextButton*> (c); b != nullptr && b->getButtonText() == (fileName.isEmpty() ? "Cancel" : "Open"))
                button = b;
        ASSERT_NE (button, nullptr);
        ASSERT_TRUE (pumpUntil ([&] { return button->isEnabled(); }, 60000)); // the name reaches the dialog by a posted notice
        Mouse dialogMouse (*button->getTopLevelComponent());
        dialogMouse.clickCentre (*button);
        pump (100);
    };

    choose ({});
    EXPECT_EQ (current(), cur);
    EXPECT_TRUE (eventNames().isEmpty()) << "a cancelled dialog sends nothing";

    choose ("Opened Bad.json");
    EXPECT_EQ (current(), cur);
    EXPECT_EQ (toast().title, "Couldn't load Opened Bad");
    auto sent = events();
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].first, "preset_select");
    EXPECT_EQ (sent[0].second["outcome"].toString(), "failed");

    choose ("Opened Good.json");
    const auto path = folder.get().getChildFile ("Opened Good.json").getFullPathName();
    EXPECT_EQ (processor->getCurrentPreset().id, "opened/" + path);
    EXPECT_EQ (current(), "Opened Good");
    sent = events();
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].first, "preset_select");
    auto* props = sent[0].second.getDynamicObject();
    ASSERT_NE (props, nullptr);
    juce::StringArray ours;
    for (auto& p : props->getProperties())
        if (p.name.toString() == "list" || p.name.toString() == "search" || p.name.toString() == "outcome")
            ours.add (p.name.toString() + "=" + p.value.toString());
    EXPECT_EQ (ours.joinIntoString (" "), "list=open_file search=none outcome=loaded");
}

//==============================================================================
// Saving

TEST_F (PresetActionsTest, SaveTheCurrentSoundThroughTheSaveAsPanel)
{
    writePreset (myPresets().getChildFile ("Other.json"), validPresetText());
    library().rescan();
    const auto starterName = current();
    events();

    // The field offers the current name; blank and conflicting names keep Save disabled.
    editor->saveCurrentAs();
    auto& panel = saveAsPanel();
    EXPECT_EQ (panel.getNameField().getText(), starterName);
    EXPECT_EQ (panel.getPrimaryButton().getText(), "Save");
    EXPECT_TRUE (panel.getPrimaryButton().isEnabled());
    for (auto name : { "   ", "Other", "  oTHER " })
    {
        SCOPED_TRACE (name);
        typeName (panel, name);
        EXPECT_FALSE (panel.getPrimaryButton().isEnabled());
        mouse->clickCentre (panel.getPrimaryButton());
        pressReturn();
        EXPECT_EQ (editor->getPanel(), &panel) << "nothing is saved, the panel stays";
    }
    typeName (panel, juce::String::repeatedString ("n", 120));
    EXPECT_EQ (panel.getNameField().getText().length(), 100) << "100 characters at most";

    // A trimmed name is saved, loaded and reported; Return pressed twice saves once.
    typeName (panel, "  My Voice  ");
    EXPECT_TRUE (panel.getPrimaryButton().isEnabled());
    processor->getParameterTree().getParameter ("strength")->setValueNotifyingHost (0.25f);
    pressReturn (false);
    pressReturn();
    pump (50);
    EXPECT_EQ (editor->getPanel(), nullptr);
    EXPECT_EQ (myPresetFiles(), juce::StringArray ("My Voice.json", "Other.json"));
    const auto saved = myPresets().getChildFile ("My Voice.json");
    EXPECT_EQ (juce::JSON::parse (saved.loadFileAsString())["name"].toString(), "My Voice");
    EXPECT_EQ (processor->getCurrentPreset().id, "file/My Voice.json");
    EXPECT_EQ (toast(), done ("Saved My Voice to My Presets",
                              utf8 ("It\xe2\x80\x99s a preset file in ") + myPresetsText + ", where Zarmik Loomsted can open it too.",
                              "Show in My Presets"));
    auto sent = events();
    ASSERT_EQ (sent.size(), 1u) << "one save";
    EXPECT_EQ (sent[0].first, "preset_save");
    EXPECT_EQ (sent[0].second["what"].toString(), "edited");
    mouse->clickCentre (browser().getToastView().primaryButton);
    EXPECT_EQ (browser().getTab(), Tab::my_presets);
    EXPECT_FALSE (toast().shown);

    // Saving it again under its own name, in any letter case, replaces its file.
    const auto before = saved.loadFileAsString();
    processor->getParameterTree().getParameter ("strength")->setValueNotifyingHost (0.75f);
    editor->saveCurrentAs();
    auto& again = saveAsPanel();
    EXPECT_EQ (again.getNameField().getText(), "My Voice");
    EXPECT_EQ (again.getPrimaryButton().getText(), "Replace");
    typeName (again, "my voice");
    EXPECT_EQ (again.getPrimaryButton().getText(), "Replace");
    ASSERT_TRUE (again.getPrimaryButton().isEnabled());
    mouse->clickCentre (again.getPrimaryButton());
    EXPECT_EQ (myPresetFiles(), juce::StringArray ("My Voice.json", "Other.json"));
    EXPECT_NE (saved.loadFileAsString(), before);
    EXPECT_EQ (juce::JSON::parse (saved.loadFileAsString())["name"].toString(), "my voice");
    EXPECT_EQ (toast().title, "Saved My Voice to My Presets");
    EXPECT_EQ (eventNames(), juce::StringArray ("preset_save"));

    // A name that another file took after the panel was filled: the save itself refuses.
    PresetLibrary::Entry starter;
    starter.info = makeStarterPresets()[0];
    writePreset (myPresets().getChildFile ("Taken.json"), "{}");
    editor->savePresetToMyPresets (starter, "Taken");
    EXPECT_EQ (toast(), problem ("Couldn't save Taken", "Kestrunel couldn't write to " + myPresetsText + "."));
    EXPECT_EQ (myPresets().getChildFile ("Taken.json").loadFileAsString(), "{}");
    EXPECT_TRUE (eventNames().isEmpty());
}

TEST_F (PresetActionsTest, AnEditedSoundIsNamedOnFromTheEndOfItsOfferedName)
{
    // Strength dragged, Save As clicked: the panel offers the sound's name selected. Right puts
    // the caret after it, as in Chromium's fields, and what is typed then follows the name.
    const EditCase rename { "Right after the offered name", "Hard Tune", "selectall right type:_v2", "Hard Tune v2" };
    ASSERT_TRUE (haveChromium()) << "chromium is missing: run tools/install-deps.sh";
    const auto chromium = chromiumEdits ({ rename });
    ASSERT_EQ (chromium.size(), 1u) << "Chromium gave no answer";
    EXPECT_EQ (chromium[0], rename.expected);
    browser().selectTab (Tab::factory);
    mouse->clickCentre (browser().getSearchButton());
    runMessages();
    for (auto c : juce::String (rename.text))
        editor->getPeer()->handleKeyPress (juce::KeyPress ((int) c, {}, c));
    pump (100);
    const int row = rowOf (rename.text);
    ASSERT_GE (row, 0);
    clickRow (row);
    ASSERT_TRUE (pumpUntil ([&] { return processor->isSnapshotValid() && current() == rename.text; }));

    // Strength dragged away from the end it stands nearer.
    auto& knob = editor->getControls().getStrengthKnob();
    const auto centre = knob.getLocalBounds().getCentre().toFloat();
    const float way = processor->getParameterRefs().getStrength() > 0.5f ? 8.0f : -8.0f;
    mouse->move (knob, centre);
    mouse->down (knob, centre);
    for (int step = 1; step <= 8; ++step)
        mouse->drag (knob, centre + juce::Point<float> (0.0f, way * (float) step));
    mouse->up (knob, centre + juce::Point<float> (0.0f, way * 8.0f));
    editor->timerCallback();
    ASSERT_TRUE (editor->getHeader().getSaveAsButton().isVisible());
    mouse->clickCentre (editor->getHeader().getSaveAsButton());
    auto& panel = saveAsPanel();
    auto& field = panel.getNameField();
    ASSERT_TRUE (field.hasKeyboardFocus (false));
    EXPECT_EQ (field.getHighlightedRegion(), juce::Range<int> (0, field.getText().length())) << "the name is offered selected";

    auto* peer = editor->getPeer();
    for (const auto& key : keysOf (rename))
        if (key.startsWith ("type:"))
            for (auto c : typedText (key))
                peer->handleKeyPress (juce::KeyPress ((int) c, {}, c));
        else if (key != "selectall") // the panel opens with the name selected
            peer->handleKeyPress (keyPressOf (key));
    runMessages();
    EXPECT_EQ (field.getText(), chromium[0]);
    mouse->clickCentre (panel.getPrimaryButton());
    EXPECT_EQ (toast().title, "Saved Hard Tune v2 to My Presets");
    EXPECT_TRUE (myPresets().getChildFile ("Hard Tune v2.json").existsAsFile());
}

TEST_F (PresetActionsTest, ARightToLeftNameReadsOneWayInEveryTextThatHoldsIt)
{
    // שיר 42 Live reads "Live 42 שיר" alone (the header's title, the row): set apart inside a
    // sentence it reads so there too, in the header's file line, the toast's title and the Save
    // As panel's texts.
    const juce::String name (juce::CharPointer_UTF8 ("\xd7\xa9\xd7\x99\xd7\xa8 42 Live"));
    const auto alone = FontFallback::displayOrder (name);
    ASSERT_NE (alone, name);
    const auto holdsName = [&] (const juce::String& text) { return FontFallback::displayOrder (text).contains (alone); };

    editor->saveCurrentAs();
    auto& panel = saveAsPanel();
    typeName (panel, name);
    ASSERT_TRUE (panel.getPrimaryButton().isEnabled());
    pressReturn();
    pump (50);
    ASSERT_EQ (processor->getCurrentPreset().name, name);
    EXPECT_TRUE (holdsName (toast().title)) << toast().title;
    const auto fileLine = Header::sourceLineText (processor->getCurrentPreset());
    EXPECT_TRUE (fileLine.startsWith ("My Presets"));
    // The file line holds the file's name, which reads as it does alone.
    const auto fileName = juce::File (processor->getCurrentPreset().file_path).getFileName();
    ASSERT_TRUE (fileName.startsWith (name)) << fileName;
    EXPECT_TRUE (FontFallback::displayOrder (fileLine).contains (FontFallback::displayOrder (fileName))) << fileLine;

    // The panel opened again on it: its subtitle, and with the same name typed, the line that says
    // which file the save replaces.
    editor->saveCurrentAs();
    auto& again = saveAsPanel();
    EXPECT_TRUE (holdsName (again.getSaveAsTexts().subtitle)) << again.getSaveAsTexts().subtitle;
    typeName (again, name);
    ASSERT_TRUE (again.getSaveAsTexts().replacesOwnFile);
    const auto status = again.getSaveAsTexts().status;
    EXPECT_TRUE (status.startsWith ("Replaces ") && status.endsWith (" in My Presets.")) << status;
    EXPECT_TRUE (FontFallback::displayOrder (status).contains (FontFallback::displayOrder (fileName))) << status;
}

TEST_F (PresetActionsTest, SaveAsOfACommunityPreset)
{
    const auto preset = validPresetText().toStdString();
    showFeatured ({ FakeCommunity::item ("x0"), FakeCommunity::item ("x1"), FakeCommunity::item ("x2"),
                    FakeCommunity::item ("x3"), FakeCommunity::item ("x4") });
    writePreset (myPresets().getChildFile ("Preset x4.json"), "{}");
    library().rescan();
    events();

    // The row menu's Save As; the download is held, so a second Return finds the panel saving.
    cloud().queueReply ("GET", "/preset/x0/download", FakeReply::json (200, preset).afterGate ("x0"));
    auto* menu = openRowMenu (0);
    ASSERT_NE (menu, nullptr);
    chooseMenuItem (*menu, utf8 ("Save As\xe2\x80\xa6"));
    auto& panel = saveAsPanel();
    EXPECT_EQ (panel.getNameField().getText(), "Preset x0");
    typeName (panel, " Borrowed ");
    juce::Component::SafePointer<PanelOverlay> stillOpen (&panel);
    pressReturn();
    ASSERT_TRUE (stillOpen != nullptr) << "the panel stays open while its download runs";
    EXPECT_EQ (stillOpen->getPrimaryButton().getText(), utf8 ("Saving\xe2\x80\xa6"));
    EXPECT_FALSE (stillOpen->getPrimaryButton().isEnabled());
    ASSERT_TRUE (cloud().waitForHeld ("x0", 1, 60000));
    pressReturn();
    ASSERT_TRUE (stillOpen != nullptr) << "the panel stays open while its download runs";
    EXPECT_FALSE (stillOpen->getPrimaryButton().isEnabled());
    cloud().openGate ("x0");
    ASSERT_TRUE (pumpUntil ([&] { return editor->getPanel() == nullptr; }));
    pump (300);
    EXPECT_EQ (cloud().requestsTo ("GET", "/preset/x0/download").size(), 1u) << "saved once";
    EXPECT_TRUE (myPresets().getChildFile ("Borrowed.json").existsAsFile());
    EXPECT_EQ (toast(), done ("Saved Borrowed to My Presets",
                              utf8 ("It\xe2\x80\x99s a preset file on this computer now, so Zarmik Loomsted can open it too. "
                                    "Changes to the published preset won\xe2\x80\x99t reach this copy."),
                              "Show in My Presets"));
    auto sent = events();
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].first, "preset_save_as");
    EXPECT_EQ (sent[0].second["preset_id"].toString(), "x0");
    EXPECT_EQ (sent[0].second["preset_name"].toString(), "Preset x0");
    EXPECT_NE (processor->getCurrentPreset().id, "file/Borrowed.json") << "Save As of an entry does not load it";

    // Failures name the typed name; the service asking for a sign-in opens that panel instead.
    struct Failure
    {
        int row;
        FakeReply reply;
        const char* message;
    };
    const std::vector<Failure> failures {
        { 1, FakeReply::stall(), "Check your connection and try again." },
        { 2, FakeReply::json (404, R"({"errors":[{"message":"gone"}]})"), "Zarmik didn't send it. Try again later." },
        { 3, FakeReply::json (500, ""), "Zarmik didn't send it. Try again later." },
    };
    for (const auto& f : failures)
    {
        SCOPED_TRACE (f.message);
        cloud().queueReply ("GET", "/preset/x" + std::to_string (f.row) + "/download", f.reply);
        editor->saveEntryAs (browser().getRowList().getEntries()[f.row]);
        auto& p = saveAsPanel();
        typeName (p, "Attempt " + juce::String (f.row));
        mouse->clickCentre (p.getPrimaryButton());
        ASSERT_TRUE (pumpUntil ([&] { return editor->getPanel() == nullptr; }, 60000));
        EXPECT_EQ (toast(), problem ("Couldn't save Attempt " + juce::String (f.row), f.message));
        EXPECT_FALSE (myPresets().getChildFile ("Attempt " + juce::String (f.row) + ".json").exists());
    }

    cloud().queueReply ("GET", "/preset/x1/download", FakeReply::json (401, R"({"errors":[{"message":"expired"}]})"));
    hideToast();
    editor->saveEntryAs (browser().getRowList().getEntries()[1]);
    mouse->clickCentre (saveAsPanel().getPrimaryButton());
    ASSERT_TRUE (pumpUntil ([&] { return editor->getPanel() != nullptr && editor->getPanel()->getKind() == PanelKind::signIn; }, 60000));
    EXPECT_FALSE (toast().shown);
    bool fromSaveAs = false;
    for (auto& e : events())
        if (e.first == "sign_in_panel_open")
            fromSaveAs = e.second["from"].toString() == "save_as";
    EXPECT_TRUE (fromSaveAs);
    editor->showPanel (PanelKind::none, {});

    // A slow download that ends after the user moved on to another panel leaves that panel open;
    // the copy is still saved and said so.
    cloud().queueReply ("GET", "/preset/x2/download", FakeReply::json (200, preset).afterGate ("x2"));
    editor->saveEntryAs (browser().getRowList().getEntries()[2]);
    typeName (saveAsPanel(), "Later");
    pressReturn();
    editor->showSignInPanel ("header");
    cloud().openGate ("x2");
    ASSERT_TRUE (pumpUntil ([&] { return toast().shown; }, 60000));
    EXPECT_EQ (toast().title, "Saved Later to My Presets") << toast();
    EXPECT_TRUE (myPresets().getChildFile ("Later.json").existsAsFile());
    ASSERT_NE (editor->getPanel(), nullptr);
    EXPECT_EQ (editor->getPanel()->getKind(), PanelKind::signIn);
    editor->showPanel (PanelKind::none, {});
    hideToast();
    events();

    // An entry whose name a file already has: Save is disabled at once.
    editor->saveEntryAs (browser().getRowList().getEntries()[4]);
    auto& taken = saveAsPanel();
    EXPECT_EQ (taken.getNameField().getText(), "Preset x4");
    EXPECT_FALSE (taken.getPrimaryButton().isEnabled());
    editor->showPanel (PanelKind::none, {});

    // My Presets cannot be written (a plain file stands where the folder should be).
    ASSERT_TRUE (myPresets().deleteRecursively());
    ASSERT_TRUE (myPresets().replaceWithText ("not a folder"));
    editor->saveEntryAs (browser().getRowList().getEntries()[0]);
    auto& blocked = saveAsPanel();
    typeName (blocked, "Nowhere");
    mouse->clickCentre (blocked.getPrimaryButton());
    ASSERT_TRUE (pumpUntil ([&] { return editor->getPanel() == nullptr; }, 60000));
    EXPECT_EQ (toast(), problem ("Couldn't save Nowhere", "Kestrunel couldn't write to " + myPresetsText + "."));
}

TEST_F (PresetActionsTest, CopyAnOpenedFileIntoMyPresets)
{
    TempFolder folder;
    const auto source = writePreset (folder.get().getChildFile ("Take 1.json"), validPresetText(),
                                     juce::Time::currentTimeMillis() - 86400000);
    writePreset (myPresets().getChildFile ("Take 1.json"), "{}");
    events();

    // Nothing happens while a built-in preset is current.
    editor->importOpenedFile();
    EXPECT_FALSE (toast().shown);
    EXPECT_TRUE (eventNames().isEmpty());

    editor->loadPreset (PresetLibrary::entryForFile (source.getFullPathName()));
    ASSERT_TRUE (processor->getCurrentPreset().isOpenedFile());
    const auto data = processor->getCurrentPreset().data;
    editor->importOpenedFile();
    const auto copy = myPresets().getChildFile ("Take 1_2.json");
    ASSERT_TRUE (copy.existsAsFile()) << myPresetFiles().joinIntoString (", ");
    EXPECT_EQ (copy.loadFileAsString(), source.loadFileAsString());
    EXPECT_EQ (PresetFiles::modificationTimeMs (copy), PresetFiles::modificationTimeMs (source));
    EXPECT_EQ (processor->getCurrentPreset().id, "file/Take 1_2.json");
    EXPECT_EQ (processor->getCurrentPreset().data, data) << "the sound is not reloaded";
    EXPECT_EQ (toast(), done ("Saved Take 1_2 to My Presets",
                              "Copied into " + myPresetsText + ", where Zarmik Loomsted can open it too."));
    auto sent = events();
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (sent[0].first, "preset_save");
    EXPECT_EQ (sent[0].second["what"].toString(), "opened_file");

    // Now a My Presets file is current: nothing more to copy.
    hideToast();
    editor->importOpenedFile();
    EXPECT_FALSE (toast().shown);

    // My Presets cannot be written.
    editor->loadPreset (PresetLibrary::entryForFile (source.getFullPathName()));
    ASSERT_TRUE (myPresets().deleteRecursively());
    ASSERT_TRUE (myPresets().replaceWithText ("not a folder"));
    editor->importOpenedFile();
    EXPECT_EQ (toast(), problem ("Couldn't save Take 1", "Kestrunel couldn't write to " + myPresetsText + "."));
    EXPECT_TRUE (eventNames().isEmpty());
}

TEST_F (PresetActionsTest, SaveToMyPresetsOfARestoredProjectPutsThePresetThatPlaysIntoMyPresets)
{
    // A project keeps the opened file's path, and the file may have changed since: Save to My
    // Presets, clicked as a person does, copies the file only while it holds the preset that
    // plays, and otherwise writes that preset. The preset is told apart by its description.
    TempFolder folder;
    const auto source = folder.get().getChildFile ("Cool Lead.json");
    const auto notes = folder.get().getChildFile ("hostname");
    const auto opened = presetDescribedAs ("as opened");
    const auto openedAt = juce::Time::currentTimeMillis() - 86400000;

    enum class Lands { theFile, thePresetThatPlays, nothing };
    const struct
    {
        const char* what;
        std::function<void (juce::DynamicObject& preset)> change; // the file, and the project's preset
        Lands lands;
    } cases[] = {
        { "the file as it was opened", [] (juce::DynamicObject&) {}, Lands::theFile },
        { "the file edited on disk after the project was saved",
          [&] (juce::DynamicObject&) { writePreset (source, presetDescribedAs ("edited later")); }, Lands::thePresetThatPlays },
        { "the project naming a text file",
          [&] (juce::DynamicObject& preset) {
              writePreset (notes, "studio-pc\n");
              preset.setProperty ("file_path", notes.getFullPathName());
              preset.setProperty ("id", "opened/" + notes.getFullPathName());
          },
          Lands::thePresetThatPlays },
        { "the project naming a folder",
          [&] (juce::DynamicObject& preset) { preset.setProperty ("file_path", folder.get().getFullPathName()); },
          Lands::thePresetThatPlays },
        { "the file gone", [&] (juce::DynamicObject&) { source.deleteFile(); }, Lands::thePresetThatPlays },
        { "the project's preset damaged, its file as it was opened",
          [] (juce::DynamicObject& preset) { preset.setProperty ("data", juce::JSON::parse (R"({"name":"Cool Lead","voices":7})")); },
          Lands::nothing },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (myPresets().deleteRecursively());
        hideToast();
        writePreset (source, juce::String (opened), openedAt);
        editor->loadPreset (PresetLibrary::entryForFile (source.getFullPathName()));
        ASSERT_TRUE (processor->getCurrentPreset().isOpenedFile());
        // The loader sets the preset's knobs after it: the host saves the project once it plays.
        const auto loaded = [&] { return processor->getNumQueuedLoads() == 0 && ! processor->isModifiedFromSnapshot(); };
        ASSERT_TRUE (pumpUntil (loaded, 60000)) << "the opened file's knobs are set";

        // The project as the host saved it, changed as the case says, restored on another preset.
        juce::MemoryBlock state;
        processor->getStateInformation (state);
        auto project = juce::JSON::parse (state.toString());
        auto* preset = project["preset"].getDynamicObject();
        ASSERT_NE (preset, nullptr);
        c.change (*preset);
        const auto restored = juce::JSON::toString (project);
        editor->loadPreset (PresetLibrary::entryForFile (writePreset (folder.get().getChildFile ("Other.json"),
                                                                      validPresetText()).getFullPathName()));
        ASSERT_TRUE (pumpUntil (loaded, 60000)) << "the other preset's knobs are set";
        processor->setStateInformation (restored.toRawUTF8(), (int) restored.getNumBytesAsUTF8());
        const auto playing = processor->getCurrentPreset();
        ASSERT_TRUE (playing.isOpenedFile());
        ASSERT_EQ (playing.name, "Cool Lead");

        auto& button = editor->getHeader().getSaveToMyPresetsButton();
        ASSERT_TRUE (pumpUntil ([&] { return button.isShowing(); }, 60000))
            << "the header offers it; it shows " << processor->getCurrentPreset().name << " ("
            << (processor->getCurrentPreset().isOpenedFile() ? "an opened file" : "not an opened file") << ", "
            << (processor->isModifiedFromSnapshot() ? "edited" : "not edited") << ")";
        events();
        mouse->clickCentre (button);

        const auto copy = myPresets().getChildFile ("Cool Lead.json");
        if (c.lands == Lands::nothing)
        {
            EXPECT_EQ (toast(), problem ("Couldn't save Cool Lead", "Kestrunel couldn't write this preset."));
            EXPECT_TRUE (myPresetFiles().isEmpty()) << myPresetFiles().joinIntoString (", ");
            EXPECT_TRUE (eventNames().isEmpty());
            continue;
        }

        EXPECT_EQ (toast(), done ("Saved Cool Lead to My Presets",
                                  "Copied into " + myPresetsText + ", where Zarmik Loomsted can open it too."));
        ASSERT_EQ (myPresetFiles(), juce::StringArray ("Cool Lead.json"));
        const auto bytes = readRaw (copy.getFullPathName().toStdString());
        const auto written = juce::JSON::parse (juce::String::fromUTF8 (bytes.data(), (int) bytes.size()));
        EXPECT_EQ (written["description"].toString(), "as opened") << "the preset that plays";
        EXPECT_EQ (validatePreset (juce::String::fromUTF8 (bytes.data(), (int) bytes.size())).status, 0);
        if (c.lands == Lands::theFile)
        {
            EXPECT_TRUE (bytes == readRaw (source.getFullPathName().toStdString())) << "byte for byte";
            EXPECT_EQ (PresetFiles::modificationTimeMs (copy), PresetFiles::modificationTimeMs (source));
        }
        else
        {
            EXPECT_TRUE (bytes == PresetFiles::withCrLfLineEnds (playing.data).toStdString()) << "as Save to My Presets writes data";
        }
        EXPECT_EQ (processor->getCurrentPreset().id, "file/Cool Lead.json");
        EXPECT_EQ (eventNames(), juce::StringArray ("preset_save"));
    }
}

//==============================================================================
// Removal

TEST_F (PresetActionsTest, RemovalWithoutTheTrashSaysItWasDeletedAndUndoBringsItBack)
{
    // With a settings folder of its own the program deletes instead of using the Trash.
    const auto modified = juce::Time::currentTimeMillis() - 3600000;
    const auto file = writePreset (myPresets().getChildFile ("Old Take.json"), validPresetText(), modified);
    writePreset (myPresets().getChildFile ("Vanished.json"), validPresetText());
    showMyPresets();
    clickRow (rowOf ("Old Take"));
    ASSERT_EQ (processor->getCurrentPreset().id, "file/Old Take.json");
    const auto before = PresetFiles::modificationTimeMs (file);
    events();

    auto* menu = openRowMenu (rowOf ("Old Take"));
    ASSERT_NE (menu, nullptr);
    chooseMenuItem (*menu, "Move to Trash");
    EXPECT_FALSE (file.exists());
    EXPECT_EQ (toast(), done ("Deleted Old Take", "The Trash couldn't take it, so it was deleted. Click Undo to bring it back. "
                                                  "It stays loaded on this track.",
                              "Undo"));
    EXPECT_EQ (eventNames(), juce::StringArray ("preset_trash"));
    EXPECT_EQ (processor->getCurrentPreset().id, "file/Old Take.json");

    mouse->clickCentre (browser().getToastView().primaryButton);
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_EQ (PresetFiles::modificationTimeMs (file), before);
    EXPECT_FALSE (toast().shown) << "no toast follows Undo";

    // A file that is already gone: nothing was removed, so no Undo and no event.
    pump (30);
    myPresets().getChildFile ("Vanished.json").deleteFile();
    menu = openRowMenu (rowOf ("Vanished"));
    ASSERT_NE (menu, nullptr);
    chooseMenuItem (*menu, "Move to Trash");
    EXPECT_EQ (toast(), problem ("Couldn't delete Vanished", "Vanished.json isn't in My Presets any more."));
    EXPECT_TRUE (eventNames().isEmpty());
    pump (30);
    EXPECT_EQ (rowOf ("Vanished"), -1) << "its row goes";
}

class PresetActionsTrashTest : public PresetActionsTest
{
protected:
    PresetActionsTrashTest() { realTrash = true; }

    juce::StringArray trashList() const
    {
        juce::ChildProcess child;
        juce::StringArray lines;
        if (child.start ("trash-list", juce::ChildProcess::wantStdOut))
            for (const auto& line : juce::StringArray::fromLines (child.readAllProcessOutput()))
                if (line.contains (root->get().getFullPathName()))
                    lines.add (line);
        return lines;
    }
};

TEST_F (PresetActionsTrashTest, RemovalGoesToTheTrashAndUndoPutsItBack)
{
    const auto modified = juce::Time::currentTimeMillis() - 7200000;
    const auto file = writePreset (myPresets().getChildFile ("Warm Pad.json"), validPresetText(), modified);
    ASSERT_TRUE (myPresets().isAChildOf (root->get()));
    showMyPresets();
    const auto before = PresetFiles::modificationTimeMs (file);
    const auto bytes = file.loadFileAsString();
    events();

    auto* menu = openRowMenu (rowOf ("Warm Pad"));
    ASSERT_NE (menu, nullptr);
    chooseMenuItem (*menu, "Move to Trash");
    EXPECT_FALSE (file.exists());
    EXPECT_EQ (toast(), done ("Moved Warm Pad to the Trash", "Restore it from the Trash, or click Undo.", "Undo"));
    EXPECT_EQ (eventNames(), juce::StringArray ("preset_trash"));
    const auto listed = trashList();
    ASSERT_EQ (listed.size(), 1) << "trash-list sees it";
    EXPECT_TRUE (listed[0].endsWith (file.getFullPathName()));
    pump (30);
    EXPECT_EQ (rowOf ("Warm Pad"), -1);

    mouse->clickCentre (browser().getToastView().primaryButton);
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_EQ (PresetFiles::modificationTimeMs (file), before);
    EXPECT_EQ (file.loadFileAsString(), bytes);
    EXPECT_TRUE (trashList().isEmpty()) << "Undo takes it out of the Trash";
    pump (30);
    EXPECT_NE (rowOf ("Warm Pad"), -1);
}

TEST_F (PresetActionsTrashTest, RowsThatShowAlikeEachLoadSaveTrashAndRestoreTheirOwnFile)
{
    // Two names that are not UTF-8 show alike, as "Lead \uFFFD", and so does a real
    // "Lead \uFFFD.json" beside them: each row's load, Replace in Save As, Move to Trash and Undo
    // reach that row's own file, and the other files keep their bytes.
    const std::string shown = "Lead \xef\xbf\xbd";
    const auto shownName = utf8 (shown.c_str());
    const auto folder = myPresets().getFullPathName().toStdString();
    const auto trash = root->get().getFullPathName().toStdString() + "/home/.local/share/Trash";
    const std::string names[] = { "Lead \x80.json", "Lead \x81.json", shown + ".json" };
    const std::string ids[] = { "file/Lead /80.json", "file/Lead /81.json", "file/" + shown + ".json" };

    for (const size_t count : { 2, 3 })
    {
        SCOPED_TRACE (count == 2 ? "two names that are not UTF-8" : "with a real Lead \uFFFD.json beside them");
        ASSERT_TRUE (myPresets().createDirectory().wasOk());
        std::vector<std::string> onDisk;
        for (size_t i = 0; i < count; ++i)
        {
            onDisk.push_back (presetDescribedAs ("file " + juce::String ((int) i)));
            writeRaw (folder + "/" + names[i], onDisk[i], juce::Time::currentTimeMillis() - 3600000 * (juce::int64) (i + 1));
        }
        const auto unchangedExcept = [&] (size_t changed) {
            for (size_t j = 0; j < count; ++j)
                if (j != changed)
                    EXPECT_TRUE (readRaw (folder + "/" + names[j]) == onDisk[j]) << "file " << j << " changed";
        };
        showMyPresets();

        for (size_t i = 0; i < count; ++i)
        {
            SCOPED_TRACE ("file " + std::to_string (i));
            clickRow (rowOfFile (folder + "/" + names[i]));
            EXPECT_EQ (processor->getCurrentPreset().id.toStdString(), ids[i]);
            EXPECT_TRUE (processor->getCurrentPreset().data.toStdString() == onDisk[i]) << "its own file loads";

            // Replace in Save As, under the shown name the field offers.
            processor->getParameterTree().getParameter ("strength")->setValueNotifyingHost (0.1f * (float) (i + 1));
            editor->saveCurrentAs();
            auto& panel = saveAsPanel();
            EXPECT_EQ (panel.getNameField().getText(), shownName);
            EXPECT_EQ (panel.getPrimaryButton().getText(), "Replace");
            ASSERT_TRUE (panel.getPrimaryButton().isEnabled());
            mouse->clickCentre (panel.getPrimaryButton());
            EXPECT_EQ (toast().title, "Saved " + FontFallback::isolated (shownName) + " to My Presets");
            const auto saved = readRaw (folder + "/" + names[i]);
            EXPECT_TRUE (saved != onDisk[i]) << "its own file holds the saved sound";
            onDisk[i] = saved;
            unchangedExcept (i);
            EXPECT_EQ (processor->getCurrentPreset().id.toStdString(), ids[i]);
            hideToast();
            pump (30);

            // Another row of the same shown name to the Trash from its menu, and back with Undo:
            // it is not the loaded preset.
            const auto other = (i + 1) % count;
            auto* menu = openRowMenu (rowOfFile (folder + "/" + names[other]));
            ASSERT_NE (menu, nullptr);
            chooseMenuItem (*menu, "Move to Trash");
            EXPECT_TRUE (readRaw (folder + "/" + names[other]) == "(none)") << "gone from My Presets";
            unchangedExcept (other);
            EXPECT_EQ (rawNamesIn (trash + "/files"), std::vector<std::string> { names[other] });
            EXPECT_EQ (rawNamesIn (trash + "/info"), std::vector<std::string> { names[other] + ".trashinfo" });
            EXPECT_TRUE (readRaw (trash + "/files/" + names[other]) == onDisk[other]) << "its bytes in the Trash";
            EXPECT_EQ (toast(), done ("Moved " + FontFallback::isolated (shownName) + " to the Trash",
                                      "Restore it from the Trash, or click Undo.", "Undo"));
            mouse->clickCentre (browser().getToastView().primaryButton);
            EXPECT_TRUE (readRaw (folder + "/" + names[other]) == onDisk[other]) << "back as it was";
            unchangedExcept (other);
            EXPECT_TRUE (rawNamesIn (trash + "/files").empty());
            EXPECT_TRUE (rawNamesIn (trash + "/info").empty());
            pump (30);
            EXPECT_EQ (browser().getRowList().getEntries().size(), (int) count);
        }

        // The framework's own removal of the folder meets these names otherwise.
        for (size_t i = 0; i < count; ++i)
            ::unlink ((folder + "/" + names[i]).c_str());
    }
}

TEST_F (PresetActionsTest, AProjectKeepsTheIdOfAFileWhoseNameIsNotTextAndASaveThenReplacesNoOtherFile)
{
    // A project keeps the loaded preset's path as text, which loses the bytes of "Lead \x80.json"
    // and names the real "Lead \uFFFD.json" instead: Save As then offers to replace neither.
    const std::string shown = "Lead \xef\xbf\xbd";
    const auto folder = myPresets().getFullPathName().toStdString();
    ASSERT_TRUE (myPresets().createDirectory().wasOk());
    const auto odd = presetDescribedAs ("odd"), real = presetDescribedAs ("real");
    writeRaw (folder + "/Lead \x80.json", odd, juce::Time::currentTimeMillis() - 3600000);
    writeRaw (folder + "/" + shown + ".json", real, juce::Time::currentTimeMillis() - 7200000);
    showMyPresets();
    clickRow (rowOfFile (folder + "/Lead \x80.json"));
    ASSERT_TRUE (processor->getCurrentPreset().data.toStdString() == odd);

    juce::MemoryBlock project;
    processor->getStateInformation (project);
    processor->setStateInformation (project.getData(), (int) project.getSize());
    EXPECT_EQ (processor->getCurrentPreset().id, "file/Lead /80.json") << "the id outlives the project";

    editor->saveCurrentAs();
    auto& panel = saveAsPanel();
    EXPECT_EQ (panel.getNameField().getText(), utf8 (shown.c_str()));
    EXPECT_TRUE (panel.getSaveAsTexts().nameConflicts);
    EXPECT_EQ (panel.getPrimaryButton().getText(), "Save");
    EXPECT_FALSE (panel.getPrimaryButton().isEnabled());
    mouse->clickCentre (panel.getPrimaryButton());
    EXPECT_TRUE (readRaw (folder + "/" + shown + ".json") == real) << "the real file changed";
    EXPECT_TRUE (readRaw (folder + "/Lead \x80.json") == odd) << "the file that is not text changed";
    ::unlink ((folder + "/Lead \x80.json").c_str());
}

TEST_F (PresetActionsTrashTest, APresetWhoseNameBeginsWithATildeIsReachedInMyPresetsWhateverTheWorkingFolder)
{
    // The working folder holds a preset of the same name, which no action may touch.
    const auto work = root->get().getFullPathName().toStdString() + "/work";
    const auto folder = myPresets().getFullPathName().toStdString();
    const auto trash = root->get().getFullPathName().toStdString() + "/home/.local/share/Trash";
    ASSERT_TRUE (juce::File (work).createDirectory().wasOk());
    ASSERT_TRUE (myPresets().createDirectory().wasOk());
    const auto decoy = presetDescribedAs ("decoy"), mine = presetDescribedAs ("mine");
    writeRaw (work + "/~x.json", decoy, juce::Time::currentTimeMillis() - 7200000);
    writeRaw (folder + "/~x.json", mine, juce::Time::currentTimeMillis() - 3600000);
    const auto decoyTime = PresetFiles::modificationTimeMs (juce::File (work + "/~x.json"));
    const ScopedWorkingFolder inWork (work);
    showMyPresets();

    clickRow (rowOf ("~x"));
    EXPECT_EQ (processor->getCurrentPreset().file_path.toStdString(), folder + "/~x.json");
    EXPECT_TRUE (processor->getCurrentPreset().data.toStdString() == mine) << "the file in My Presets loads";

    // Replaced under its own name, then saved under a new name beginning with "~".
    processor->getParameterTree().getParameter ("strength")->setValueNotifyingHost (0.3f);
    editor->saveCurrentAs();
    auto& panel = saveAsPanel();
    EXPECT_EQ (panel.getPrimaryButton().getText(), "Replace");
    EXPECT_EQ (panel.getSaveAsTexts().status, "Replaces ~x.json in My Presets.");
    mouse->clickCentre (panel.getPrimaryButton());
    EXPECT_EQ (toast().title, "Saved ~x to My Presets");
    const auto saved = readRaw (folder + "/~x.json");
    EXPECT_TRUE (saved != mine) << "its own file holds the saved sound";
    hideToast();

    editor->saveCurrentAs();
    auto& again = saveAsPanel();
    typeName (again, "~y");
    EXPECT_EQ (again.getPrimaryButton().getText(), "Save");
    ASSERT_TRUE (again.getPrimaryButton().isEnabled());
    mouse->clickCentre (again.getPrimaryButton());
    EXPECT_EQ (toast().title, "Saved ~y to My Presets");
    EXPECT_NE (readRaw (folder + "/~y.json"), "(none)");
    hideToast();
    pump (30);

    // To the Trash from its row's menu and back with Undo.
    auto* menu = openRowMenu (rowOf ("~x"));
    ASSERT_NE (menu, nullptr);
    chooseMenuItem (*menu, "Move to Trash");
    EXPECT_EQ (toast(), done ("Moved ~x to the Trash", "Restore it from the Trash, or click Undo.", "Undo"));
    EXPECT_TRUE (readRaw (folder + "/~x.json") == "(none)") << "gone from My Presets";
    EXPECT_EQ (rawNamesIn (trash + "/files"), std::vector<std::string> { "~x.json" });
    EXPECT_TRUE (readRaw (trash + "/files/~x.json") == saved) << "its bytes in the Trash";
    EXPECT_NE (readRaw (trash + "/info/~x.json.trashinfo").find ("/My%20Presets/~x.json\n"), std::string::npos);
    mouse->clickCentre (browser().getToastView().primaryButton);
    EXPECT_TRUE (readRaw (folder + "/~x.json") == saved) << "back as it was";
    EXPECT_TRUE (rawNamesIn (trash + "/files").empty());

    // Nothing outside My Presets was touched.
    EXPECT_EQ (rawNamesIn (work), std::vector<std::string> { "~x.json" });
    EXPECT_TRUE (readRaw (work + "/~x.json") == decoy) << "the working folder's file changed";
    EXPECT_EQ (PresetFiles::modificationTimeMs (juce::File (work + "/~x.json")), decoyTime);
    EXPECT_EQ (rawNamesIn (folder), (std::vector<std::string> { "~x.json", "~y.json" }));
}
