#pragma once

#include "kit/DesignButton.h"
#include "kit/Theme.h"
#include "kit/UIHost.h"

#include <functional>

namespace Kestrunel
{
/** The welcome screen of a first start: the wordmark with the product word, a headline, and two
    buttons, one that signs in and one that goes on without. Either dismisses the overlay for good
    through onDismiss, which the editor sets; the overlay never deletes itself. Message thread only. */
class FirstRunOverlay : public juce::Component
{
public:
    explicit FirstRunOverlay (UIHost* host);

    std::function<void()> onDismiss;

    DesignButton& getSignInButton() noexcept { return signInButton; }
    DesignButton& getContinueButton() noexcept { return continueButton; }

    void paint (juce::Graphics&) override;
    void resized() override;

private:
    UIHost* host;
    juce::SharedResourcePointer<Theme::Wordmark> wordmark;
    DesignButton signInButton { DesignButton::primary, "Sign In with Zarmik" };
    DesignButton continueButton { DesignButton::outline, "Continue Without Signing In" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirstRunOverlay)
};
} // namespace Kestrunel
