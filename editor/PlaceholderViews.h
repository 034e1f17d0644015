#pragma once

// Stand-ins for the window's views until each is built: each has its final name and size, the
// operations the editor calls, and a plain look of its own. Every view reaches the rest of the
// system only through its UIHost.

#include "DesignButton.h"
#include "Theme.h"
#include "UIHost.h"

#include <functional>
#include <optional>

namespace Kestrunel
{
/** The top bar: wordmark, the current preset with its EDITED mark, and the menu button. */
class Header : public juce::Component
{
public:
    explicit Header (UIHost* host);

    /** Reads the current preset and its modified state again and repaints. */
    void refresh();
    bool isShowingEdited() const noexcept { return edited; }
    int getRefreshCount() const noexcept { return refreshCount; }

    std::function<void()> onMenu;

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    UIHost* host;
    juce::SharedResourcePointer<Theme::Wordmark> wordmark;
    DesignButton menuButton { DesignButton::ghost, {} };
    juce::String presetName;
    bool edited = false;
    int refreshCount = 0;
};

/** The window's single modal overlay: the sign-in, welcome and Save As panels. */
class PanelOverlay : public juce::Component,
                     private juce::TextEditor::Listener
{
public:
    PanelOverlay (UIHost* host, juce::int32 kind);

    /** Save As: the entry whose name fills the field, whether it is the current sound (which may
        replace its own My Presets file), and what runs once with the trimmed name. */
    void setSaveAsEntry (const PresetLibrary::Entry& entry, bool currentSound, std::function<void (juce::String)> onSave);

    juce::int32 getKind() const noexcept { return kind; }
    juce::TextEditor& getNameField() noexcept { return nameField; }
    DesignButton& getPrimaryButton() noexcept { return primaryButton; }
    DesignButton& getSecondaryButton() noexcept { return secondaryButton; }
    DesignButton& getQuietButton() noexcept { return quietButton; }
    DesignButton& getCloseButton() noexcept { return closeButton; }
    DesignButton& getLinkButton1() noexcept { return linkButton1; }
    DesignButton& getLinkButton2() noexcept { return linkButton2; }

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override {}

private:
    juce::Rectangle<int> cardBounds() const;
    bool replacesOwnFile() const;
    bool nameConflicts() const;
    void commit();
    void textEditorTextChanged (juce::TextEditor&) override;
    void textEditorReturnKeyPressed (juce::TextEditor&) override { commit(); }
    void textEditorEscapeKeyPressed (juce::TextEditor&) override;

    UIHost* host;
    juce::int32 kind;
    DesignButton closeButton { DesignButton::primary, "Close" };
    DesignButton primaryButton { DesignButton::primary, "Save" };
    DesignButton secondaryButton { DesignButton::outline, "Cancel" };
    DesignButton quietButton { DesignButton::quiet, "Cancel" };
    DesignButton linkButton1 { DesignButton::link, {} };
    DesignButton linkButton2 { DesignButton::link, {} };
    juce::TextEditor nameField;
    PresetLibrary::Entry entry;
    bool currentSound = false;
    bool saving = false;
    std::function<void (juce::String)> onSave;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PanelOverlay)
};

/** Shown over the window on first use until the user continues. */
class FirstRunOverlay : public juce::Component
{
public:
    explicit FirstRunOverlay (UIHost* host);

    std::function<void()> onDismiss;
    DesignButton& getContinueButton() noexcept { return continueButton; }

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override {}

private:
    UIHost* host;
    juce::SharedResourcePointer<Theme::Wordmark> wordmark;
    DesignButton continueButton { DesignButton::accent, "Continue" };
};

/** The header's menu: the zoom choices. */
class SettingsMenu : public juce::Component
{
public:
    SettingsMenu (UIHost* host, int zoom, std::function<void (int)> onZoom, std::function<void()> onClose);

    static constexpr int menuWidth = 180;
    static constexpr int rowHeight = 28;
    static constexpr int zoomChoices[3] { 100, 125, 150 };

    /** Chooses a row as a click on it does. */
    void choose (int row);

    void paint (juce::Graphics&) override;
    void mouseUp (const juce::MouseEvent&) override;

private:
    UIHost* host;
    int zoom;
    std::function<void (int)> onZoom;
    std::function<void()> onClose;
};
} // namespace Kestrunel
