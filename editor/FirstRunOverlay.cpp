/*
 * Paints a full-window welcome screen centred on the middle of the component, with two buttons
 * stacked below the centre. Both buttons call onDismiss if it is set; the sign-in button then also
 * asks the host to open the sign-in panel. The wordmark comes from a shared resource, and paint
 * measures it together with the product word so that the pair is centred as one group.
 */
#include "FirstRunOverlay.h"

namespace Kestrunel
{
namespace
{
    const char* const productWord = "KESTRUNEL";
    const char* const headline = "Zarmik presets on any vocal track";
    constexpr float wordmarkHeight = 23.0f;
} // namespace

FirstRunOverlay::FirstRunOverlay (UIHost* h) : host (h)
{
    for (auto* button : { &signInButton, &continueButton })
    {
        button->setFont (700, 14.0f);
        addAndMakeVisible (button);
    }

    // The overlay is dismissed first; the editor deletes it later, after this click.
    signInButton.onClick = [this] {
        // onDismiss may be unset, so both handlers check it before calling.
        if (onDismiss)
            onDismiss();
        // The string names where sign-in was started from; the header passes its own tag.
        host->showSignInPanel ("first_run");
    };
    continueButton.onClick = [this] {
        if (onDismiss)
            onDismiss();
    };
}

void FirstRunOverlay::resized()
{
    const float w = (float) getWidth(), h = (float) getHeight();
    // The button is 330 px wide and centred horizontally, with its top 34 px below the centre. In
    // an 800 × 500 window it sits at (235, 284), and Continue sits 52 px lower (44 px of height
    // plus an 8 px gap) at (235, 336).
    const juce::Rectangle<int> signIn (juce::roundToInt (w / 2.0f - 165.0f), juce::roundToInt (h / 2.0f + 34.0f), 330, 44);
    signInButton.setBounds (signIn);
    continueButton.setBounds (signIn.translated (0, 52));
}

void FirstRunOverlay::paint (juce::Graphics& g)
{
    const float w = (float) getWidth(), h = (float) getHeight();
    const float cx = w / 2.0f, cy = h / 2.0f;

    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff2a0c22), 0.0f, 0.0f, juce::Colour (0xff0b1a2e), w, h, false));
    g.fillRect (0.0f, 0.0f, w, h);
    // A translucent black fill over the gradient darkens it evenly.
    g.fillAll (juce::Colour (0x99000000));

    // The wordmark and the product word, centred together.
    const auto brandFont = Theme::font (700, 12.0f, 1.4f);
    // The group's width is the product word plus the wordmark plus their 8 px gap, so the group's
    // left edge is the centre minus half of that width.
    const float groupW = Theme::textWidth (productWord, brandFont) + Theme::Wordmark::widthForHeight (wordmarkHeight) + 8.0f;
    const float left = cx - groupW / 2.0f, top = cy - 148.0f;
    // draw returns the width it used, and the product word is placed 8 px past it and 9 px lower.
    const float ww = wordmark->draw (g, { left, top }, wordmarkHeight);
    Theme::drawLine (g, productWord, { left + ww + 8.0f, top + 9.0f, 120.0f, 14.0f }, brandFont,
                     juce::Colours::white.withAlpha ((juce::uint8) 0xa6), juce::Justification::centredLeft);

    // The headline box is 460 px wide, centred, and starts 48 px below the top of the wordmark.
    Theme::drawText (g, headline, { cx - 230.0f, cy - 100.0f, 460.0f, 40.0f }, Theme::font (800, 24.0f, 0.2f), juce::Colours::white,
                     33.0f, juce::Justification::centredTop);
}
} // namespace Kestrunel
