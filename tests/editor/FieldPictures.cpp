// What a text field's caret does to the text it stands in, from pictures of the field.
#include "ImageCompare.h"
#include "kit/TextField.h"

namespace Kestrunel::TestImages
{
juce::String caretHidesText (TextField& field, float scale)
{
    const auto where = "\"" + field.getText() + "\" caret at " + juce::String (field.getCaretPosition()) + " scale "
                     + juce::String (scale) + ": ";
    const auto caret = field.getCaretArea();
    if (caret.isEmpty())
        return where + "no caret shown";
    const auto snapshot = [&] {
        return field.createComponentSnapshot (field.getLocalBounds(), true, scale).convertedToFormat (juce::Image::ARGB);
    };
    const auto with = snapshot();
    field.setCaretVisible (false);
    const auto without = snapshot();
    field.setCaretVisible (true);
    if (with.getBounds() != without.getBounds())
        return where + "pictures differ in size";

    int hidden = 0, caretInk = 0;
    juce::String firstHidden;
    for (int y = 0; y < with.getHeight(); ++y)
        for (int x = 0; x < with.getWidth(); ++x)
        {
            const auto a = without.getPixelAt (x, y), b = with.getPixelAt (x, y);
            const int whiteB = std::min ({ b.getRed(), b.getGreen(), b.getBlue() });
            if (a.getAlpha() > 200 && std::min ({ a.getRed(), a.getGreen(), a.getBlue() }) > 200 && whiteB < 150)
            {
                if (hidden++ == 0)
                    firstHidden = juce::String (x) + "," + juce::String (y);
            }
            if (b.getAlpha() > 200 && b.getRed() > 150 && b.getGreen() < 80)
                ++caretInk;
        }
    if (hidden > 0)
        return where + juce::String (hidden) + " inked pixels hidden by the caret, first at " + firstHidden;
    // The caret is at least half a line of its colour.
    if ((float) caretInk < (float) caret.getHeight() * scale * 0.5f)
        return where + "the caret barely shows (" + juce::String (caretInk) + " pixels)";
    return {};
}
} // namespace Kestrunel::TestImages
