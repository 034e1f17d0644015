#pragma once

#include "Theme.h"

#include <functional>
#include <optional>

namespace Kestrunel
{
class UIHost;

/** The one button class of the interface: a rounded rectangle in one of seven looks, an optional
    icon and a caption. It reacts to the mouse only by a hover look and runs onClick when the mouse
    is released over it without a drag. */
class DesignButton : public juce::Component
{
public:
    enum Style
    {
        primary = 0,
        accent = 1,
        outline = 2,
        outlineInvert = 3,
        quiet = 4,
        ghost = 5,
        link = 6
    };

    DesignButton (int style, const juce::String& caption);

    void setText (const juce::String& caption);
    void setStyleAndText (int style, const juce::String& caption);
    void setFont (int weight, float size);
    void setIcon (IconId icon, float width, float height, std::optional<juce::Colour> colour = std::nullopt);
    void setTextColour (juce::Colour colour);
    void setFillColour (juce::Colour colour);
    int getIdealWidth (int padding) const;

    int getStyle() const noexcept { return style; }
    const juce::String& getText() const noexcept { return caption; }
    const juce::Font& getFont() const noexcept { return font; }
    std::optional<IconId> getIcon() const noexcept { return icon; }

    /** Fill and caption colours of the current style and overrides, hovered or not. */
    struct Look
    {
        juce::Colour fill, content;
        float outlineAlpha = 0.0f; // 0: no outline
    };
    Look lookFor (bool hovered) const;

    std::function<void()> onClick;
    float cornerRadius = 6.0f;
    UIHost* host = nullptr;
    juce::String description;

    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;

private:
    int style;
    juce::String caption;
    std::optional<IconId> icon;
    float iconWidth = 0.0f, iconHeight = 0.0f;
    std::optional<juce::Colour> iconColour;
    juce::Font font;
    std::optional<juce::Colour> textColour;
    std::optional<juce::Colour> fillColour;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DesignButton)
};
} // namespace Kestrunel
