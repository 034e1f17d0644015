#pragma once

#include "ChainView.h"
#include "KeyScaleFields.h"
#include "Knob.h"
#include "PitchReadout.h"
#include "kit/UIHost.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace Kestrunel
{
/** The right-hand column: the input pitch readout with the key and scale fields, the Strength
    and Speed knobs, and the effect chain, on three rounded panels. */
class ControlsColumn : public juce::Component
{
public:
    explicit ControlsColumn (UIHost* host);

    void setCompact (bool compact);
    bool isCompact() const noexcept { return compact; }
    /** From the editor's timer: the detected input pitch as a fractional MIDI note (0 or less
        when there is none) and the chain level in dB. */
    void setInputPitch (float midiNote, float chainLevelDb);
    float getInputPitch() const noexcept { return pitch; }
    float getChainLevel() const noexcept { return chain.getLevel(); }
    /** The note the readout shows, e.g. "A4" or "C♯3"; empty without a reading. */
    juce::String getNoteText() const { return readout.getNoteText(); }

    /** From the editor's timer: lets each child take the parameter changes raised since the
        last tick. */
    void refreshIfChanged();

    PitchReadout& getReadout() noexcept { return readout; }
    KeyScaleFields& getKeyScaleFields() noexcept { return fields; }
    Knob& getStrengthKnob() noexcept { return strength; }
    Knob& getSpeedKnob() noexcept { return speed; }
    ChainView& getChainView() noexcept { return chain; }
    /** The top, knob and chain sections of the last layout. */
    const juce::Rectangle<float>* getSections() const noexcept { return sections; }

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    PitchReadout readout;
    KeyScaleFields fields;
    Knob strength;
    Knob speed;
    ChainView chain;
    bool compact = false;
    juce::Rectangle<float> sections[3];
    float pitch = 0.0f;
};
} // namespace Kestrunel
