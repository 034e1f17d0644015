#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>

namespace Kestrunel
{
/** Whether the pointer moved while the button was held, so that its release ends a drag and not a
    click. The framework's own test (MouseEvent::mouseWasDraggedSinceMouseDown) also counts any press
    held for more than 300 ms, which would make a slow but steady click do nothing. */
inline bool movedWhilePressed (const juce::MouseEvent& e)
{
    return e.source.hasMovedSignificantlySincePressed();
}

/** Index into the design kit's icon table. */
using IconId = int;

/** The icons of the kit, by name. Ids outside the table draw nothing. */
namespace Icons
{
    inline constexpr IconId heart = 0;
    inline constexpr IconId wifiOff = 1;
    inline constexpr IconId search = 3;
    inline constexpr IconId close = 4;
    inline constexpr IconId cloud = 5;
    inline constexpr IconId file = 6;
    inline constexpr IconId check = 7;
    inline constexpr IconId warning = 8;
    inline constexpr IconId monitor = 9;
    inline constexpr IconId plus = 10;
    inline constexpr IconId chevronDown = 11;
    inline constexpr IconId chevronLeft = 12;
    inline constexpr IconId chevronRight = 13;
    inline constexpr IconId waveform = 14;
    inline constexpr IconId slash = 15;
    inline constexpr IconId bars = 16;
    inline constexpr IconId soundWaves = 17;
    inline constexpr IconId rings = 18;
    inline constexpr IconId resizeGrip = 19;
    inline constexpr IconId more = 20;
    inline constexpr IconId folder = 21;
} // namespace Icons

/** One icon of the table: SVG path data in its design box. */
struct IconShape
{
    float viewBoxWidth = 1.0f;
    float viewBoxHeight = 1.0f;
    const char* svgPath = "";
    bool evenOdd = false;
    float strokeWidth = 0.0f; // 0: filled
};

/** The design kit every view draws with: fonts, palette, icons, drawing routines and the wordmark.
    Message thread only, apart from the thread-safe creation of the shared typefaces and caches. */
namespace Theme
{
    inline const juce::Colour accent { 0xffe6005f };
    inline const juce::Colour accentHover { 0xffff1a79 };
    inline const juce::Colour accentSoft { 0xffff4d97 };
    inline const juce::Colour panel { 0xff171717 };
    inline const juce::Colour surface { 0xff1f1f1f };
    inline const juce::Colour line { 0xff282828 };
    inline const juce::Colour lineStrong { 0xff333333 };
    inline const juce::Colour rowCurrent { 0xff232323 };
    inline const juce::Colour rowHover { 0xff1f1f1f };
    inline const juce::Colour levelYellow { 0xffe8d23a };
    inline const juce::Colour levelRed { 0xffe5372b };
    inline const juce::Colour levelBlue { 0xff3c82da };
    /** One-pixel hairlines: white at alpha 0x14. */
    inline const juce::Colour divider = juce::Colours::white.withAlpha ((juce::uint8) 0x14);

    /** Start and end colours of the placeholder avatars. */
    struct ColourPair
    {
        juce::uint32 start, end;
    };
    inline constexpr std::array<ColourPair, 5> avatarColours { { { 0xff3a1030, 0xffe6005f },
                                                                 { 0xff102a4a, 0xff3c82da },
                                                                 { 0xff2a1450, 0xff9b5de5 },
                                                                 { 0xff3d2a08, 0xffe8a33a },
                                                                 { 0xff0d3a33, 0xff2ec4a6 } } };

    //==============================================================================
    /** " · ": the separator of the header, the footer and the settings menu, built once. */
    const juce::String& separatorDot();

    // Fonts

    /** The five embedded Manrope faces, Regular to ExtraBold, created on first use. */
    const std::array<juce::Typeface::Ptr, 5>& typefaces();
    /** ExtraBold from 800, Bold from 700, SemiBold from 600, Medium from 500, else Regular. */
    juce::Typeface::Ptr typefaceForWeight (int weight);
    /** The font of a weight, a pixel height and an absolute tracking in pixels per glyph. */
    juce::Font font (int weight, float size, float tracking);
    /** The face that draws what Manrope lacks (the sharp and flat signs): DejaVu Sans. */
    juce::Typeface::Ptr symbolTypeface();
    /** True for the characters Manrope has no glyph for and the kit draws from the symbol face. */
    bool needsSymbolFace (juce::juce_wchar c) noexcept;

    /** Advance width of a single line of text in a font; sharp and flat signs are measured in the
        symbol face at the same size. */
    float textWidth (const juce::String& text, const juce::Font& font);
    /** One line of text in a font and colour, justified in the area, cut with an ellipsis when it
        does not fit; sharp and flat signs come from the symbol face. */
    void drawLine (juce::Graphics& g, const juce::String& text, juce::Rectangle<float> area, const juce::Font& font,
                   juce::Colour colour, juce::Justification justification);
    /** The characters drawLine draws for a width, left to right: right-to-left stretches in
        display order, and a text with right-to-left characters that does not fit cut where it
        ends, its ellipsis there (on the left of a line that reads from the right). Only as much of
        a long text as the width can show is laid out. */
    juce::String shownLine (const juce::String& text, const juce::Font& font, float width);
    /** Whether a line, blanks around it aside, fits in a width; a text far longer than the width
        could show is not measured. */
    bool fitsOnLine (const juce::String& text, const juce::Font& font, float width);
    /** A rounded rectangle filled in a colour. */
    void fillRounded (juce::Graphics& g, juce::Rectangle<float> area, float radius, juce::Colour colour);

    //==============================================================================
    // Icons

    IconShape iconShape (IconId id);
    /** The parsed path of an icon in its view box (cached on first use; message thread). */
    const juce::Path& iconPath (IconId id);
    /** The transform that fits a view box into an area, aspect kept, centred. */
    juce::AffineTransform iconTransform (const IconShape& shape, juce::Rectangle<float> area);
    void drawIcon (juce::Graphics& g, IconId id, juce::Rectangle<float> area, juce::Colour colour);

    //==============================================================================
    // Drawing routines

    void drawSpinner (juce::Graphics& g, juce::Rectangle<float> area, double timeSeconds);
    /** Index of the avatar colour pair for a name: its String hash, unsigned, modulo 5. */
    int avatarIndex (const juce::String& name) noexcept;
    void drawAvatar (juce::Graphics& g, juce::Rectangle<float> area, const juce::String& name, float cornerRadius);
    void drawLoomstedIcon (juce::Graphics& g, juce::Rectangle<float> area, float opacity);
    void drawShadow (juce::Graphics& g, juce::Rectangle<float> area, float cornerRadius);
    void drawMenuCard (juce::Graphics& g, juce::Rectangle<float> area);
    void drawCard (juce::Graphics& g, juce::Rectangle<float> area);

    /** Wrapped text laid out with lines lineHeight apart, its first line moved to the top; lines
        with right-to-left characters are wrapped in stored order and each then shown in display
        order. A text of more than a few thousand characters is laid out up to an ellipsis. */
    juce::TextLayout layoutText (const juce::String& text, const juce::Font& font, float maxWidth, float lineHeight,
                                 juce::Justification justification);
    float textHeight (const juce::String& text, const juce::Font& font, float maxWidth, float lineHeight);
    /** An attributed string laid out for a width, its first line moved to the top. */
    juce::TextLayout layoutAttributed (const juce::AttributedString& text, float maxWidth);
    /** Draws wrapped text into the area and returns its height. */
    float drawText (juce::Graphics& g, const juce::String& text, juce::Rectangle<float> area, const juce::Font& font,
                    juce::Colour colour, float lineHeight, juce::Justification justification);

    //==============================================================================
    /** The product wordmark, shared by its holders through juce::SharedResourcePointer. */
    class Wordmark
    {
    public:
        Wordmark();
        ~Wordmark();

        static constexpr float viewBoxWidth = 153.0f;
        static constexpr float viewBoxHeight = 33.5258f;

        /** Draws the wordmark at a top-left point and height; returns its width. */
        float draw (juce::Graphics& g, juce::Point<float> topLeft, float height) const;
        static float widthForHeight (float height) noexcept { return height * viewBoxWidth / viewBoxHeight; }
        bool isValid() const noexcept { return drawable != nullptr; }

    private:
        std::unique_ptr<juce::Drawable> drawable;
        JUCE_DECLARE_NON_COPYABLE (Wordmark)
    };
} // namespace Theme
} // namespace Kestrunel
