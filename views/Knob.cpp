/*
 * Draws a rotary knob for one parameter of the processor's tree and edits that parameter by
 * vertical drag, wheel and double-click. Host notifications only raise a dirty flag, and
 * refreshIfChanged later turns a raised flag into a repaint and, while the knob is hovered or
 * dragged, a new footer description. Drags run between gesture.begin in mouseDown and gesture.end
 * in mouseUp, while wheel steps and resets each make their own single gesture. Every drag or wheel
 * write goes through writeValue, which quantises the value and reports fine mode to the host.
 */
#include "Knob.h"

#include "kit/Theme.h"
#include "processor/KestrunelProcessor.h"

#include <cmath>

namespace Kestrunel
{
namespace
{
    const juce::String& dot = Theme::separatorDot();
    constexpr float startAngle = juce::MathConstants<float>::pi * 1.25f; // 225 degrees
    constexpr float sweep = juce::MathConstants<float>::pi * 1.5f;       // 270 degrees
} // namespace

// Members initialise in declaration order, so parameter is looked up before gesture is built from
// it; an unknown id leaves parameter null, which only the debug assertion catches.
Knob::Knob (UIHost* h, const juce::String& id, const juce::String& text)
    : host (h),
      parameter (h->getProcessor().getParameterTree().getParameter (id)),
      parameterId (id),
      label (text),
      gesture (parameter)
{
    jassert (parameter != nullptr);
    h->getProcessor().getParameterTree().addParameterListener (parameterId, this);
    setMouseCursor (juce::MouseCursor::UpDownResizeCursor);
}

Knob::~Knob()
{
    // Removes the listener under the same id it was added with in the constructor.
    host->getProcessor().getParameterTree().removeParameterListener (parameterId, this);
}

void Knob::setCompact (bool c)
{
    if (c == compact)
        return;
    compact = c;
    repaint();
}

float Knob::getValue() const
{
    // The normalised value is clamped before conversion, and the plain result is snapped to the
    // range's legal values.
    const float plain = parameter->convertFrom0to1 (juce::jlimit (0.0f, 1.0f, parameter->getValue()));
    return parameter->getNormalisableRange().snapToLegalValue (plain);
}

float Knob::getResetValue() const
{
    const auto snapshot = host->getProcessor().getKnobSnapshot();
    // Any id other than "strength" reads the speed field of the snapshot.
    return parameterId == "strength" ? snapshot.strength : snapshot.speed;
}

juce::String Knob::valueText (float value)
{
    const float hundredths = value * 100.0f;
    // 0.25 gives 25.0, within 0.05 of a whole hundredth, so it prints as 0.25; 0.257 gives 25.7,
    // off by 0.3, so it prints as 0.257.
    const bool twoDecimals = std::abs (hundredths - std::round (hundredths)) <= 0.05f;
    return juce::String (value, twoDecimals ? 2 : 3);
}

juce::String Knob::getDescription() const
{
    return label + " " + valueText (getValue()) + dot + "Drag up or down, or scroll" + dot + "Shift for fine" + dot
         + "Double-click resets to " + valueText (getResetValue());
}

void Knob::writeValue (float value, bool fine)
{
    const float step = fine ? 0.001f : 0.01f;
    // Rounds to the nearest step in plain units and clamps to 0..1, so 0.4567 becomes 0.46 coarse
    // or 0.457 fine.
    const float quantised = juce::jlimit (0.0f, 1.0f, (float) std::round (value / step) * step);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (quantised));
    host->setFineMode (fine);
}

void Knob::refreshIfChanged()
{
    if (! dirty.take())
        return;
    ++refreshes;
    repaint();
    // Only a hovered or dragged knob rewrites the footer, which leaves any other control's text in
    // place.
    if (isMouseOver() || dragging)
        host->setDescription (getDescription());
}

//==============================================================================
void Knob::mouseDown (const juce::MouseEvent& e)
{
    dragging = true;
    // dragValue keeps the unquantised position, so many one-pixel moves still add up instead of
    // each being rounded away by writeValue.
    dragValue = getValue();
    lastDragY = e.y;
    gesture.begin();
    host->setFineMode (e.mods.isShiftDown());
    repaint();
}

void Knob::mouseDrag (const juce::MouseEvent& e)
{
    if (! dragging)
        return;
    const bool fine = e.mods.isShiftDown();
    // 200 pixels cover the whole range and Shift divides that by ten: 20 pixels upward adds 0.1,
    // or 0.01 with Shift.
    dragValue = juce::jlimit (0.0f, 1.0f, dragValue + (float) (lastDragY - e.y) / 200.0f * (fine ? 0.1f : 1.0f));
    lastDragY = e.y;
    writeValue (dragValue, fine);
}

void Knob::mouseUp (const juce::MouseEvent&)
{
    dragging = false;
    gesture.end();
    host->setFineMode (false);
    repaint();
    // mouseExit keeps the footer during a drag, so it is cleared here if the pointer left while
    // the button was held.
    if (! isMouseOver())
        host->setDescription ({});
}

void Knob::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    const bool fine = e.mods.isShiftDown();
    gesture.single ([&] {
        // A wheel deltaY of 0.25 adds 0.1, or 0.01 with Shift, to the snapped current value.
        writeValue (getValue() + wheel.deltaY * 0.4f * (fine ? 0.1f : 1.0f), fine);
        // A wheel step inside a drag moves the drag's own value along with it.
        dragValue = getValue();
    });
}

void Knob::mouseDoubleClick (const juce::MouseEvent&)
{
    gesture.single ([&] {
        // The reset value is written directly, without writeValue's quantising.
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (getResetValue()));
        dragValue = getValue();
    });
}

void Knob::mouseEnter (const juce::MouseEvent&)
{
    repaint();
    host->setDescription (getDescription());
}

void Knob::mouseExit (const juce::MouseEvent&)
{
    repaint();
    if (! dragging)
        host->setDescription ({});
}

void Knob::modifierKeysChanged (const juce::ModifierKeys& mods)
{
    // Pressing or releasing Shift while hovered or dragging updates the host's fine-mode state at
    // once.
    if (dragging || isMouseOver())
        host->setFineMode (mods.isShiftDown());
}

//==============================================================================
void Knob::paint (juce::Graphics& g)
{
    // e is the side of the square at the top that holds the dial; the label sits below it at e +
    // 4.
    const float e = compact ? 62.0f : 78.0f;
    const float arcRadius = compact ? 28.0f : 35.0f;
    const float arcWidth = compact ? 4.0f : 5.0f;
    const float body = compact ? 21.0f : 27.0f;
    const float x0 = ((float) getWidth() - e) / 2.0f;
    const float cx = x0 + e / 2.0f, cy = e / 2.0f;
    const bool hot = isHot();
    const float v = getValue();
    const juce::PathStrokeType stroke (arcWidth, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    juce::Path track;
    track.addCentredArc (cx, cy, arcRadius, arcRadius, 0.0f, startAngle, startAngle + sweep, true);
    g.setColour (juce::Colour (hot ? 0x29ffffffu : 0x17ffffffu));
    g.strokePath (track, stroke);

    // A value this close to zero draws no filled arc, only the track.
    if (v > 0.002f)
    {
        juce::Path arc;
        arc.addCentredArc (cx, cy, arcRadius, arcRadius, 0.0f, startAngle, startAngle + sweep * v, true);
        g.setColour (Theme::accent);
        g.strokePath (arc, stroke);
    }

    g.setColour (dragging ? Theme::lineStrong : isMouseOver() ? juce::Colour (0xff2e2e2e) : Theme::line);
    g.fillEllipse (cx - body, cy - body, body * 2.0f, body * 2.0f);
    g.setColour (juce::Colour (0x12ffffff));
    g.drawEllipse (cx - body, cy - body, body * 2.0f, body * 2.0f, 1.0f);

    const auto direction = [] (float value) {
        // addCentredArc measures angles clockwise from twelve o'clock, while cos and sin on a
        // y-down screen measure from three o'clock, so 135 degrees here matches startAngle: 0
        // points lower left and 1 lower right.
        const float a = juce::degreesToRadians (value * 270.0f + 135.0f);
        return juce::Point<float> (std::cos (a), std::sin (a));
    };
    const auto pointer = juce::Point<float> (cx, cy) + direction (v) * (body - 6.0f);
    g.setColour (juce::Colours::white);
    g.fillEllipse (pointer.x - 2.6f, pointer.y - 2.6f, 5.2f, 5.2f);

    const float r = getResetValue();
    // The reset mark appears only while hot and when the value is more than 0.005 from the reset
    // value; it crosses the track radially, from just inside it to just outside.
    if (hot && std::abs (r - v) > 0.005f)
    {
        const auto d = direction (r);
        const juce::Point<float> centre (cx, cy);
        g.setColour (juce::Colour (0xccffffff));
        g.drawLine ({ centre + d * (arcRadius - arcWidth / 2.0f - 3.0f), centre + d * (arcRadius + arcWidth / 2.0f + 2.0f) },
                    2.0f);
    }

    Theme::drawLine (g, valueText (v), { x0, 0.0f, e, e }, Theme::font (800, compact ? 12.0f : 14.0f, 0.2f),
                     juce::Colour (hot ? 0xffffffffu : 0xe0ffffffu), juce::Justification::centred);
    Theme::drawLine (g, label, { 0.0f, e + 4.0f, (float) getWidth(), 14.0f }, Theme::font (700, 11.0f, 0.2f),
                     juce::Colour (hot ? 0xffffffffu : 0xbfffffffu), juce::Justification::centred);
}
} // namespace Kestrunel
