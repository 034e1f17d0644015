/*
 * Stacks three rounded panels: the pitch readout with the key and scale fields on top, the
 * Strength and Speed knobs in the middle, and the chain view at the bottom. resized gives the top
 * panel and the chain fixed heights and lets the knob panel take what is left. Compact mode
 * shortens the top panel, the margins and the knobs. The editor pushes pitch and level in through
 * setInputPitch and asks each child to consume its parameter changes through refreshIfChanged.
 */
#include "ControlsColumn.h"

#include "kit/Theme.h"

namespace Kestrunel
{
ControlsColumn::ControlsColumn (UIHost* host)
    : readout (host), fields (host), strength (host, "strength", "Strength"), speed (host, "speed", "Speed"), chain (host)
{
    for (juce::Component* c : { (juce::Component*) &readout, (juce::Component*) &fields, (juce::Component*) &strength,
                                (juce::Component*) &speed, (juce::Component*) &chain })
        addAndMakeVisible (c);
}

void ControlsColumn::setCompact (bool c)
{
    // Returns early if the mode is unchanged; otherwise it lays out again right away, since
    // resized would not run on its own.
    if (c == compact)
        return;
    compact = c;
    strength.setCompact (c);
    speed.setCompact (c);
    resized();
}

void ControlsColumn::setInputPitch (float midiNote, float chainLevelDb)
{
    pitch = midiNote;
    readout.setPitch (midiNote);
    chain.setLevel (chainLevelDb);
}

void ControlsColumn::refreshIfChanged()
{
    // The readout is left out because it gets its pitch through setInputPitch, not from a
    // parameter listener.
    fields.refreshIfChanged();
    strength.refreshIfChanged();
    speed.refreshIfChanged();
    chain.refreshIfChanged();
}

void ControlsColumn::resized()
{
    const float W = (float) getWidth(), H = (float) getHeight();
    float remaining = H;
    // Each piece is taken from the top in order, so when space runs short the later pieces shrink
    // first. With a height of 150 and compact off, the top gets 110, the first gap 8, the chain
    // 32, and the knob panel 0.
    const auto take = [&remaining] (float wanted) {
        const float t = std::min (remaining, wanted);
        remaining -= t;
        return t;
    };

    const float topHeight = take (compact ? 104.0f : 110.0f);
    const float gapAbove = take (8.0f);
    const float chainHeight = take (88.0f);
    const float gapBelow = take (8.0f);
    sections[0] = { 0.0f, 0.0f, W, topHeight };
    // The chain panel is placed against the bottom edge, and the knob panel fills whatever is left
    // between the first gap and the second.
    sections[2] = { 0.0f, H - chainHeight, W, chainHeight };
    sections[1] = { 0.0f, topHeight + gapAbove, W, std::max (H - chainHeight - gapBelow - (topHeight + gapAbove), 0.0f) };

    const float m = compact ? 7.0f : 10.0f;
    auto top = sections[0].reduced (12.0f, 0.0f).withTrimmedTop (m).withTrimmedBottom (m);
    top.setHeight (std::max (top.getHeight(), 0.0f));
    // The readout gets up to 34 pixels, then an 8-pixel gap, and the fields take the rest.
    const auto readoutArea = top.removeFromTop (std::min (top.getHeight(), 34.0f));
    top.removeFromTop (std::min (top.getHeight(), 8.0f));
    readout.setBounds (readoutArea.toNearestInt());
    fields.setBounds (top.toNearestInt());

    const float v = compact ? 4.0f : 8.0f;
    const auto knobs = sections[1].reduced (6.0f, v);
    const float knobWidth = knobs.getWidth() / 2.0f;
    // The knob height is fixed and centred in the middle panel, so knobs can overflow a panel that
    // has been squeezed.
    const float knobHeight = (compact ? 62.0f : 78.0f) + 18.0f;
    const float knobY = knobs.getCentreY() - knobHeight / 2.0f;
    strength.setBounds (juce::Rectangle<float> (knobs.getX(), knobY, knobWidth, knobHeight).toNearestInt());
    speed.setBounds (juce::Rectangle<float> (knobs.getX() + knobWidth, knobY, knobWidth, knobHeight).toNearestInt());

    const auto c = sections[2];
    // The chain is inset 10 pixels on each side, 9 at the top and 10 at the bottom.
    chain.setBounds (juce::Rectangle<float> (c.getX() + 10.0f, c.getY() + 9.0f, std::max (c.getWidth() - 20.0f, 0.0f),
                                             std::max (c.getHeight() - 19.0f, 0.0f))
                         .toNearestInt());
}

void ControlsColumn::paint (juce::Graphics& g)
{
    for (const auto& s : sections)
        Theme::fillRounded (g, s, 5.0f, Theme::panel);
}
} // namespace Kestrunel
