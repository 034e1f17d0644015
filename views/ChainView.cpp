/*
 * Shows the effect chain as five round bypass buttons spaced across the full width, with animated
 * level bars in the gaps between them. A 90 ms timer advances tick, which reshuffles the bar
 * heights, and setLevel scales those heights. Bypass parameter changes raise a dirty flag that
 * refreshIfChanged consumes later. Hovering a module writes a description through the host and,
 * after a delay, opens a ChainTip card through the host. Weak references let the delayed checks
 * run safely after the view is gone, and the closing check leaves the tip open while the pointer
 * is over it.
 */
#include "ChainView.h"

#include "kit/Theme.h"
#include "processor/KestrunelProcessor.h"
#include "services/Analytics.h"

#include <cmath>

namespace Kestrunel
{
namespace
{
    // A reference to the shared separator string, used between the parts of the hover
    // descriptions.
    const juce::String& dot = Theme::separatorDot();

    struct ModuleLook
    {
        IconId icon;
        float iconSize;
    };
    // Indexed by module number, in the same order paint and the bypass parameter ids use.
    constexpr ModuleLook moduleLooks[ChainView::numModules] { { Icons::waveform, 13.0f },
                                                              { Icons::slash, 12.0f },
                                                              { Icons::bars, 12.0f },
                                                              { Icons::soundWaves, 13.0f },
                                                              { Icons::rings, 13.0f } };

    /** The card a hovered module shows: where every parameter can be edited. */
    class ChainTip : public juce::Component
    {
    public:
        explicit ChainTip (UIHost* h) : host (h) { setSize (170, 66); }

        static juce::String linkText() { return juce::String::fromUTF8 ("Zarmik Loomsted \xe2\x80\xba"); }
        juce::Rectangle<float> linkArea() const
        {
            // The link's hit area is the measured link text plus 2 pixels, so only the text is
            // clickable.
            return { 11.0f, 41.0f, Theme::textWidth (linkText(), Theme::font (700, 11.0f, 0.2f)) + 2.0f, 15.0f };
        }

        void mouseMove (const juce::MouseEvent& e) override
        {
            overLink = linkArea().contains (e.position);
            setMouseCursor (overLink ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
            repaint();
        }
        void mouseUp (const juce::MouseEvent& e) override
        {
            if (linkArea().contains (e.position))
                host->openLoomstedLink ("chain_tip");
        }
        // Leaving the card closes it through the host.
        void mouseExit (const juce::MouseEvent&) override { host->closeTip(); }

        void paint (juce::Graphics& g) override
        {
            const auto area = getLocalBounds().toFloat();
            Theme::drawShadow (g, area, 5.0f);
            Theme::fillRounded (g, area, 5.0f, Theme::line);
            g.setColour (juce::Colour (0x1fffffff));
            g.drawRoundedRectangle (area.reduced (0.5f), 5.0f, 1.0f);
            const auto left = juce::Justification::centredLeft;
            Theme::drawLine (g, "Bypass here.", { 11.0f, 9.0f, 150.0f, 14.0f }, Theme::font (700, 11.0f, 0.2f),
                             juce::Colours::white, left);
            Theme::drawLine (g, "Edit every parameter in", { 11.0f, 26.0f, 150.0f, 15.0f }, Theme::font (500, 11.0f, 0.2f),
                             juce::Colour (0xbfffffff), left);
            const auto link = linkArea();
            Theme::drawLine (g, linkText(), link, Theme::font (700, 11.0f, 0.2f), Theme::accentSoft, left);
            if (overLink)
            {
                g.setColour (Theme::accentSoft);
                // The underline is drawn only while the pointer is over the link.
                g.fillRect (juce::Rectangle<float> (link.getX(), link.getBottom() - 2.0f, link.getWidth() - 2.0f, 1.0f));
            }
        }

    private:
        UIHost* host;
        bool overLink = false;
    };
} // namespace

ChainView::ChainView (UIHost* h) : host (h), refs (&h->getProcessor().getParameterRefs())
{
    auto& tree = h->getProcessor().getParameterTree();
    // The listener only raises the dirty flag, so the repaint happens later in refreshIfChanged.
    for (const auto& id : bypassParameterIds())
        tree.addParameterListener (id, this);
    // The timer keeps the bars moving whether or not any parameter changes.
    startTimer (90);
}

ChainView::~ChainView()
{
    stopTimer();
    auto& tree = host->getProcessor().getParameterTree();
    for (const auto& id : bypassParameterIds())
        tree.removeParameterListener (id, this);
}

bool ChainView::isModuleOn (int module) const
{
    return ! refs->isBypassed (module);
}

int ChainView::moduleAt (juce::Point<float> p) const
{
    const float pitch = modulePitch();
    // The band runs from just above the circles at y 23 to the bottom of the labels.
    if (p.y < 19.0f || p.y >= 69.0f)
        return -1;
    // Each module accepts 2 pixels on either side of its 28-pixel circle. With a 300-pixel width
    // the pitch is 68, so module 1 spans x 66 to 98.
    for (int i = 0; i < numModules; ++i)
        if (p.x >= (float) i * pitch - 2.0f && p.x < (float) i * pitch + 30.0f)
            return i;
    return -1;
}

float ChainView::barHeight (int i, int j) const
{
    // Maps the level so that -42 dB gives 0 and -8 dB gives 1; -25 dB gives 0.5. At the default of
    // -100 dB every bar stays at its 2-pixel minimum.
    const float h = juce::jlimit (0.0f, 1.0f, (level + 42.0f) / 34.0f);
    // Bars after the Comp module shrink to 90% while that module is on.
    const float a = (i >= 2 && isModuleOn (slotComp)) ? 0.9f : 1.0f;
    const double x = std::abs (std::sin (tick * 12.9898 + j * 78.233 + i * 37.719) * 43758.547);
    // The fractional part of a scaled sine, seeded by tick, gap and bar, gives a repeatable value
    // in [0, 1). It sets each bar between 30% and 100% of the level height, which spans 2 to 20
    // pixels.
    const float r = (float) (x - std::floor (x));
    return (r * 0.7f + 0.3f) * a * h * 18.0f + 2.0f;
}

void ChainView::timerCallback()
{
    ++tick;
    repaint();
}

void ChainView::refreshIfChanged()
{
    // take() clears the flag, so a burst of parameter changes produces only one repaint.
    if (! dirty.take())
        return;
    ++refreshes;
    repaint();
}

//==============================================================================
void ChainView::hover (int module)
{
    // Without this early return every pixel of movement would close the tip and restart its delay.
    if (module == hovered)
        return;
    hovered = module;
    repaint();
    setMouseCursor (module >= 0 ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);

    if (module < 0)
    {
        host->setDescription ({});
        scheduleClosingCheck();
        return;
    }

    host->closeTip();
    // The tip opens only if the view still exists and the same module is still hovered once the
    // delay has passed.
    juce::Timer::callAfterDelay (tipDelayMs, [weak = juce::WeakReference<ChainView> (this), module] {
        if (auto* view = weak.get(); view != nullptr && view->hovered == module)
            view->showTipFor (module);
    });

    const bool on = isModuleOn (module);
    const juce::String action = juce::String ("Click to ") + (on ? "bypass" : "turn on");
    if (module == slotFx)
        host->setDescription ("FX" + dot + "The main Zarmik effect" + dot + action);
    else
        host->setDescription (effectSlotName (module) + dot + (on ? "On" : "Bypassed") + dot + action);
}

void ChainView::scheduleClosingCheck()
{
    // The delay gives the pointer time to move from a module onto the tip card, which stays open
    // while the pointer is over it.
    juce::Timer::callAfterDelay (closeDelayMs, [weak = juce::WeakReference<ChainView> (this)] {
        if (auto* view = weak.get(); view != nullptr && view->hovered < 0 && ! view->host->isMouseOverTip())
            view->host->closeTip();
    });
}

void ChainView::showTipFor (int module)
{
    const float mx = (float) module * modulePitch();
    // The 170-pixel card is centred on the module's 28-pixel circle. With a pitch of 60, module 2
    // gives 120 + 14 - 85 = 49. The first card is aligned 4 pixels left of its circle and the last
    // 4 pixels right of its circle, so neither overhangs the chain.
    float x = mx + 14.0f - 170.0f / 2.0f;
    if (module == 0)
        x = mx - 4.0f;
    else if (module == numModules - 1)
        x = mx + 28.0f + 4.0f - 170.0f;
    // 66 pixels above y 17, so the card's bottom edge sits just above the circles.
    const juce::Point<int> at (juce::roundToInt (x), 17 - 66);
    host->showTip (std::make_unique<ChainTip> (host), host->getContentPoint (this, at));
}

void ChainView::mouseMove (const juce::MouseEvent& e)
{
    hover (moduleAt (e.position));
}

void ChainView::mouseExit (const juce::MouseEvent&)
{
    hovered = -1;
    repaint();
    host->setDescription ({});
    scheduleClosingCheck();
}

void ChainView::mouseUp (const juce::MouseEvent& e)
{
    const int module = moduleAt (e.position);
    if (module < 0 || movedWhilePressed (e))
        return;
    const bool wasBypassed = refs->isBypassed (module);
    // A bypassed module is written 0, which turns it on, and an active one is written 1.
    refs->setValue (bypassParameterIds()[(size_t) module], wasBypassed ? 0.0f : 1.0f, true);

    juce::NamedValueSet event;
    event.set ("module", effectSlotName (module));
    // wasBypassed is also the module's new on-state.
    event.set ("on", wasBypassed);
    trackEvent ("module_bypass", event);

    // Clearing hovered first stops hover's early return, so the description and tip delay are
    // refreshed for the module's new state.
    hovered = -1;
    mouseMove (e);
}

//==============================================================================
void ChainView::paint (juce::Graphics& g)
{
    const auto left = juce::Justification::centredLeft;
    const auto header = Theme::font (700, 11.0f, 0.2f);
    Theme::drawLine (g, "Chain", { 0.0f, 0.0f, 40.0f, 16.0f }, header, juce::Colour (0xe6ffffff), left);
    // The hint starts one pixel after the measured width of "Chain ".
    const float t = Theme::textWidth ("Chain ", header);
    Theme::drawLine (g, "(Click to bypass)", { t + 1.0f, 0.0f, 140.0f, 16.0f }, Theme::font (600, 11.0f, 0.2f),
                     juce::Colour (0x80ffffff), left);

    const float p = modulePitch();
    const float width = (float) getWidth();
    for (int i = 0; i < numModules; ++i)
    {
        const float mx = (float) i * p;
        const bool on = isModuleOn (i);
        const auto k = juce::Colour (on ? 0xffffffffu : 0x99ffffffu);

        if (i > 0)
        {
            // The gap starts at the previous circle's right edge. With a pitch of 60, the gap
            // before module 1 runs from 28 to 60, and seven bars share 28 pixels, 4 pixels apiece.
            const float s = (float) (i - 1) * p + 28.0f;
            const float w = (mx - s - 4.0f) / 7.0f;
            for (int j = 0; j < 7; ++j)
            {
                const float h = barHeight (i, j);
                // Each 2-pixel bar is centred in its slot and centred vertically on the circles'
                // middle at y 37.
                Theme::fillRounded (g, { s + 2.0f + ((float) j + 0.5f) * w - 1.0f, 37.0f - h / 2.0f, 2.0f, h }, 1.0f,
                                    Theme::accent);
            }
        }

        if (i == hovered)
        {
            g.setColour (Theme::line);
            g.fillEllipse (mx, 23.0f, 28.0f, 28.0f);
        }
        g.setColour (k);
        g.drawEllipse (mx + 1.0f, 24.0f, 26.0f, 26.0f, 2.0f);
        const float size = moduleLooks[i].iconSize;
        Theme::drawIcon (g, moduleLooks[i].icon, { mx + 14.0f - size / 2.0f, 37.0f - size / 2.0f, size, size }, k);

        if (! on)
        {
            // The wide stroke in the panel colour cuts a gap through the ring, and the thin stroke
            // on top draws the slash.
            const juce::Line<float> slash (mx, 21.0f, mx + 29.0f, 52.0f);
            g.setColour (Theme::panel);
            g.drawLine (slash, 6.5f);
            g.setColour (k);
            g.drawLine (slash, 2.2f);
        }

        const auto labelFont = Theme::font (700, 10.0f, 0.2f);
        const auto label = effectSlotName (i);
        const float lw = Theme::textWidth (label, labelFont) + 2.0f;
        // The label is centred under its circle but kept inside the view, so the outer labels
        // don't overhang.
        const float x = std::max (0.0f, std::min (mx + 14.0f - lw / 2.0f, width - lw));
        Theme::drawLine (g, label, { x, 56.0f, lw, 12.0f }, labelFont, k, juce::Justification::centred);
    }
}
} // namespace Kestrunel
