/*
 * Turns raw detected pitches into a steady note-and-cents reading and draws it as a note label
 * beside a ±100 cents bar. Each call to PitchReadout::setPitchAt passes the pitch through its
 * PitchSmoother, then repaints only when the note, validity or whole-cent value has changed.
 * PitchSmoother keeps a five-slot ring of recent pitches, its glide state and the times of the
 * last update and last valid pitch, so calls must come in time order. NoteNames supplies the note
 * names and octave numbers used by both the text and the hover description.
 */
#include "PitchReadout.h"

#include "kit/Theme.h"

#include <algorithm>
#include <cmath>

namespace Kestrunel
{
PitchReading PitchSmoother::update (float pitch, double now)
{
    // The elapsed time drives the glide. It stays 0 on the first call or when time runs backwards,
    // and is capped at 0.25 s, so a stall cannot snap the glide in one step.
    double dt = 0.0;
    if (lastUpdateTime >= 0.0 && now >= lastUpdateTime)
        dt = std::min (now - lastUpdateTime, 0.25);
    lastUpdateTime = now;

    // A pitch that is not a number is no pitch: it must never reach the sort below.
    if (! std::isfinite (pitch) || pitch <= 0.0f)
    {
        // Within 0.2 s of the last real pitch, the old reading is returned unchanged, which holds
        // the display through short dropouts.
        if (reading.valid && now - lastPitchTime > 0.2)
            reset();
        return reading;
    }

    lastPitchTime = now;
    window[(size_t) writeIndex] = pitch;
    writeIndex = (writeIndex + 1) % windowSize;
    count = std::min (count + 1, windowSize);

    // Only the filled slots are sorted, on a copy, so the ring order survives. For example, 60.1,
    // 60.2, 72, 60.15 and 60.0 sort to a median of 60.15, which drops the outlier. With an even
    // count, the upper middle value is used.
    auto sorted = window;
    std::sort (sorted.begin(), sorted.begin() + count);
    const float median = sorted[(size_t) (count / 2)];

    // A first reading, or a median more than 0.75 semitones from the glide, jumps straight to the
    // new value.
    if (! reading.valid || std::abs (median - smoothed) > 0.75f)
    {
        smoothed = median;
        reading.note = (int) std::nearbyint (median);
    }
    else
    {
        // Exponential glide: at dt 0.03, k is about 0.18, so from 60.0 toward 60.5 the value moves
        // to about 60.09.
        const double k = 1.0 - std::exp (-dt / 0.15);
        smoothed += (float) (k * (double) (median - smoothed));
        // The note changes only once the glide is more than 0.65 from it. Near a boundary, cents
        // can therefore reach about ±65 instead of flipping the note at 50.
        if (std::abs (smoothed - (float) reading.note) > 0.65f)
            reading.note = (int) std::nearbyint (smoothed);
    }

    reading.valid = true;
    reading.cents = juce::jlimit (-100.0f, 100.0f, (smoothed - (float) reading.note) * 100.0f);
    return reading;
}

void PitchSmoother::reset()
{
    window.fill (0.0f);
    count = 0;
    writeIndex = 0;
    smoothed = 0.0f;
    reading = {};
}

//==============================================================================
juce::String NoteNames::name (int note)
{
    static const char* const names[] = { "C", "C\xe2\x99\xaf", "D", "D\xe2\x99\xaf", "E", "F", "F\xe2\x99\xaf",
                                         "G", "G\xe2\x99\xaf", "A", "A\xe2\x99\xaf", "B" };
    // The double modulo keeps negative notes in range: -1 gives 11 % 12 = 11, the last name.
    return juce::String::fromUTF8 (names[((note % 12) + 12) % 12]);
}

int NoteNames::octave (int note)
{
    return note / 12 - 1;
}

//==============================================================================
namespace
{
    const juce::String minusSign = juce::String::fromUTF8 ("\xe2\x88\x92");
}

PitchReadout::PitchReadout (UIHost* h) : host (h) {}

void PitchReadout::setPitch (float pitch)
{
    setPitchAt (pitch, juce::Time::getMillisecondCounterHiRes() * 0.001);
}

void PitchReadout::setPitchAt (float pitch, double now)
{
    const auto r = smoother.update (pitch, now);
    // Cents are compared after rounding, so changes of less than one cent neither repaint nor
    // update the description.
    const float rounded = (float) juce::roundToInt (r.cents);
    if (r.valid == valid && r.note == note && rounded == cents)
        return;
    valid = r.valid;
    note = r.note;
    cents = rounded;
    ++repaints;
    repaint();
    // The host's description is refreshed only while hovered, keeping the text shown on mouseEnter
    // up to date.
    if (isMouseOver())
        host->setDescription (getDescription());
}

juce::String PitchReadout::getNoteText() const
{
    return valid ? NoteNames::name (note) + juce::String (NoteNames::octave (note)) : juce::String();
}

juce::String PitchReadout::getDescription() const
{
    if (! valid)
        return "Input pitch " + juce::String::fromUTF8 ("\xc2\xb7") + " No signal";
    const int c = (int) cents;
    return "Input pitch " + getNoteText() + ", " + (c > 0 ? "+" : "") + juce::String (c)
         + juce::String::fromUTF8 (" cents \xc2\xb7 Measured before correction");
}

void PitchReadout::mouseEnter (const juce::MouseEvent&)
{
    host->setDescription (getDescription());
}

void PitchReadout::mouseExit (const juce::MouseEvent&)
{
    host->setDescription ({});
}

void PitchReadout::paint (juce::Graphics& g)
{
    using juce::Colour;
    const auto left = juce::Justification::centredLeft;
    // The bar takes all the width to the right of the 56 px label column, and is never negative.
    const float bw = std::max ((float) getWidth() - 56.0f, 0.0f);

    Theme::drawLine (g, "Input", { 0.0f, 2.0f, 46.0f, 12.0f }, Theme::font (700, 10.0f, 0.2f), Colour (0x8cffffff), left);

    const auto noteFont = Theme::font (800, 18.0f, 0.2f);
    if (! valid)
        Theme::drawLine (g, juce::String::fromUTF8 ("\xe2\x80\x93"), { 0.0f, 14.0f, 40.0f, 18.0f }, noteFont,
                         Colour (0x59ffffff), left);
    else
    {
        const auto name = NoteNames::name (note);
        const float w = Theme::textWidth (name, noteFont);
        Theme::drawLine (g, name, { 0.0f, 14.0f, w + 1.0f, 18.0f }, noteFont, juce::Colours::white, left);
        Theme::drawLine (g, juce::String (NoteNames::octave (note)), { w, 18.0f, 20.0f, 13.0f },
                         Theme::font (700, 11.0f, 0.2f), Colour (0x8cffffff), left);
    }

    Theme::fillRounded (g, { 56.0f, 3.0f, bw, 6.0f }, 3.0f, Theme::line);

    const float c = cents;
    if (valid && c != 0.0f)
    {
        const float half = bw / 2.0f;
        // Half the bar spans 100 cents. With bw 200 and +50 cents, the bar is 50 px long and
        // starts at the centre, x 156.
        const float length = std::max (std::abs (c) * half / 100.0f, 0.0f);
        const juce::Rectangle<float> bar (c > 0 ? 56.0f + half : 56.0f + half - length, 3.0f, length, 6.0f);
        g.setGradientFill (juce::ColourGradient (juce::Colours::white, 56.0f + half, 0.0f, Theme::accent,
                                                 c > 0 ? 56.0f + bw : 56.0f, 0.0f, false));
        g.fillRoundedRectangle (bar, 3.0f);
    }

    g.setColour (Colour (0x80000000));
    // Ticks at the quarter points mark ±50 cents, and the taller mark drawn next is the centre.
    g.fillRect (juce::Rectangle<float> (56.0f + bw * 0.25f, 3.0f, 1.0f, 6.0f));
    g.fillRect (juce::Rectangle<float> (56.0f + bw * 0.75f, 3.0f, 1.0f, 6.0f));
    Theme::fillRounded (g, { 56.0f + bw / 2.0f - 1.0f, 0.0f, 2.0f, 12.0f }, 1.0f, Colour (0xb2ffffff));

    const juce::Rectangle<float> labels (56.0f, 16.0f, bw, 11.0f);
    const auto labelFont = Theme::font (700, 9.0f, 0.2f);
    Theme::drawLine (g, minusSign + "100", labels, labelFont, Colour (0x66ffffff), left);
    Theme::drawLine (g, "+100", labels, labelFont, Colour (0x66ffffff), juce::Justification::centredRight);
    if (! valid)
        Theme::drawLine (g, "No signal", labels, labelFont, Colour (0x66ffffff), juce::Justification::centred);
    else
    {
        const int whole = (int) c;
        const juce::String text = juce::String (whole > 0 ? "+" : whole < 0 ? minusSign : juce::String())
                                + juce::String (std::abs (whole)) + juce::String::fromUTF8 ("\xc2\xa2");
        // Readings within ±8 cents are drawn in the soft accent.
        Theme::drawLine (g, text, labels, labelFont, std::abs (whole) <= 8 ? Theme::accentSoft : juce::Colours::white,
                         juce::Justification::centred);
    }
}
} // namespace Kestrunel
