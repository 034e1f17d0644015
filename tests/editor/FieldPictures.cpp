// What a text field's caret does to the text it stands in, from pictures of the field.
#include "ImageCompare.h"
#include "kit/TextField.h"

namespace Kestrunel::TestImages
{
// Photographs the field at the given scale with and without its caret and compares the two
// pictures pixel by pixel. Returns an empty string when no ink is covered and the caret shows
// enough of its colour. Otherwise it returns a message led by the text, the caret position and the
// scale.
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
            // A text pixel is opaque and near white in the picture without the caret (every
            // channel over 200). If the caret picture drops its weakest channel below 150 there,
            // the caret covered ink.
            if (a.getAlpha() > 200 && std::min ({ a.getRed(), a.getGreen(), a.getBlue() }) > 200 && whiteB < 150)
            {
                if (hidden++ == 0)
                    firstHidden = juce::String (x) + "," + juce::String (y);
            }
            // Opaque pixels that are strongly red and low in green count as the caret's colour.
            if (b.getAlpha() > 200 && b.getRed() > 150 && b.getGreen() < 80)
                ++caretInk;
        }
    // Covered ink is reported before a faint caret. Caret ink is measured in picture pixels: a
    // caret 20 pixels high at scale 2 needs at least 20 caret-coloured pixels.
    if (hidden > 0)
        return where + juce::String (hidden) + " inked pixels hidden by the caret, first at " + firstHidden;
    // The caret is at least half a line of its colour.
    if ((float) caretInk < (float) caret.getHeight() * scale * 0.5f)
        return where + "the caret barely shows (" + juce::String (caretInk) + " pixels)";
    return {};
}
namespace
{
    // Finds the horizontal span of the drawn text with the caret hidden. A column counts when any
    // of its pixels is over half opaque and over half bright. Lit columns from 5 through 40 give
    // the range 5 to 41; no lit column gives an empty range.
    juce::Range<int> inkOf (TextField& field)
    {
        field.setCaretVisible (false);
        const auto image = field.createComponentSnapshot (field.getLocalBounds(), true).convertedToFormat (juce::Image::ARGB);
        field.setCaretVisible (true);
        int left = -1, right = -1;
        for (int x = 0; x < image.getWidth(); ++x)
            for (int y = 0; y < image.getHeight(); ++y)
                if (image.getPixelAt (x, y).getAlpha() > 128 && image.getPixelAt (x, y).getBrightness() > 0.5f)
                {
                    if (left < 0)
                        left = x;
                    right = x + 1;
                    // One lit pixel settles a column, so the scan moves on to the next column.
                    break;
                }
        return left < 0 ? juce::Range<int>() : juce::Range<int> (left, right);
    }
} // namespace

juce::Range<int> fieldInk (TextField& field)
{
    return inkOf (field);
}

// Returns the area of a freshly made caret, whatever blink phase the previous caret was in.
juce::Rectangle<int> caretArea (TextField& field)
{
    field.setCaretVisible (false);
    field.setCaretVisible (true); // a new caret starts shown
    return field.getCaretArea();
}

// Checks that the caret is at least caretWidth wide, lies wholly inside the field and has text ink
// close beside it. Returns an empty string when all of these hold, otherwise a message.
juce::String caretOutOfView (TextField& field)
{
    const auto where = "\"" + field.getText() + "\" caret at " + juce::String (field.getCaretPosition()) + ": ";
    // The text without the caret; the caret made again after it, so that it is in the shown phase
    // of its blink.
    field.setCaretVisible (false);
    const auto image = field.createComponentSnapshot (field.getLocalBounds(), true).convertedToFormat (juce::Image::ARGB);
    field.setCaretVisible (true);
    const auto caret = field.getCaretArea();
    if (caret.isEmpty())
        return where + "no caret shown";
    if (caret.getWidth() < TextField::caretWidth || caret.getX() < 0 || caret.getRight() > field.getWidth())
        return where + "the caret is cut at the field's edge (" + caret.toString() + " in " + field.getLocalBounds().toString() + ")";
    // Text drawn on at least one side of the caret, within a few pixels of it.
    constexpr int reach = 6;
    // Scans from six columns left of the caret to six past its right edge, clipped to the picture:
    // a caret at x 100, two pixels wide, checks columns 94 to 107.
    for (int x = std::max (0, caret.getX() - reach); x < std::min (image.getWidth(), caret.getRight() + reach); ++x)
        for (int y = 0; y < image.getHeight(); ++y)
            if (image.getPixelAt (x, y).getAlpha() > 128 && image.getPixelAt (x, y).getBrightness() > 0.5f)
                return {};
    // The text's full span is measured only on failure, for the message.
    const auto ink = inkOf (field);
    return where + "no text within " + juce::String (reach) + " pixels of the caret at " + juce::String (caret.getX())
         + " (the text drawn spans " + juce::String (ink.getStart()) + " to " + juce::String (ink.getEnd()) + ")";
}

// For a field drawn right to left, checks where the caret stands and where clicks put it at both
// ends of the drawn text. click receives points in the field's own coordinates.
juce::String rightToLeftFieldFaults (TextField& field, const std::function<void (juce::Point<float>)>& click)
{
    const auto text = field.getText();
    const auto where = "\"" + text + "\": ";
    if (! field.showsDisplayOrder())
        return where + "not drawn in display order";
    const auto ink = inkOf (field);
    if (ink.isEmpty())
        return where + "no text drawn";

    const int length = text.length();
    field.setCaretPosition (length);
    const auto atEnd = field.getCaretArea();
    field.setCaretPosition (0);
    const auto atStart = field.getCaretArea();
    if (atEnd.isEmpty() || atStart.isEmpty())
        return where + "no caret shown";
    // The caret after the last character must end left of the text, and the caret before the first
    // must start right of the text's end. Each check allows one pixel of slack.
    if (atEnd.getRight() > ink.getStart() + 1)
        return where + "the caret after the last character stands at " + juce::String (atEnd.getX()) + ", not left of the text at "
             + juce::String (ink.getStart());
    if (atStart.getX() < ink.getEnd() - 1)
        return where + "the caret before the first character stands at " + juce::String (atStart.getX())
             + ", not right of the text ending at " + juce::String (ink.getEnd());

    // Both clicks land at half the field's height. Three pixels right of the text must give
    // position 0, and one pixel inside its left end must give the text's length.
    const float y = (float) field.getHeight() / 2.0f;
    click ({ (float) ink.getEnd() + 3.0f, y });
    if (field.getCaretPosition() != 0)
        return where + "a click right of the text puts the caret at " + juce::String (field.getCaretPosition());
    click ({ (float) ink.getStart() + 1.0f, y });
    if (field.getCaretPosition() != length)
        return where + "a click on the text's left end puts the caret at " + juce::String (field.getCaretPosition());
    return {};
}

// The snapshot is drawn over an opaque fill, so the field's transparent parts come out as one
// fixed colour.
juce::Image fieldPicture (TextField& field, float scale)
{
    const auto shot = field.createComponentSnapshot (field.getLocalBounds(), true, scale);
    juce::Image image (juce::Image::ARGB, shot.getWidth(), shot.getHeight(), true);
    juce::Graphics g (image);
    g.fillAll (juce::Colour (0xff171717));
    g.drawImageAt (shot, 0, 0);
    return image;
}
} // namespace Kestrunel::TestImages
