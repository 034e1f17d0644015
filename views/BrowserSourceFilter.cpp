/*
 * Draws and handles a two-segment toggle in the preset browser that switches between all presets
 * and the library's loomstedPresetsOnly filter. segmentWidth measures each caption, segmentBox
 * lays the segments out left to right inside a 3-pixel inset, and segmentAt hit-tests pointer
 * positions against those boxes. The hovered segment is kept in hoveredSegment and mirrored into
 * the host's description line. A click goes to the owning Browser through setSourceFilter, and
 * paint reads the selection back from the library rather than storing it here.
 */
#include "Browser.h"

namespace Kestrunel
{
namespace
{
    // Indexed by segment: 0 is the unfiltered view, 1 the loomstedPresetsOnly view.
    const char* const captions[2] = { "All", "Made in Loomsted" };
}

Browser::SourceFilter::SourceFilter (Browser* owner, juce::String separatorText)
    : separator (std::move (separatorText)), browser (owner)
{
}

float Browser::SourceFilter::segmentWidth (int segment) const
{
    // Caption width plus 11 pixels of padding on each side, the same inset paint uses. Segment 1
    // adds 18 pixels for its 12-pixel icon and 6-pixel gap. Any value other than 1 is measured as
    // segment 0.
    return Theme::textWidth (captions[segment == 1 ? 1 : 0], Theme::font (700, 11.0f, 0.2f)) + 22.0f
         + (segment == 1 ? 18.0f : 0.0f);
}

juce::Rectangle<float> Browser::SourceFilter::segmentBox (int segment) const
{
    const float w = (float) getWidth(), h = (float) getHeight();
    // The first segment is squeezed to the room left inside the insets and never goes negative.
    // The second starts where the first ends and keeps its natural width.
    const float first = std::min (std::max (w - 6.0f, 0.0f), segmentWidth (0));
    if (segment == 0)
        return { 3.0f, 3.0f, first, std::max (h - 6.0f, 0.0f) };
    return { first + 3.0f, 3.0f, std::max (segmentWidth (1), 0.0f), std::max (h - 6.0f, 0.0f) };
}

int Browser::SourceFilter::segmentAt (juce::Point<float> p) const
{
    // The test is half-open, so the edge the two boxes share belongs only to segment 1.
    const auto holds = [p] (juce::Rectangle<float> r) {
        return p.x >= r.getX() && p.y >= r.getY() && p.x < r.getRight() && p.y < r.getBottom();
    };
    if (holds (segmentBox (1)))
        return 1;
    if (holds (segmentBox (0)))
        return 0;
    return -1;
}

juce::String Browser::SourceFilter::footerText (int segment) const
{
    if (segment == 0)
        return "All " + separator + " Presets from the Zarmik app and Zarmik Loomsted";
    if (segment == 1)
        return "Made in Loomsted " + separator + " Only presets made in Zarmik Loomsted";
    return {};
}

void Browser::SourceFilter::mouseMove (const juce::MouseEvent& e)
{
    const int s = segmentAt (e.position);
    // -1 yields an empty footer, which clears the description when the pointer leaves both
    // segments.
    if (s != hoveredSegment)
    {
        hoveredSegment = s;
        repaint();
        browser->getHost()->setDescription (footerText (s));
    }
    setMouseCursor (s >= 0 ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
}

void Browser::SourceFilter::mouseExit (const juce::MouseEvent&)
{
    hoveredSegment = -1;
    repaint();
    browser->getHost()->setDescription ({});
}

void Browser::SourceFilter::mouseUp (const juce::MouseEvent& e)
{
    const int s = segmentAt (e.position);
    // A press that moved is treated as a drag and ignored.
    if (! movedWhilePressed (e) && s >= 0)
        browser->setSourceFilter (s == 1);
}

void Browser::SourceFilter::paint (juce::Graphics& g)
{
    Theme::fillRounded (g, getLocalBounds().toFloat(), 6.0f, Theme::surface);
    const bool loomstedOnly = browser->getHost()->getLibrary().loomstedPresetsOnly();
    const auto font = Theme::font (700, 11.0f, 0.2f);
    for (int s = 0; s < 2; ++s)
    {
        const auto box = segmentBox (s);
        // The selected segment never gets the hover fill.
        const bool selected = (s == 1) == loomstedOnly;
        const bool hovered = ! selected && s == hoveredSegment;
        if (selected)
            Theme::fillRounded (g, box, 4.5f, juce::Colours::white.withAlpha ((juce::uint8) 0x21));
        else if (hovered)
            Theme::fillRounded (g, box, 4.5f, juce::Colours::white.withAlpha ((juce::uint8) 0x0d));
        auto content = juce::Rectangle<float> (box.getX() + 11.0f, box.getY(), std::max (box.getWidth() - 22.0f, 0.0f),
                                               box.getHeight());
        if (s == 1)
        {
            // If the segment is narrower than the icon, the slot shrinks and the 12-pixel icon is
            // shifted left by half the shortfall so it stays centred on the slot.
            const float side = std::min (content.getWidth(), 12.0f);
            Theme::drawLoomstedIcon (g,
                                     { content.getX() + (side - 12.0f) / 2.0f,
                                       content.getY() + (content.getHeight() - 12.0f) / 2.0f, 12.0f, 12.0f },
                                     selected ? 1.0f : 0.7f);
            content.removeFromLeft (side + std::min (content.getWidth() - side, 6.0f));
        }
        const juce::uint8 alpha = selected ? 255 : (s == hoveredSegment ? 204 : 140);
        Theme::drawLine (g, captions[s], content, font, juce::Colours::white.withAlpha (alpha),
                         juce::Justification::centredLeft);
    }
}
} // namespace Kestrunel
