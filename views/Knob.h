#pragma once

#include "kit/ParameterGesture.h"
#include "kit/UIHost.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace Kestrunel
{
/** A 270-degree rotary control bound to a 0..1 parameter: vertical drag, wheel, Shift for fine
    steps and double-click back to the value the loaded preset brought. */
class Knob : public juce::Component,
             private juce::AudioProcessorValueTreeState::Listener
{
public:
    Knob (UIHost* host, const juce::String& parameterId, const juce::String& label);
    ~Knob() override;

    void setCompact (bool compact);
    bool isCompact() const noexcept { return compact; }

    float getValue() const;
    /** The value the loaded preset brought, which a double-click restores. */
    float getResetValue() const;
    juce::String getDescription() const;
    /** Two decimals when the value is within 0.005 of a hundredth, else three. */
    static juce::String valueText (float value);

    /** Takes a change raised by the parameter listener: repaints and refreshes the footer text. */
    void refreshIfChanged();
    int getRefreshCount() const noexcept { return refreshes; }

    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void modifierKeysChanged (const juce::ModifierKeys&) override;

private:
    void parameterChanged (const juce::String&, float) override { dirty.raise(); }
    void writeValue (float value, bool fine);
    bool isHot() const { return dragging || isMouseOver(); }

    UIHost* host;
    juce::RangedAudioParameter* parameter;
    juce::String parameterId, label;
    ParameterGesture gesture;
    DirtyFlag dirty;
    bool compact = false;
    bool dragging = false;
    float dragValue = 0.0f;
    int lastDragY = 0;
    int refreshes = 0;
};
} // namespace Kestrunel
