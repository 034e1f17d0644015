#pragma once

#include "kit/Theme.h"
#include "kit/UIHost.h"
#include "services/AccountService.h"

#include <functional>

namespace Kestrunel
{
/** The 22 px line at the bottom of the window: hints about the control under the mouse (or the
    default hints), or a remote message with its link; the zoom or size text and the FINE badge on
    the right; the grip that resizes the window in the bottom-right corner. Message thread only. */
class Footer : public juce::Component
{
public:
    explicit Footer (UIHost* host);

    std::function<void (const juce::String& url)> onLinkClicked;
    std::function<void (juce::Point<int>)> onResizeDrag; // offset from the press, logical pixels
    std::function<void()> onResizeStart;
    std::function<void()> onResizeEnd;

    /** The hint shown in place of the default hints and the message; empty restores them. */
    void setDescription (const juce::String& text);
    void setFine (bool on);
    /** The zoom ("125%") or, while resizing, the size ("800 × 500"); empty for none. */
    void setSizeText (const juce::String& text);
    void setMessage (const FooterMessage& newMessage);

    const juce::String& getDescription() const noexcept { return description; }
    const juce::String& getSizeText() const noexcept { return sizeText; }
    const FooterMessage& getMessage() const noexcept { return message; }
    bool isFine() const noexcept { return fine; }
    bool isLinkHovered() const noexcept { return linkHovered; }

    /** The resize corner: the rightmost 22 px (or the whole footer when narrower). */
    juce::Rectangle<int> cornerBounds() const;
    /** Where the message's link is drawn and clicked; empty unless a message shows. */
    juce::Rectangle<float> linkBounds() const;
    /** "Drag or scroll a control · Shift for fine · Double-click to reset · Click a chain module to bypass it" */
    static juce::String defaultHints();

    void paint (juce::Graphics&) override;
    void mouseMove (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

private:
    UIHost* host;
    FooterMessage message;
    bool linkHovered = false;
    juce::String description;
    juce::String sizeText;
    bool fine = false;
    bool resizing = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Footer)
};
} // namespace Kestrunel
