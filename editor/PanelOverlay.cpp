/*
 * Shows a dimmed overlay with one centred card of three kinds: browser sign-in, a welcome after
 * sign-in, or naming a preset for Save As. The kind is fixed at construction and decides the click
 * handlers, the card's widest size, the content height, and which layout and paint routines run.
 * resized() sizes and centres the card from contentHeight, then the layout routine places buttons
 * and stores rectangles (statusBox, errorLine, productCard1/2, nameBox) that paint reads. Every
 * kind listens to the account service and lays out again on each change. For Save As, the texts
 * are worked out once per field text and shared by height, layout, paint and commit;
 * setSaveAsEntry supplies the entry, callback and starting name.
 */
#include "PanelOverlay.h"
#include "kit/FontFallback.h"
#include "kit/TextShaping.h"
#include "services/BrowserLauncher.h"

#include "services/AccountService.h"
#include "services/Analytics.h"
#include "services/DeviceSettings.h"
#include "views/Browser.h"

#include <utility>

namespace Kestrunel
{
namespace
{
    // Plain white at the given alpha, used for secondary text and outlines on the dark card.
    const juce::Colour whiteAt (juce::uint8 alpha)
    {
        return juce::Colours::white.withAlpha (alpha);
    }

    // All card text goes through this fixed third argument; only the product card's label calls
    // Theme::font with its own.
    juce::Font textFont (int weight, float size)
    {
        return Theme::font (weight, size, 0.2f);
    }

    // Rounds each value on its own, so width and height are not derived from rounded edges; e.g. x
    // 10.4 and w 20.4 give x 10 and w 20.
    juce::Rectangle<int> rounded (float x, float y, float w, float h)
    {
        return { juce::roundToInt (x), juce::roundToInt (y), juce::roundToInt (w), juce::roundToInt (h) };
    }

    // Sign-in texts.
    const char* const signInTitle = "Sign in to Zarmik";
    // The same constant is measured in signInContentHeight and drawn in paintSignIn, so the
    // measured height matches what is drawn.
    const char* const signInIntro = "Use the account from the Zarmik app. You sign in on the Zarmik website, so your password "
                                    "never passes through Kestrunel.";
    const char* const idleTitle = "Sign in with your browser";
    const char* const idleMessage = "Opens the Zarmik website. Sign in with Apple, Google, Facebook or your phone number, then "
                                    "come back to this window.";
    const char* const waitingTitle = "Waiting for your browser";
    const char* const waitingMessage = "Finish signing in on the Zarmik website. Kestrunel picks it up on its own.";
    const char* const signingInTitle = "Signing you in";
    const char* const signingInMessage = "Connecting Kestrunel to your Zarmik account.";
    const char* const unreachable = "Couldn't reach Zarmik. Check your connection and try again.";

    // Any other state, failed included, shows the idle title; a failure keeps the idle box and
    // adds only the error line below it.
    const char* statusTitle (juce::int32 state)
    {
        return state == AccountService::waitingForBrowser ? waitingTitle
               : state == AccountService::signingIn       ? signingInTitle
                                                          : idleTitle;
    }

    // All three messages are measured in signInContentHeight, which takes the tallest, so the
    // status box keeps one height whichever message shows.
    const char* statusMessage (juce::int32 state)
    {
        return state == AccountService::waitingForBrowser ? waitingMessage
               : state == AccountService::signingIn       ? signingInMessage
                                                          : idleMessage;
    }

    // Welcome texts.
    const char* const welcomeMessage = "Your Zarmik account is connected. Your presets can do more on the rest of Zarmik.";
    // Appended by welcomeText only when the account reports the session is not kept.
    const char* const notKeptNote = "The keyring didn't keep your sign-in, so it lasts only until Kestrunel closes.";

    // The welcome's message, which says so when the sign-in lasts for this run only.
    juce::String welcomeText (const AccountService& account)
    {
        // Height, layout and paint all call this, so the measured message and the drawn message
        // are the same string.
        return account.isSessionKept() ? juce::String (welcomeMessage) : juce::String (welcomeMessage) + " " + notKeptNote;
    }
    const juce::String& loomstedLinkText()
    {
        // Built once on first call and returned by reference, so each layout sets the same string.
        static const juce::String text (juce::CharPointer_UTF8 ("Get Zarmik Loomsted \xe2\x80\xba"));
        return text;
    }
    const juce::String& appLinkText()
    {
        static const juce::String text (juce::CharPointer_UTF8 ("Get the Zarmik App \xe2\x80\xba"));
        return text;
    }

    // Save As texts.
    const juce::String& savingText()
    {
        // Shown as the primary button's text while a save is under way.
        static const juce::String text (juce::CharPointer_UTF8 ("Saving\xe2\x80\xa6"));
        return text;
    }
    const juce::String& footnoteText()
    {
        // Built once on first call from Browser::myPresetsDisplayPath and kept for the rest of the
        // run.
        static const juce::String text ("Saved in " + Browser::myPresetsDisplayPath);
        return text;
    }
    /** Where the sign-in card's status box draws its spinner. */
    juce::Rectangle<float> spinnerArea (juce::Rectangle<float> statusBox)
    {
        // A 14-pixel square 19 pixels in from the box's top-left; timerCallback repaints only this
        // area grown by 2, so a spinner drawn elsewhere would not animate.
        return { statusBox.getX() + 19.0f, statusBox.getY() + 19.0f, 14.0f, 14.0f };
    }
} // namespace

// Painted in this order into productCard1 and productCard2; the last field, hasLink, reserves 26
// pixels for a link row in welcomeContentHeight.
const PanelOverlay::ProductCard PanelOverlay::productCards[2] = {
    { "ZARMIK LOOMSTED", "Design your own presets", "Edit every module in the chain, save to My Presets, and load them here.",
      true },
    { "ZARMIK APP", "Record with Zarmik on your phone",
      "Your favorites are in the Zarmik app too, with the same Featured and New presets.", true },
};

//==============================================================================
PanelOverlay::PanelOverlay (UIHost* h, juce::int32 k) : host (h), kind (k)
{
    // A 10-by-10 icon inside the 26-pixel square button that resized() places.
    closeButton.setIcon (Icons::close, 10.0f, 10.0f);
    closeButton.cornerRadius = 5.0f;
    // Showing no panel closes this overlay.
    closeButton.onClick = [this] { host->showPanel (PanelKind::none, {}); };

    // Every child starts hidden; each layout shows the ones its kind uses, and only Save As shows
    // the name field.
    for (auto* c : std::initializer_list<juce::Component*> { &closeButton, &primaryButton, &secondaryButton, &quietButton,
                                                              &linkButton1, &linkButton2, &nameField })
        addChildComponent (c);
    // Save As has no close cross; it closes through Cancel, Escape or a click outside the card.
    closeButton.setVisible (kind != PanelKind::saveAs);

    // Clicks are set once: a layout never replaces a callback that may be running.
    if (kind == PanelKind::signIn)
    {
        // What the main button does follows the status of the last layout.
        primaryButton.onClick = [this] {
            // primaryCopiesAddress and addressToCopy are set by layoutSignIn, so one button copies
            // the link while waiting and starts the sign-in otherwise.
            if (primaryCopiesAddress)
                juce::SystemClipboard::copyTextToClipboard (addressToCopy);
            else
                startBrowserSignIn();
        };
        // The panel itself changes only when the account service later broadcasts a change.
        quietButton.onClick = [this] { host->getAccount().cancelSignIn(); };
    }
    else if (kind == PanelKind::welcome)
    {
        // Closes the overlay; the welcome has no further step.
        primaryButton.onClick = [this] { host->showPanel (PanelKind::none, {}); };
        // The argument names where the link was opened from.
        linkButton1.onClick = [this] { host->openLoomstedLink ("welcome"); };
        // The address is asked for on each click, not stored at construction.
        linkButton2.onClick = [this] { host->openUrl (host->getAccount().getAppUrl()); };
    }
    else if (kind == PanelKind::saveAs)
    {
        // Goes through the same guards as Return in the field.
        primaryButton.onClick = [this] { commit(); };
        secondaryButton.onClick = [this] { host->showPanel (PanelKind::none, {}); };

        // The field's own background and outlines are transparent, so the box painted by
        // paintSaveAs serves as its frame.
        nameField.setFont (Theme::font (600, 13.0f, 0.2f));
        for (int id : { juce::TextEditor::backgroundColourId, juce::TextEditor::outlineColourId,
                        juce::TextEditor::focusedOutlineColourId })
            nameField.setColour (id, juce::Colour (0x00000000));
        nameField.setColour (juce::TextEditor::textColourId, juce::Colours::white);
        nameField.setColour (juce::CaretComponent::caretColourId, Theme::accent);
        // Selected text is shown in a partly transparent accent.
        nameField.setColour (juce::TextEditor::highlightColourId, Theme::accent.withAlpha ((juce::uint8) 0x66));
        // The text starts where the field's box puts it; the indent left of it is the caret's
        // place before the first character.
        nameField.setIndents (TextField::caretRoom, 8);
        // The limit is counted in maxNameLength; setSaveAsEntry cuts longer starting names to fit.
        nameField.setInputRestrictions (maxNameLength, {});
        // Each keystroke reaches textEditorTextChanged, which lays out again.
        nameField.addListener (this);
        nameField.setVisible (true);
    }

    // Registered for every kind; changes arrive in changeListenerCallback, and stopListening
    // removes the listener once.
    host->getAccount().addChangeListener (this);
    // Records the registration, so stopListening removes it only once.
    listening = true;
    // Only the sign-in card has a spinner to animate; ten ticks a second.
    if (kind == PanelKind::signIn)
        startTimer (100);
}

PanelOverlay::~PanelOverlay()
{
    // Harmless if parentHierarchyChanged already stopped listening.
    stopListening();
    nameField.removeListener (this);
}

// May run more than once, from parentHierarchyChanged and from the destructor; the exchange makes
// only the first call remove the listener.
void PanelOverlay::stopListening()
{
    stopTimer();
    if (std::exchange (listening, false))
        host->getAccount().removeChangeListener (this);
}

void PanelOverlay::parentHierarchyChanged()
{
    // A closed panel is taken off screen at once and deleted later, possibly after the editor
    // and its services: it stops listening as it leaves, and a sign-in that completes meanwhile
    // has no panel to show it.
    if (getParentComponent() == nullptr)
        stopListening();
}

//==============================================================================
void PanelOverlay::mouseUp (const juce::MouseEvent& e)
{
    // A click inside the card that misses its buttons does nothing; any click outside it closes
    // the overlay.
    if (! cardBounds.contains (e.position))
        host->showPanel (PanelKind::none, {});
}

void PanelOverlay::timerCallback()
{
    // Only the spinner moves, and only while the sign-in is under way: repainting the whole overlay
    // ten times a second kept the message thread busy enough to miss clicks.
    const auto state = host->getAccount().getSignInStatus().state;
    // In other states the box shows a still icon, so nothing needs redrawing.
    if (state == AccountService::waitingForBrowser || state == AccountService::signingIn)
        repaint (spinnerArea (statusBox).getSmallestIntegerContainer().expanded (2));
}

void PanelOverlay::changeListenerCallback (juce::ChangeBroadcaster*)
{
    // Only the sign-in card closes itself on a completed sign-in; the welcome and Save As cards
    // just lay out again.
    if (kind == PanelKind::signIn && host->getAccount().isSignedIn())
    {
        // A sign-in that lasts for this run only is welcomed every time: the welcome says so.
        const bool welcomeSeen = host->getSettings().getBool (SettingsKeys::welcomeSeen, false);
        const bool kept = host->getAccount().isSessionKept();
        // Seen and kept closes the overlay; a welcome never seen, or a session that lasts this run
        // only, opens the welcome in its place.
        host->showPanel (welcomeSeen && kept ? PanelKind::none : PanelKind::welcome, {});
        return; // the overlay is closed: nothing more here
    }

    // Layout reads the new status (button text, copy address), so it runs before the repaint.
    resized();
    repaint();
}

//==============================================================================
float PanelOverlay::contentHeight (float cardWidth) const
{
    // Each kind measures its own text at the given card width; any other kind has no content
    // height.
    switch (kind)
    {
        case PanelKind::signIn: return signInContentHeight (cardWidth);
        case PanelKind::welcome: return welcomeContentHeight (cardWidth);
        case PanelKind::saveAs: return saveAsContentHeight (cardWidth);
        default: return 0.0f;
    }
}

void PanelOverlay::resized()
{
    // Positions leave a 16-pixel margin on each side; a window under 32 pixels gives a zero-sized
    // room.
    const float w = (float) getWidth(), h = (float) getHeight();
    const float roomW = std::max (w - 32.0f, 0.0f), roomH = std::max (h - 32.0f, 0.0f);
    // Welcome is widest at 560 for its two product cards; Save As 420; sign-in 460.
    const float maxWidth = kind == PanelKind::welcome ? 560.0f : kind == PanelKind::saveAs ? 420.0f : 460.0f;
    const float cardW = std::min (roomW, maxWidth);
    // On a window too short for the content, the card is capped at the room and rows anchored to
    // its bottom move up with it.
    const float cardH = std::min (roomH, contentHeight (cardW));
    // Centred within the margins; e.g. an 800-by-600 window gives roomW 768, sign-in cardW 460,
    // and x = 384 + 16 - 230 = 170.
    cardBounds = { roomW / 2.0f + 16.0f - cardW / 2.0f, roomH / 2.0f + 16.0f - cardH / 2.0f, cardW, cardH };

    // 26 pixels square, 10 in from the card's top-right corner.
    closeButton.setBounds (rounded (cardBounds.getRight() - 36.0f, cardBounds.getY() + 10.0f, 26.0f, 26.0f));

    if (kind == PanelKind::signIn)
        layoutSignIn();
    else if (kind == PanelKind::welcome)
        layoutWelcome();
    else if (kind == PanelKind::saveAs)
        layoutSaveAs();
}

void PanelOverlay::paint (juce::Graphics& g)
{
    // Dims the whole editor behind the card.
    g.fillAll (juce::Colour (0xb2000000));
    // The shadow shows only around the card; a repaint inside the card (a keystroke in the name
    // field) skips its costly blur.
    if (! cardInside().contains (g.getClipBounds().toFloat()))
        Theme::drawShadow (g, cardBounds, 5.0f);
    // Card body with a 5-pixel corner, matching cardInside's inset.
    Theme::fillRounded (g, cardBounds, 5.0f, Theme::surface);
    g.setColour (whiteAt (0x1a));
    // The half-pixel inset puts the 1-pixel outline on pixel centres; the max keeps a tiny card's
    // size non-negative.
    g.drawRoundedRectangle ({ cardBounds.getX() + 0.5f, cardBounds.getY() + 0.5f, std::max (cardBounds.getWidth() - 1.0f, 0.0f),
                              std::max (cardBounds.getHeight() - 1.0f, 0.0f) },
                            5.0f, 1.0f);

    if (kind == PanelKind::signIn)
        paintSignIn (g);
    else if (kind == PanelKind::welcome)
        paintWelcome (g);
    else if (kind == PanelKind::saveAs)
        paintSaveAs (g);
}

//==============================================================================
// Sign-in

juce::String PanelOverlay::failureText (const juce::String& message)
{
    // An empty service message falls back to the generic connection text.
    return message.isNotEmpty() ? message : juce::String (unreachable);
}

float PanelOverlay::signInContentHeight (float w) const
{
    // Intro width matches paintSignIn's w - 72; the status messages measure at w - 80, the box's
    // inner width (w - 48 minus 16 a side).
    const float introH = Theme::textHeight (signInIntro, textFont (400, 13.0f), w - 72.0f, 18.0f);
    float messagesH = 0.0f;
    for (auto state : { AccountService::idle, AccountService::waitingForBrowser, AccountService::signingIn })
        messagesH = std::max (messagesH, Theme::textHeight (statusMessage (state), textFont (400, 12.0f), w - 80.0f, 17.0f));
    // The 136 holds the box's icon, title and button rows around its message; the 120 is 70 from
    // the card's top to the box (after the intro) plus 50 below it for the error line. E.g. intro
    // 36, message 34: 36 + 170 + 120 = 326.
    return introH + (136.0f + messagesH) + 120.0f;
}

void PanelOverlay::layoutSignIn()
{
    const auto status = host->getAccount().getSignInStatus();
    const float x = cardBounds.getX(), y = cardBounds.getY(), w = cardBounds.getWidth();
    const float introH = Theme::textHeight (signInIntro, textFont (400, 13.0f), w - 72.0f, 18.0f);
    // Works back to 136 plus the tallest message, so layout and measured height cannot disagree.
    const float boxH = signInContentHeight (w) - introH - 120.0f;
    statusBox = { x + 24.0f, y + 70.0f + introH, w - 48.0f, boxH };
    // Always placed, but painted only when the sign-in failed.
    errorLine = { x + 24.0f, statusBox.getBottom() + 14.0f, w - 48.0f, 18.0f };

    // Buttons sit 50 above the box's bottom, inside a 16-pixel inset; t is the box's inner width.
    const float top = statusBox.getBottom() - 50.0f, left = statusBox.getX() + 16.0f;
    const float t = statusBox.getWidth() - 32.0f;

    if (status.state == AccountService::waitingForBrowser)
    {
        primaryButton.setStyleAndText (DesignButton::outline, "Copy Link");
        primaryButton.setFont (700, 12.0f);
        // Two halves with an 8-pixel gap; e.g. card 460: t = 380, Copy Link 186 wide and Cancel at
        // left + 194, also 186.
        const float copyW = std::max ((t - 8.0f) / 2.0f, 0.0f);
        primaryButton.setBounds (rounded (left, top, copyW, 34.0f));
        // Refreshed from the status on each layout, so the copied link is the current one.
        addressToCopy = status.url;

        quietButton.setText ("Cancel");
        quietButton.setFont (700, 12.0f);
        quietButton.setVisible (true);
        quietButton.setBounds (rounded (left + copyW + 8.0f, top, std::max (t - copyW - 8.0f, 0.0f), 34.0f));
    }
    else
    {
        // After a failure the same button starts a new browser sign-in through startBrowserSignIn.
        primaryButton.setStyleAndText (DesignButton::primary, status.state == AccountService::failed ? "Try Again" : "Open Browser");
        primaryButton.setFont (700, 13.0f);
        primaryButton.setBounds (rounded (left, top, t, 34.0f));
        addressToCopy.clear();
        quietButton.setVisible (false);
    }

    // While signing in there is nothing to click; the spinner and message alone show progress.
    primaryButton.setVisible (status.state != AccountService::signingIn);
    // Set together with the button's text, so the click handler matches the label on screen.
    primaryCopiesAddress = status.state == AccountService::waitingForBrowser;
}

void PanelOverlay::startBrowserSignIn()
{
    juce::NamedValueSet from;
    from.set ("from", "sign_in_panel");
    // Records where the sign-in was started from before it begins.
    trackEvent ("sign_in_start", from);

    // The service reports waiting or its failure itself, and the change message lays this out again.
    // The address carries the sign-in's state, which no other user of the computer may read: it
    // reaches the browser through a private page, not on a command line.
    const auto url = host->getAccount().beginBrowserSignIn();
    // An empty address opens nothing; the service's status then decides what the panel shows.
    if (url.isNotEmpty())
        openInBrowserPrivately (url);
}

void PanelOverlay::paintSignIn (juce::Graphics& g)
{
    const auto status = host->getAccount().getSignInStatus();
    const float x = cardBounds.getX(), y = cardBounds.getY(), w = cardBounds.getWidth();
    const auto topLeft = juce::Justification::topLeft;
    const auto centredLeft = juce::Justification::centredLeft;

    Theme::drawLine (g, signInTitle, { x + 24.0f, y + 22.0f, w - 48.0f, 24.0f }, textFont (800, 18.0f), juce::Colours::white,
                     centredLeft);
    // The intro may use the rest of the card; its measured height already set where statusBox
    // begins.
    Theme::drawText (g, signInIntro, { x + 24.0f, y + 52.0f, w - 72.0f, std::max (cardBounds.getBottom() - (y + 52.0f), 0.0f) },
                     textFont (400, 13.0f), whiteAt (0xb2), 18.0f, topLeft);

    const auto& box = statusBox;
    Theme::fillRounded (g, box, 5.0f, Theme::line);
    // The spinner's phase comes from the clock in seconds, so each timer repaint draws a later
    // frame.
    if (status.state == AccountService::waitingForBrowser || status.state == AccountService::signingIn)
        Theme::drawSpinner (g, spinnerArea (box), juce::Time::getMillisecondCounterHiRes() / 1000.0);
    else
        Theme::drawIcon (g, Icons::monitor, { box.getX() + 16.0f, box.getY() + 16.0f, 20.0f, 20.0f }, whiteAt (0xcc));

    Theme::drawLine (g, statusTitle (status.state), { box.getX() + 16.0f, box.getY() + 44.0f, box.getWidth() - 32.0f, 18.0f },
                     textFont (700, 14.0f), juce::Colours::white, centredLeft);
    Theme::drawText (g, statusMessage (status.state), { box.getX() + 16.0f, box.getY() + 70.0f, box.getWidth() - 32.0f, 80.0f },
                     textFont (400, 12.0f), whiteAt (0xb2), 17.0f, topLeft);

    // Only a failure draws the error line, in the soft accent.
    if (status.state == AccountService::failed)
        Theme::drawLine (g, failureText (status.message), errorLine, textFont (600, 12.0f), Theme::accentSoft, centredLeft);
}

//==============================================================================
// Welcome

float PanelOverlay::welcomeContentHeight (float w) const
{
    // Uses welcomeText like paintWelcome, so the unkept-session note counts toward the height.
    const float messageH = Theme::textHeight (welcomeText (host->getAccount()), textFont (400, 13.0f), w - 72.0f, 18.0f);
    // Two cards split the inner width (w - 48) with a 10-pixel gap; e.g. 560 gives pw 251 and text
    // 223 wide.
    const float pw = (w - 48.0f - 10.0f) / 2.0f;
    float tallest = 0.0f;
    for (const auto& card : productCards)
    {
        const float titleH = Theme::textHeight (card.title, textFont (800, 14.0f), pw - 28.0f, 18.0f);
        const float textH = Theme::textHeight (card.text, textFont (400, 12.0f), pw - 28.0f, 16.0f);
        // Each card is title, 6 pixels, body, and its link row; both cards take the tallest so
        // they line up.
        tallest = std::max (tallest, titleH + 6.0f + textH + (card.hasLink ? 26.0f : 0.0f));
    }
    // The 128 covers the 84-pixel gradient band and label above the title (which starts at 114)
    // plus 14 below; 138 is 68 above the cards and 70 below them for the start button.
    return messageH + (128.0f + tallest) + 138.0f;
}

void PanelOverlay::layoutWelcome()
{
    const float x = cardBounds.getX(), y = cardBounds.getY(), w = cardBounds.getWidth(), h = cardBounds.getHeight();
    const float messageH = Theme::textHeight (welcomeText (host->getAccount()), textFont (400, 13.0f), w - 72.0f, 18.0f);
    const float pw = (w - 48.0f - 10.0f) / 2.0f;
    // Works back to 128 plus the tallest card body, matching welcomeContentHeight.
    const float productH = welcomeContentHeight (w) - messageH - 138.0f;
    productCard1 = { x + 24.0f, y + 68.0f + messageH, pw, productH };
    productCard2 = { x + 24.0f + pw + 10.0f, y + 68.0f + messageH, pw, productH };

    primaryButton.setStyleAndText (DesignButton::primary, "Start Using Kestrunel");
    primaryButton.setFont (700, 13.0f);
    primaryButton.setVisible (true);
    const float startW = (float) primaryButton.getIdealWidth (18);
    // Right-aligned 24 from the card's right edge and 52 from its bottom, inside the 70 reserved
    // below the cards.
    primaryButton.setBounds (rounded (x + w - 24.0f - startW, y + h - 52.0f, startW, 34.0f));

    const std::pair<DesignButton*, juce::Rectangle<float>> links[] = { { &linkButton1, productCard1 },
                                                                        { &linkButton2, productCard2 } };
    linkButton1.setText (loomstedLinkText());
    linkButton2.setText (appLinkText());
    for (auto& [button, card] : links)
    {
        button->setFont (700, 12.0f);
        button->setVisible (true);
        const float linkW = (float) button->getIdealWidth (0);
        // Placed 14 in and 30 above each card's bottom, in the row hasLink reserved.
        button->setBounds (rounded (card.getX() + 14.0f, card.getBottom() - 30.0f, linkW, 16.0f));
    }

    // Being laid out is being shown: the welcome is not offered again.
    host->getSettings().setBool (SettingsKeys::welcomeSeen, true);
}

void PanelOverlay::paintProductCard (juce::Graphics& g, const ProductCard& card, juce::Rectangle<float> r)
{
    const float cx = r.getX(), cy = r.getY(), cw = r.getWidth(), ch = r.getHeight();
    const float inner = std::max (cw - 28.0f, 0.0f);
    Theme::fillRounded (g, r, 5.0f, Theme::line);

    juce::Path banner;
    // The corner is capped at half the width, so a very narrow card's top corners still fit.
    const float corner = std::min (cw / 2.0f, 5.0f);
    // Only the top two corners are rounded, so the band meets the card body squarely.
    banner.addRoundedRectangle (cx, cy, cw, 84.0f, corner, corner, true, true, false, false);
    g.setGradientFill (juce::ColourGradient (juce::Colour (0xff3a1030), cx, cy, juce::Colour (0xff102a4a), cx + cw, cy, false));
    g.fillPath (banner);

    Theme::drawLine (g, card.label, { cx + 14.0f, cy + 96.0f, inner, 12.0f }, Theme::font (700, 9.0f, 0.6f), whiteAt (0x8c),
                     juce::Justification::centredLeft);
    // drawText returns the height used, so the body starts 6 below wherever the title's last line
    // ends.
    const float titleH = Theme::drawText (g, card.title, { cx + 14.0f, cy + 114.0f, inner, std::max (ch - 126.0f, 0.0f) },
                                          textFont (800, 14.0f), juce::Colours::white, 18.0f, juce::Justification::topLeft);
    Theme::drawText (g, card.text, { cx + 14.0f, cy + 120.0f + titleH, inner, std::max (ch - 132.0f - titleH, 0.0f) },
                     textFont (400, 12.0f), whiteAt (0xb2), 16.0f, juce::Justification::topLeft);
}

void PanelOverlay::paintWelcome (juce::Graphics& g)
{
    const float x = cardBounds.getX(), y = cardBounds.getY(), w = cardBounds.getWidth();
    // The name is isolated from the sentence, as the other inserted names in this file are.
    Theme::drawLine (g, "You're signed in, " + FontFallback::isolated (host->getAccount().getUserName()),
                     { x + 24.0f, y + 22.0f, w - 48.0f, 24.0f }, textFont (800, 18.0f), juce::Colours::white,
                     juce::Justification::centredLeft);
    Theme::drawText (g, welcomeText (host->getAccount()), { x + 24.0f, y + 52.0f, w - 72.0f, std::max (cardBounds.getBottom() - (y + 52.0f), 0.0f) },
                     textFont (400, 13.0f), whiteAt (0xb2), 18.0f, juce::Justification::topLeft);
    paintProductCard (g, productCards[0], productCard1);
    paintProductCard (g, productCards[1], productCard2);
}

//==============================================================================
// Save As

void PanelOverlay::setSaveAsEntry (const PresetLibrary::Entry& e, bool isCurrentSound, std::function<void (juce::String)> callback)
{
    // The entry, sound flag and callback must be set before the panel's texts, height or commit
    // mean anything.
    entry = e;
    currentSound = isCurrentSound;
    onSave = std::move (callback);
    // The folder is read once as the panel opens, so that a file another program saved since the
    // last scan counts; the name's conflicts are then looked up in that list.
    host->getLibrary().rescan();
    // The entry and the library's list both changed, so cached texts are dropped even if the field
    // shows the same name.
    saveAsTextsKnown = false;

    // The field's limit holds for typing and pasting only; a longer name is cut to it here,
    // between clusters as the field cuts.
    nameField.setText (TextShaping::wholeClustersWithin (entry.info.name, maxNameLength), false);
    // All selected, so the first keystroke replaces the suggested name.
    nameField.selectAll();
    // The card's height depends on the new subtitle and status, so it lays out before repainting.
    resized();
    repaint();

    // Focus is asked for on a later message, once the panel is on screen; the weak reference skips
    // it if the panel was deleted first.
    juce::MessageManager::callAsync ([weak = juce::WeakReference<PanelOverlay> (this)] {
        if (auto* overlay = weak.get(); overlay != nullptr && overlay->isShowing())
            overlay->nameField.grabKeyboardFocus();
    });
}

// Const, yet it writes the cached texts, so those members change inside const calls.
const PanelOverlay::SaveAsTexts& PanelOverlay::getSaveAsTexts() const
{
    // Worked out once per text: layouts and paints in between ask again, and the conflict comes
    // from the library's list rather than from reading the folder.
    const auto text = nameField.getText();
    // The cache key is the raw field text, so a change in spaces alone recomputes.
    if (saveAsTextsKnown && text == saveAsTextsFor)
        return saveAsTexts;
    saveAsTextsKnown = true;
    saveAsTextsFor = text;

    auto& t = saveAsTexts;
    // Reset, so a status from an earlier name does not linger.
    t = {};
    // The trimmed name is what commit passes to the save; blankness is judged by the library on
    // the untrimmed text.
    t.name = text.trim();
    t.blank = PresetLibrary::isBlankName (text);
    if (currentSound)
        t.subtitle = "Saves " + FontFallback::isolated (entry.info.name)
                   + " with your Strength, Speed and chain settings to My Presets as a preset file.";
    else
        t.subtitle = "Saves " + FontFallback::isolated (entry.info.name) + " by " + FontFallback::isolated (entry.info.author)
                     + " to My Presets as a preset file. Its cover and description stay with the published preset.";

    // The entry's own file answers for its name when it has it, as in the save itself.
    const auto existing = host->getLibrary().findListedPresetFile (text, currentSound ? entry.filePath : juce::String());
    // E.g. saving the current sound whose file is the listed match for the typed name: the button
    // reads Replace; the same name on another listed file is a conflict and Save is disabled.
    t.replacesOwnFile = currentSound && PresetLibrary::isSameFile (existing, entry.filePath);
    // Any listed file other than the entry's own is a conflict.
    t.nameConflicts = existing.isNotEmpty() && ! t.replacesOwnFile;

    if (t.nameConflicts)
        t.status = "My Presets already has a preset named " + FontFallback::isolated (t.name) + ". Choose another name.";
    else if (t.replacesOwnFile)
        t.status = "Replaces " + FontFallback::isolated (entry.filePath.fromLastOccurrenceOf ("/", false, false)) + " in My Presets.";
    return t;
}

float PanelOverlay::saveAsContentHeight (float w) const
{
    const auto& t = getSaveAsTexts();
    // The 179 holds the title, Name label, field and button row; a status line adds its height
    // plus 8.
    float height = Theme::textHeight (t.subtitle, textFont (400, 13.0f), w - 44.0f, 18.0f) + 179.0f;
    if (t.status.isNotEmpty())
        height += Theme::textHeight (t.status, textFont (400, 12.0f), w - 64.0f, 16.0f) + 8.0f;
    return height;
}

float PanelOverlay::saveAsRowTop() const
{
    const float y = cardBounds.getY(), h = cardBounds.getHeight();
    // For cards at least 36 tall this is the card's bottom minus 48: a 32-pixel row with 16 below
    // it; e.g. height 230 gives y + 182.
    return y + 20.0f + std::max (std::max (h - 20.0f, 0.0f) - 16.0f, 0.0f) - 32.0f;
}

void PanelOverlay::layoutSaveAs()
{
    const auto& t = getSaveAsTexts();
    const float x = cardBounds.getX(), y = cardBounds.getY(), w = cardBounds.getWidth();
    const float iw = std::max (w - 44.0f, 0.0f);
    const float rowTop = saveAsRowTop();
    const float subtitleH = Theme::textHeight (t.subtitle, textFont (400, 13.0f), w - 44.0f, 18.0f);

    nameBox = { x + 22.0f, y + 83.0f + subtitleH, iw, 32.0f };
    // The field starts caretRoom left of x + 32, so its caret space falls inside the painted box
    // and the text begins 10 in from the box.
    nameField.setBounds (rounded (x + 32.0f - (float) TextField::caretRoom, nameBox.getY() + 1.0f,
                                 std::max (iw - 20.0f + (float) TextField::caretRoom, 0.0f), 30.0f));

    // Disabled for a blank or conflicting name and while a save runs.
    const bool enabled = ! t.blank && ! t.nameConflicts && ! saving;
    primaryButton.setStyleAndText (DesignButton::primary, saving ? savingText() : t.replacesOwnFile ? "Replace" : "Save");
    primaryButton.setEnabled (enabled);
    // Dimmed to show the disabled state, since the button keeps its primary style.
    primaryButton.setAlpha (enabled ? 1.0f : 0.4f);
    primaryButton.setFont (700, 12.0f);
    primaryButton.setVisible (true);
    // At least 64 wide, so the short Save label gives a usable target.
    const float pw = (float) std::max (primaryButton.getIdealWidth (16), 64);
    primaryButton.setBounds (rounded (x + 22.0f + iw - pw, rowTop, pw, 32.0f));

    secondaryButton.setStyleAndText (DesignButton::outline, "Cancel");
    secondaryButton.setFont (700, 12.0f);
    secondaryButton.setVisible (true);
    const float cw = (float) secondaryButton.getIdealWidth (14);
    // Cancel sits 8 left of the primary button, so it moves as that button's text changes.
    secondaryButton.setBounds (rounded (x + 22.0f + iw - pw - 8.0f - cw, rowTop, cw, 32.0f));
}

void PanelOverlay::paintSaveAs (juce::Graphics& g)
{
    const auto& t = getSaveAsTexts();
    const float x = cardBounds.getX(), y = cardBounds.getY();
    const float iw = std::max (cardBounds.getWidth() - 44.0f, 0.0f);
    const auto topLeft = juce::Justification::topLeft;

    Theme::drawLine (g, "Save As", { x + 22.0f, y + 20.0f, iw, 22.0f }, textFont (800, 16.0f), juce::Colours::white,
                     juce::Justification::centredLeft);
    Theme::drawText (g, t.subtitle, { x + 22.0f, y + 48.0f, iw, std::max (cardBounds.getBottom() - 16.0f - (y + 48.0f), 0.0f) },
                     textFont (400, 13.0f), whiteAt (0xb2), 18.0f, topLeft);
    Theme::drawLine (g, "Name", { nameBox.getX(), nameBox.getY() - 21.0f, nameBox.getWidth(), 16.0f }, textFont (700, 11.0f),
                     whiteAt (0xbf), juce::Justification::centredLeft);

    Theme::fillRounded (g, nameBox, 5.0f, Theme::line);
    // The box outline turns to the soft accent when the name conflicts.
    g.setColour (t.nameConflicts ? Theme::accentSoft : whiteAt (0x24));
    g.drawRoundedRectangle (nameBox.reduced (0.5f), 5.0f, 1.0f);

    if (t.status.isNotEmpty())
    {
        const auto colour = t.nameConflicts ? Theme::accentSoft : whiteAt (0xa6);
        // A warning icon for a conflict, a file icon for a replacement.
        Theme::drawIcon (g, t.nameConflicts ? Icons::warning : Icons::file, { nameBox.getX(), nameBox.getBottom() + 9.0f, 13.0f, 13.0f },
                         colour);
        Theme::drawText (g, t.status, { nameBox.getX() + 20.0f, nameBox.getBottom() + 8.0f, nameBox.getWidth() - 20.0f, 60.0f },
                         textFont (400, 12.0f), colour, 16.0f, topLeft);
    }

    const float rowTop = saveAsRowTop();
    // The footnote runs from the left inset to 12 short of Cancel, so it relies on layoutSaveAs
    // having placed Cancel.
    const float fw = (float) secondaryButton.getX() - 12.0f - (x + 22.0f);
    const auto footFont = textFont (400, 11.0f);
    const float footH = Theme::textHeight (footnoteText(), footFont, fw, 15.0f);
    // Centred in the 32-pixel row when it fits; a longer footnote starts at the row's top.
    const float footTop = rowTop + std::max ((32.0f - footH) / 2.0f, 0.0f);
    Theme::drawText (g, footnoteText(), { x + 22.0f, footTop, fw, std::max (rowTop + 32.0f - footTop, 0.0f) }, footFont,
                     whiteAt (0x8c), 15.0f, topLeft);
}

juce::Rectangle<float> PanelOverlay::cardInside() const
{
    return cardBounds.reduced (5.0f); // within the rounded corners
}

void PanelOverlay::textEditorTextChanged (juce::TextEditor&)
{
    // A keystroke changes what lies inside the card; the card itself moves only when the status
    // line comes or goes.
    const auto card = cardBounds;
    resized();
    if (cardBounds == card)
        repaint (cardInside().getSmallestIntegerContainer());
    else
        repaint();
}

void PanelOverlay::textEditorReturnKeyPressed (juce::TextEditor&)
{
    // Return follows the same guards as the Save button, so a blank or conflicting name does
    // nothing.
    commit();
}

void PanelOverlay::textEditorEscapeKeyPressed (juce::TextEditor&)
{
    // Escape closes the panel without saving.
    host->showPanel (PanelKind::none, {});
}

void PanelOverlay::commit()
{
    const auto& t = getSaveAsTexts();
    // Blank, conflicting, already called or already saving: nothing happens, so a second Return or
    // click cannot save twice.
    if (t.blank || t.nameConflicts || ! onSave || saving)
        return;

    saving = true;
    // Lays out again so the button shows the saving text and is disabled before the save begins.
    resized();
    repaint();
    // Taken out first: the save flow may close this panel, and the callback runs once whatever happens.
    auto callback = std::move (onSave);
    onSave = nullptr;
    // The name is copied into a new string, so the argument does not point into this panel's
    // cached texts if the callback closes it.
    callback (juce::String (t.name));
}
} // namespace Kestrunel
