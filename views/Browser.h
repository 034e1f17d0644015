#pragma once

// The preset panel: five tabs of presets drawn as 48-pixel rows in a scrolling list, a search
// row, the My Presets folder line with Show Folder and Import, the source filter of the Featured
// and New lists, an empty state when a list has no rows and a toast card at the bottom. The rows
// come from the shared preset library; the browser only chooses which list to show. Message
// thread only.

#include "PresetMenu.h"
#include "kit/DesignButton.h"
#include "kit/TextField.h"
#include "kit/Theme.h"
#include "kit/UIHost.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace Kestrunel
{
class Browser : public juce::Component,
                public juce::ChangeListener,
                public juce::ComponentListener,
                public juce::TextEditor::Listener,
                public juce::Timer
{
public:
    /** The display text of the My Presets folder. */
    static const juce::String myPresetsDisplayPath;
    static constexpr int rowHeight = 48;
    static constexpr juce::uint32 searchDelayMs = 350;

    //==============================================================================
    /** The row of tab pills; scrolls sideways when they do not fit. */
    class TabStrip : public juce::Component,
                     public juce::Timer
    {
    public:
        struct TabCaption
        {
            PresetLibrary::Tab tab;
            const char* caption;
        };
        static const TabCaption tabs[5];

        explicit TabStrip (Browser* owner);
        ~TabStrip() override;

        void scrollToTab (PresetLibrary::Tab tab, bool animate);
        void setScrollTarget (float x, bool animate);
        void clampScroll();
        float maxScroll() const;
        /** The tab's left edge without the scroll, and its width. */
        juce::Rectangle<float> tabBox (int index) const;
        int arrowAt (juce::Point<float> p) const;
        std::optional<PresetLibrary::Tab> tabAt (juce::Point<float> p) const;

        float getCurrentScroll() const noexcept { return currentScroll; }
        float getTargetScroll() const noexcept { return targetScroll; }

        void mouseMove (const juce::MouseEvent&) override;
        void mouseExit (const juce::MouseEvent&) override;
        void mouseUp (const juce::MouseEvent&) override;
        void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
        void paint (juce::Graphics&) override;
        void resized() override;
        void timerCallback() override;

    private:
        static float tabWidth (int index);
        void paintArrow (juce::Graphics& g, int direction);

        Browser* browser;
        std::optional<PresetLibrary::Tab> hoveredTab;
        int hoveredArrow = 0;
        float currentScroll = 0.0f;
        float targetScroll = 0.0f;
    };

    //==============================================================================
    /** What the browser shows in place of rows: an icon, a title, a message and two buttons. */
    class EmptyState : public juce::Component
    {
    public:
        EmptyState();

        void show (IconId icon, juce::Colour iconColour, const juce::String& title, const juce::String& message,
                   bool dashedFrame);

        const juce::String& getTitle() const noexcept { return title; }
        const juce::String& getMessage() const noexcept { return message; }
        IconId getIcon() const noexcept { return icon; }
        bool hasDashedFrame() const noexcept { return dashedFrame; }
        float getContentTop() const noexcept { return contentTop; }

        void paint (juce::Graphics&) override;
        void resized() override;

        DesignButton actionButton { DesignButton::primary, {} };
        DesignButton linkButton { DesignButton::link, {} };

        /** Whether the last layout had room for the icon and for the message: when the room is
            short (a toast takes the bottom of the list) the icon goes first, then the message,
            so that the title and the buttons stay in view. */
        bool showsIcon() const noexcept { return iconShown; }
        bool showsMessage() const noexcept { return messageShown; }

    private:
        float textWidth() const;

        IconId icon = Icons::search;
        juce::Colour iconColour;
        juce::String title, message;
        bool dashedFrame = false;
        float contentTop = 0.0f;
        float titleTop = 0.0f;
        bool iconShown = true, messageShown = true;
    };

    //==============================================================================
    /** One toast: icon, title, message, up to two actions and a close button. */
    class ToastView : public juce::Component
    {
    public:
        ToastView();

        std::function<void()> onClose;
        ToastRequest request; // a problem toast with "Dismiss" until the first request

        DesignButton primaryButton { DesignButton::primary, {} };
        DesignButton secondaryButton { DesignButton::outline, "Dismiss" };
        DesignButton closeButton { DesignButton::ghost, {} };

        /** Bumped whenever a new request is put in; a button closes the toast only while the
            request it ran for is still the one shown. */
        juce::uint32 serial = 0;

        /** The message is drawn in a box at most this tall, below the title. */
        static constexpr float maxMessageHeight = 200.0f;
        /** True when the request shows a row of buttons under its message. */
        bool hasButtons() const;
        /** How tall the toast is at a width: its message's lines (up to the message box), the
            title above them and the buttons below. */
        int heightFor (int width) const;

        void paint (juce::Graphics&) override;
        void resized() override;
    };

    //==============================================================================
    /** The "All" / "Made in Loomsted" switch of the Featured and New lists. */
    class SourceFilter : public juce::Component
    {
    public:
        SourceFilter (Browser* owner, juce::String separatorText);

        float segmentWidth (int segment) const;
        int segmentAt (juce::Point<float> p) const;
        juce::Rectangle<float> segmentBox (int segment) const;
        juce::String footerText (int segment) const;
        int getHoveredSegment() const noexcept { return hoveredSegment; }

        void mouseMove (const juce::MouseEvent&) override;
        void mouseExit (const juce::MouseEvent&) override;
        void mouseUp (const juce::MouseEvent&) override;
        void paint (juce::Graphics&) override;

    private:
        juce::String separator;
        Browser* browser;
        int hoveredSegment = -1;
    };

    //==============================================================================
    /** Every row of the list, drawn by one component. */
    class RowList : public juce::Component
    {
    public:
        explicit RowList (Browser* owner);
        ~RowList() override;

        void setEntries (const juce::Array<PresetLibrary::Entry>& newEntries);
        const juce::Array<PresetLibrary::Entry>& getEntries() const noexcept { return entries; }
        void setMenuEntryId (const juce::String& id);
        const juce::String& getMenuEntryId() const noexcept { return menuEntryId; }
        void closeTip();
        void showTip (int row);
        void updateTip (juce::Point<float> p);
        juce::String rowDescription (const PresetLibrary::Entry& entry) const;
        bool descriptionTruncated (const PresetLibrary::Entry& entry) const;

        int getHoveredRow() const noexcept { return hoveredRow; }
        int getHoveredMenuRow() const noexcept { return hoveredMenuRow; }
        int getTipRow() const noexcept { return tipRow; }
        juce::Component* getTip() const noexcept { return tip.getComponent(); }
        float getDescriptionWidth() const noexcept { return descriptionWidth; }
        /** Rows drawn by the last paint, and the geometry it chose. */
        int getRowsPainted() const noexcept { return rowsPainted; }
        bool wasWide() const noexcept { return lastWide; }
        bool wasDated() const noexcept { return lastDated; }

        static juce::String formatLikeCount (int count);
        static juce::String formatRowDate (juce::int64 timeMs);

        void paint (juce::Graphics&) override;
        void mouseMove (const juce::MouseEvent&) override;
        void mouseExit (const juce::MouseEvent&) override;
        void mouseDown (const juce::MouseEvent&) override;
        void mouseUp (const juce::MouseEvent&) override;
        void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

    private:
        friend class Browser;
        int rowAt (juce::Point<float> p) const;
        bool inMenuButton (int row, juce::Point<float> p) const;
        bool inFavourite (int row, juce::Point<float> p) const;
        void paintRow (juce::Graphics& g, int i, const juce::String& currentId, double t, bool wide, bool dated);

        Browser* browser;
        juce::Array<PresetLibrary::Entry> entries;
        int hoveredRow = -1;
        int hoveredMenuRow = -1;
        juce::String menuEntryId;
        float descriptionWidth = 0.0f;
        int tipRow = -1;
        int tipGeneration = 0;
        juce::Component::SafePointer<juce::Component> tip;
        int rowsPainted = 0;
        bool lastWide = false, lastDated = false;

        JUCE_DECLARE_WEAK_REFERENCEABLE (RowList)
    };

    //==============================================================================
    explicit Browser (UIHost* host);
    ~Browser() override;

    void selectTab (PresetLibrary::Tab tab);
    void setLoadingPreset (const juce::String& entryId);
    void setPresetStatus (const juce::String& entryId, int status);
    void showToast (const ToastRequest& request);
    /** Where a toast held elsewhere stands: at the browser's foot as always, at the foot of its
        holder, or at the browser's head. */
    enum class ToastPlace
    {
        browserFoot,
        holderFoot,
        browserHead
    };
    /** Shows the toast view inside holder, a component of the same window drawn over the browser
        (above an open panel, so that a notice raised meanwhile can be read and dismissed), at the
        browser's left and width, in the given place; null puts it back into the browser, at its
        foot. */
    void setToastHolder (juce::Component* holder, ToastPlace place = ToastPlace::browserFoot);
    bool isToastHeldElsewhere() const noexcept { return toastView->getParentComponent() != this; }
    void importPresets();
    /** The chooser's result: imports the files, shows My Presets and reports refused files. */
    void finishImport (const juce::Array<juce::File>& files);
    void setSourceFilter (bool loomstedOnly);
    bool isCommunitySearch() const;
    bool showsSourceFilter() const;
    void trackPresetSelect (const PresetLibrary::Entry& entry);
    std::vector<MenuItem> rowMenuItems (const PresetLibrary::Entry& entry);
    bool hasRowMenu (const PresetLibrary::Entry& entry);
    void openRowMenu (const PresetLibrary::Entry& entry, juce::Point<int> contentPoint);
    void toggleSearch();
    void leaveSearch();
    void refreshRows();
    /** Takes in what change messages announced since the last frame; the editor's 33 ms timer
        calls it. */
    void frameTick();

    /** The millisecond counter the search deadline is measured with (juce::Time's by default). */
    void setClock (std::function<juce::uint32()> clock);

    static juce::String tabTitle (PresetLibrary::Tab tab);
    static bool isCommunityTab (PresetLibrary::Tab tab) noexcept;

    // What the editor and tests look at.
    PresetLibrary::Tab getTab() const noexcept { return currentTab; }
    bool isSearchOpen() const noexcept { return searchMode; }
    juce::String searchText() const;
    int statusOf (const juce::String& entryId) const;
    const juce::String& getLoadingId() const noexcept { return loadingId; }
    juce::uint32 getSearchDeadline() const noexcept { return searchDeadline; }
    UIHost* getHost() const noexcept { return host; }
    TabStrip& getTabStrip() noexcept { return *tabStrip; }
    RowList& getRowList() noexcept { return *rowList; }
    EmptyState& getEmptyState() noexcept { return *emptyState; }
    ToastView& getToastView() noexcept { return *toastView; }
    SourceFilter& getSourceFilterView() noexcept { return *sourceFilter; }
    DesignButton& getSearchButton() noexcept { return searchButton; }
    DesignButton& getCloseSearchButton() noexcept { return closeSearchButton; }
    DesignButton& getShowFolderButton() noexcept { return showFolderButton; }
    DesignButton& getImportButton() noexcept { return importButton; }
    TextField& getSearchField() noexcept { return searchField; }
    juce::Viewport& getViewport() noexcept { return viewport; }
    juce::FileChooser* getImportChooser() const noexcept { return importChooser.get(); }
    juce::Rectangle<float> getFolderLine() const noexcept { return folderLine; }

    void paint (juce::Graphics&) override;
    void resized() override;
    void moved() override;
    void timerCallback() override;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    /** The toast came or went: the empty state takes the room above it, or all of it again. */
    void componentVisibilityChanged (juce::Component&) override;
    void textEditorTextChanged (juce::TextEditor&) override;
    void textEditorEscapeKeyPressed (juce::TextEditor&) override;

private:
    void updateEmptyState (int rows);
    juce::uint32 nowMs() const;
    bool isOffline() const;
    /** A community tab whose lists cannot load now: offline, or no service configured. */
    bool communityClosed() const;
    int toastHeight() const;

    UIHost* host;
    PresetLibrary::Tab currentTab = PresetLibrary::Tab::factory;
    bool searchMode = false;
    bool searchEventSent = false;
    std::map<juce::String, int> rowStates;
    juce::String loadingId;
    juce::uint32 searchDeadline = 0;

    std::unique_ptr<TabStrip> tabStrip;
    DesignButton searchButton { DesignButton::ghost, {} };
    TextField searchField;
    DesignButton closeSearchButton { DesignButton::ghost, {} };
    DesignButton showFolderButton { DesignButton::quiet, "Show Folder" };
    DesignButton importButton { DesignButton::primary, "Import" };
    juce::Viewport viewport;
    std::unique_ptr<RowList> rowList;
    std::unique_ptr<EmptyState> emptyState;
    std::unique_ptr<ToastView> toastView;
    std::unique_ptr<SourceFilter> sourceFilter;
    std::unique_ptr<juce::FileChooser> importChooser;
    juce::Rectangle<float> searchBox, scopeChip, folderLine;
    ToastPlace toastPlace = ToastPlace::browserFoot; // only while the toast is held elsewhere

    // What the empty state's two buttons do now; the buttons run copies, since an action may
    // rebuild the empty state and set new ones.
    std::function<void()> emptyAction, emptyLink;
    std::function<juce::uint32()> clock;
    bool rowsDirty = false, artDirty = false, accountChanged = false;
    juce::ChangeBroadcaster* listenedProcessor = nullptr;
    juce::ChangeBroadcaster* listenedArt = nullptr;
    juce::ChangeBroadcaster* listenedAccount = nullptr;

    JUCE_DECLARE_WEAK_REFERENCEABLE (Browser)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Browser)
};
} // namespace Kestrunel
