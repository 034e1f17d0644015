/*
 * Lays out a notice card for the browser with a title, an icon chosen by request.kind, a message
 * clipped to whole lines, an optional button row and a close button. heightFor gives the card
 * height a request needs, and paint and resized lay the content into whatever height the card was
 * given. hasButtons decides whether 32 pixels are reserved for the button row in both places.
 */
#include "Browser.h"

#include <cmath>

namespace Kestrunel
{
Browser::ToastView::ToastView()
{
    // Starts as kind 0, so until a request is set the card reserves a button row and shows the
    // warning icon.
    request.kind = 0;
    for (auto* b : { &primaryButton, &secondaryButton })
        b->setFont (700, 11.0f);
    closeButton.setIcon (Icons::close, 9.0f, 9.0f);
    closeButton.cornerRadius = 5.0f;
    // The primary button starts hidden, and resized places it only while it is visible.
    addChildComponent (primaryButton);
    addAndMakeVisible (secondaryButton);
    addAndMakeVisible (closeButton);
}

void Browser::ToastView::paint (juce::Graphics& g)
{
    const float w = (float) getWidth(), h = (float) getHeight();
    Theme::drawShadow (g, { 0.0f, 0.0f, w, h }, 5.0f);
    Theme::fillRounded (g, { 0.0f, 0.0f, w, h }, 5.0f, Theme::line);
    g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x1a));
    g.drawRoundedRectangle (0.5f, 0.5f, std::max (w - 1.0f, 0.0f), std::max (h - 1.0f, 0.0f), 5.0f, 1.0f);
    if (request.kind == 1)
        Theme::drawIcon (g, Icons::check, { 14.0f, 13.0f, 16.0f, 16.0f }, juce::Colours::white);
    else
        Theme::drawIcon (g, Icons::warning, { 14.0f, 13.0f, 16.0f, 16.0f }, Theme::accentSoft);
    Theme::drawLine (g, request.title, { 40.0f, 12.0f, w - 72.0f, 17.0f }, Theme::font (700, 13.0f, 0.2f),
                     juce::Colours::white, juce::Justification::centredLeft);
    // The message's whole lines that fit its box, above the buttons: a long message is cut at the
    // box's foot rather than pushing the toast past the browser. Lines stand 17 pixels apart, the
    // last one as tall as the font.
    const auto font = Theme::font (400, 12.0f, 0.2f);
    // 45 pixels go to the title and padding, and 32 to the button row when there is one.
    const float box = std::min (maxMessageHeight, h - 45.0f - (hasButtons() ? 32.0f : 0.0f));
    const float spacing = 17.0f - font.getHeight();
    // The clip height is rounded down to a whole line. For example, if the font were 14 pixels
    // tall, the spacing would be 3, and a 60-pixel box would give floor(63 / 17) = 3 lines and a
    // clip of 51 pixels, hiding a partial fourth line.
    const float wholeLines = std::floor ((box + spacing) / 17.0f) * 17.0f;
    if (wholeLines > 0.0f)
    {
        const juce::Graphics::ScopedSaveState save (g);
        g.reduceClipRegion (juce::Rectangle<float> (40.0f, 33.0f, std::max (0.0f, w - 72.0f), wholeLines).getSmallestIntegerContainer());
        Theme::drawText (g, request.message, { 40.0f, 33.0f, w - 72.0f, box }, font, juce::Colours::white.withAlpha ((juce::uint8) 0xb8),
                         17.0f, juce::Justification::topLeft);
    }
}

bool Browser::ToastView::hasButtons() const
{
    // Kind 0 always has buttons; other kinds have them only with a secondary callback or a primary
    // label.
    return request.kind == 0 || (bool) request.onSecondary || request.primaryLabel.isNotEmpty();
}

int Browser::ToastView::heightFor (int width) const
{
    // The text is wrapped to the same width paint uses, the card width minus 72.
    const float messageH = Theme::textHeight (request.message, Theme::font (400, 12.0f, 0.2f), (float) width - 72.0f, 17.0f);
    // For example, a 51-pixel message with buttons gives 51 + 45 + 32 = 128 pixels.
    return juce::roundToInt (std::min (messageH, maxMessageHeight) + 45.0f + (hasButtons() ? 32.0f : 0.0f));
}

void Browser::ToastView::resized()
{
    const int w = getWidth(), h = getHeight();
    closeButton.setBounds (w - 32, 10, 22, 22);
    int x = 40;
    if (primaryButton.isVisible())
    {
        // With the primary button shown, the secondary button follows 6 pixels to its right;
        // otherwise the secondary button takes its place at x 40.
        const int pw = primaryButton.getIdealWidth (12);
        primaryButton.setBounds (x, h - 38, pw, 26);
        x += pw + 6;
    }
    secondaryButton.setBounds (x, h - 38, secondaryButton.getIdealWidth (12), 26);
}
} // namespace Kestrunel
