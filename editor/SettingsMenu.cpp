/*
 * Lays out, hit-tests, paints and acts on a popup with three zoom chips, a list of action rows and
 * a version line at the bottom. itemBounds is the one source of geometry: itemAt and paint both
 * take their rectangles from it, and the height set at construction uses the same row constants. A
 * mouse release maps the point to an item, and choose sends it to the zoom callback, the host or
 * the account. Every action except zoom also calls the close callback.
 */
#include "SettingsMenu.h"

#include "kit/Theme.h"
#include "engine/vocoder.h"
#include "services/AccountService.h"
#include "services/ServiceSupport.h"

namespace Kestrunel
{
namespace
{
    // Chips span 36 to 64 and list rows start at 79, below the divider drawn at 74; each row is 30
    // high.
    constexpr int chipTop = 36, chipHeight = 28, firstRowTop = 79, rowHeight = 30;

    int heightFor (size_t rows)
    {
        // 116 covers the chip area, the version line and margins. With four rows the height is
        // 236: the last row ends at 199, the divider sits at 203 and the version text ends at 228,
        // leaving 8 pixels.
        return 116 + rowHeight * (int) rows;
    }
} // namespace

SettingsMenu::SettingsMenu (UIHost* h, int z, std::function<void (int)> zoomFn, std::function<void()> closeFn)
    : host (h), zoom (z), onZoom (std::move (zoomFn)), onClose (std::move (closeFn))
{
    // The height is computed once here, from the rows visible at construction.
    setSize (menuWidth, heightFor (visibleItems().size()));
}

std::vector<int> SettingsMenu::visibleItems() const
{
    std::vector<int> items { openFile, importPresets, showPresetFolder, checkForUpdates };
    // Any status other than signedOut counts as signed in and shows Sign Out.
    if (host->getAccount().getStatus() != AccountService::signedOut)
        items.push_back (signOut);
    return items;
}

juce::Rectangle<float> SettingsMenu::itemBounds (int item) const
{
    const float w = (float) getWidth();
    if (item >= zoom100 && item <= zoom150)
    {
        // Three equal chips share the width less 12 of margin, 16 of inset and two 4-pixel gaps.
        // At 240 wide each chip is 68, placed at x 14, 86 and 158.
        const float c = (w - 12.0f - 16.0f - 8.0f) / 3.0f;
        return { 14.0f + (c + 4.0f) * (float) item, (float) chipTop, c, (float) chipHeight };
    }
    const auto items = visibleItems();
    // A row's position is its index in the visible list, so Sign Out's rectangle follows whatever
    // rows come before it.
    for (size_t k = 0; k < items.size(); ++k)
        if (items[k] == item)
            return { 6.0f, (float) (firstRowTop + rowHeight * (int) k), w - 12.0f, (float) rowHeight };
    // Hidden rows and unknown ids get an empty rectangle, which contains no point.
    return {};
}

int SettingsMenu::itemAt (juce::Point<float> p) const
{
    for (int chip = zoom100; chip <= zoom150; ++chip)
        if (itemBounds (chip).contains (p))
            return chip;
    for (int item : visibleItems())
        if (itemBounds (item).contains (p))
            return item;
    // -1 matches no case in choose, so a release outside every item does nothing.
    return -1;
}

juce::String SettingsMenu::captionOf (int item)
{
    switch (item)
    {
        case zoom100:
        case zoom125:
        // All three chips caption through zoomOf; zoom125 reads 125%.
        case zoom150: return juce::String (zoomOf (item)) + "%";
        case openFile: return juce::String (juce::CharPointer_UTF8 ("Open File\xe2\x80\xa6"));
        case importPresets: return juce::String (juce::CharPointer_UTF8 ("Import to My Presets\xe2\x80\xa6"));
        case showPresetFolder: return "Show Preset Folder";
        case checkForUpdates: return "Check for Updates";
        case signOut: return "Sign Out";
        default: return {};
    }
}

juce::String SettingsMenu::versionText (CloudEnvironment environment)
{
    const auto& dot = Theme::separatorDot();
    auto text = juce::String ("Zarmik Kestrunel ") + programVersion + dot + "Engine " + juce::String (vocoder_engine_version());
    // Production shows only the program and engine versions; any other environment gets its name
    // appended after another separator dot.
    if (environment != CloudEnvironment::production)
        text << dot << CloudConfig::environmentName (environment);
    return text;
}

//==============================================================================
void SettingsMenu::mouseUp (const juce::MouseEvent& e)
{
    choose (itemAt (e.position));
}

void SettingsMenu::choose (int item)
{
    // Closing hands the menu to the editor for a later deletion; what follows uses locals only.
    auto* const h = host;
    const auto close = onClose;
    switch (item)
    {
        case zoom100:
        case zoom125:
        case zoom150:
            // Chips leave the menu open and only report 100, 125 or 150; with no callback set they
            // do nothing.
            if (onZoom)
                onZoom (zoomOf (item));
            break;
        case openFile:
            // Some rows close before calling the host, while Show Preset Folder and Sign Out act
            // first. Either way, only the locals are used after close.
            if (close)
                close();
            h->openPresetFile();
            break;
        case importPresets:
            if (close)
                close();
            h->importPresets();
            break;
        case showPresetFolder:
            h->showMyPresetsFolder();
            if (close)
                close();
            break;
        case checkForUpdates:
            if (close)
                close();
            h->checkForUpdates();
            break;
        case signOut:
            h->getAccount().signOut();
            if (close)
                close();
            break;
        default: break;
    }
}

void SettingsMenu::paint (juce::Graphics& g)
{
    const float w = (float) getWidth(), h = (float) getHeight();
    Theme::drawShadow (g, { 0.0f, 0.0f, w, h }, 5.0f);
    Theme::drawMenuCard (g, { 0.0f, 0.0f, w, h });

    Theme::drawLine (g, "Zoom", { 14.0f, 6.0f, 100.0f, 30.0f }, Theme::font (700, 12.0f, 0.2f), juce::Colours::white.withAlpha (0.9f),
                     juce::Justification::centredLeft);
    for (int chip = zoom100; chip <= zoom150; ++chip)
    {
        const auto r = itemBounds (chip);
        const auto fill = zoomOf (chip) == zoom ? Theme::accent : chip == hovered ? Theme::lineStrong : Theme::surface;
        Theme::fillRounded (g, r, 4.0f, fill);
        Theme::drawLine (g, captionOf (chip), r, Theme::font (700, 11.0f, 0.2f), juce::Colours::white, juce::Justification::centred);
    }

    g.setColour (Theme::divider);
    g.fillRect (juce::Rectangle<float> (8.0f, 74.0f, w - 16.0f, 1.0f));

    const auto items = visibleItems();
    float bottom = (float) firstRowTop;
    for (int item : items)
    {
        const auto r = itemBounds (item);
        if (item == hovered)
            Theme::fillRounded (g, r, 4.0f, juce::Colours::white.withAlpha (0.08f));
        Theme::drawLine (g, captionOf (item), { r.getX() + 8.0f, r.getY(), std::max (r.getWidth() - 8.0f, 0.0f), r.getHeight() },
                         Theme::font (600, 12.0f, 0.2f), juce::Colours::white, juce::Justification::centredLeft);
        bottom = r.getBottom();
    }

    const float y0 = bottom + 4.0f;
    g.setColour (Theme::divider);
    g.fillRect (juce::Rectangle<float> (8.0f, y0, w - 16.0f, 1.0f));
    Theme::drawLine (g, getVersionText(), { 14.0f, y0 + 5.0f, w - 28.0f, 20.0f }, Theme::font (500, 10.5f, 0.2f),
                     juce::Colours::white.withAlpha (0.45f), juce::Justification::centredLeft);
}
} // namespace Kestrunel
