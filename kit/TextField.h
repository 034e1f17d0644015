#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Kestrunel
{
/** The kit's one-line text field: a juce::TextEditor whose caret stands in the gap between the
    glyph before it and the glyph after it, and is drawn under the text, so that it never hides a
    stroke of either (the framework's caret starts where the next character's advance starts and
    covers its first two pixels). Owners give the field a left indent of caretRoom and place it
    caretRoom pixels further left, so that the caret before the first character has its room and
    the text keeps its place. Message thread only. */
class TextField : public juce::TextEditor
{
public:
    static constexpr int caretWidth = 2;
    static constexpr int caretRoom = 2;

    TextField();
    ~TextField() override;

    /** Where the caret is drawn now, in the field's coordinates; empty while it is hidden (no
        focus, or the off phase of its blink). */
    juce::Rectangle<int> getCaretArea() const;

    /** The x of the caret's left edge in the text's own coordinates (0 where the first character's
        advance starts) for a caret standing before the character at index. */
    float caretLeftFor (int index) const;

    void paint (juce::Graphics&) override;

private:
    class Caret;
    struct Look : juce::LookAndFeel_V4
    {
        juce::CaretComponent* createCaretComponent (juce::Component* keyFocusOwner) override;
    };

    float advanceStart (const juce::String& text, int index) const;

    Look look;
    Caret* caret = nullptr; // the framework owns it; it tells the field when it goes

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TextField)
};
} // namespace Kestrunel
