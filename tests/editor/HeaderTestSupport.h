#pragma once

// The editor on screen under Xvfb with a prepared processor, the real shared services and the
// fake cloud's community and account services, for the header and the settings menu. Addresses
// the window opens are caught at the desktop launcher, after its checks. A recording host stands
// in for the editor where a test needs to see which preset flow a control asked for.

#include "BrowserTestSupport.h"
#include "editor/KestrunelEditor.h"
#include "processor/BuiltInPresets.h"
#include "processor/KestrunelProcessor.h"
#include "services/BrowserLauncher.h"
#include "services/TokenStore.h"

namespace Kestrunel::Testing
{
/** A host that records the preset flows and panels it is asked for; the rest is the browser
    window's (real processor, library, account, settings). */
struct RecordingHost : public BrowserWindow
{
    using BrowserWindow::BrowserWindow;

    void openPresetFile() override { calls.add ("openPresetFile"); }
    void importPresets() override { calls.add ("importPresets"); }
    void importOpenedFile() override { calls.add ("importOpenedFile"); }
    void saveCurrentAs() override { calls.add ("saveCurrentAs"); }
    void checkForUpdates() override { calls.add ("checkForUpdates"); }
    void showPanel (juce::int32 kind, const juce::String&) override { calls.add ("showPanel " + juce::String (kind)); }

    juce::StringArray calls;
};

class HeaderTest : public BrowserTest
{
protected:
    void SetUp() override
    {
        storeFolder = std::make_unique<TempFolder>();
        storeEnv = std::make_unique<ScopedEnv> ("KESTRUNEL_TOKEN_STORE_FILE",
                                                storeFolder->get().getChildFile ("session").getFullPathName().toStdString());
        BrowserTest::SetUp();
        previousOpener = setBrowserOpener ([this] (const juce::String& target) {
            opened.add (target);
            return true;
        });
    }

    void TearDown() override
    {
        closeEditor();
        BrowserTest::TearDown();
        setBrowserOpener (previousOpener);
        storeEnv.reset();
        storeFolder.reset();
    }

    void closeEditor()
    {
        editorMouse.reset();
        editorScreen.reset();
        editor.reset();
        runMessages();
    }

    /** The editor at a content width, on screen, its timer stopped (ticks are driven by hand). */
    KestrunelEditor& openEditor (int width = 760)
    {
        closeEditor();
        prepare();
        editor = std::make_unique<KestrunelEditor> (*processor);
        editor->stopTimer();
        editor->setContentSize (width, 480);
        editorScreen = std::make_unique<OnScreen> (*editor);
        editorMouse = std::make_unique<Mouse> (*editor);
        runMessages();
        return *editor;
    }

    /** Prepares the processor as a host does, once, and waits for its engine and knob values. */
    void prepare()
    {
        if (processor->isPrepared())
            return;
        processor->prepareToPlay (48000.0, 512);
        EXPECT_TRUE (pumpUntil ([&] { return processor->getEngineHost().hasEngine() && processor->isSnapshotValid(); }));
    }

    Header& header() { return editor->getHeader(); }

    /** Starts the account service again with a stored session for the user; offline makes the
        profile refresh fail as a network failure does. */
    void signInAs (const juce::String& userName, bool offline = false)
    {
        closeEditor();
        processor.reset();
        runMessages();
        cloud().setReply ("GET", "/user/profile",
                          offline ? FakeReply::redirect (302, "http://offline.invalid/")
                                  : FakeReply::json (200, R"({"username":")" + userName.toStdString() + "\"}"));
        StoredSession session;
        session.serviceToken = "service-token";
        session.userId = "7";
        session.userName = userName;
        session.signedInAtMs = juce::Time::currentTimeMillis();
        ASSERT_TRUE (TokenStore::save (session));
        processor = std::make_unique<KestrunelProcessor>();
        // An account service that outlived the old processor reads the store again at once.
        processor->getAccount().requestRefresh();
        ASSERT_TRUE (pumpUntil ([&] {
            auto& account = processor->getAccount();
            return account.getStatus() != AccountService::signedOut && account.isOffline() == offline;
        }));
    }

    /** Makes a preset current through the processor and waits for its engine and knob values. */
    void load (const PresetInfo& info)
    {
        ASSERT_EQ (processor->loadPreset (info).status, 0) << info.name;
        ASSERT_TRUE (pumpUntil ([&] {
            return processor->getNumQueuedLoads() == 0 && processor->isSnapshotValid() && processor->getCurrentPreset().id == info.id;
        }));
        runMessages();
        if (editor != nullptr)
            editor->timerCallback();
    }

    /** Turns Strength away from the preset's value (edited) and the editor notices. */
    void edit()
    {
        auto* p = processor->getParameterTree().getParameter ("strength");
        p->setValueNotifyingHost (p->getValue() > 0.5f ? 0.1f : 0.9f);
        editor->timerCallback();
    }

    static juce::String presetData() { return makeStarterPresets()[1].data; }

    /** A community preset by another user, as the library makes it from a list item. */
    PresetInfo communityPreset (const std::string& id, const juce::String& name, const juce::String& author,
                                const std::string& imagePath = {})
    {
        auto item = PresetCloud::Item::fromVar (juce::JSON::parse (FakeCommunity::item (id, 3, 16, "2026-03-01T10:00:00.000Z", imagePath)));
        item.name = name;
        item.username = author;
        item.userId = 70;
        auto info = SharedInstance<PresetLibrary>::get()->entryForCloudItem (item).info;
        info.data = presetData();
        return info;
    }

    /** A preset file written at path (in My Presets or not) and read back as the library does. */
    static PresetInfo filePreset (const juce::File& file)
    {
        file.getParentDirectory().createDirectory();
        file.replaceWithText (presetData());
        auto entry = PresetLibrary::entryForFile (file.getFullPathName());
        EXPECT_TRUE (entry.loadData());
        return entry.info;
    }

    std::unique_ptr<TempFolder> storeFolder;
    std::unique_ptr<ScopedEnv> storeEnv;
    std::unique_ptr<KestrunelEditor> editor;
    std::unique_ptr<OnScreen> editorScreen;
    std::unique_ptr<Mouse> editorMouse;
    BrowserOpener previousOpener;
    juce::StringArray opened;
};
} // namespace Kestrunel::Testing
