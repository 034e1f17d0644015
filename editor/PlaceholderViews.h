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
