#pragma once

#include "kit/UIHost.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace Kestrunel
{
/** The smoothed input pitch as the readout shows it. */
struct PitchReading
{
    bool valid = false;
    int note = 0;       // MIDI note number
    float cents = 0.0f; // distance of the smoothed pitch from the note, -100..+100
};

/** Steadies the detected pitch for display: a five-value median, a glide with a 0.15 s time
    constant, note hysteresis, jumps on large moves and a 0.2 s hold through dropouts. */
class PitchSmoother
{
public:
    /** Feeds one detected pitch (MIDI note number; 0 or less, or not finite, means none) at a
        time in seconds, and returns the reading. */
    PitchReading update (float pitch, double now);
    /** Empties the window and invalidates the reading; the times are kept. */
    void reset();

    const PitchReading& getReading() const noexcept { return reading; }
    float getSmoothedPitch() const noexcept { return smoothed; }

    static constexpr int windowSize = 5;

private:
    std::array<float, windowSize> window {};
    int count = 0;
    int writeIndex = 0;
    float smoothed = 0.0f;
    double lastUpdateTime = -1.0;
    double lastPitchTime = -1.0;
    PitchReading reading;
};

/** Note names and octaves as the controls write them. */
namespace NoteNames
{
    /** "C", "C♯", … "B" for a MIDI note (any integer). */
    juce::String name (int note);
    /** The octave number: note / 12 − 1 (C4 is 60). */
    int octave (int note);
} // namespace NoteNames

/** "Input" with the note name and octave of the smoothed pitch and a ±100 cents bar. */
class PitchReadout : public juce::Component
{
public:
    explicit PitchReadout (UIHost* host);

    /** Feeds the detected pitch of one timer tick. */
    void setPitch (float pitch);
    /** Feeds a pitch at a given time in seconds (what setPitch does with the clock's time). */
    void setPitchAt (float pitch, double now);
    juce::String getDescription() const;

    bool isValid() const noexcept { return valid; }
    int getNote() const noexcept { return note; }
    float getCents() const noexcept { return cents; }
    /** The note as text, e.g. "A4" or "C♯3"; empty without a reading. */
    juce::String getNoteText() const;
    int getRepaintCount() const noexcept { return repaints; }

    void paint (juce::Graphics&) override;
    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;

private:
    UIHost* host;
    PitchSmoother smoother;
    bool valid = false;
    int note = 0;
    float cents = 0.0f;
    int repaints = 0;
};
} // namespace Kestrunel
