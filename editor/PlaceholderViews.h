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

/** A one-message strip under the header; hidden takes no space. */
class Banner : public juce::Component
{
public:
    enum class Mode
    {
        hidden = 0,
        info = 1,
        problem = 2
    };

    explicit Banner (UIHost* host);

    Mode getMode() const noexcept { return mode; }
    void setMessage (Mode newMode, const juce::String& text);
    /** The message laid out for the width, plus 17, rounded to the nearest integer. */
    int getHeightForWidth (int width) const;

    void paint (juce::Graphics&) override;

private:
    UIHost* host;
    Mode mode = Mode::hidden;
    juce::String message;
};

/** The bottom line: hints, the FINE badge, the size or zoom text and the resize corner. */
class Footer : public juce::Component
{
public:
    explicit Footer (UIHost* host);

    void setDescription (const juce::String& text);
    void setFine (bool on);
    void setSizeText (const juce::String& text);
    const juce::String& getDescription() const noexcept { return description; }
    const juce::String& getSizeText() const noexcept { return sizeText; }
    bool isFine() const noexcept { return fine; }

    std::function<void()> onResizeStart;
    std::function<void (juce::Point<int>)> onResizeDrag; // offset from the press, logical pixels
    std::function<void()> onResizeEnd;
    std::function<void (const juce::String&)> onLinkClicked;

    /** The resize corner in the footer's coordinates. */
    juce::Rectangle<int> getResizeCorner() const;

    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

private:
    UIHost* host;
    juce::String description, sizeText;
    bool fine = false;
    bool dragging = false;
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
