#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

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
    void paintOverChildren (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseDoubleClick (const juce::MouseEvent&) override;
    void resized() override;
    /** Left and Right move the caret a step on screen, whichever way the text there runs, and never
        into a cluster of characters read as one; with a selection they put the caret at its edge on
        that side of the screen instead. With Shift they move the end of the selection that moved
        last (the caret; after Ctrl+A, the end), the other staying where it is. Delete
        removes the cluster after the caret, Backspace the code point before it (an emoji drawn
        from a sequence whole, TextShaping::backspaceStart);
        with Ctrl, the arrows, Delete and Backspace go by words made of whole clusters. */
    bool keyPressed (const juce::KeyPress&) override;

    /** Selects the whole text with the caret at its end, as Ctrl+A does: Shift and an arrow then
        move the end (the framework's own leaves the caret at the start). */
    bool selectAll();

    /** As the editor's own: at most maxTextLength characters may be typed or pasted, and only the
        allowedCharacters when there are any; a text cut to the limit is cut between clusters. */
    void setInputRestrictions (int maxTextLength, const juce::String& allowedCharacters = {});

    /** True while the text holds right-to-left characters and the field draws it in display order. */
    bool showsDisplayOrder() const noexcept { return displayOrder; }

private:
    class Caret;
    struct Look : juce::LookAndFeel_V4
    {
        juce::CaretComponent* createCaretComponent (juce::Component* keyFocusOwner) override;
    };

    float advanceStart (const juce::String& text, int index) const;

    /** The text as it stands on screen: its characters left to right, where each one's advance
        starts and ends in the text's own coordinates, and for each stored character the one that
        shows it and whether it runs right to left. */
    struct Shown
    {
        juce::String text;
        mutable juce::GlyphArrangement glyphs;
        std::vector<float> left, right;
        std::vector<int> logicalOf, shownAt;
        std::vector<bool> rightToLeft;
        bool paragraphRightToLeft = false;
        /** For each place 0 to the length: whether a caret may stand there (not inside a cluster
            of characters read as one, TextShaping::clusterStarts). */
        std::vector<bool> stop;
    };
    const Shown& shown() const;
    /** Shows the editor's own drawing of the text, or hides it for the field's, as the text asks. */
    void updateDisplayOrder();
    /** The event moved to where the framework's stored-order layout has the caret that a click
        at the event's place in display order means. */
    juce::MouseEvent inStoredOrder (const juce::MouseEvent&) const;
    /** After a click or drag placed the caret inside a cluster, moves it to the cluster's edge
        nearer x (in the field's coordinates, stored order), the other end of a selection staying. */
    void keepCaretBetweenClusters (float x);
    /** Where the text's own coordinates start in the field. */
    juce::Point<float> textOrigin() const;
    /** The caret place next to index on screen, to the right or the left; index at the text's edge. */
    int besideOnScreen (int index, bool toRight) const;
    /** The place of the cluster boundary before (or after) index in stored order. */
    int stopBefore (int index) const;
    int stopAfter (int index) const;
    bool editWithKey (const juce::KeyPress&);
    /** The field's own drawing of the text in display order shows the selection; the framework
        repaints only its own (hidden) drawing when the selection changes without a caret move. */
    void repaintIfSelectionChanged (juce::Range<int> before);
    /** Selects from anchor to the place to, the caret ending at to. */
    void selectFromTo (int anchor, int to);
    /** Delete and Backspace, with Ctrl by words: the selection, or else what the key removes. */
    void removeWithKey (bool forwards, bool wholeWords);
    /** Scrolls the text drawn in display order so that a caret at caretLeft stands in view. */
    void keepInView (float caretLeft);
    juce::Viewport* textViewport() const;

    /** A text set without a caret move (or before the field has a size) is seen here. */
    struct TextChange : juce::TextEditor::Listener
    {
        TextField* field = nullptr;
        void textEditorTextChanged (juce::TextEditor&) override { field->updateDisplayOrder(); }
    };
    TextChange onTextChangedInternally;

    bool displayOrder = false;
    /** How far the text drawn in display order is scrolled to the left, in pixels. */
    float shownScroll = 0.0f;
    mutable std::unique_ptr<Shown> shownCache;
    mutable juce::String shownFor;
    mutable juce::Font shownFont;

    Look look;
    Caret* caret = nullptr; // the framework owns it; it tells the field when it goes

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TextField)
};
} // namespace Kestrunel
