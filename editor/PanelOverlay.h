#pragma once

#include "kit/DesignButton.h"
#include "kit/TextField.h"
#include "kit/Theme.h"
#include "kit/UIHost.h"

#include <functional>

namespace Kestrunel
{
/** The window's single modal layer: it covers the whole content, dims it and shows one centred
    card, chosen once at construction: the browser sign-in, the welcome after a sign-in, or the
    Save As name. It listens to the shared AccountService and closes itself only through
    UIHost::showPanel. Message thread only. */
class PanelOverlay : public juce::Component,
                     public juce::ChangeListener,
                     public juce::TextEditor::Listener,
                     public juce::Timer
{
public:
    /** One product card of the welcome panel. */
    struct ProductCard
    {
        const char* label;
        const char* title;
        const char* text;
        bool hasLink;
    };
    static const ProductCard productCards[2];

    static constexpr int maxNameLength = 100;

    PanelOverlay (UIHost* host, juce::int32 kind);
    ~PanelOverlay() override;

    /** Save As: the preset to save (copied), whether it is the processor's current sound, and the
        editor's save callback, called at most once with the trimmed name. */
    void setSaveAsEntry (const PresetLibrary::Entry& entry, bool currentSound, std::function<void (juce::String)> onSave);

    juce::int32 getKind() const noexcept { return kind; }
    TextField& getNameField() noexcept { return nameField; }
    DesignButton& getPrimaryButton() noexcept { return primaryButton; }
    DesignButton& getSecondaryButton() noexcept { return secondaryButton; }
    DesignButton& getQuietButton() noexcept { return quietButton; }
    DesignButton& getCloseButton() noexcept { return closeButton; }
    DesignButton& getLinkButton1() noexcept { return linkButton1; }
    DesignButton& getLinkButton2() noexcept { return linkButton2; }

    juce::Rectangle<float> getCardBounds() const noexcept { return cardBounds; }
    /** The part of the card that its fill covers whole, rounded corners left out. */
    juce::Rectangle<float> cardInside() const;
    juce::Rectangle<float> getStatusBox() const noexcept { return statusBox; }
    juce::Rectangle<float> getErrorLine() const noexcept { return errorLine; }
    juce::Rectangle<float> getNameBox() const noexcept { return nameBox; }
    juce::Rectangle<float> getProductCard (int index) const noexcept { return index == 0 ? productCard1 : productCard2; }
    bool isSaving() const noexcept { return saving; }

    /** The texts the Save As panel shows for the name in its field. */
    struct SaveAsTexts
    {
        juce::String name;         // the field's text, trimmed
        juce::String subtitle;
        juce::String status;       // empty, the conflict or the replace text
        bool blank = false;        // nothing but blanks once the characters a file name cannot hold are dropped
        bool replacesOwnFile = false;
        bool nameConflicts = false;
    };
    const SaveAsTexts& getSaveAsTexts() const;

    /** The error line of a failed sign-in: the service's message, or the fixed one when it is empty. */
    static juce::String failureText (const juce::String& message);

    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;
    void resized() override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void textEditorTextChanged (juce::TextEditor&) override;
    void textEditorReturnKeyPressed (juce::TextEditor&) override;
    void textEditorEscapeKeyPressed (juce::TextEditor&) override;
    void timerCallback() override;
    void parentHierarchyChanged() override;

private:
    void stopListening();

    float contentHeight (float cardWidth) const;
    float signInContentHeight (float cardWidth) const;
    float welcomeContentHeight (float cardWidth) const;
    float saveAsContentHeight (float cardWidth) const;

    void layoutSignIn();
    void layoutWelcome();
    void layoutSaveAs();
    void paintSignIn (juce::Graphics&);
    void paintWelcome (juce::Graphics&);
    void paintSaveAs (juce::Graphics&);
    void paintProductCard (juce::Graphics&, const ProductCard&, juce::Rectangle<float>);

    void startBrowserSignIn();
    void commit();
    float saveAsRowTop() const;

    UIHost* host;
    juce::int32 kind;
    DesignButton closeButton { DesignButton::ghost, {} };
    DesignButton primaryButton { DesignButton::primary, {} };
    DesignButton secondaryButton { DesignButton::outline, {} };
    DesignButton quietButton { DesignButton::quiet, {} };
    DesignButton linkButton1 { DesignButton::link, {} };
    DesignButton linkButton2 { DesignButton::link, {} };
    TextField nameField;
    juce::Rectangle<float> cardBounds;
    juce::Rectangle<float> statusBox;
    juce::Rectangle<float> errorLine;
    juce::Rectangle<float> productCard1, productCard2;
    juce::Rectangle<float> nameBox;
    PresetLibrary::Entry entry;
    bool currentSound = false;
    bool saving = false;
    std::function<void (juce::String)> onSave;
    mutable SaveAsTexts saveAsTexts;    // Save As: the texts for saveAsTextsFor, once known
    mutable juce::String saveAsTextsFor;
    mutable bool saveAsTextsKnown = false;
    bool primaryCopiesAddress = false; // sign-in: the last layout found the browser out
    juce::String addressToCopy;         // sign-in: the address that layout saw
    bool listening = false;             // registered with the AccountService

    JUCE_DECLARE_WEAK_REFERENCEABLE (PanelOverlay)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PanelOverlay)
};
} // namespace Kestrunel
