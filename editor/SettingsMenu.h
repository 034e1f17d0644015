#pragma once

#include "kit/MenuRows.h"
#include "kit/UIHost.h"
#include "services/CloudConfig.h"

#include <functional>
#include <vector>

namespace Kestrunel
{
/** The header's menu: three zoom chips, then Open File…, Import to My Presets…, Show Preset
    Folder, Check for Updates and, while someone is signed in, Sign Out, and a line with the
    program and engine versions. Each row calls the host or the account; the chips call onZoom. */
class SettingsMenu : public MenuRows
{
public:
    enum Item
    {
        zoom100 = 0,
        zoom125 = 1,
        zoom150 = 2,
        openFile = 3,
        importPresets = 4,
        showPresetFolder = 5,
        checkForUpdates = 6,
        signOut = 8
    };

    static constexpr int menuWidth = 240;

    SettingsMenu (UIHost* host, int zoom, std::function<void (int)> onZoom, std::function<void()> onClose);

    /** The rows listed below the chips, in order; Sign Out only while someone is signed in. */
    std::vector<int> visibleItems() const;
    /** A chip's or a listed row's rectangle; empty for an item that is not shown. */
    juce::Rectangle<float> itemBounds (int item) const;
    /** The chip or listed row under a point, −1 when none. */
    int itemAt (juce::Point<float> point) const override;
    static juce::String captionOf (int item);
    static int zoomOf (int item) noexcept { return item == zoom125 ? 125 : item == zoom150 ? 150 : 100; }

    /** The version line for a cloud environment; the menu shows the running one's. */
    static juce::String versionText (CloudEnvironment environment);
    juce::String getVersionText() const { return versionText (CloudConfig::get().environment); }

    int getZoom() const noexcept { return zoom; }

    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;

private:
    void choose (int item);

    UIHost* host;
    int zoom;
    std::function<void (int)> onZoom;
    std::function<void()> onClose;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SettingsMenu)
};
} // namespace Kestrunel
