#pragma once

#include "Banner.h"
#include "FirstRunOverlay.h"
#include "Footer.h"
#include "Header.h"
#include "PanelOverlay.h"
#include "SettingsMenu.h"
#include "kit/ReadAheadEvents.h"
#include "kit/UIHost.h"
#include "views/Browser.h"
#include "views/ControlsColumn.h"
#include "views/OutputStrip.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <optional>

namespace Kestrunel
{
class AccountService;
class DeviceSettings;
class KestrunelProcessor;
class UpdateCheck;
struct UpdateInfo;

/** The window of both deliverables: owns every view, lays them out in logical pixels inside one
    scaled child, keeps the zoom and the window size, drives the meters, the pitch readout and the
    EDITED mark from a 33 ms timer, and is the one implementation of UIHost. Message thread only.
    The preset actions are in PresetActions.cpp, the update, banner and footer notices in Notices.cpp. */
class KestrunelEditor : public juce::AudioProcessorEditor,
                        public UIHost,
                        public juce::ChangeListener,
                        public juce::Timer
{
public:
    /** The single child: all views live in it, in logical pixels; the editor scales it. */
    struct Content : public juce::Component
    {
        explicit Content (KestrunelEditor& e) : editor (e) {}
        void paint (juce::Graphics& g) override { g.fillAll (juce::Colour (0xff000000)); }
        void resized() override { editor.layoutContent(); }

        KestrunelEditor& editor;
    };

    /** Holds the open popup; a press outside the popup dismisses it. */
    struct PopupLayer : public juce::Component
    {
        ~PopupLayer() override;
        void mouseDown (const juce::MouseEvent&) override;

        std::unique_ptr<juce::Component> popup;
        std::function<void()> onDismiss;
    };

    /** Where layoutContent puts the views of a content size. */
    struct Layout
    {
        juce::Rectangle<int> header, banner, footer, browser, controls, outputStrip;
        int bodyHeight = 0;
        bool compact = false;
    };

    static constexpr int minWidth = 640, maxWidth = 1440, minHeight = 420, maxHeight = 960;
    static constexpr int defaultWidth = 760, defaultHeight = 480;
    static constexpr int timerMs = 33;

    /** The rectangles for a content of w × h with a banner of bannerHeight (0: hidden). */
    static Layout computeLayout (int w, int h, int bannerHeight);
    static int clampZoom (int percent) noexcept { return juce::jlimit (100, 150, percent); }
    /** Empty at 100 %, else e.g. "125%". */
    static juce::String zoomText (int percent);

    explicit KestrunelEditor (KestrunelProcessor& processor);
    ~KestrunelEditor() override;

    void layoutContent();
    /** Shows the window at a zoom the user chose, and stores it. */
    void setZoom (int percent);
    void setContentSize (int width, int height);

    void paint (juce::Graphics& g) override;
    void resized() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void timerCallback() override;

    void openSettingsMenu();
    void closeFirstRunOverlay();

    /** The largest window, in window pixels, that the usable area of the editor's display holds
        beside what frames the editor (a title bar, a window frame); none while not on screen. */
    std::optional<juce::Point<int>> roomOnDisplay() const;
    /** Moves a top-level window that hangs over the usable area of its display back inside it. */
    void keepWindowOnDisplay();

    void showUpdateNotice();
    void showUpdateAvailable (const UpdateInfo& info);
    void refreshBanner();
    void rotateFooterMessage();

    // The preset flows' own steps: results of the Open Preset chooser, the Save As panel and the
    // downloads they start.
    void finishCloudLoad (const PresetCloud::DataResult& result, const PresetLibrary::Entry& entry,
                          const juce::String& current, juce::uint32 generation);
    void loadChosenFile (const juce::FileChooser& chooser);
    void savePresetToMyPresets (const PresetLibrary::Entry& entry, const juce::String& name);
    void saveCloudEntryAs (const PresetLibrary::Entry& entry, const juce::String& name);
    void finishCloudSaveAs (const PresetCloud::DataResult& result, const PresetLibrary::Entry& entry, const juce::String& name,
                            const PanelOverlay* asking);

    //==============================================================================
    KestrunelProcessor& getProcessor() override { return processor; }
    AccountService& getAccount() override;
    DeviceSettings& getSettings() override { return *settings; }
    PresetLibrary& getLibrary() override { return *library; }
    void setDescription (const juce::String& text) override;
    void setFineMode (bool on) override;
    void showPanel (juce::int32 kind, const juce::String& name) override;
    void showToast (const ToastRequest& request) override;
    void checkForUpdates() override;
    void showPopup (std::unique_ptr<juce::Component> popup, juce::Point<int> position) override;
    void closePopup() override;
    void showTip (std::unique_ptr<juce::Component> tip, juce::Point<int> position) override;
    void closeTip() override;
    bool isMouseOverTip() override;
    void loadPreset (const PresetLibrary::Entry& entry) override;
    void openPresetFile() override;
    void importPresets() override;
    void importOpenedFile() override;
    void trashPreset (const PresetLibrary::Entry& entry) override;
    void saveEntryAs (const PresetLibrary::Entry& entry) override;
    void saveCurrentAs() override;
    void selectBrowserTab (PresetLibrary::Tab tab) override;
    void openUrl (const juce::String& url) override;
    juce::Point<int> getContentPoint (juce::Component* source, juce::Point<int> point) override;

    //==============================================================================
    // What tests and the views' owners look at.
    int getZoom() const noexcept { return zoom; }
    juce::Point<int> getContentSize() const noexcept { return { contentWidth, contentHeight }; }
    Content& getContent() noexcept { return content; }
    Header& getHeader() noexcept { return header; }
    Banner& getBanner() noexcept { return banner; }
    Browser& getBrowser() noexcept { return browser; }
    ControlsColumn& getControls() noexcept { return controls; }
    OutputStrip& getOutputStrip() noexcept { return outputStrip; }
    Footer& getFooter() noexcept { return footer; }
    PopupLayer& getPopupLayer() noexcept { return popupLayer; }
    juce::Component* getTip() const noexcept { return tip.get(); }
    PanelOverlay* getPanel() const noexcept { return panel.get(); }
    FirstRunOverlay* getFirstRunOverlay() const noexcept { return firstRunOverlay.get(); }
    juce::int32 getDeferredPanel() const noexcept { return deferredPanel; }
    int getWindowOpens() const noexcept { return windowOpens; }
    float getLastChainLevel() const noexcept { return lastChainLevel; }
    juce::FileChooser* getFileChooser() const noexcept { return fileChooser.get(); }

    /** The millisecond counter the clip hold is measured with (juce::Time's by default). */
    void setClock (std::function<juce::uint32()> clock);

private:
    /** Takes a component off screen at once and deletes it when a posted message is delivered,
        so that the event that closed it can still finish inside it. */
    static void deleteLater (std::unique_ptr<juce::Component> component);
    void closePanel();
    /** Fits the limits, the footer and the window to the current zoom, storing nothing. */
    void applyZoom();
    /** A toast raised while a panel is open stays above that panel. */
    void keepToastAbovePanel();
    /** Loads an entry (a community one without data is downloaded first); true when it is now
        the current preset. */
    bool startLoad (const PresetLibrary::Entry& entry);
    /** Steps after any download: reads a file entry's text, loads it, and reports a failure. */
    bool loadNow (const PresetLibrary::Entry& entry, const juce::String& current);
    /** Marks the entry's row and shows the toast for a preset the validator refused: damaged
        (with "Show in Folder" when it has a file) or saved with a newer engine. */
    void reportRefusedPreset (const PresetLibrary::Entry& entry, const PresetCheck& check, const juce::String& stillLoaded);
    /** What "Update Kestrunel" runs: the update's address (or the product page) while the editor exists. */
    std::function<void()> updatePageOpener();

    KestrunelProcessor& processor;
    std::shared_ptr<DeviceSettings> settings;
    std::shared_ptr<PresetLibrary> library;
    std::shared_ptr<UpdateCheck> updateCheck;
    bool updateAsked = false;

    Content content { *this };
    Header header { this };
    Banner banner { this };
    Browser browser { this };
    ControlsColumn controls { this };
    OutputStrip outputStrip { this };
    Footer footer { this };
    PopupLayer popupLayer;
    std::unique_ptr<juce::Component> tip;
    std::unique_ptr<PanelOverlay> panel;
    std::unique_ptr<FirstRunOverlay> firstRunOverlay;
    std::unique_ptr<juce::FileChooser> fileChooser;
    // Presses and moves that a reply read ahead of the event loop would otherwise leave waiting.
    // Only where the program's own message thread is the one thread that talks to the X server:
    // inside a plug-in host, the host's thread calls into the window as well (JUCE's VST3 layer
    // without a host run loop dispatches X events on a thread of its own meanwhile), and a second
    // dispatcher there deadlocked Xlib against the host's editor call.
    std::unique_ptr<ReadAheadEvents> readAheadEvents;

    int zoom = 100;
    int contentWidth = defaultWidth, contentHeight = defaultHeight;
    // The largest content the display holds at this zoom (at most the maximum size).
    int contentWidthLimit = maxWidth, contentHeightLimit = maxHeight;
    int resizeStartWidth = 0, resizeStartHeight = 0;
    bool resizing = false;
    juce::int32 deferredPanel = PanelKind::none;
    bool lastModified = false;
    int windowOpens = 0;
    bool footerMessageShown = false;
    float lastChainLevel = -100.0f;
    // Bumped by every load: a download result is used only while its load is still the latest.
    juce::uint32 loadGeneration = 0;

    std::function<juce::uint32()> clock;

    JUCE_DECLARE_WEAK_REFERENCEABLE (KestrunelEditor)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KestrunelEditor)
};
} // namespace Kestrunel
