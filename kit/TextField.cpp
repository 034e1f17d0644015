#include "TextField.h"

#include "FontFallback.h"
#include "TextShaping.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>

namespace Kestrunel
{
/** The framework's caret, kept for its blink and its place; the field draws it, under the text. */
class TextField::Caret : public juce::CaretComponent
{
public:
    Caret (TextField& f) : juce::CaretComponent (&f), field (f) { field.caret = this; }
    ~Caret() override
    {
        if (field.caret == this)
            field.caret = nullptr;
    }

    void setCaretPosition (const juce::Rectangle<int>& characterArea) override
    {
        juce::CaretComponent::setCaretPosition (characterArea);
        // Every edit and caret move passes here: the field's own drawing follows them, scrolled so
        // that the caret stays in view.
        field.updateDisplayOrder();
        const float caretLeft = field.caretLeftFor (field.getCaretPosition());
        if (field.showsDisplayOrder())
            field.keepInView (caretLeft);
        // characterArea starts at the whole pixel at or left of where the character's advance starts,
        // after the left indent.
        const float scroll = field.showsDisplayOrder() ? field.shownScroll : 0.0f;
        const int left = juce::roundToInt (caretLeft - scroll) + field.getLeftIndent();
        setBounds (characterArea.withX (left).withWidth (caretWidth));
        if (field.showsDisplayOrder())
            field.repaint();
    }

    void paint (juce::Graphics&) override {}

private:
    TextField& field;
};

juce::CaretComponent* TextField::Look::createCaretComponent (juce::Component* keyFocusOwner)
{
    if (auto* field = dynamic_cast<TextField*> (keyFocusOwner))
        return new Caret (*field);
    return juce::LookAndFeel_V4::createCaretComponent (keyFocusOwner);
}

TextField::TextField()
{
    setLookAndFeel (&look);
    setMultiLine (false);
    onTextChangedInternally.field = this;
    addListener (&onTextChangedInternally);
}

TextField::~TextField()
{
    removeListener (&onTextChangedInternally);
    setLookAndFeel (nullptr);
}

juce::Rectangle<int> TextField::getCaretArea() const
{
    // The editor keeps its caret inside its text holder, a few levels down.
    std::function<const juce::CaretComponent*(const juce::Component&)> find = [&find] (const juce::Component& c) {
        for (auto* child : c.getChildren())
        {
            if (auto* found = dynamic_cast<const juce::CaretComponent*> (child))
                return found;
            if (auto* found = find (*child))
                return found;
        }
        return static_cast<const juce::CaretComponent*> (nullptr);
    };
    const auto* shown = find (*this);
    if (shown == nullptr || ! shown->isVisible() || shown->getParentComponent() == nullptr)
        return {};
    return getLocalArea (shown->getParentComponent(), shown->getBounds()).getIntersection (getLocalBounds());
}

float TextField::advanceStart (const juce::String& text, int index) const
{
    // As the editor lays a line out: words and runs of blanks one after another, each as wide as
    // the font measures it, the characters inside one placed by a glyph arrangement.
    const auto font = getFont();
    float x = 0.0f;
    int start = 0;
    auto p = text.getCharPointer();
    while (! p.isEmpty())
    {
        const bool blank = p.isWhitespace();
        auto end = p;
        int n = 0;
        while (! end.isEmpty() && end.isWhitespace() == blank)
        {
            ++end;
            ++n;
        }
        const juce::String atom (p, end);
        const float width = font.getStringWidthFloat (atom);
        if (index < start + n)
        {
            juce::GlyphArrangement glyphs;
            glyphs.addLineOfText (font, atom, x, 0.0f);
            const int i = index - start;
            return i < glyphs.getNumGlyphs() ? std::min (x + width, glyphs.getGlyph (i).getLeft()) : x + width;
        }
        x += width;
        start += n;
        p = end;
    }
    return x;
}

float TextField::caretLeftFor (int index) const
{
    const auto text = getText();
    const int length = text.length();
    index = juce::jlimit (0, length, index);
    const auto font = getFont();
    const float w = (float) caretWidth;

    if (FontFallback::hasRightToLeft (text))
    {
        // The caret before a character stands at the edge where that character starts: its right
        // edge when it runs right to left. After the last character: at the edge where that one
        // ends, as a caret after typing it stands.
        const auto& s = shown();
        const int n = (int) s.left.size();
        if (n == 0 || length == 0)
            return -w;
        float edge = 0.0f;
        if (index == length)
        {
            const int v = s.shownAt[(size_t) length - 1];
            edge = s.rightToLeft[(size_t) length - 1] ? s.left[(size_t) v] : s.right[(size_t) v];
        }
        else
        {
            const int v = s.shownAt[(size_t) index];
            edge = s.rightToLeft[(size_t) index] ? s.right[(size_t) v] : s.left[(size_t) v];
        }
        if (edge <= s.left.front() + 0.01f)
            return std::floor (edge) - w;
        if (edge >= s.right.back() - 0.01f)
            return std::ceil (edge);
        return edge - w / 2.0f;
    }

    // The ink of the characters drawn together (one character, or a shaped cluster) relative to
    // where their advance starts.
    const auto inkOf = [&font] (const juce::String& cluster) {
        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText (font, cluster, 0.0f, 0.0f);
        juce::Path path;
        glyphs.createPath (path);
        return path.getBounds();
    };

    const float here = advanceStart (text, index);
    std::optional<float> gapLeft, gapRight;
    if (index > 0)
    {
        const int start = stopBefore (index);
        const float before = advanceStart (text, start);
        const auto ink = inkOf (text.substring (start, index));
        gapLeft = ink.isEmpty() ? before : before + ink.getRight();
    }
    if (index < length)
    {
        const int end = stopAfter (index);
        const auto ink = inkOf (text.substring (index, end));
        gapRight = ink.isEmpty() ? advanceStart (text, end) : here + ink.getX();
    }

    if (gapLeft && gapRight)
        return (*gapLeft + *gapRight) / 2.0f - w / 2.0f; // the middle of the gap
    if (gapRight)
        return std::floor (*gapRight) - w; // before the first character: ends where its ink begins
    if (gapLeft)
        return std::ceil (*gapLeft); // after the last: starts past the last inked pixel
    return here - w;
}

void TextField::paint (juce::Graphics& g)
{
    juce::TextEditor::paint (g);

    if (displayOrder && ! getHighlightedRegion().isEmpty())
    {
        // The selection covers the glyphs of the selected characters where they stand.
        const auto& s = shown();
        const auto origin = textOrigin();
        const auto range = getHighlightedRegion();
        juce::RectangleList<float> area;
        for (size_t v = 0; v < s.logicalOf.size(); ++v)
            if (range.contains (s.logicalOf[v]))
                area.add ({ origin.x + s.left[v], origin.y, s.right[v] - s.left[v], getFont().getHeight() });
        area.consolidate();
        g.setColour (findColour (highlightColourId).withMultipliedAlpha (hasKeyboardFocus (true) ? 1.0f : 0.5f));
        g.fillRectList (area);
    }

    // Drawn before the text, which the editor's children draw on top of it.
    const auto area = caret != nullptr ? getCaretArea() : juce::Rectangle<int>();
    if (! area.isEmpty())
    {
        g.setColour (findColour (juce::CaretComponent::caretColourId));
        g.fillRect (area);
    }
}

void TextField::paintOverChildren (juce::Graphics& g)
{
    juce::TextEditor::paintOverChildren (g);
    if (! displayOrder)
        return;

    // The text in display order, drawn where the framework's own drawing (hidden) would put its
    // first line, inside the scrolled area.
    const auto& s = shown();
    const auto origin = textOrigin();
    const float baseline = std::round (origin.y + getFont().getAscent());
    const auto range = getHighlightedRegion();
    const auto normal = findColour (textColourId), selected = findColour (highlightedTextColourId);

    juce::Graphics::ScopedSaveState save (g);
    for (auto* child : getChildren())
        if (dynamic_cast<juce::Viewport*> (child) != nullptr)
            g.reduceClipRegion (child->getBounds());
    for (int i = 0; i < s.glyphs.getNumGlyphs(); ++i)
    {
        const int logical = i < (int) s.logicalOf.size() ? s.logicalOf[(size_t) i] : -1;
        g.setColour (range.contains (logical) ? selected : normal);
        s.glyphs.getGlyph (i).draw (g, juce::AffineTransform::translation (origin.x, baseline));
    }
}

const TextField::Shown& TextField::shown() const
{
    const auto text = getText();
    const auto font = getFont();
    if (shownCache != nullptr && text == shownFor && font == shownFont)
        return *shownCache;

    auto s = std::make_unique<Shown>();
    s->paragraphRightToLeft = FontFallback::paragraphIsRightToLeft (text);
    auto line = FontFallback::lineInDisplayOrder (text, s->paragraphRightToLeft);
    s->text = line.text;
    s->logicalOf = std::move (line.logicalOf);
    s->rightToLeft = std::move (line.rightToLeft);
    s->glyphs.addLineOfText (font, s->text, 0.0f, 0.0f);

    // The kit's faces give one glyph per character; anything else shares the width out evenly.
    const int n = (int) s->logicalOf.size();
    const bool oneEach = s->glyphs.getNumGlyphs() == n;
    const float total = font.getStringWidthFloat (s->text);
    for (int v = 0; v < n; ++v)
    {
        s->left.push_back (oneEach ? s->glyphs.getGlyph (v).getLeft() : total * (float) v / (float) n);
        s->right.push_back (oneEach ? s->glyphs.getGlyph (v).getRight() : total * (float) (v + 1) / (float) n);
    }

    const int length = (int) s->rightToLeft.size();
    // No caret stands inside a cluster of characters read as one.
    s->stop = TextShaping::clusterStarts (text);
    s->stop.resize ((size_t) length + 1, true);

    s->shownAt.assign ((size_t) length, -1);
    for (int v = n; --v >= 0;)
        if (juce::isPositiveAndBelow (s->logicalOf[(size_t) v], length))
            s->shownAt[(size_t) s->logicalOf[(size_t) v]] = v;
    // A character joined into a ligature (the first of lam-alef) is shown by the glyph of the
    // character after it.
    for (int i = length - 1; --i >= 0;)
        if (s->shownAt[(size_t) i] < 0)
            s->shownAt[(size_t) i] = s->shownAt[(size_t) i + 1];
    for (int i = 0; i < length; ++i)
        if (s->shownAt[(size_t) i] < 0)
            s->shownAt[(size_t) i] = i > 0 ? s->shownAt[(size_t) i - 1] : 0;
    if (n == 0)
        s->shownAt.assign ((size_t) length, 0);

    shownCache = std::move (s);
    shownFor = text;
    shownFont = font;
    return *shownCache;
}

juce::Viewport* TextField::textViewport() const
{
    for (auto* child : getChildren())
        if (auto* view = dynamic_cast<juce::Viewport*> (child))
            return view;
    return nullptr;
}

void TextField::updateDisplayOrder()
{
    const bool shouldShow = FontFallback::hasRightToLeft (getText());
    auto* view = textViewport();
    if (view != nullptr)
        if (auto* holder = view->getViewedComponent())
            holder->setVisible (! shouldShow);
    if (shouldShow != displayOrder)
    {
        // The framework scrolls by where its own (hidden) drawing has the caret; while the field
        // draws the text itself, it scrolls the text itself.
        displayOrder = shouldShow;
        shownScroll = 0.0f;
        setScrollToShowCursor (! shouldShow);
        if (shouldShow && view != nullptr)
            view->setViewPosition (0, view->getViewPositionY());
        repaint();
    }
}

void TextField::keepInView (float caretLeft)
{
    const auto* view = textViewport();
    const auto& s = shown();
    if (view == nullptr || s.right.empty())
    {
        shownScroll = 0.0f;
        return;
    }
    // The caret's left in the view at the present scroll; out of view, the text moves so that it
    // stands a margin inside the edge it went past, as the framework scrolls left-to-right text.
    const float width = (float) view->getMaximumVisibleWidth();
    const float indent = (float) getLeftIndent();
    const float margin = std::min (24.0f, width * 0.2f);
    const float most = std::max (0.0f, indent + std::ceil (s.right.back()) + (float) caretWidth + 1.0f - width);
    float scroll = shownScroll;
    const float at = indent + caretLeft - scroll;
    if (at < 0.0f)
        scroll = indent + caretLeft - margin;
    else if (at + (float) caretWidth > width)
        scroll = indent + caretLeft + (float) caretWidth + margin - width;
    shownScroll = std::round (juce::jlimit (0.0f, most, scroll));
}

juce::Point<float> TextField::textOrigin() const
{
    return getCaretRectangleForCharIndex (0).getPosition().toFloat() - juce::Point<float> (displayOrder ? shownScroll : 0.0f, 0.0f);
}

int TextField::stopBefore (int index) const
{
    return TextShaping::clusterBefore (shown().stop, index);
}

int TextField::stopAfter (int index) const
{
    return TextShaping::clusterAfter (shown().stop, index);
}

int TextField::besideOnScreen (int index, bool toRight) const
{
    const auto text = getText();
    const int length = text.length();
    if (! FontFallback::hasRightToLeft (text))
        return toRight ? (index < length ? stopAfter (index) : length) : (index > 0 ? stopBefore (index) : 0);

    // The nearest place on that side where a caret is drawn; of two drawn at the same place (where
    // the direction changes), the one nearer in stored order.
    const auto& s = shown();
    const float here = caretLeftFor (index);
    int best = index;
    float bestDistance = 0.0f;
    for (int i = 0; i <= length; ++i)
    {
        if (i == index || ! s.stop[(size_t) i])
            continue;
        const float x = caretLeftFor (i);
        const float distance = toRight ? x - here : here - x;
        if (distance < 0.5f)
            continue;
        if (best == index || distance < bestDistance - 0.01f
            || (distance <= bestDistance + 0.01f && std::abs (i - index) < std::abs (best - index)))
        {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

bool TextField::keyPressed (const juce::KeyPress& key)
{
    // The text drawn in display order is the field's own drawing, which the framework does not
    // repaint when only the selection changes (Ctrl+A, then Home with the caret already there).
    const auto before = getHighlightedRegion();
    const bool used = editWithKey (key);
    repaintIfSelectionChanged (before);
    return used;
}

bool TextField::editWithKey (const juce::KeyPress& key)
{
    const bool left = key.isKeyCode (juce::KeyPress::leftKey), right = key.isKeyCode (juce::KeyPress::rightKey);
    const auto mods = key.getModifiers();
    const bool byWords = mods.isCtrlDown() || mods.isAltDown() || mods.isCommandDown();
    const bool deleteKey = key.isKeyCode (juce::KeyPress::deleteKey) && ! mods.isShiftDown(); // Shift+Delete cuts
    if ((deleteKey || key.isKeyCode (juce::KeyPress::backspaceKey)) && ! isReadOnly())
    {
        removeWithKey (deleteKey, byWords);
        return true;
    }
    if (key == juce::KeyPress ('a', juce::ModifierKeys::commandModifier, 0))
        return selectAll();
    if (! (left || right))
        return juce::TextEditor::keyPressed (key);

    // Every text, whatever its script and direction, goes here: the framework's own arrows step
    // one character from the caret and do not end a selection at its edge.
    const auto selection = getHighlightedRegion();
    const int from = getCaretPosition();
    // The caret is the end that moved last; Shift keeps the other end where it is.
    const int anchor = selection.isEmpty() ? from : (from == selection.getStart() ? selection.getEnd() : selection.getStart());
    newTransaction();
    if (byWords)
    {
        // Whole words go in stored order, turned round where the text reads from the right.
        const auto text = getText();
        const bool forwards = FontFallback::hasRightToLeft (text) && shown().paragraphRightToLeft ? left : right;
        const int to = forwards ? TextShaping::wordEndAfter (text, shown().stop, from, true)
                                : TextShaping::wordStartBefore (text, shown().stop, from);
        if (mods.isShiftDown())
            selectFromTo (anchor, to);
        else
            setCaretPosition (to);
        return true;
    }
    if (mods.isShiftDown())
    {
        selectFromTo (anchor, besideOnScreen (from, right));
        return true;
    }
    if (selection.isEmpty())
    {
        setCaretPosition (besideOnScreen (from, right));
        return true;
    }
    // A selection ends at its edge on the side of the arrow, and nothing stays selected.
    const float a = caretLeftFor (selection.getStart()), b = caretLeftFor (selection.getEnd());
    setCaretPosition ((right ? a > b : a < b) ? selection.getStart() : selection.getEnd());
    return true;
}

bool TextField::selectAll()
{
    const auto before = getHighlightedRegion();
    newTransaction();
    setCaretPosition (0);
    moveCaretToEnd (true);
    repaintIfSelectionChanged (before);
    return true;
}

void TextField::selectFromTo (int anchor, int to)
{
    // The caret goes back to the anchor and walks to the new place selecting, so that it ends
    // where it was sent.
    setCaretPosition (anchor);
    while (getCaretPosition() != to)
    {
        const int before = getCaretPosition();
        if (to > before)
            moveCaretRight (false, true);
        else
            moveCaretLeft (false, true);
        if (getCaretPosition() == before)
            break;
    }
}

void TextField::removeWithKey (bool forwards, bool wholeWords)
{
    newTransaction();
    if (getHighlightedRegion().isEmpty())
    {
        const auto text = getText();
        const auto& stops = shown().stop;
        const int at = getCaretPosition();
        juce::Range<int> gone;
        if (forwards)
            gone = { at, wholeWords ? TextShaping::wordEndAfter (text, stops, at, false) : TextShaping::clusterAfter (stops, at) };
        else
            gone = { wholeWords ? TextShaping::wordStartBefore (text, stops, at) : TextShaping::backspaceStart (text, stops, at), at };
        if (gone.isEmpty())
            return;
        setHighlightedRegion (gone);
    }
    cut();
}

void TextField::setInputRestrictions (int maxTextLength, const juce::String& allowedCharacters)
{
    // The editor's own limit cuts a text at its count of characters, inside a cluster as likely
    // as not (a letter keeping one of its points and losing the other).
    struct WholeClusters : juce::TextEditor::InputFilter
    {
        int maxLength;
        juce::String allowed;

        WholeClusters (int m, const juce::String& a) : maxLength (m), allowed (a) {}

        juce::String filterNewText (juce::TextEditor& editor, const juce::String& input) override
        {
            const auto text = allowed.isNotEmpty() ? input.retainCharacters (allowed) : input;
            const auto selection = editor.getHighlightedRegion();
            const int room = maxLength - (editor.getTotalNumChars() - selection.getLength());
            if (maxLength <= 0 || text.length() <= room)
                return text;
            if (room <= 0)
                return {};
            // Where clusters begin in the text as it will stand, the new text in its place.
            const auto before = editor.getTextInRange ({ 0, selection.getStart() });
            const auto starts = TextShaping::clusterStarts (before + text + editor.getTextInRange ({ selection.getEnd(), editor.getTotalNumChars() }));
            int cut = room;
            while (cut > 0 && ! starts[(size_t) (before.length() + cut)])
                --cut;
            return text.substring (0, cut);
        }
    };
    setInputFilter (new WholeClusters (maxTextLength, allowedCharacters), true);
}

juce::MouseEvent TextField::inStoredOrder (const juce::MouseEvent& e) const
{
    if (! displayOrder)
        return e;
    const auto& s = shown();
    const int n = (int) s.left.size();
    if (n == 0)
        return e;

    // The glyph under the pointer, and the side of it: the caret goes before its character when
    // the pointer is on the side where the character starts.
    const float x = e.position.x - textOrigin().x;
    int v = 0;
    while (v < n - 1 && x >= s.right[(size_t) v])
        ++v;
    const int logical = s.logicalOf[(size_t) v];
    const bool rightHalf = x >= (s.left[(size_t) v] + s.right[(size_t) v]) / 2.0f;
    const bool rightToLeft = juce::isPositiveAndBelow (logical, (int) s.rightToLeft.size()) && s.rightToLeft[(size_t) logical];
    const int index = logical + (rightHalf == rightToLeft ? 0 : 1);
    const auto at = getCaretRectangleForCharIndex (index);
    return e.withNewPosition (juce::Point<float> ((float) at.getX(), e.position.y));
}

void TextField::resized()
{
    juce::TextEditor::resized();
    updateDisplayOrder();
}

void TextField::repaintIfSelectionChanged (juce::Range<int> before)
{
    if (displayOrder && getHighlightedRegion() != before)
        repaint();
}

void TextField::keepCaretBetweenClusters (float x)
{
    // The framework places a click by the glyphs' middles; a shaped cluster's glyphs all hang on its
    // first character, the others' glyphs empty at its end, so a click on the cluster's right half
    // lands after its first character. The caret goes to the cluster's nearer edge instead.
    const auto& stops = shown().stop;
    const int at = getCaretPosition();
    if (! juce::isPositiveAndBelow (at, (int) stops.size()) || stops[(size_t) at])
        return;
    const int before = stopBefore (at), after = stopAfter (at);
    const float left = (float) getCaretRectangleForCharIndex (before).getX();
    const float right = (float) getCaretRectangleForCharIndex (after).getX();
    const int to = x - left <= right - x ? before : after;
    const auto selection = getHighlightedRegion();
    if (selection.isEmpty())
        setCaretPosition (to);
    else
        selectFromTo (at == selection.getStart() ? selection.getEnd() : selection.getStart(), to);
}

void TextField::mouseDown (const juce::MouseEvent& e)
{
    const auto before = getHighlightedRegion();
    const auto inStored = inStoredOrder (e);
    juce::TextEditor::mouseDown (inStored);
    keepCaretBetweenClusters (inStored.position.x);
    repaintIfSelectionChanged (before);
}

void TextField::mouseUp (const juce::MouseEvent& e)
{
    const auto before = getHighlightedRegion();
    const auto inStored = inStoredOrder (e);
    juce::TextEditor::mouseUp (inStored); // a click places the caret again on release
    keepCaretBetweenClusters (inStored.position.x);
    repaintIfSelectionChanged (before);
}

void TextField::mouseDrag (const juce::MouseEvent& e)
{
    const auto before = getHighlightedRegion();
    const auto inStored = inStoredOrder (e);
    juce::TextEditor::mouseDrag (inStored);
    keepCaretBetweenClusters (inStored.position.x);
    repaintIfSelectionChanged (before);
}

void TextField::mouseDoubleClick (const juce::MouseEvent& e)
{
    const auto before = getHighlightedRegion();
    juce::TextEditor::mouseDoubleClick (inStoredOrder (e));
    repaintIfSelectionChanged (before);
}
} // namespace Kestrunel
