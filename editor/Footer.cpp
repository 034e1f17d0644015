/*
 * Draws the bottom line of the window and handles its pointer input. paint hands out one running
 * width, starting from the right, first to the size text and then to the FINE badge; what is left
 * becomes the text area. A non-empty description replaces both the remote message and the default
 * hints, and linkBounds is worked out again from the message and the description each time it is
 * needed, so painting, hover and clicks all agree. The press, drag and release in the grip corner
 * are passed to the resize callbacks, and releasing over the link calls onLinkClicked with the
 * message's URL.
 */
#include "Footer.h"

namespace Kestrunel
{
namespace
{
    juce::Font textFont() { return Theme::font (500, 10.5f, 0.2f); }
    juce::Font linkFont() { return Theme::font (700, 10.5f, 0.2f); }
    juce::Font badgeFont() { return Theme::font (700, 9.0f, 0.5f); }
} // namespace

Footer::Footer (UIHost* h) : host (h) {}

juce::String Footer::defaultHints()
{
    // The hints are joined with the theme's separator dot.
    return juce::StringArray ({ "Drag or scroll a control", "Shift for fine", "Double-click to reset",
                                "Click a chain module to bypass it" })
        .joinIntoString (Theme::separatorDot());
}

void Footer::setDescription (const juce::String& text)
{
    // Setting the same text again skips the repaint.
    if (text == description)
        return;
    description = text;
    // Once a description hides the link, the hover flag is cleared so that an underline cannot
    // come back with a later message before the pointer moves.
    if (linkBounds().isEmpty())
        linkHovered = false;
    repaint();
}

void Footer::setFine (bool on)
{
    if (on == fine)
        return;
    fine = on;
    repaint();
}

void Footer::setSizeText (const juce::String& text)
{
    if (text == sizeText)
        return;
    sizeText = text;
    repaint();
}

void Footer::setMessage (const FooterMessage& newMessage)
{
    // There is no equality check here, so every call repaints.
    message = newMessage;
    repaint();
}

juce::Rectangle<int> Footer::cornerBounds() const
{
    // A footer narrower than 22 px, such as one 15 px wide, is all corner.
    const int w = std::min (getWidth(), 22);
    return { getWidth() - w, 0, w, getHeight() };
}

juce::Rectangle<float> Footer::linkBounds() const
{
    if (message.text.isEmpty() || description.isNotEmpty())
        return {};
    // The link starts at the 12 px margin plus the width of the message and a space; the extra 2
    // px gives the glyphs some slack.
    return { 12.0f + Theme::textWidth (message.text + " ", textFont()), 0.0f,
             Theme::textWidth (message.linkText, linkFont()) + 2.0f, (float) getHeight() };
}

void Footer::paint (juce::Graphics& g)
{
    const float w = (float) getWidth(), h = (float) getHeight();
    g.setColour (Theme::divider);
    g.fillRect (0.0f, 0.0f, w, 1.0f);

    // This is the width left for content after the 12 px left margin and 26 px kept for the grip;
    // at w = 800 it is 762.
    float a = std::max (std::max (w - 12.0f, 0.0f) - 26.0f, 0.0f);

    if (sizeText.isNotEmpty())
    {
        // The size text is right-aligned at the end of the free width and never wider than it.
        // With text 40 px wide, o = 42 and it is drawn at x = 12 + 762 − 42 = 732.
        const float o = std::min (a, Theme::textWidth (sizeText, textFont()) + 2.0f);
        Theme::drawLine (g, sizeText, { 12.0f + a - o, 0.0f, o, h }, textFont(), juce::Colours::white.withAlpha (0.55f),
                         juce::Justification::centredLeft);
        a -= o;
        // The 8 px gap is only taken as far as the free width allows, so the width never goes
        // below zero; in the example it goes 720 → 712.
        a -= std::min (a, 8.0f);
    }

    if (fine)
    {
        const float m = Theme::textWidth ("FINE", badgeFont()) + 12.0f;
        const float k = std::min (a, m);
        // The badge keeps its full width m even when its slot k is smaller; the (k − m) / 2 term
        // centres the full badge on the squeezed slot.
        const juce::Rectangle<float> badge (12.0f + a - k + (k - m) / 2.0f, (h - 15.0f) / 2.0f, m, 15.0f);
        Theme::fillRounded (g, badge, 3.0f, Theme::accent);
        Theme::drawLine (g, "FINE", badge, badgeFont(), juce::Colours::white, juce::Justification::centred);
        a -= k;
        a -= std::min (a, 8.0f);
    }

    const juce::Rectangle<float> textArea (12.0f, 0.0f, a, h);
    // The order of precedence is the description, then the message, then the default hints when
    // there is no message.
    if (description.isNotEmpty() || message.text.isEmpty())
    {
        Theme::drawLine (g, description.isNotEmpty() ? description : defaultHints(), textArea, textFont(),
                         juce::Colours::white.withAlpha (0.55f), juce::Justification::centredLeft);
    }
    else
    {
        Theme::drawLine (g, message.text, textArea, textFont(), juce::Colours::white.withAlpha (0.7f),
                         juce::Justification::centredLeft);
        const auto link = linkBounds();
        Theme::drawLine (g, message.linkText, link, linkFont(), juce::Colours::white, juce::Justification::centredLeft);
        if (linkHovered)
        {
            g.setColour (juce::Colours::white);
            // The underline is drawn 6 px below the vertical centre and 2 px shorter than the link
            // box, leaving out the slack.
            g.fillRect (link.getX(), link.getY() + link.getHeight() / 2.0f + 6.0f, link.getWidth() - 2.0f, 1.0f);
        }
    }

    // isMouseOver (false) ignores child components; the grip is lit only while the pointer is
    // inside the corner.
    const bool overCorner = isMouseOver (false) && cornerBounds().contains (getMouseXYRelative());
    Theme::drawIcon (g, Icons::resizeGrip, { w - 14.0f, h - 14.0f, 10.0f, 10.0f },
                     overCorner ? juce::Colours::white : juce::Colours::white.withAlpha (0.45f));
}

void Footer::mouseMove (const juce::MouseEvent& e)
{
    // The link test uses the float position and the corner test the integer one; every move
    // repaints so the underline and the grip's highlight stay current.
    linkHovered = linkBounds().contains (e.position);
    if (cornerBounds().contains (e.getPosition()))
        setMouseCursor (juce::MouseCursor::BottomRightCornerResizeCursor);
    else if (linkHovered)
        setMouseCursor (juce::MouseCursor::PointingHandCursor);
    else
        setMouseCursor (juce::MouseCursor::NormalCursor);
    repaint();
}

void Footer::mouseExit (const juce::MouseEvent&)
{
    // The underline and the lit grip go with the pointer.
    linkHovered = false;
    repaint();
}

void Footer::mouseDown (const juce::MouseEvent& e)
{
    // The decision is made once, at the press, and kept for the drag and the release, so a drag
    // that leaves the corner keeps resizing.
    resizing = cornerBounds().contains (e.getPosition());
    if (resizing && onResizeStart)
        onResizeStart();
}

void Footer::mouseDrag (const juce::MouseEvent& e)
{
    // Measured in the parent's coordinates, which stay put while the footer moves with the window.
    if (resizing && onResizeDrag && getParentComponent() != nullptr)
        onResizeDrag (e.getEventRelativeTo (getParentComponent()).getOffsetFromDragStart());
}

void Footer::mouseUp (const juce::MouseEvent& e)
{
    if (resizing)
    {
        resizing = false;
        if (onResizeEnd)
            onResizeEnd();
        // Returning here means the release that ends a resize never counts as a link click.
        return;
    }

    // The callback gets message.url, not the link's text, and only when the release lands on the
    // visible link.
    if (! movedWhilePressed (e) && linkBounds().contains (e.position) && onLinkClicked)
        onLinkClicked (message.url);
}
} // namespace Kestrunel
