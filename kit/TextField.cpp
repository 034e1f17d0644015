#include "TextField.h"

#include "FontFallback.h"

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
        // characterArea starts at the whole pixel at or left of where the character's advance starts,
        // after the left indent.
        const int left = juce::roundToInt (field.caretLeftFor (field.getCaretPosition())) + field.getLeftIndent();
        setBounds (characterArea.withX (left).withWidth (caretWidth));
        // Every edit and caret move passes here: the field's own drawing follows them.
        field.updateDisplayOrder();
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
        // edge when it runs right to left. After the last character: where the paragraph ends.
        const auto& s = shown();
        const int n = (int) s.left.size();
        if (n == 0 || length == 0)
            return -w;
        float edge = 0.0f;
        if (index == length)
            edge = s.paragraphRightToLeft ? s.left.front() : s.right.back(); // where the paragraph ends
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

    // The ink of one character relative to where its advance starts, and that advance.
    const auto inkOf = [&font] (juce::juce_wchar c) {
        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText (font, juce::String::charToString (c), 0.0f, 0.0f);
        juce::Path path;
        glyphs.createPath (path);
        return path.getBounds();
    };

    const float here = advanceStart (text, index);
    std::optional<float> gapLeft, gapRight;
    if (index > 0)
    {
        const float before = advanceStart (text, index - 1);
        const auto ink = inkOf (text[index - 1]);
        gapLeft = ink.isEmpty() ? before : before + ink.getRight();
    }
    if (index < length)
    {
        const auto ink = inkOf (text[index]);
        gapRight = ink.isEmpty() ? advanceStart (text, index + 1) : here + ink.getX();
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

void TextField::updateDisplayOrder()
{
    const bool shouldShow = FontFallback::hasRightToLeft (getText());
    for (auto* child : getChildren())
        if (auto* view = dynamic_cast<juce::Viewport*> (child))
            if (auto* holder = view->getViewedComponent())
                holder->setVisible (! shouldShow);
    if (shouldShow != displayOrder)
    {
        displayOrder = shouldShow;
        repaint();
    }
}

juce::Point<float> TextField::textOrigin() const
{
    return getCaretRectangleForCharIndex (0).getPosition().toFloat();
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

void TextField::mouseDown (const juce::MouseEvent& e)
{
    juce::TextEditor::mouseDown (inStoredOrder (e));
}

void TextField::mouseUp (const juce::MouseEvent& e)
{
    juce::TextEditor::mouseUp (inStoredOrder (e)); // a click places the caret again on release
}

void TextField::mouseDrag (const juce::MouseEvent& e)
{
    juce::TextEditor::mouseDrag (inStoredOrder (e));
}

void TextField::mouseDoubleClick (const juce::MouseEvent& e)
{
    juce::TextEditor::mouseDoubleClick (inStoredOrder (e));
}
} // namespace Kestrunel
