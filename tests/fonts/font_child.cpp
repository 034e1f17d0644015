// A second program for the hostile-font tests, run in a home of the test's own:
//   font_child <text as UTF-8> <result file> [picture.png]
// draws the text with the kit's font (a line and wrapped text, as the views draw names and notes)
// and writes to the result file, one per line: the lit pixels of the line, then for each character
// the system face file the kit draws it from ("-" for none) and, after a tab, the height of the
// outline drawn for it in font heights; after the line "done", the number of font families the
// framework's own font scan found.
#include "kit/FontFallback.h"
#include "kit/Theme.h"

#include <juce_events/juce_events.h>

#include <fstream>

int main (int argc, char** argv)
{
    if (argc < 3)
        return 2;

    juce::ScopedJuceInitialiser_GUI juce;
    const auto text = juce::String::fromUTF8 (argv[1]);
    const auto font = Kestrunel::Theme::font (400, 24.0f, 0.0f);

    juce::Image image (juce::Image::ARGB, 600, 120, true);
    {
        juce::Graphics g (image);
        Kestrunel::Theme::drawLine (g, text, { 0.0f, 0.0f, 600.0f, 40.0f }, font, juce::Colours::white, juce::Justification::centredLeft);
        Kestrunel::Theme::drawText (g, text, { 0.0f, 40.0f, 600.0f, 80.0f }, font, juce::Colours::white, 30.0f,
                                    juce::Justification::topLeft);
    }
    int lit = 0;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            lit += image.getPixelAt (x, y).getAlpha() > 64 ? 1 : 0;

    if (argc > 3)
    {
        juce::FileOutputStream png { juce::File (juce::String::fromUTF8 (argv[3])) };
        if (png.openedOk())
        {
            png.setPosition (0);
            png.truncate();
            juce::PNGImageFormat().writeImageToStream (image, png);
        }
    }

    std::ofstream out (argv[2]);
    out << lit << "\n";
    auto typeface = font.getTypefacePtr();
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto file = Kestrunel::FontFallback::systemFaceFileFor (*typeface, *p);
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        typeface->getGlyphPositions (juce::String::charToString (*p), glyphs, offsets);
        juce::Path outline;
        if (! glyphs.isEmpty())
            typeface->getOutlineForGlyph (glyphs.getFirst(), outline);
        out << (file.isEmpty() ? "-" : file.toStdString()) << "\t" << outline.getBounds().getHeight() << "\n";
    }
    out << "done\n";
    out << juce::Font::findAllTypefaceNames().size() << "\n";
    juce::DeletedAtShutdown::deleteAll();
    return 0;
}
