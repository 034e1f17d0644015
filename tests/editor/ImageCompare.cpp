/*
 * Holds picture helpers for the editor tests: PNG reading and writing, a tolerant per-pixel
 * comparison, counts of lit pixels and of shape mismatches, and capture of part of the real
 * screen. matchReference ties them together. It always saves the new picture in the output folder,
 * then either records it as the reference or compares it with the stored one. Both folders come
 * from build-time definitions.
 */
#include "ImageCompare.h"

#include <unistd.h>

#include <cstdlib>

namespace Kestrunel::TestImages
{
juce::File referenceFolder()
{
    return juce::File (KESTRUNEL_EDITOR_REFERENCE_DIR);
}

juce::File outputFolder()
{
    // Created on every call, so callers can write into it straight away.
    auto folder = juce::File (KESTRUNEL_EDITOR_OUTPUT_DIR);
    folder.createDirectory();
    return folder;
}

juce::Image readPng (const juce::File& file)
{
    juce::FileInputStream in (file);
    // A file that cannot be opened gives an invalid image, which compare reports as a size
    // mismatch.
    if (! in.openedOk())
        return {};
    juce::PNGImageFormat png;
    return png.decodeImage (in);
}

bool writePng (const juce::Image& image, const juce::File& file)
{
    // Deleted first because a JUCE FileOutputStream on an existing file writes from its end, which
    // would leave the old bytes in front.
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    return out.openedOk() && png.writeImageToStream (image, out);
}

Difference compare (const juce::Image& a, const juce::Image& b, int tolerance)
{
    Difference d;
    // Invalid pictures or pictures of different sizes return with sameSize false and nothing
    // counted.
    if (! a.isValid() || ! b.isValid() || a.getWidth() != b.getWidth() || a.getHeight() != b.getHeight())
        return d;
    d.sameSize = true;
    d.totalPixels = a.getWidth() * a.getHeight();
    const juce::Image::BitmapData pa (a, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData pb (b, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
        {
            const auto ca = pa.getPixelColour (x, y), cb = pb.getPixelColour (x, y);
            // A pixel's difference is its largest channel difference, alpha included:
            // (10,20,30,255) against (12,25,30,250) gives 5, which is over a tolerance of 4.
            const int diff = std::max ({ std::abs (ca.getRed() - cb.getRed()), std::abs (ca.getGreen() - cb.getGreen()),
                                         std::abs (ca.getBlue() - cb.getBlue()), std::abs (ca.getAlpha() - cb.getAlpha()) });
            d.largest = std::max (d.largest, diff);
            if (diff > tolerance)
                ++d.pixelsOver;
        }
    return d;
}

juce::String matchReference (const juce::Image& image, const juce::String& name, int tolerance, double maxFraction)
{
    const auto file = outputFolder().getChildFile (name + ".png");
    writePng (image, file);

    const auto reference = referenceFolder().getChildFile (name + ".png");
    const char* update = std::getenv ("KESTRUNEL_UPDATE_REFERENCES");
    // A missing reference, or KESTRUNEL_UPDATE_REFERENCES set to exactly "1", stores this picture
    // as the reference and passes.
    if (! reference.existsAsFile() || (update != nullptr && juce::String (update) == "1"))
    {
        referenceFolder().createDirectory();
        writePng (image, reference);
        return {};
    }

    const auto d = compare (image.convertedToFormat (juce::Image::ARGB), readPng (reference).convertedToFormat (juce::Image::ARGB),
                            tolerance);
    if (! d.sameSize)
        return name + ": the picture's size differs from the reference's";
    if (d.fractionOver() > maxFraction)
        return name + ": " + juce::String (d.pixelsOver) + " of " + juce::String (d.totalPixels)
               + " pixels differ from the reference by more than " + juce::String (tolerance) + " (see "
               + file.getFullPathName() + ")";
    return {};
}

int countLit (const juce::Image& image, juce::Rectangle<int> area, int threshold)
{
    const juce::Image::BitmapData data (image, juce::Image::BitmapData::readOnly);
    // Any part of the area outside the picture is ignored.
    area = area.getIntersection (image.getBounds());
    int lit = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto c = data.getPixelColour (x, y);
            // A picture with alpha is judged by its alpha, and one without by each pixel's
            // brightest channel.
            const int v = image.hasAlphaChannel() ? c.getAlpha()
                                                  : std::max ({ c.getRed(), c.getGreen(), c.getBlue() });
            if (v > threshold)
                ++lit;
        }
    return lit;
}

// Counts pixels of a whose alpha is within tolerance of no alpha in the 3x3 neighbourhood at the
// same place in b, so a one-pixel shift goes uncounted. Positions outside b read as alpha 0, and
// only a's size is walked.
int countShapeDifferences (const juce::Image& a, const juce::Image& b, int tolerance)
{
    int count = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
        {
            const int va = a.getPixelAt (x, y).getAlpha();
            bool close = false;
            for (int dy = -1; dy <= 1 && ! close; ++dy)
                for (int dx = -1; dx <= 1 && ! close; ++dx)
                {
                    const int bx = x + dx, by = y + dy;
                    const int vb = bx >= 0 && by >= 0 && bx < b.getWidth() && by < b.getHeight() ? b.getPixelAt (bx, by).getAlpha() : 0;
                    close = std::abs (va - vb) <= tolerance;
                }
            if (! close)
                ++count;
        }
    return count;
}

juce::Image screenArea (juce::Rectangle<int> area)
{
    // The folder is every test program's: a name of this process's own, so that two programs
    // photographing the screen at once never read or delete each other's picture.
    const auto shot = outputFolder().getNonexistentChildFile ("screen-" + juce::String ((int) ::getpid()), ".png", false);
    // ImageMagick's import writes the whole root window to the file.
    const auto command = "import -window root '" + shot.getFullPathName() + "'";
    const bool taken = std::system (command.toRawUTF8()) == 0;
    const auto screen = taken ? readPng (shot) : juce::Image();
    shot.deleteFile();
    // A failed command or unreadable file gives an invalid image; otherwise the clipped area is
    // copied out and converted to RGB.
    return screen.isValid() ? screen.getClippedImage (area).createCopy().convertedToFormat (juce::Image::RGB) : juce::Image();
}
} // namespace Kestrunel::TestImages
