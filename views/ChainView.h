#pragma once

#include "kit/ParameterGesture.h"
#include "kit/UIHost.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace Kestrunel
{
struct ParameterRefs;

/** The processing chain as five round modules (FX, Comp, EQ, Echo, Reverb) joined by animated
    level bars; a click bypasses a module or turns it back on. */
class ChainView : public juce::Component,
                  private juce::AudioProcessorValueTreeState::Listener,
                  private juce::Timer
{
public:
    explicit ChainView (UIHost* host);
    ~ChainView() override;

    static constexpr int numModules = 5;
    static constexpr int tipDelayMs = 450;
    static constexpr int closeDelayMs = 300;

    void setLevel (float dB) noexcept { level = dB; }
    float getLevel() const noexcept { return level; }

    /** The distance between the modules' left edges. */
    float modulePitch() const noexcept { return ((float) getWidth() - 140.0f) / 4.0f + 28.0f; }
    int moduleAt (juce::Point<float> p) const;
    int getHoveredModule() const noexcept { return hovered; }
    bool isModuleOn (int module) const;
    /** The height of bar j (0..6) in the gap before module i (1..4) at the current tick and level. */
    float barHeight (int module, int bar) const;
    int getTick() const noexcept { return tick; }
    void advanceTick() { timerCallback(); }

    /** Takes a change raised by the parameter listeners and repaints. */
    void refreshIfChanged();
    int getRefreshCount() const noexcept { return refreshes; }

    void paint (juce::Graphics&) override;
    void mouseMove (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

private:
    void parameterChanged (const juce::String&, float) override { dirty.raise(); }
    void timerCallback() override;
    void hover (int module);
    void scheduleClosingCheck();
    void showTipFor (int module);

    UIHost* host;
    const ParameterRefs* refs;
    DirtyFlag dirty;
    int hovered = -1;
    float level = -100.0f;
    int tick = 0;
    int refreshes = 0;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ChainView)
};
} // namespace Kestrunel
