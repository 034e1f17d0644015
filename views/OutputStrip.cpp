/*
 * Shows a two-channel level meter with a draggable handle for the output level parameter.
 * proportionOf and decibelsAt map between decibels and meter height on a two-part scale, and both
 * painting and dragging use that mapping. setMeters takes peaks and a clip flag with a millisecond
 * time, lets bars fall gradually and keeps the clip light on for a hold time. Output writes are
 * rounded to tenths of a decibel and update the footer at once, while parameter changes from the
 * host only raise a dirty flag that refreshIfChanged turns into a repaint.
 */
#include "OutputStrip.h"

#include "kit/Theme.h"
#include "processor/KestrunelProcessor.h"

#include <cmath>

namespace Kestrunel
{
namespace
{
    const juce::String& dot = Theme::separatorDot();
    const juce::String minus = juce::String::fromUTF8 ("\xe2\x88\x92");
} // namespace

OutputStrip::OutputStrip (UIHost* h)
    : host (h), parameter (h->getProcessor().getParameterTree().getParameter ("output")), gesture (parameter)
{
    jassert (parameter != nullptr);
    h->getProcessor().getParameterTree().addParameterListener ("output", this);
    setMouseCursor (juce::MouseCursor::UpDownResizeCursor);
}

OutputStrip::~OutputStrip()
{
    host->getProcessor().getParameterTree().removeParameterListener ("output", this);
}

// The bottom 6% covers -80..-60 dB and the rest covers -60..+9 dB; 0 dB gives 60/69*94+6, about
// 0.877, -70 dB gives 0.03, and +9 dB gives 1.0.
float OutputStrip::proportionOf (float dB)
{
    if (dB < -60.0f)
        return juce::jlimit (0.0f, 6.0f, (dB + 80.0f) / 20.0f * 6.0f) / 100.0f;
    return juce::jlimit (0.0f, 100.0f, (dB + 60.0f) / 69.0f * 94.0f + 6.0f) / 100.0f;
}

float OutputStrip::decibelsAt (float proportion)
{
    float q = proportion * 100.0f;
    if (q < 0.0f)
        return -80.0f;
    q = std::min (q, 100.0f);
    if (q < 6.0f)
        return q / 6.0f * 20.0f - 80.0f;
    return (q - 6.0f) / 94.0f * 69.0f - 60.0f;
}

void OutputStrip::setMeters (float leftPeak, float rightPeak, bool clip, juce::uint32 nowMs)
{
    const float peaks[2] { leftPeak, rightPeak };
    for (int c = 0; c < 2; ++c)
    {
        const float peak = peaks[c];
        // A peak that is not finite or not positive reads as floorDb; a peak of 0.5 gives about
        // -6.02 dB.
        const float level = std::isfinite (peak) && peak > 0.0f ? std::max (floorDb, 20.0f * std::log10 (peak)) : floorDb;
        // A bar rises to a new peak at once but drops by at most fallPerTickDb per call.
        levels[c] = std::max (levels[c] - fallPerTickDb, level);
    }
    if (clip)
        clipTime = std::max (nowMs, (juce::uint32) 1);
    // The unsigned subtraction still gives the right elapsed time when the millisecond counter
    // wraps.
    clipLit = clipTime != 0 && (juce::uint32) (nowMs - clipTime) < clipHoldMs;
    repaint();
}

float OutputStrip::getOutputDb() const
{
    return parameter->convertFrom0to1 (juce::jlimit (0.0f, 1.0f, parameter->getValue()));
}

float OutputStrip::meterHeight() const
{
    // The meter starts at y = 45 (39 + 6) and leaves 12 pixels below; a short component yields 0
    // rather than a negative height.
    return std::max ((float) getHeight() - 39.0f - 6.0f - 12.0f, 0.0f);
}

float OutputStrip::meterY (float dB) const
{
    const float m = meterHeight();
    // A proportion of 1 lands at y = 45 and 0 at the bottom, 45 + m.
    return 45.0f + m - proportionOf (dB) * m;
}

juce::String OutputStrip::getDescription() const
{
    return (clipLit ? "Clipped: turn Level down" + dot : juce::String()) + "Level " + decibelText (getOutputDb()) + " dB"
         + dot + "Drag or scroll" + dot + "Shift for fine" + dot + "Double-click resets to 0.0 dB";
}

void OutputStrip::writeLevel (float dB, bool fine)
{
    // Rounds to tenths and clamps to the output range, so 2.347 dB is written as 2.3.
    const float tenths = juce::jlimit (outputMinDb, outputMaxDb, std::round (dB * 10.0f) / 10.0f);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (tenths));
    host->setFineMode (fine);
    // Unlike refreshIfChanged, each write sets the footer text whether or not the pointer is over
    // the strip.
    host->setDescription (getDescription());
}

void OutputStrip::refreshIfChanged()
{
    if (! dirty.take())
        return;
    ++refreshes;
    repaint();
}

//==============================================================================
void OutputStrip::mouseDown (const juce::MouseEvent& e)
{
    dragging = true;
    // Dragging works in meter proportion, so one full meter height of mouse travel spans the whole
    // scale, or a tenth of it with Shift.
    dragPosition = proportionOf (getOutputDb());
    lastDragY = e.position.y;
    gesture.begin();
    repaint();
}

void OutputStrip::mouseDrag (const juce::MouseEvent& e)
{
    if (! dragging)
        return;
    const bool fine = e.mods.isShiftDown();
    // Limits the drag to the proportions of outputMinDb and outputMaxDb, so the handle cannot
    // leave the parameter's range.
    dragPosition = juce::jlimit (proportionOf (outputMinDb), proportionOf (outputMaxDb),
                                 dragPosition + (lastDragY - e.position.y) / std::max (meterHeight(), 1.0f) * (fine ? 0.1f : 1.0f));
    lastDragY = e.position.y;
    writeLevel (decibelsAt (dragPosition), fine);
}

void OutputStrip::mouseUp (const juce::MouseEvent&)
{
    // A release with no drag in progress returns early, so gesture.end never runs without a
    // matching begin.
    if (! dragging)
        return;
    dragging = false;
    gesture.end();
    host->setFineMode (false);
    repaint();
}

void OutputStrip::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    const bool fine = e.mods.isShiftDown();
    gesture.single ([&] {
        // Each wheel unit moves 5 dB, or 1 dB with Shift, so a deltaY of 0.2 adds 1 dB coarse.
        writeLevel (getOutputDb() + wheel.deltaY * (fine ? 1.0f : 5.0f), fine);
        // dragPosition is resynced after every wheel step and reset so a drag in progress
        // continues from the new level.
        dragPosition = proportionOf (getOutputDb());
    });
}

void OutputStrip::mouseDoubleClick (const juce::MouseEvent&)
{
    gesture.single ([&] {
        writeLevel (0.0f, false);
        dragPosition = proportionOf (getOutputDb());
    });
}

void OutputStrip::mouseEnter (const juce::MouseEvent&)
{
    repaint();
    host->setDescription (getDescription());
}

void OutputStrip::mouseExit (const juce::MouseEvent&)
{
    repaint();
    if (! dragging)
        host->setDescription ({});
}

//==============================================================================
void OutputStrip::paint (juce::Graphics& g)
{
    const float W = (float) getWidth();
    const float m = meterHeight();
    const float bottom = 45.0f + m;
    Theme::fillRounded (g, getLocalBounds().toFloat(), 5.0f, Theme::panel);
    Theme::drawLine (g, "Level", { 0.0f, 8.0f, W, 16.0f }, Theme::font (700, 11.0f, 0.2f), juce::Colour (0xe6ffffff),
                     juce::Justification::centred);

    if (clipLit)
    {
        const juce::Rectangle<float> pill ((W - 30.0f) / 2.0f, 25.0f, 30.0f, 12.0f);
        Theme::fillRounded (g, pill, 3.0f, Theme::accent);
        Theme::drawLine (g, "CLIP", pill, Theme::font (800, 8.0f, 0.6f), juce::Colours::white, juce::Justification::centred);
    }

    // The gradient runs from the meter bottom up to y = 45, so a colour stop at proportionOf(dB)
    // sits at the same height as that level on the bars.
    juce::ColourGradient gradient (Theme::levelBlue, 0.0f, bottom, Theme::levelRed, 0.0f, 45.0f, false);
    gradient.addColour (proportionOf (-14.0f), Theme::levelBlue);
    gradient.addColour (proportionOf (-11.0f), Theme::levelYellow);
    gradient.addColour (proportionOf (-4.5f), Theme::levelYellow);
    gradient.addColour (proportionOf (-2.0f), Theme::levelRed);

    for (int c = 0; c < 2; ++c)
    {
        const float x = c == 0 ? 8.0f : 17.0f;
        g.setGradientFill (gradient);
        g.fillRoundedRectangle ({ x, 45.0f, 7.0f, m }, 1.0f);
        g.setColour (juce::Colour (0xe0282828));
        // The whole gradient bar is drawn first, then a dark cover from the top down to the
        // level's y, leaving only the part below the level lit; the left channel is at x 8 and the
        // right at x 17.
        g.fillRect (juce::Rectangle<float> (x, 45.0f, 7.0f, std::max (meterY (levels[c]) - 45.0f, 0.0f)));
    }

    struct Row
    {
        float dB;
        const char* label;
    };
    static const Row rows[] { { 9.0f, "+9" },   { 6.0f, "+6" },   { 3.0f, "+3" },   { 0.0f, "0" },
                              { -6.0f, "-6" },  { -12.0f, "-12" }, { -18.0f, "-18" }, { -24.0f, "-24" },
                              { -36.0f, "-36" }, { -48.0f, "-48" }, { -60.0f, "-60" }, { -1000.0f, "-\xe2\x88\x9e" } };
    const auto scaleFont = Theme::font (700, 8.5f, 0.0f);
    for (const auto& row : rows)
    {
        // The -1000 row stands for the floor and is pinned to the bottom edge instead of going
        // through meterY.
        const float y = row.dB < -60.0f ? bottom : meterY (row.dB);
        const bool zero = row.dB == 0.0f;
        g.setColour (juce::Colour (zero ? 0xb2ffffffu : 0x59ffffffu));
        g.fillRect (juce::Rectangle<float> (26.0f, y - 0.5f, zero ? 5.0f : 3.0f, 1.0f));
        auto label = juce::String::fromUTF8 (row.label);
        // A leading hyphen is swapped for the minus string.
        if (label.startsWithChar ('-'))
            label = minus + label.substring (1);
        Theme::drawLine (g, label, { 30.0f, y - 5.0f, std::max (W - 33.0f, 0.0f), 10.0f }, scaleFont,
                         juce::Colour (zero ? 0xffffffffu : 0x80ffffffu), juce::Justification::centredRight);
    }

    g.setColour (juce::Colour (0x73ffffff));
    // A brighter line marks 0 dB across both bars.
    g.fillRect (juce::Rectangle<float> (5.0f, meterY (0.0f) - 0.5f, 22.0f, 1.0f));

    const float level = getOutputDb();
    // The 10-pixel handle is centred on the level, and a level below -60 dB pins it to the bottom.
    const float yh = (level < -60.0f ? bottom : meterY (level)) - 5.0f;
    juce::DropShadow (juce::Colour (0x99000000), 4, { 0, 1 }).drawForRectangle (g, { 3, juce::roundToInt (yh), 26, 10 });
    Theme::fillRounded (g, { 3.0f, yh, 26.0f, 10.0f }, 3.0f,
                        juce::Colour (dragging || isMouseOver() ? 0xffffffffu : 0xffe0e0e0u));
    Theme::fillRounded (g, { 9.0f, yh + 4.0f, 14.0f, 2.0f }, 1.0f, juce::Colour (0x73000000));
}
} // namespace Kestrunel
