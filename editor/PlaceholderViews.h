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
