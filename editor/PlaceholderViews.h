#pragma once

// Stand-ins for the window's views until each is built: each has its final name and size, the
// operations the editor calls, and a plain look of its own. Every view reaches the rest of the
// system only through its UIHost.

#include "DesignButton.h"
#include "Theme.h"
#include "UIHost.h"

#include <functional>
#include <optional>

namespace Kestrunel
{
/** A one-message strip under the header; hidden takes no space. */
class Banner : public juce::Component
{
public:
    enum class Mode
    {
        hidden = 0,
        info = 1,
        problem = 2
    };

    explicit Banner (UIHost* host);

    Mode getMode() const noexcept { return mode; }
    void setMessage (Mode newMode, const juce::String& text);
    /** The message laid out for the width, plus 17, rounded to the nearest integer. */
    int getHeightForWidth (int width) const;

    void paint (juce::Graphics&) override;

private:
    UIHost* host;
    Mode mode = Mode::hidden;
    juce::String message;
};

/** The bottom line: hints, the FINE badge, the size or zoom text and the resize corner. */
class Footer : public juce::Component
{
public:
    explicit Footer (UIHost* host);

    void setDescription (const juce::String& text);
    void setFine (bool on);
    void setSizeText (const juce::String& text);
    const juce::String& getDescription() const noexcept { return description; }
    const juce::String& getSizeText() const noexcept { return sizeText; }
    bool isFine() const noexcept { return fine; }

    std::function<void()> onResizeStart;
    std::function<void (juce::Point<int>)> onResizeDrag; // offset from the press, logical pixels
    std::function<void()> onResizeEnd;
    std::function<void (const juce::String&)> onLinkClicked;

    /** The resize corner in the footer's coordinates. */
    juce::Rectangle<int> getResizeCorner() const;

    void paint (juce::Graphics&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

private:
    UIHost* host;
    juce::String description, sizeText;
    bool fine = false;
    bool dragging = false;
};

/** The window's single modal overlay: the sign-in, welcome and Save As panels. */
class PanelOverlay : public juce::Component
{
public:
    PanelOverlay (UIHost* host, juce::int32 kind);

    juce::int32 getKind() const noexcept { return kind; }
    DesignButton& getCloseButton() noexcept { return closeButton; }

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override {}

private:
    juce::Rectangle<int> cardBounds() const;

    UIHost* host;
    juce::int32 kind;
    DesignButton closeButton { DesignButton::primary, "Close" };
};

/** Shown over the window on first use until the user continues. */
class FirstRunOverlay : public juce::Component
{
public:
    explicit FirstRunOverlay (UIHost* host);

    std::function<void()> onDismiss;
    DesignButton& getContinueButton() noexcept { return continueButton; }

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override {}

private:
    UIHost* host;
    juce::SharedResourcePointer<Theme::Wordmark> wordmark;
    DesignButton continueButton { DesignButton::accent, "Continue" };
};

} // namespace Kestrunel
