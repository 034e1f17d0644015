/*
 * Shows a centred placeholder for an empty browser list: an optional icon in a circle, a title, an
 * optional message and up to two buttons, with an optional dashed frame. show() stores the
 * content, hides both buttons and lays out again at once. resized() decides what fits and records
 * contentTop and titleTop, which paint() reads. Buttons are only positioned by resized(), so one
 * made visible after show() gets its bounds on the next layout pass.
 */
#include "Browser.h"

namespace Kestrunel
{
Browser::EmptyState::EmptyState()
{
    actionButton.setFont (700, 12.0f);
    linkButton.setFont (700, 12.0f);
    // Added with addChildComponent, so both buttons start hidden and take no space in the layout
    // until someone makes them visible.
    addChildComponent (actionButton);
    addChildComponent (linkButton);
}

void Browser::EmptyState::show (IconId newIcon, juce::Colour colour, const juce::String& newTitle,
                                const juce::String& newMessage, bool dashed)
{
    icon = newIcon;
    iconColour = colour;
    title = newTitle;
    message = newMessage;
    dashedFrame = dashed;
    actionButton.setVisible (false);
    linkButton.setVisible (false);
    // Called directly because the size may not change while the title and message heights, and so
    // the fitting decisions, depend on the new text.
    resized();
    repaint();
}

float Browser::EmptyState::textWidth() const
{
    // 24 px margin on each side, capped at 300 px: a 200 px wide panel gives 152. The result goes
    // negative below 48 px.
    return std::min ((float) getWidth() - 48.0f, 300.0f);
}

void Browser::EmptyState::resized()
{
    const float w = (float) getWidth(), h = (float) getHeight(), cx = w / 2.0f, tw = textWidth();
    const float titleH = Theme::textHeight (title, Theme::font (700, 14.0f, 0.2f), tw, 18.0f);
    const float messageH = Theme::textHeight (message, Theme::font (400, 12.0f, 0.2f), tw, 17.0f);
    // Each button's slot includes its gap: the link takes 10 px gap plus 16 px height, the action
    // 14 px gap plus 30 px height.
    const float buttonsH = (linkButton.isVisible() ? 26.0f : 0.0f) + (actionButton.isVisible() ? 44.0f : 0.0f);
    const auto blockHeight = [&] {
        // The icon's 54 px is the 44 px circle plus a 10 px gap before the title.
        return (iconShown ? 54.0f : 0.0f) + titleH + (messageShown ? 10.0f + messageH : 0.0f) + buttonsH;
    };
    // What does not fit goes, the icon first, then the message: the buttons stay inside the bounds.
    iconShown = messageShown = true;
    // For example, with h = 150, a title of 18 and a message of 34 and the action button, the
    // block is 54 + 18 + 44 + 44 = 160 > 134, so the icon goes and 106 fits.
    if (blockHeight() > h - 16.0f)
        iconShown = false;
    if (blockHeight() > h - 16.0f)
        messageShown = false;
    // Centred vertically but never closer than 8 px to the top; if it still does not fit without
    // icon and message, it runs off the bottom.
    contentTop = std::max ((h - blockHeight()) / 2.0f, 8.0f);
    titleTop = contentTop + (iconShown ? 54.0f : 0.0f);
    const float messageBottom = titleTop + titleH + (messageShown ? 10.0f + messageH : 0.0f);
    float actionTop = messageBottom + 14.0f;
    if (linkButton.isVisible())
    {
        const int lw = linkButton.getIdealWidth (0);
        linkButton.setBounds (juce::roundToInt (cx - (float) lw / 2.0f), juce::roundToInt (messageBottom + 10.0f), lw, 16);
        actionTop = messageBottom + 10.0f + 16.0f + 14.0f;
    }
    if (actionButton.isVisible())
    {
        const int aw = actionButton.getIdealWidth (16);
        actionButton.setBounds (juce::roundToInt (cx - (float) aw / 2.0f), juce::roundToInt (actionTop), aw, 30);
    }
}

void Browser::EmptyState::paint (juce::Graphics& g)
{
    const float w = (float) getWidth(), h = (float) getHeight(), cx = w / 2.0f, tw = textWidth();
    if (dashedFrame)
    {
        juce::Path frame, dashed;
        // Inset by half a pixel so the 1 px stroke lands on whole pixels; the max stops a negative
        // size on a tiny component.
        frame.addRoundedRectangle (0.5f, 0.5f, std::max (w - 1.0f, 0.0f), std::max (h - 1.0f, 0.0f), 5.0f);
        const float dashes[] = { 4.0f, 3.0f };
        // Dashes of 4 px with gaps of 3 px; the stroke outline comes back as a path and is filled.
        juce::PathStrokeType (1.0f).createDashedStroke (dashed, frame, dashes, 2);
        g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x2e));
        g.fillPath (dashed);
    }
    if (iconShown)
    {
        g.setColour (Theme::line);
        g.fillEllipse (cx - 22.0f, contentTop, 44.0f, 44.0f);
        // The 19 px icon is centred in the 44 px circle: 22 - 9.5 = 12.5 from its left and top.
        Theme::drawIcon (g, icon, { cx - 9.5f, contentTop + 12.5f, 19.0f, 19.0f }, iconColour);
    }
    // The height the title actually took places the message 10 px below it, the same gap resized()
    // allowed.
    const float titleH = Theme::drawText (g, title, { cx - tw / 2.0f, titleTop, tw, 100.0f },
                                          Theme::font (700, 14.0f, 0.2f), juce::Colours::white, 18.0f,
                                          juce::Justification::centredTop);
    if (messageShown)
        Theme::drawText (g, message, { cx - tw / 2.0f, titleTop + titleH + 10.0f, tw, 100.0f },
                         Theme::font (400, 12.0f, 0.2f), juce::Colours::white.withAlpha ((juce::uint8) 0xad), 17.0f,
                         juce::Justification::centredTop);
}
} // namespace Kestrunel
