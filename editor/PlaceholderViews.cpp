/*
 * Draws the window's top bar and its zoom menu. Header shows what it last read from the host's
 * processor: refresh copies the preset name and modified flag, so its paint changes only after
 * refresh runs. Its menu button calls onMenu. SettingsMenu lays its zoom choices out as rows below
 * a 6-pixel margin. A click turns into a row index and either reports that row's zoom or, outside
 * the rows, calls onClose.
 */
#include "PlaceholderViews.h"

#include "processor/KestrunelProcessor.h"

#include <cmath>

namespace Kestrunel
{
namespace
{
    void paintPanel (juce::Graphics& g, juce::Rectangle<float> area, const juce::String& title)
    {
        Theme::fillRounded (g, area, 8.0f, Theme::panel);
        Theme::drawLine (g, title.toUpperCase(), area.reduced (14.0f, 10.0f).withHeight (16.0f),
                         Theme::font (800, 10.0f, 1.2f), juce::Colours::white.withAlpha (0.45f),
                         juce::Justification::centredLeft);
    }
} // namespace

//==============================================================================
Header::Header (UIHost* h) : host (h)
{
    menuButton.setIcon (Icons::more, 18.0f, 18.0f);
    menuButton.host = host;
    menuButton.description = "Settings";
    // onMenu is read at click time rather than captured, so the owner can set it after
    // construction.
    menuButton.onClick = [this] {
        if (onMenu)
            onMenu();
    };
    addAndMakeVisible (menuButton);
}

void Header::refresh()
{
    ++refreshCount;
    auto& processor = host->getProcessor();
    presetName = processor.getCurrentPreset().name;
    edited = processor.isModifiedFromSnapshot();
    repaint();
}

void Header::resized()
{
    // A 32-pixel square sits 10 pixels in from the right edge and is centred vertically; for a
    // height of 48, y is 8.
    menuButton.setBounds (getWidth() - 10 - 32, (getHeight() - 32) / 2, 32, 32);
}

void Header::paint (juce::Graphics& g)
{
    const float h = (float) getHeight();
    wordmark->draw (g, { 16.0f, (h - 17.0f) / 2.0f }, 17.0f);

    const auto nameFont = Theme::font (700, 14.0f, 0.2f);
    const auto name = presetName.isEmpty() ? juce::String ("No preset") : presetName;
    // The name's width is capped at 40% of the bar, so an 800-wide bar allows at most 320. The
    // name is centred on that width and the badge hangs to its right.
    const float nameWidth = std::min (Theme::textWidth (name, nameFont) + 1.0f, (float) getWidth() * 0.4f);
    const float x = ((float) getWidth() - nameWidth) / 2.0f;
    Theme::drawLine (g, name, { x, 0.0f, nameWidth, h }, nameFont, juce::Colours::white, juce::Justification::centredLeft);

    if (edited)
    {
        const auto badgeFont = Theme::font (800, 9.0f, 1.0f);
        const float badgeWidth = Theme::textWidth ("EDITED", badgeFont) + 12.0f;
        const juce::Rectangle<float> badge (x + nameWidth + 8.0f, h / 2.0f - 9.0f, badgeWidth, 18.0f);
        Theme::fillRounded (g, badge, 4.0f, Theme::line);
        Theme::drawLine (g, "EDITED", badge, badgeFont, Theme::accentSoft, juce::Justification::centred);
    }

    g.setColour (Theme::divider);
    g.fillRect (0.0f, h - 1.0f, (float) getWidth(), 1.0f);
}

//==============================================================================
SettingsMenu::SettingsMenu (UIHost* h, int z, std::function<void (int)> zoomFn, std::function<void()> closeFn)
    : host (h), zoom (z), onZoom (std::move (zoomFn)), onClose (std::move (closeFn))
{
    // The height is a 6-pixel margin top and bottom plus one row per choice: 12 + 28 * 3 = 96.
    setSize (menuWidth, 12 + rowHeight * (int) std::size (zoomChoices));
}

void SettingsMenu::choose (int row)
{
    if (row >= 0 && row < (int) std::size (zoomChoices))
    {
        if (onZoom)
            onZoom (zoomChoices[row]);
    }
    else if (onClose)
        onClose();
}

void SettingsMenu::mouseUp (const juce::MouseEvent& e)
{
    // A release after a drag chooses nothing.
    if (! e.mouseWasDraggedSinceMouseDown())
        choose ((e.y - 6) / rowHeight);
}

void SettingsMenu::paint (juce::Graphics& g)
{
    Theme::drawMenuCard (g, getLocalBounds().toFloat());
    for (int i = 0; i < (int) std::size (zoomChoices); ++i)
    {
        const juce::Rectangle<float> row (6.0f, 6.0f + (float) (i * rowHeight), (float) menuWidth - 12.0f, (float) rowHeight);
        // zoom is the value given at construction; choose does not change it.
        const bool checked = zoomChoices[i] == zoom;
        Theme::drawLine (g, "Zoom " + juce::String (zoomChoices[i]) + "%", row.withTrimmedLeft (10.0f),
                         Theme::font (600, 12.0f, 0.2f), checked ? Theme::accentSoft : juce::Colours::white,
                         juce::Justification::centredLeft);
        if (checked)
            Theme::drawIcon (g, Icons::check, row.withTrimmedRight (8.0f).removeFromRight (14.0f).withSizeKeepingCentre (14.0f, 14.0f),
                             Theme::accentSoft);
    }
}
} // namespace Kestrunel
