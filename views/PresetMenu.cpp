/*
 * Lays out and draws a popup of preset commands, with a title band followed by rows 28 px tall,
 * each optionally preceded by a 9 px separator gap. The constructor sizes the menu from the same
 * spacing that rowTop uses, so hit-testing, painting and the component height stay in step. A
 * mouse-up on a row calls the dismiss callback first and then runs the row's action, and onClosed
 * fires from the destructor.
 */
#include "PresetMenu.h"

#include "kit/Theme.h"

namespace Kestrunel
{
PresetMenu::PresetMenu (juce::String t, std::vector<MenuItem> i, std::function<void()> dismiss)
    : title (std::move (t)), items (std::move (i)), onDismiss (std::move (dismiss))
{
    // The height is 29 px of title plus 4 px of bottom padding, then each row and separator. Three
    // rows with one separator give 33 + 84 + 9 = 126.
    float h = 33.0f;
    for (const auto& item : items)
        h += 28.0f + (item.separatorBefore ? 9.0f : 0.0f);
    setSize (menuWidth, std::max (0, juce::roundToInt (h)));
}

PresetMenu::~PresetMenu()
{
    if (onClosed)
        onClosed();
}

float PresetMenu::rowTop (int index) const
{
    int separators = 0;
    // Separators on this row and every row above it push the row down. For row 2 with a separator
    // on row 1, the top is 29 + 56 + 9 = 94.
    for (int j = 0; j <= index && j < (int) items.size(); ++j)
        if (items[(size_t) j].separatorBefore)
            ++separators;
    return 29.0f + 28.0f * (float) index + 9.0f * (float) separators;
}

juce::Rectangle<float> PresetMenu::rowBounds (int index) const
{
    return { 4.0f, rowTop (index), (float) getWidth() - 8.0f, 28.0f };
}

int PresetMenu::itemAt (juce::Point<float> p) const
{
    // Returns the first row containing the point, or -1 in the title band, in gaps and at the
    // margins.
    for (int i = 0; i < (int) items.size(); ++i)
        if (rowBounds (i).contains (p))
            return i;
    return -1;
}

void PresetMenu::mouseUp (const juce::MouseEvent& e)
{
    const int i = itemAt (e.position);
    // A release outside any row, or one that movedWhilePressed reports as a drag, leaves the menu
    // open.
    if (i < 0 || movedWhilePressed (e))
        return;
    // The dismissal may delete this menu: the action runs from its own copy.
    auto action = items[(size_t) i].action;
    onDismiss();
    if (action)
        action();
}

void PresetMenu::paint (juce::Graphics& g)
{
    const float w = (float) getWidth(), h = (float) getHeight();
    Theme::drawShadow (g, { 0.0f, 0.0f, w, h }, 5.0f);
    Theme::drawMenuCard (g, { 0.0f, 0.0f, w, h });
    Theme::drawLine (g, title, { 12.0f, 4.0f, w - 24.0f, 25.0f }, Theme::font (700, 11.0f, 0.2f),
                     juce::Colours::white.withAlpha (0.5f), juce::Justification::centredLeft);
    for (int i = 0; i < (int) items.size(); ++i)
    {
        const auto& item = items[(size_t) i];
        const float top = rowTop (i);
        if (item.separatorBefore)
        {
            g.setColour (juce::Colours::white.withAlpha (0.1f));
            // The hairline sits 5 px above the row's top, inside its 9 px gap.
            g.fillRect (juce::Rectangle<float> (6.0f, top - 5.0f, w - 12.0f, 1.0f));
        }
        if (i == hovered)
            Theme::fillRounded (g, rowBounds (i), 4.0f, juce::Colours::white.withAlpha (0.08f));
        Theme::drawLine (g, item.text, { 12.0f, top, std::max (std::max (w - 16.0f, 0.0f) - 8.0f, 0.0f), 28.0f },
                         Theme::font (600, 12.0f, 0.2f), item.checked ? Theme::accentSoft : juce::Colours::white,
                         juce::Justification::centredLeft);
    }
}
} // namespace Kestrunel
