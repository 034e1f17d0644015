#pragma once

#include "kit/ParameterGesture.h"
#include "kit/UIHost.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace Kestrunel
{
/** The output column: stereo peak meters on a dB scale, the CLIP mark and the handle that sets
    the output level (drag anywhere, wheel, Shift for fine, double-click for 0.0 dB). */
class OutputStrip : public juce::Component,
                    private juce::AudioProcessorValueTreeState::Listener
{
public:
    explicit OutputStrip (UIHost* host);
    ~OutputStrip() override;

    static constexpr float floorDb = -100.0f;
    static constexpr float fallPerTickDb = 0.7f;
    static constexpr juce::uint32 clipHoldMs = 3000;

    /** Meter proportion (0 bottom, 1 top) of a level, and back. */
    static float proportionOf (float dB);
    static float decibelsAt (float proportion);

    /** One tick of the meters: linear peaks, the clip flag taken since the last tick and the
        millisecond counter's value now. Peaks that are not finite count as silence. */
    void setMeters (float leftPeak, float rightPeak, bool clip, juce::uint32 nowMs);
    float getLevel (int channel) const noexcept { return levels[channel == 0 ? 0 : 1]; }
    bool isClipLit() const noexcept { return clipLit; }

    /** The output parameter's level in dB. */
    float getOutputDb() const;
    float meterHeight() const;
    /** The height on the meter of a level; the scale and handle put silence at the bottom. */
    float meterY (float dB) const;
    juce::String getDescription() const;

    /** Takes a change raised by the parameter listener and repaints. */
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

private:
    void parameterChanged (const juce::String&, float) override { dirty.raise(); }
    void writeLevel (float dB, bool fine);

    UIHost* host;
    juce::RangedAudioParameter* parameter;
    ParameterGesture gesture;
    DirtyFlag dirty;
    float levels[2] { floorDb, floorDb };
    juce::uint32 clipTime = 0;
    bool clipLit = false;
    bool dragging = false;
    float dragPosition = 0.0f;
    float lastDragY = 0.0f;
    int refreshes = 0;
};
} // namespace Kestrunel
