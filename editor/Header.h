#pragma once

#include "kit/DesignButton.h"
#include "kit/Theme.h"
#include "kit/UIHost.h"
#include "processor/PresetInfo.h"

#include <functional>

namespace Kestrunel
{
/** The rounded account control shown while someone is signed in: an avatar disc with the user's
    initial, the user name when there is room, and an OFFLINE badge while the account cannot reach
    the service. */
class AccountPill : public juce::Component
{
public:
    explicit AccountPill (UIHost* host);

    std::function<void()> onClick;

    /** The width the pill needs for its current state. */
    int getIdealWidth() const;
    /** Shows the name when asked to and the account is not offline. */
    void setShowName (bool show);
    bool isShowingName() const noexcept { return showName; }

    void paint (juce::Graphics&) override;
    void mouseEnter (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

private:
    bool isOffline() const;

    UIHost* host;
    bool showName = true;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AccountPill)
};

/** The strip across the top of the window: wordmark and product caption, the current preset with
    its cover art, EDITED badge and source line, the preset actions (Save to My Presets, Save As…,
    favourite), and at the right the Sign In button or the account pill and the menu button. It
    mirrors the processor's current preset and is refreshed by the editor. */
class Header : public juce::Component
{
public:
    explicit Header (UIHost* host);

    /** Reads the current preset, its modified state, the account and the liked state again, lays
        out and repaints. */
    void refresh();

    /** Run by the menu button. */
    std::function<void()> onMenu;

    /** The web domain the source line's hint names. */
    static constexpr const char* makerDomain = "zarmik.com";

    /** The item id of a community preset ("cloud/<id>"), empty for any other. */
    static juce::String communityId (const PresetInfo& preset);
    /** "By <author>", "My Presets · <file>" or "From a file · <file>". */
    static juce::String sourceLineText (const PresetInfo& preset);
    /** Whether the source line opens the author's page. */
    static bool isSourceClickable (const PresetInfo& preset);

    /** Likes or unlikes the current community preset and reports it. */
    void toggleFavourite();

    // What the editor and tests look at.
    bool isShowingEdited() const noexcept { return edited; }
    int getRefreshCount() const noexcept { return refreshCount; }
    const PresetInfo& getPreset() const noexcept { return preset; }
    DesignButton& getFavouriteButton() noexcept { return favouriteButton; }
    DesignButton& getSaveToMyPresetsButton() noexcept { return saveToMyPresetsButton; }
    DesignButton& getSaveAsButton() noexcept { return saveAsButton; }
    DesignButton& getSignInButton() noexcept { return signInButton; }
    DesignButton& getMenuButton() noexcept { return menuButton; }
    AccountPill& getAccountPill() noexcept { return pill; }
    juce::Rectangle<float> getArtBounds() const noexcept { return artBounds; }
    juce::Rectangle<float> getNameBounds() const noexcept { return nameBounds; }
    juce::Rectangle<float> getSourceBounds() const noexcept { return sourceBounds; }
    bool isSourceHovered() const noexcept { return sourceHovered; }

    void paint (juce::Graphics&) override;
    void resized() override;
    void mouseMove (const juce::MouseEvent&) override;
    void mouseExit (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

private:
    /** The x of the separator between the caption and the preset. */
    static float separatorX();
    bool isLiked() const;

    UIHost* host;
    juce::SharedResourcePointer<Theme::Wordmark> wordmark;
    PresetInfo preset;
    bool edited = false;
    DesignButton favouriteButton { DesignButton::ghost, {} };
    DesignButton saveToMyPresetsButton { DesignButton::outlineInvert, "Save to My Presets" };
    DesignButton saveAsButton { DesignButton::outlineInvert, juce::String (juce::CharPointer_UTF8 ("Save As\xe2\x80\xa6")) };
    DesignButton signInButton { DesignButton::primary, "Sign In" };
    DesignButton menuButton { DesignButton::ghost, {} };
    AccountPill pill;
    juce::Rectangle<float> artBounds, nameBounds, sourceBounds;
    bool sourceHovered = false;
    int refreshCount = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Header)
};
} // namespace Kestrunel
