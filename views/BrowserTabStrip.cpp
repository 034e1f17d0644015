/*
 * Draws the browser's five preset-library tabs as a horizontally scrollable row of pills, with
 * fading arrow buttons at whichever ends have more to scroll. tabBox lays the tabs out in
 * unscrolled content coordinates, and currentScroll shifts them for drawing and hit-testing.
 * targetScroll is where the strip is heading. setScrollTarget and the arrow clicks move it, and a
 * 16 ms timer eases currentScroll toward it, while wheel input and non-animated calls jump
 * straight there. resized clamps both values and brings the selected tab back into view.
 */
#include "Browser.h"

#include "services/Analytics.h"

namespace Kestrunel
{
namespace
{
    // Made each time: a font kept in a static would hold the design kit's typeface past JUCE's
    // shutdown, where the leak checks count its glyphs.
    juce::Font tabFont()
    {
        return Theme::font (700, 12.0f, 0.2f);
    }
} // namespace

// scrollToTab uses the enum's integer value as the index into this table, so the right box is
// found only while the entries stay in enum order.
const Browser::TabStrip::TabCaption Browser::TabStrip::tabs[5] = {
    { PresetLibrary::Tab::factory, "Factory" },     { PresetLibrary::Tab::my_presets, "My Presets" },
    { PresetLibrary::Tab::favorited, "Favorited" }, { PresetLibrary::Tab::featured, "Featured" },
    { PresetLibrary::Tab::new_, "New" },
};

Browser::TabStrip::TabStrip (Browser* owner) : browser (owner) {}

Browser::TabStrip::~TabStrip()
{
    stopTimer();
}

float Browser::TabStrip::tabWidth (int index)
{
    // 13 pixels of padding on each side, matching the caption inset in paint.
    return Theme::textWidth (tabs[index].caption, tabFont()) + 26.0f;
}

juce::Rectangle<float> Browser::TabStrip::tabBox (int index) const
{
    float x = 0.0f;
    // Each tab starts after the widths of all earlier tabs plus a 6-pixel gap after each one: tab
    // 2 sits at w0 + 6 + w1 + 6.
    for (int i = 0; i < index; ++i)
        x += tabWidth (i) + 6.0f;
    return { x, 0.0f, tabWidth (index), 28.0f };
}

float Browser::TabStrip::maxScroll() const
{
    float content = 6.0f * 4.0f;
    for (int i = 0; i < 5; ++i)
        content += tabWidth (i);
    // All five widths plus four 6-pixel gaps, minus the view width. For example, 420.4 rounds to
    // 420, and a 300-pixel view gives a maximum of 120. A row that fits gives 0.
    return std::max ((float) juce::roundToInt (content) - (float) getWidth(), 0.0f);
}

void Browser::TabStrip::scrollToTab (PresetLibrary::Tab tab, bool animate)
{
    const int index = (int) tab;
    if (index < 0 || index >= 5)
        return;
    const auto box = tabBox (index);
    const float left = box.getX(), right = box.getRight();
    float target = targetScroll;
    // Keeps 60 pixels between the tab and the view edge so the arrow and its fade don't cover it.
    // If targetScroll is 180 and the tab's left edge is 200, the target becomes 140. A tab already
    // in view leaves the target unchanged, and setScrollTarget clamps negative results such as the
    // first tab's -60 to 0.
    if (targetScroll > left - 60.0f)
        target = left - 60.0f;
    else if (right + 60.0f > (float) getWidth() + targetScroll)
        target = right + 60.0f - (float) getWidth();
    // The strip animates only while on screen; a hidden strip jumps straight to the target.
    setScrollTarget (target, animate && isShowing());
}

void Browser::TabStrip::setScrollTarget (float x, bool animate)
{
    targetScroll = juce::jlimit (0.0f, maxScroll(), x);
    if (animate)
    {
        // Retargeting while the timer runs just redirects the ongoing ease.
        if (! isTimerRunning())
            startTimer (16);
        return;
    }
    stopTimer();
    currentScroll = targetScroll;
    repaint();
}

void Browser::TabStrip::clampScroll()
{
    // A wider view can lower the maximum below the current scroll, so both positions are pulled
    // back into range.
    const float m = maxScroll();
    currentScroll = juce::jlimit (0.0f, m, currentScroll);
    targetScroll = juce::jlimit (0.0f, m, targetScroll);
    repaint();
}

void Browser::TabStrip::resized()
{
    clampScroll();
    scrollToTab (browser->getTab(), false);
}

void Browser::TabStrip::timerCallback()
{
    // Closes 30% of the remaining distance on each tick, so a 100-pixel move drops to 70, then 49,
    // and snaps after about 15 ticks once it is within half a pixel.
    currentScroll += (targetScroll - currentScroll) * 0.3f;
    if (std::abs (targetScroll - currentScroll) < 0.5f)
    {
        currentScroll = targetScroll;
        stopTimer();
    }
    repaint();
}

int Browser::TabStrip::arrowAt (juce::Point<float> p) const
{
    const float w = (float) getWidth();
    const auto holds = [p] (float left) { return p.x >= left && p.y >= 0.0f && p.x < left + 28.0f && p.y < 28.0f; };
    // An arrow exists only while there is more to scroll in its direction, using the same
    // thresholds paint uses. It returns -1 for left, 1 for right and 0 for neither, and takes
    // precedence over the tab beneath it.
    if (currentScroll > 0.5f && holds (0.0f))
        return -1;
    if (currentScroll < maxScroll() - 0.5f && holds (w - 28.0f))
        return 1;
    return 0;
}

std::optional<PresetLibrary::Tab> Browser::TabStrip::tabAt (juce::Point<float> p) const
{
    for (int i = 0; i < 5; ++i)
    {
        const auto box = tabBox (i);
        // Hit-testing uses the displayed position, not the target, so clicks land on what is drawn
        // mid-animation.
        const float left = box.getX() - currentScroll;
        if (p.x >= left && p.y >= 0.0f && p.x < left + box.getWidth() && p.y < 28.0f)
            return tabs[i].tab;
    }
    return std::nullopt;
}

void Browser::TabStrip::mouseMove (const juce::MouseEvent& e)
{
    const int arrow = arrowAt (e.position);
    // A tab under an arrow is not treated as hovered.
    const auto tab = arrow != 0 ? std::nullopt : tabAt (e.position);
    if (arrow != hoveredArrow || tab != hoveredTab)
    {
        hoveredArrow = arrow;
        hoveredTab = tab;
        repaint();
    }
    setMouseCursor (arrow != 0 || tab.has_value() ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
}

void Browser::TabStrip::mouseExit (const juce::MouseEvent&)
{
    hoveredTab.reset();
    hoveredArrow = 0;
    repaint();
}

void Browser::TabStrip::mouseUp (const juce::MouseEvent& e)
{
    if (movedWhilePressed (e))
        return;
    if (const int dir = arrowAt (e.position); dir != 0)
    {
        // Pages by the view width minus 120, but at least 60 pixels. The step starts from
        // targetScroll, so quick repeated clicks add up instead of restarting from where the
        // animation currently is.
        targetScroll = juce::jlimit (0.0f, maxScroll(),
                                     targetScroll + (float) dir * std::max ((float) getWidth() - 120.0f, 60.0f));
        if (! isTimerRunning())
            startTimer (16);
        return;
    }
    if (const auto tab = tabAt (e.position))
    {
        juce::NamedValueSet props;
        props.set ("tab", PresetLibrary::tabName (*tab));
        // The analytics event is logged before selectTab runs.
        trackEvent ("tab_open", props);
        browser->selectTab (*tab);
    }
}

void Browser::TabStrip::mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails& wheel)
{
    // Uses whichever axis moved more. A positive delta scrolls toward the start, and each unit of
    // delta moves the strip 200 pixels at once, which cancels any running animation.
    const float d = std::abs (wheel.deltaX) > std::abs (wheel.deltaY) ? wheel.deltaX : wheel.deltaY;
    targetScroll = juce::jlimit (0.0f, maxScroll(), currentScroll - d * 200.0f);
    stopTimer();
    currentScroll = targetScroll;
    repaint();
}

void Browser::TabStrip::paint (juce::Graphics& g)
{
    const bool communitySearch = browser->isCommunitySearch();
    for (int i = 0; i < 5; ++i)
    {
        const auto box = tabBox (i).translated (-currentScroll, 0.0f);
        const bool selected = tabs[i].tab == browser->getTab();
        // During a community search the selected tab is drawn as an outline instead of filled
        // white with black text.
        const bool ring = selected && communitySearch;
        const bool filled = selected && ! ring;
        Theme::fillRounded (g, box, 14.0f,
                            filled ? juce::Colours::white
                                   : (hoveredTab == tabs[i].tab ? Theme::lineStrong : Theme::line));
        if (ring)
        {
            g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0xb2));
            // Inset by half the 1.5-pixel stroke so the ring stays inside the 28-pixel pill.
            g.drawRoundedRectangle (box.getX() + 0.75f, 0.75f, std::max (box.getWidth() - 1.5f, 0.0f), 26.5f, 13.25f, 1.5f);
        }
        Theme::drawLine (g, tabs[i].caption, { box.getX() + 13.0f, 0.0f, box.getWidth() - 13.0f, 28.0f }, tabFont(),
                         filled ? juce::Colours::black : juce::Colours::white, juce::Justification::centredLeft);
    }
    // Arrows are painted after the tabs so their fades cover the tabs beneath.
    if (currentScroll > 0.5f)
        paintArrow (g, -1);
    if (currentScroll < maxScroll() - 0.5f)
        paintArrow (g, 1);
}

void Browser::TabStrip::paintArrow (juce::Graphics& g, int direction)
{
    const float w = (float) getWidth(), h = (float) getHeight();
    const float edge = direction < 0 ? 0.0f : w;
    const float inward = direction < 0 ? 1.0f : -1.0f;
    // The gradient runs from 28 to 56 pixels in from the edge, so it starts behind the 28-pixel
    // arrow circle.
    juce::ColourGradient fade (Theme::panel, edge + inward * 28.0f, 0.0f, Theme::panel.withAlpha (0.0f),
                               edge + inward * 56.0f, 0.0f, false);
    // Beyond its first point the gradient keeps its first colour: the outer 28 px are solid.
    g.setGradientFill (fade);
    g.fillRect (juce::Rectangle<float> (direction < 0 ? 0.0f : w - 56.0f, 0.0f, 56.0f, h));

    const float boxX = direction < 0 ? 0.0f : w - 28.0f;
    g.setColour (hoveredArrow == direction ? Theme::lineStrong : Theme::line);
    g.fillEllipse (boxX, 0.0f, 28.0f, 28.0f);
    Theme::drawIcon (g, direction < 0 ? Icons::chevronLeft : Icons::chevronRight, { boxX + 11.0f, 9.0f, 6.0f, 10.0f },
                     juce::Colours::white);
}
} // namespace Kestrunel
