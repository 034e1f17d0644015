#pragma once

#include "kit/ParameterGesture.h"
#include "kit/UIHost.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

namespace Kestrunel
{
struct ParameterRefs;

/** The Key and Scale fields under the pitch readout: wheel steps through the values, a click
    opens a grid of keys or a list of scales. The key is dimmed and inert under Chromatic. */
class KeyScaleFields : public juce::Component,
                       private juce::AudioProcessorValueTreeState::Listener
{
public:
    enum Field
    {
        none = 0,
        keyField = 1,
        scaleField = 2
    };

    explicit KeyScaleFields (UIHost* host);
    ~KeyScaleFields() override;

    static constexpr int chromatic = 7;
    /** Scale indices in the order the menu lists them and the wheel steps through them. */
    static const std::array<int, 15>& scaleOrder();
    /** The display names of the keys and scales by index. */
    static juce::String keyName (int key);
    static juce::String scaleName (int scale);

    void stepField (int field, int direction);
    void openMenu (int field);

    int getOpenField() const noexcept { return openField; }
    int getHoveredField() const noexcept { return hoveredField; }
    juce::Rectangle<int> getKeyBox() const;
    juce::Rectangle<int> getScaleBox() const;
    int fieldAt (juce::Point<int> p) const;

    /** Takes a change raised by the parameter listeners and repaints. */
    void refreshIfChanged();
    int getRefreshCount() const noexcept { return refreshes; }

    void paint (juce::Graphics&) override;
    void mouseMove (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;

    /** Writes a key or scale choice with its own gesture (none when it is already set) and sends
        its analytics event either way. */
    static void chooseKey (const ParameterRefs& refs, int key);
    static void chooseScale (const ParameterRefs& refs, int scale);

private:
    void parameterChanged (const juce::String&, float) override { dirty.raise(); }
    void menuGone (int menu);

    UIHost* host;
    const ParameterRefs* refs;
    DirtyFlag dirty;
    int hoveredField = none;
    int openField = none;
    int menuGeneration = 0;
    float wheelAccumulator = 0.0f;
    int refreshes = 0;

    JUCE_DECLARE_WEAK_REFERENCEABLE (KeyScaleFields)
};
} // namespace Kestrunel
