#include "TextField.h"

#include <cmath>
#include <functional>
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
}

TextField::~TextField()
{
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

    // The ink of one character relative to where its advance starts, and that advance.
    const auto inkOf = [&font] (juce::juce_wchar c) {
        juce::GlyphArrangement glyphs;
        glyphs.addLineOfText (font, juce::String::charToString (c), 0.0f, 0.0f);
        juce::Path path;
        glyphs.createPath (path);
        return path.getBounds();
    };

    const float here = advanceStart (text, index);
    const float w = (float) caretWidth;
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
    // Drawn before the text, which the editor's children draw on top of it.
    const auto area = caret != nullptr ? getCaretArea() : juce::Rectangle<int>();
    if (! area.isEmpty())
    {
        g.setColour (findColour (juce::CaretComponent::caretColourId));
        g.fillRect (area);
    }
}
} // namespace Kestrunel
