/*
 * Draws the offline strip and works out its own height for a given width, so a parent can size it
 * from getHeightForWidth. Both getHeightForWidth and paint build the text through layoutMessage
 * and wrap it at messageWidth, so the height that was measured matches the text that is drawn.
 * setMode is the only way to change the mode: it shows Retry only while offline, then lays out and
 * repaints. The message sits between the icon column on the left and the Retry button on the
 * right.
 */
#include "Banner.h"

#include "services/AccountService.h"

namespace Kestrunel
{
namespace
{
    constexpr int retryPadding = 10;
}

Banner::Banner (UIHost* h) : host (h)
{
    retryButton.setFont (700, 11.0f);
    // host is dereferenced on every click, so it must not be null.
    retryButton.onClick = [this] { host->getAccount().requestRefresh(); };
    // Added hidden; setMode makes it visible only in offline mode.
    addChildComponent (retryButton);
}

void Banner::setMode (Mode newMode)
{
    mode = newMode;
    retryButton.setVisible (mode == Mode::offline);
    resized();
    repaint();
}

int Banner::messageWidth (int width) const
{
    // 39 is where paint starts the message, 10 is the gap before Retry and 12 is Retry's right
    // margin from resized. For example, a width of 600 and a Retry ideal width of 60 give 600 − 39
    // − 10 − 60 − 12 = 479; a narrow width can give a negative result, which callers clamp to 1.
    return width - 39 - 10 - retryButton.getIdealWidth (retryPadding) - 12;
}

juce::TextLayout Banner::layoutMessage (int width) const
{
    const auto body = Theme::font (400, 12.0f, 0.2f);
    juce::AttributedString text;
    text.append ("You're offline. ", Theme::font (700, 12.0f, 0.2f), juce::Colours::white);
    text.append ("Factory and My Presets still work. The other tabs come back when Kestrunel reconnects.", body,
                 juce::Colours::white.withAlpha (0.8f));
    text.setWordWrap (juce::AttributedString::byWord);
    text.setJustification (juce::Justification::left);
    // This adds enough spacing to the body font's height that lines land 16 px apart; a font 14 px
    // tall would get 2 px.
    text.setLineSpacing (16.0f - body.getHeight());
    // A window far narrower than any the editor allows still gets one word per line.
    return Theme::layoutAttributed (text, (float) std::max (1, messageWidth (width)));
}

int Banner::getHeightForWidth (int width) const
{
    if (mode == Mode::hidden)
        return 0;
    // 17 px of padding goes around the text, so a layout 16 px tall gives a 33 px strip.
    return juce::roundToInt (layoutMessage (width).getHeight() + 17.0f);
}

void Banner::resized()
{
    const int idealWidth = retryButton.getIdealWidth (retryPadding);
    // Retry is 24 px tall, centred vertically, and sits 12 px from the right edge, the same margin
    // that messageWidth subtracts.
    retryButton.setBounds (getWidth() - idealWidth - 12, getHeight() / 2 - 12, idealWidth, 24);
}

void Banner::paint (juce::Graphics& g)
{
    if (mode == Mode::hidden)
        return;

    const float w = (float) getWidth(), h = (float) getHeight(), cy = h / 2.0f;
    g.fillAll (Theme::surface);
    g.setColour (Theme::divider);
    g.fillRect (0.0f, h - 1.0f, w, 1.0f);

    Theme::drawIcon (g, Icons::wifiOff, { 14.0f, cy - 7.5f, 15.0f, 15.0f }, juce::Colours::white);

    const auto layout = layoutMessage (getWidth());
    const float messageHeight = layout.getHeight();
    // The message is centred on the strip's middle, raised half a pixel, and drawn in the same
    // clamped width it was laid out for.
    layout.draw (g, { 39.0f, cy - messageHeight / 2.0f - 0.5f, (float) std::max (1, messageWidth (getWidth())), messageHeight });
}
} // namespace Kestrunel
