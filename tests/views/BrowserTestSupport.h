#pragma once

// The preset browser on screen under Xvfb with the real processor, library, account and
// analytics, against the fake cloud's community service. A small window stands in for the
// editor's content: it holds the browser, the popup and the tip, and records what the browser
// asks of the editor's preset flows.

#include "EditorTestSupport.h"
#include "FakeCommunity.h"
#include "ServiceTestSupport.h"
#include "services/AccountService.h"
#include "services/DeviceSettings.h"
#include "services/SharedInstance.h"
#include "views/Browser.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace Kestrunel::Testing
{
class BrowserWindow : public juce::Component,
                      public UIHost
{
public:
    BrowserWindow (KestrunelProcessor& p, int browserWidth, int browserHeight);
    ~BrowserWindow() override;

    void setBrowserSize (int w, int h);
    Browser& browser() { return *view; }

    KestrunelProcessor& getProcessor() override { return processor; }
    AccountService& getAccount() override;
    DeviceSettings& getSettings() override;
    PresetLibrary& getLibrary() override;
    void setDescription (const juce::String& text) override { description = text; }
    void setFineMode (bool) override {}
    void showPanel (juce::int32 kind, const juce::String&) override { panels.push_back (kind); }
    void showToast (const ToastRequest& request) override { view->showToast (request); }
    void checkForUpdates() override {}
    void showPopup (std::unique_ptr<juce::Component> popup, juce::Point<int> position) override;
    void closePopup() override;
    void showTip (std::unique_ptr<juce::Component> tip, juce::Point<int> position) override;
    void closeTip() override;
    bool isMouseOverTip() override { return false; }
    void loadPreset (const PresetLibrary::Entry& entry) override { loaded.push_back (entry); }
    void openPresetFile() override {}
    void importPresets() override { view->importPresets(); }
    void importOpenedFile() override {}
    void trashPreset (const PresetLibrary::Entry& entry) override { trashed.push_back (entry); }
    void saveEntryAs (const PresetLibrary::Entry& entry) override { savedAs.push_back (entry); }
    void saveCurrentAs() override {}
    void selectBrowserTab (PresetLibrary::Tab tab) override { view->selectTab (tab); }
    void openUrl (const juce::String& url) override { opened.add (url); }
    juce::Point<int> getContentPoint (juce::Component* source, juce::Point<int> point) override
    {
        return getLocalPoint (source, point);
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); }

    std::unique_ptr<juce::Component> popup, tip;
    juce::Point<int> popupPosition;
    juce::String description;
    std::vector<PresetLibrary::Entry> loaded, trashed, savedAs;
    std::vector<juce::int32> panels;
    juce::StringArray opened;

private:
    KestrunelProcessor& processor;
    std::shared_ptr<DeviceSettings> settings = SharedInstance<DeviceSettings>::get();
    std::shared_ptr<AccountService> account = SharedInstance<AccountService>::get();
    std::shared_ptr<PresetLibrary> library = SharedInstance<PresetLibrary>::get();
    std::unique_ptr<Browser> view;
};

/** A fixture with the fake community service, a processor and a browser window on screen. */
class BrowserTest : public CloudTest
{
protected:
    void SetUp() override;
    void TearDown() override;

    BrowserWindow& open (int w = 416, int h = 386);
    /** Opens the browser without the Loomsted filter on a community tab and waits for its rows. */
    Browser& openOnList (PresetLibrary::Tab tab, int rows, int w = 416, int h = 386, int timeoutMs = 8000);
    /** Runs messages and the editor's frame tick for a while. */
    void pumpFor (int ms);
    bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 60000);
    /** Names of the analytics events sent since the last call, with their properties. */
    std::vector<std::pair<juce::String, juce::var>> sentEvents();
    std::vector<juce::String> eventNames();
    /** Sends a key press to the focused component as the window's peer does. */
    void type (const juce::String& text);
    /** Presses a key (with Shift when asked) as the window's peer does. */
    void press (int keyCode, bool shift = false);
    /** Opens a browser, then its search field with the keyboard focus in it. */
    TextField& openSearchField();
    /** Community items, optionally with cover art and a source. */
    static std::vector<std::string> items (int count, const std::string& prefix, bool withArt = false,
                                           const std::string& source = "community");
    /** Community items (items (names.size(), prefix)) with these names and authors, in order. */
    static std::vector<std::string> namedItems (const std::string& prefix,
                                                const std::vector<std::pair<std::string, std::string>>& namesAndAuthors);

    std::unique_ptr<TempFolder> settingsFolder;
    std::unique_ptr<ScopedEnv> settingsEnv;
    std::unique_ptr<FakeCommunity> community;
    std::unique_ptr<KestrunelProcessor> processor;
    std::unique_ptr<BrowserWindow> window;
    std::unique_ptr<OnScreen> screen;
    std::unique_ptr<Mouse> mouse;
    size_t eventsSeen = 0;
};
} // namespace Kestrunel::Testing
