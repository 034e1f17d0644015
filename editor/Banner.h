#pragma once

#include "kit/DesignButton.h"
#include "kit/UIHost.h"

namespace Kestrunel
{
/** The strip under the header that says the account has lost its connection, with a Retry button
    that asks the account service to try again at once. Hidden, it takes no space and paints
    nothing. */
class Banner : public juce::Component
{
public:
    enum class Mode
    {
        hidden = 0,
        offline = 1
    };

    explicit Banner (UIHost* host);

    /** Stores the mode, shows Retry exactly while offline, lays out and repaints. */
    void setMode (Mode newMode);
    Mode getMode() const noexcept { return mode; }

    /** 0 when hidden; else the message laid out for the width's message width, plus 17, rounded. */
    int getHeightForWidth (int width) const;
    /** The width the message wraps in: width − 39 − 10 − Retry's ideal width − 12. */
    int messageWidth (int width) const;
    /** The title and body, wrapped for a width with lines 16 px apart. */
    juce::TextLayout layoutMessage (int width) const;

    DesignButton& getRetryButton() noexcept { return retryButton; }

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    UIHost* host;
    Mode mode = Mode::hidden;
    DesignButton retryButton { DesignButton::outline, "Retry" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Banner)
};
} // namespace Kestrunel
