// Pictures of the window and of the design kit's contact sheet at 100, 125 and 150 %, compared
// with the kept references; and every design button style, drawn and measured pixel by pixel.
#include "EditorTestSupport.h"
#include "ImageCompare.h"
#include "ServiceTestSupport.h"
#include "editor/KestrunelEditor.h"
#include "services/DeviceSettings.h"
#include "services/SharedInstance.h"

#include <gtest/gtest.h>

using namespace Kestrunel;
using namespace Kestrunel::Testing;
namespace TI = Kestrunel::TestImages;

namespace
{
/** Everything the kit draws, on one sheet. */
class ContactSheet : public juce::Component
{
public:
    // Lays out the seven style buttons by index 0 to 6, each 96 wide on a 104 pitch, so style 6
    // spans 644 to 740 inside the 760 width. It then adds four special cases on a second row.
    ContactSheet()
    {
        const char* captions[] = { "Primary", "Accent", "Outline", "Invert", "Quiet", "Ghost", "Link" };
        // Style indices 0 to 6 pair with the captions in order, so the captions array and the loop
        // bound must stay the same length.
        for (int style = 0; style < 7; ++style)
        {
            // The OwnedArray deletes every button with the sheet; addAndMakeVisible only parents
            // them.
            auto* b = buttons.add (new DesignButton (style, captions[style]));
            addAndMakeVisible (b);
            b->setBounds (20 + style * 104, 430, 96, 30);
        }
        auto* withIcon = buttons.add (new DesignButton (DesignButton::outline, "Import"));
        withIcon->setIcon (Icons::plus, 12.0f, 12.0f);
        // An empty caption with an icon is the icon-only case.
        auto* iconOnly = buttons.add (new DesignButton (DesignButton::ghost, {}));
        iconOnly->setIcon (Icons::more, 18.0f, 18.0f);
        // It is given a fixed 120 px width below, so this caption cannot fit and must be cut.
        auto* cut = buttons.add (new DesignButton (DesignButton::accent, "A caption far too long for this button"));
        auto* tinted = buttons.add (new DesignButton (DesignButton::primary, "Override"));
        tinted->setFillColour (Theme::levelBlue);
        tinted->setTextColour (juce::Colours::white);
        // Each button starts 12 px after the previous one ends.
        int x = 20;
        for (auto* b : { withIcon, iconOnly, cut, tinted })
        {
            addAndMakeVisible (b);
            // The long caption is forced to 120 so it overflows; the others take their ideal width
            // for 10, the same argument the geometry checks in the button test use.
            const int w = b == cut ? 120 : b->getIdealWidth (10);
            b->setBounds (x, 472, w, 30);
            x += w + 12;
        }
        // The KitContactSheet test checks the snapshot width against this 760, scaled: 950 at 125
        // %.
        setSize (760, 520);
    }

    // Draws bands from top to bottom: swatches, one text line per weight, a wrapped paragraph with
    // its measured box, brand marks, icons, avatars, cards, and a divider above the buttons at y
    // 430.
    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colours::black);
        // There are thirteen colours, matching the loop bound below.
        const juce::Colour swatches[] = { Theme::accent,    Theme::accentHover, Theme::accentSoft, Theme::panel,
                                          Theme::surface,   Theme::line,        Theme::lineStrong, Theme::rowCurrent,
                                          Theme::rowHover,  Theme::levelYellow, Theme::levelRed,   Theme::levelBlue,
                                          Theme::divider };
        // Swatches sit on a 56 px pitch, so the 13th spans 692 to 740.
        for (int i = 0; i < 13; ++i)
            Theme::fillRounded (g, { 20.0f + i * 56.0f, 16.0f, 48.0f, 28.0f }, 5.0f, swatches[i]);

        const auto sharp = juce::String (juce::CharPointer_UTF8 (" C\xe2\x99\xaf  B\xe2\x99\xad"));
        for (int i = 0; i < 5; ++i)
        {
            // Weights run from 400 to 800 in steps of 100.
            const int weight = 400 + 100 * i;
            Theme::drawLine (g, "Manrope " + juce::String (weight) + sharp, { 20.0f, 56.0f + i * 24.0f, 300.0f, 22.0f },
                             Theme::font (weight, 16.0f, 0.2f), juce::Colours::white, juce::Justification::centredLeft);
        }

        const auto body = Theme::font (400, 12.0f, 0.2f);
        // The box passed in is only 10 px tall, and drawText returns the height it actually laid
        // out. The outline drawn next uses that height, so a wrong measurement shows up in the
        // reference picture.
        const float h = Theme::drawText (g, "Wrapped text: the kit lays out paragraphs with lines 17 px apart and reports "
                                            "their height, so that blocks stack.",
                                         { 340.0f, 56.0f, 220.0f, 10.0f }, body, juce::Colours::white.withAlpha (0.8f), 17.0f,
                                         juce::Justification::topLeft);
        g.setColour (Theme::accentSoft);
        g.drawRect (juce::Rectangle<float> (340.0f, 56.0f, 220.0f, h), 1.0f);

        wordmark->draw (g, { 580.0f, 60.0f }, 21.0f);
        // A constant last argument keeps every snapshot of the spinner identical.
        Theme::drawSpinner (g, { 590.0f, 100.0f, 24.0f, 24.0f }, 0.2);
        Theme::drawLoomstedIcon (g, { 630.0f, 96.0f, 32.0f, 32.0f }, 1.0f);

        int column = 0;
        // Probes ids 0 to 21 and skips any without a path, without using up a column, so the drawn
        // icons pack to the left. Each icon is drawn full size at y 190 and again 4 px smaller, in
        // accentSoft, 32 px below.
        for (int id = 0; id <= 21; ++id)
        {
            if (juce::String (Theme::iconShape (id).svgPath).isEmpty())
                continue;
            const juce::Rectangle<float> cell (20.0f + column * 34.0f, 190.0f, 24.0f, 24.0f);
            Theme::drawIcon (g, id, cell, juce::Colours::white);
            Theme::drawIcon (g, id, cell.translated (0.0f, 32.0f).reduced (4.0f), Theme::accentSoft);
            ++column;
        }

        const char* names[] = { "Airy Pop", "Deep Choir", "Robot", "Warm Lead", "Z" };
        for (int i = 0; i < 5; ++i)
            Theme::drawAvatar (g, { 20.0f + i * 52.0f, 270.0f, 44.0f, 44.0f }, names[i], 6.0f);

        Theme::drawMenuCard (g, { 300.0f, 262.0f, 180.0f, 60.0f });
        Theme::drawLine (g, "Menu card", { 312.0f, 262.0f, 160.0f, 60.0f }, Theme::font (600, 12.0f, 0.2f),
                         juce::Colours::white, juce::Justification::centredLeft);
        Theme::drawCard (g, { 510.0f, 262.0f, 220.0f, 110.0f });
        Theme::drawLine (g, "Card with shadow", { 524.0f, 262.0f, 200.0f, 40.0f }, Theme::font (700, 13.0f, 0.2f),
                         juce::Colours::white, juce::Justification::centredLeft);
        // This hairline at y 410 separates the painted kit from the buttons, which start at y 430.
        g.setColour (Theme::divider);
        g.fillRect (20.0f, 410.0f, 720.0f, 1.0f);
    }

private:
    // SharedResourcePointer gives every holder the same Wordmark instance.
    juce::SharedResourcePointer<Theme::Wordmark> wordmark;
    juce::OwnedArray<DesignButton> buttons;
};

struct ScreenshotTest : public CloudTest
{
    void SetUp() override
    {
        CloudTest::SetUp();
        // Set before the processor is built, so editors open at 100 % with the first-run overlay
        // already dismissed. FirstRunOverlay clears the flag again for its own editor.
        auto settings = SharedInstance<DeviceSettings>::get();
        settings->setBool (SettingsKeys::firstRunSeen, true);
        settings->setInt (SettingsKeys::zoomPercent, 100);
        processor = std::make_unique<KestrunelProcessor>();
    }

    void TearDown() override
    {
        // Destroys the processor first, then delivers any messages still queued before the next
        // test.
        processor.reset();
        runMessages();
    }

    std::unique_ptr<KestrunelProcessor> processor;
};

// Renders the component and its children at the given scale. The conversion to ARGB gives pixel
// reads and reference comparisons a single format.
juce::Image snapshot (juce::Component& c, float scale = 1.0f)
{
    return c.createComponentSnapshot (c.getLocalBounds(), true, scale).convertedToFormat (juce::Image::ARGB);
}
} // namespace

TEST_F (ScreenshotTest, KitContactSheet)
{
    ContactSheet sheet;
    for (int percent : { 100, 125, 150 })
    {
        // At 125 % the 760 px sheet becomes round(950.0), which is 950 px wide.
        const auto image = snapshot (sheet, percent / 100.0f);
        EXPECT_EQ (image.getWidth(), juce::roundToInt (760 * percent / 100.0));
        // An empty string means the picture matched; otherwise the string explains the mismatch
        // and is printed.
        const auto failure = TI::matchReference (image, "kit_sheet_" + juce::String (percent));
        EXPECT_TRUE (failure.isEmpty()) << failure;
    }
}

TEST_F (ScreenshotTest, WindowAtEachZoom)
{
    KestrunelEditor editor (*processor);
    OnScreen screen (editor);
    // Nothing timed repaints the window between snapshots.
    editor.stopTimer(); // the picture holds still
    // C sharp 4 in the readout; a silent chain, whose level bars hold still between pictures.
    editor.getControls().setInputPitch (61.0f, -100.0f);
    for (int percent : { 100, 125, 150 })
    {
        editor.setZoom (percent);
        runMessages();
        const auto image = snapshot (editor);
        // The window is 760 by 480 logical pixels: 950 by 600 at 125 %, 1140 by 720 at 150 %.
        EXPECT_EQ (image.getWidth(), juce::roundToInt (760 * percent / 100.0));
        EXPECT_EQ (image.getHeight(), juce::roundToInt (480 * percent / 100.0));
        const auto failure = TI::matchReference (image, "window_760x480_" + juce::String (percent));
        EXPECT_TRUE (failure.isEmpty()) << failure;
    }

    // The smallest window under a banner (compact controls), and a panel over it.
    editor.setZoom (100);
    editor.getBanner().setMode (Banner::Mode::offline);
    // The size is set after the banner so the compact layout is chosen with the banner in place.
    editor.setContentSize (640, 420);
    EXPECT_TRUE (editor.getControls().isCompact());
    auto failure = TI::matchReference (snapshot (editor), "window_640x420_banner");
    EXPECT_TRUE (failure.isEmpty()) << failure;
    editor.showPanel (PanelKind::signIn, {});
    failure = TI::matchReference (snapshot (editor), "window_640x420_panel");
    EXPECT_TRUE (failure.isEmpty()) << failure;
    // Hides the panel and drains messages before the editor is destroyed.
    editor.showPanel (PanelKind::none, {});
    runMessages();
}

TEST_F (ScreenshotTest, FirstRunOverlay)
{
    // Overrides the fixture's setting so this editor shows the overlay.
    SharedInstance<DeviceSettings>::get()->setBool (SettingsKeys::firstRunSeen, false);
    KestrunelEditor editor (*processor);
    OnScreen screen (editor);
    editor.stopTimer();
    // Stops before the comparison if no overlay was built.
    ASSERT_NE (editor.getFirstRunOverlay(), nullptr);
    const auto failure = TI::matchReference (snapshot (editor), "window_first_run");
    EXPECT_TRUE (failure.isEmpty()) << failure;
}

TEST_F (ScreenshotTest, EveryButtonStyleNormalAndUnderTheMouse)
{
    KestrunelEditor editor (*processor);
    OnScreen screen (editor);
    Mouse mouse (editor);
    const auto white = juce::Colours::white;
    const auto black = juce::Colours::black; // the content's background
    // Composites a translucent colour onto an opaque one. For example, white at 0.08 over black is
    // about 20, 20, 20, since 0.08 × 255 = 20.4.
    const auto over = [] (juce::Colour top, juce::Colour bottom) { return bottom.overlaidWith (top); };

    // Each row gives a style's expected colours when idle and when hovered, already composited
    // over black.
    const struct
    {
        int style;
        juce::Colour fill, hoverFill, content, hoverContent;
        float outlineAlpha, hoverOutlineAlpha;
    } styles[] = {
        { DesignButton::primary, white, juce::Colour (0xffe7e7e7), black, black, 0.0f, 0.0f },
        { DesignButton::accent, Theme::accent, Theme::accentHover, white, white, 0.0f, 0.0f },
        { DesignButton::outline, black, over (white.withAlpha (0.08f), black), white, white, 0.2f, 0.2f },
        { DesignButton::outlineInvert, black, white, white, black, 0.25f, 0.0f },
        { DesignButton::quiet, black, black, over (white.withAlpha (0.7f), black), white, 0.0f, 0.0f },
        { DesignButton::ghost, black, over (white.withAlpha (0.1f), black), over (white.withAlpha (0.8f), black), white, 0.0f, 0.0f },
        { DesignButton::link, black, black, Theme::accentSoft, Theme::accentSoft, 0.0f, 0.0f },
    };

    // Allows 3 levels per channel for antialiasing and ignores alpha.
    const auto near = [] (juce::Colour a, juce::Colour b) {
        return std::abs (a.getRed() - b.getRed()) <= 3 && std::abs (a.getGreen() - b.getGreen()) <= 3
               && std::abs (a.getBlue() - b.getBlue()) <= 3;
    };

    for (const auto& s : styles)
    {
        // An icon-only button: the icon's centre shows the content colour, its corner region the
        // fill, its edge the outline.
        DesignButton button (s.style, {});
        button.setIcon (Icons::waveform, 20.0f, 20.0f);
        editor.getContent().addAndMakeVisible (button);
        // In an 80 by 36 button, (12, 18) lies left of the centred icon on the fill, (40, 18) hits
        // the icon, and (40, 0) is the top edge.
        button.setBounds (300, 200, 80, 36);

        for (bool hovered : { false, true })
        {
            // Hovering moves to (70, 30) inside the button; the idle case moves to (5, 100) on the
            // content, far from the button at (300, 200).
            mouse.move (hovered ? (juce::Component&) button : editor.getContent(), hovered ? juce::Point<float> (70.0f, 30.0f)
                                                                                             : juce::Point<float> (5.0f, 100.0f));
            // If the hover state did not take, the colour checks for this style would be
            // meaningless, so they are skipped.
            ASSERT_EQ (button.isMouseOver(), hovered);
            juce::Image image (juce::Image::ARGB, 80, 36, true);
            {
                juce::Graphics g (image);
                g.fillAll (black);
                // The black background painted first lets translucent layers composite exactly as
                // the table's expected colours assume.
                button.paintEntireComponent (g, false);
            }
            // A link's content sits at its left edge; the others' is centred.
            const bool link = s.style == DesignButton::link;
            // A link's content sits at its left edge, so the link samples its fill at x 60 and its
            // content at x 10.
            const auto fill = image.getPixelAt (link ? 60 : 12, 18);
            const auto content = image.getPixelAt (link ? 10 : 40, 18); // the middle bar of the waveform
            const auto edge = image.getPixelAt (40, 0);
            const auto name = juce::String (s.style) + (hovered ? " hovered" : "");
            EXPECT_TRUE (near (fill, hovered ? s.hoverFill : s.fill)) << name << " fill " << fill.toString();
            EXPECT_TRUE (near (content, hovered ? s.hoverContent : s.content)) << name << " content " << content.toString();
            const float outline = hovered ? s.hoverOutlineAlpha : s.outlineAlpha;
            // The expected edge is white at the outline alpha over the fill. For example, 0.2 over
            // black gives about 51 grey.
            const auto expectedEdge = outline > 0.0f ? over (white.withAlpha (outline), hovered ? s.hoverFill : s.fill)
                                                     : (hovered ? s.hoverFill : s.fill);
            EXPECT_TRUE (near (edge, expectedEdge)) << name << " edge " << edge.toString();
        }
        // Moves the mouse away so the next style starts idle.
        mouse.move (editor.getContent(), { 5.0f, 100.0f });
    }

    // Overrides: a ghost button keeps its own hover fill; any other keeps the override.
    for (int style : { DesignButton::ghost, DesignButton::primary })
    {
        DesignButton button (style, {});
        button.setFillColour (Theme::levelBlue);
        editor.getContent().addAndMakeVisible (button);
        button.setBounds (300, 200, 80, 36);
        mouse.move (button, { 70.0f, 30.0f });
        juce::Image image (juce::Image::ARGB, 80, 36, true);
        {
            juce::Graphics g (image);
            g.fillAll (black);
            button.paintEntireComponent (g, false);
        }
        // A ghost keeps its own hover overlay, white at 0.1 over black; primary shows the blue
        // override even under the mouse.
        const auto expected = style == DesignButton::ghost ? over (white.withAlpha (0.1f), black) : Theme::levelBlue;
        EXPECT_TRUE (near (image.getPixelAt (12, 18), expected)) << style;
        // The idle look reports the override fill for both styles.
        EXPECT_EQ (button.lookFor (false).fill, Theme::levelBlue);
        mouse.move (editor.getContent(), { 5.0f, 100.0f });
    }

    // Geometry: an icon-only button centres its icon and needs no gap; setStyleAndText drops the
    // icon and the overrides; a caption too long is cut inside the bounds, from the left edge.
    DesignButton iconOnly (DesignButton::ghost, {});
    iconOnly.setIcon (Icons::more, 18.0f, 18.0f);
    // The expected 34 is the 18 px icon plus 8 on each side, with no gap added.
    EXPECT_EQ (iconOnly.getIdealWidth (8), 34);
    DesignButton both (DesignButton::outline, "Import");
    both.setIcon (Icons::plus, 12.0f, 12.0f);
    // The expected value combines 20 (twice the padding of 10), the caption width, the 12 px icon
    // and 6 more.
    EXPECT_EQ (both.getIdealWidth (10), (int) std::ceil (20.0f + Theme::textWidth ("Import", both.getFont()) + 12.0f + 6.0f));
    both.setTextColour (Theme::levelRed);
    // Replacing style and text clears both the icon and the red text override, so the accent
    // content is white again.
    both.setStyleAndText (DesignButton::accent, "Save");
    EXPECT_FALSE (both.getIcon().has_value());
    EXPECT_EQ (both.lookFor (false).content, white);
    // With no icon and a padding of 0, the ideal width is just the caption width rounded up.
    EXPECT_EQ (both.getIdealWidth (0), (int) std::ceil (Theme::textWidth ("Save", both.getFont())));

    DesignButton cut (DesignButton::primary, "A caption far too long for a small button");
    cut.setBounds (0, 0, 90, 30);
    // The image is left transparent, so every opaque pixel comes from the button; the alpha filter
    // below relies on this.
    juce::Image image (juce::Image::ARGB, 90, 30, true);
    {
        juce::Graphics g (image);
        cut.paintEntireComponent (g, false);
    }
    // Dark caption pixels on the white fill, from the left edge on.
    int darkLeft = 0;
    // Counts dark, nearly opaque pixels in the leftmost 12 columns. More than five means caption
    // ink begins within 12 px of the left edge.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 12; ++x)
            darkLeft += image.getPixelAt (x, y).getBrightness() < 0.5f && image.getPixelAt (x, y).getAlpha() > 200 ? 1 : 0;
    EXPECT_GT (darkLeft, 5);
}
