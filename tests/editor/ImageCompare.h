#pragma once

// Pictures for the window tests: rendering into images, reading and writing PNG files, and
// comparing a picture with a kept reference within a small per-pixel tolerance.

#include <juce_gui_basics/juce_gui_basics.h>

namespace Kestrunel
{
class TextField;
}

namespace Kestrunel::TestImages
{
/** Where the kept reference pictures live in the source tree. */
juce::File referenceFolder();
/** Where this run writes its pictures (the build's own folder). */
juce::File outputFolder();

juce::Image readPng (const juce::File& file);
bool writePng (const juce::Image& image, const juce::File& file);

/** How two pictures differ: pixels whose largest channel difference exceeds the tolerance. */
struct Difference
{
    bool sameSize = false;
    int pixelsOver = 0;
    int totalPixels = 0;
    int largest = 0;
    double fractionOver() const { return totalPixels > 0 ? (double) pixelsOver / totalPixels : 1.0; }
};
Difference compare (const juce::Image& a, const juce::Image& b, int tolerance);

/** Writes the picture to the output folder and compares it with the reference of that name: at
    most maxFraction of the pixels may differ by more than tolerance in any channel. A missing
    reference (or KESTRUNEL_UPDATE_REFERENCES=1) writes the reference instead. Returns a failure
    message, empty when it matches. */
juce::String matchReference (const juce::Image& image, const juce::String& name, int tolerance = 24,
                             double maxFraction = 0.004);

/** Pixels of a whose alpha differs by more than tolerance from every pixel of b within one pixel
    (outside b counting as transparent): two drawings of one shape, a pixel or so apart, differ
    little. */
int countShapeDifferences (const juce::Image& a, const juce::Image& b, int tolerance);

/** Count of pixels whose alpha (or, for opaque pictures, brightest channel) is above a threshold. */
int countLit (const juce::Image& image, juce::Rectangle<int> area, int threshold = 64);

/** What a text field's caret does to the text, drawn at a scale: the field is drawn with its caret
    and without it, and every pixel that the text alone inks nearly whole must stay as white. Returns
    a failure message naming the caret position, empty when no stroke was hidden and the caret
    itself shows. */
juce::String caretHidesText (TextField& field, float scale);

/** What a field holding right-to-left text shows: the text drawn in display order, the caret at
    the end of the text on its left and at its start on its right, and a click on either side
    placing the caret there. Returns a failure message, empty when all hold. The click goes
    through the given function (a real mouse event at a point of the field). */
juce::String rightToLeftFieldFaults (TextField& field, const std::function<void (juce::Point<float>)>& click);

/** The left and right of the field's bright ink drawn without its caret, in the field's
    coordinates; empty when it draws none. */
juce::Range<int> fieldInk (TextField& field);

/** Where the field draws its caret, read in the shown phase of its blink. */
juce::Rectangle<int> caretArea (TextField& field);

/** What is wrong with where a field shows its caret: not shown, not wholly inside the field, or
    no text drawn within a few pixels of it (the text beside the caret scrolled away). Empty when
    the caret and the text around it are in view. */
juce::String caretOutOfView (TextField& field);

/** The field drawn over the panel colour at a scale, for a kept reference. */
juce::Image fieldPicture (TextField& field, float scale);

/** What the X server shows in a screen area, photographed with ImageMagick's import; a null
    image when that fails. */
juce::Image screenArea (juce::Rectangle<int> area);
} // namespace Kestrunel::TestImages
