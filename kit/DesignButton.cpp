/*
 * A hand-drawn button that shows a caption, an optional icon, or both. Each setter stores its
 * value and repaints. paint asks lookFor for the fill, content colour and outline alpha of the
 * current style and hover state, then centres the icon and caption. While the mouse is over the
 * button, its description is passed to the host, and mouseUp runs onClick only for a release
 * inside the bounds that movedWhilePressed does not reject.
 */
#include "DesignButton.h"
#include "UIHost.h"

#include <cmath>

namespace Kestrunel
{
DesignButton::DesignButton (int s, const juce::String& text)
    : style (s), caption (text), font (Theme::font (700, 12.0f, 0.2f))
{
    setMouseCursor (juce::MouseCursor::PointingHandCursor);
}

void DesignButton::setText (const juce::String& text)
{
    caption = text;
    repaint();
}

// Unlike setText, this also drops the icon and every colour override, so the new style shows its
// own look.
void DesignButton::setStyleAndText (int s, const juce::String& text)
{
    style = s;
    caption = text;
    icon.reset();
    iconColour.reset();
    textColour.reset();
    fillColour.reset();
    repaint();
}

void DesignButton::setFont (int weight, float size)
{
    font = Theme::font (weight, size, 0.2f);
    repaint();
}

void DesignButton::setIcon (IconId id, float width, float height, std::optional<juce::Colour> colour)
{
    icon = id;
    iconWidth = width;
    iconHeight = height;
    iconColour = colour;
    repaint();
}

void DesignButton::setTextColour (juce::Colour colour)
{
    textColour = colour;
    repaint();
}

void DesignButton::setFillColour (juce::Colour colour)
{
    fillColour = colour;
    repaint();
}

// The width is the padding on both sides, plus the caption, plus the icon and a 6 px gap when both
// are shown. With padding 10, a caption 40.3 wide and a 12 px icon, that is 20 + 40.3 + 18 = 78.3,
// which rounds up to 79.
int DesignButton::getIdealWidth (int padding) const
{
    float width = 2.0f * (float) padding;
    if (caption.isNotEmpty())
        width += Theme::textWidth (caption, font);
    if (icon.has_value())
        width += caption.isNotEmpty() ? iconWidth + 6.0f : iconWidth;
    return (int) std::ceil (width);
}

DesignButton::Look DesignButton::lookFor (bool hovered) const
{
    const auto white = juce::Colours::white;
    const auto none = juce::Colours::transparentBlack;
    // Any style not listed in the switch keeps this transparent fill, white content and no
    // outline.
    Look look { none, white, 0.0f };

    switch (style)
    {
        case primary: look = { hovered ? juce::Colour (0xffe7e7e7) : white, juce::Colours::black, 0.0f }; break;
        case accent: look = { hovered ? Theme::accentHover : Theme::accent, white, 0.0f }; break;
        case outline: look = { hovered ? white.withAlpha (0.08f) : none, white, 0.2f }; break;
        case outlineInvert:
            look = { hovered ? white : none, hovered ? juce::Colours::black : white, hovered ? 0.0f : 0.25f };
            break;
        case quiet: look = { none, hovered ? white : white.withAlpha (0.7f), 0.0f }; break;
        case ghost: look = { hovered ? white.withAlpha (0.1f) : none, hovered ? white : white.withAlpha (0.8f), 0.0f }; break;
        case link: look = { none, Theme::accentSoft, 0.0f }; break;
        default: break;
    }

    // A fill override is skipped while a ghost button is hovered, so it still shows its hover
    // highlight; a text override applies in every state.
    if (fillColour.has_value() && ! (style == ghost && hovered))
        look.fill = *fillColour;
    if (textColour.has_value())
        look.content = *textColour;
    return look;
}

void DesignButton::mouseEnter (const juce::MouseEvent&)
{
    repaint();
    if (host != nullptr && description.isNotEmpty())
        host->setDescription (description);
}

void DesignButton::mouseExit (const juce::MouseEvent&)
{
    repaint();
    if (host != nullptr && description.isNotEmpty())
        host->setDescription ({});
}

void DesignButton::mouseUp (const juce::MouseEvent& e)
{
    if (movedWhilePressed (e))
        return;
    const auto p = e.getPosition();
    // The position is relative to the button, so only a release within 0..width and 0..height
    // counts. An empty onClick is never called.
    if (p.x >= 0 && p.x < getWidth() && p.y >= 0 && p.y < getHeight() && onClick)
        onClick();
}

void DesignButton::paint (juce::Graphics& g)
{
    const bool hovered = isMouseOver (false);
    const auto look = lookFor (hovered);
    const float w = (float) getWidth(), h = (float) getHeight();

    Theme::fillRounded (g, { 0.0f, 0.0f, w, h }, cornerRadius, look.fill);
    if (look.outlineAlpha > 0.0f)
    {
        g.setColour (juce::Colours::white.withAlpha (look.outlineAlpha));
        // The rectangle is inset by half a pixel so that the 1 px stroke falls inside the bounds;
        // max keeps the size from going negative on buttons narrower than a pixel.
        g.drawRoundedRectangle ({ 0.5f, 0.5f, std::max (w - 1.0f, 0.0f), std::max (h - 1.0f, 0.0f) }, cornerRadius, 1.0f);
    }

    const float captionWidth = caption.isNotEmpty() ? Theme::textWidth (caption, font) : 0.0f;
    float contentWidth = captionWidth;
    if (icon.has_value())
        contentWidth += iconWidth + (caption.isNotEmpty() ? 6.0f : 0.0f);
    // Content wider than the button starts at its left edge, so that the caption is cut at the
    // right with an ellipsis instead of running off both sides.
    float x = style == link ? 0.0f : std::max (0.0f, w / 2.0f - contentWidth / 2.0f);

    if (icon.has_value())
    {
        Theme::drawIcon (g, *icon, { x, h / 2.0f - iconHeight / 2.0f, iconWidth, iconHeight },
                         iconColour.value_or (look.content));
        // This uses the same 6 px gap as getIdealWidth, and x advances by it even when there is no
        // caption.
        x += iconWidth + 6.0f;
    }

    if (caption.isNotEmpty())
    {
        // The caption box is cut to the width left after x, so a caption wider than the button is
        // clipped at the right.
        Theme::drawLine (g, caption, { x, 0.0f, std::min (w - x, captionWidth + 1.0f), h }, font, look.content,
                         juce::Justification::centredLeft);
        if (style == link && hovered)
        {
            g.setColour (look.content);
            // The underline of a hovered link is 1 px tall and sits 0.42 font heights below the
            // vertical centre. It spans the full measured caption width.
            g.fillRect (juce::Rectangle<float> (x, h / 2.0f + font.getHeight() * 0.42f, captionWidth, 1.0f));
        }
    }
}
} // namespace Kestrunel
