/*
 * Builds the top bar and its account pill. refresh reads the current preset and its edited state
 * from the processor, chooses which buttons are visible, and then lays out and repaints; paint and
 * the mouse handlers use the bounds that resized stores. resized works from the right edge
 * leftwards for the menu, pill and sign-in button, then from the separator rightwards for the
 * artwork, the name and source line, and the action buttons, whose widths are reserved first.
 * Hovering the source line sets the footer description through the host, and clicking it asks the
 * host to open the author's page. Toggling the favourite goes through host->setLiked and then logs
 * an analytics event.
 */
#include "Header.h"

#include "kit/FontFallback.h"

#include "processor/KestrunelProcessor.h"
#include "processor/PresetCloud.h"
#include "processor/PresetLibrary.h"
#include "services/AccountService.h"
#include "services/Analytics.h"

#include <cmath>

namespace Kestrunel
{
namespace
{
    juce::Font captionFont() { return Theme::font (700, 12.0f, 1.3f); }
    juce::Font nameFont() { return Theme::font (800, 15.0f, 0.2f); }
    juce::Font sourceFont() { return Theme::font (600, 11.0f, 0.2f); }
    juce::Font pillNameFont() { return Theme::font (600, 12.0f, 0.2f); }
    juce::Font offlineFont() { return Theme::font (700, 9.0f, 0.5f); }

    constexpr float wordmarkHeight = 21.0f;
    constexpr float editedBadgeSpace = 52.0f; // the badge's 46 px and the 6 px before it

    juce::Colour white (float alpha) { return juce::Colours::white.withAlpha (alpha); }

    // Rounds to integer bounds for setBounds.
    juce::Rectangle<int> whole (juce::Rectangle<float> r) { return r.toNearestInt(); }
} // namespace

//==============================================================================
AccountPill::AccountPill (UIHost* h) : host (h)
{
    setMouseCursor (juce::MouseCursor::PointingHandCursor);
}

bool AccountPill::isOffline() const
{
    // The pill keeps no status of its own; it asks the account each time it is called.
    return host->getAccount().isOffline();
}

void AccountPill::setShowName (bool show)
{
    // While offline the name is never shown, whatever the width.
    showName = show && ! isOffline();
    repaint();
}

int AccountPill::getIdealWidth() const
{
    // 33 covers the 4 px inset, the 22 px disc and a 7 px gap. A name adds its width plus 7;
    // offline adds 20 for the icon plus the badge width; 10 px of right padding comes last. Online
    // with no name shown, the result is 43.
    float x = 33.0f;
    if (showName)
        x = 33.0f + Theme::textWidth (host->getAccount().getUserName(), pillNameFont()) + 7.0f;
    if (isOffline())
        x += 20.0f + Theme::textWidth ("OFFLINE", offlineFont()) + 14.0f;
    return juce::roundToInt (x + 10.0f);
}

void AccountPill::paint (juce::Graphics& g)
{
    const float w = (float) getWidth(), h = (float) getHeight(), cy = h / 2.0f;
    const bool offline = isOffline();
    const auto userName = host->getAccount().getUserName();

    // A radius of half the height turns the background into a capsule, which is lighter while
    // hovered.
    Theme::fillRounded (g, { 0.0f, 0.0f, w, h }, h / 2.0f, isMouseOver() ? Theme::line : Theme::surface);

    const juce::Rectangle<float> disc (4.0f, cy - 11.0f, 22.0f, 22.0f);
    g.setColour (offline ? Theme::lineStrong.withMultipliedAlpha (0.5f) : Theme::lineStrong);
    g.fillEllipse (disc);
    // The disc shows the name's first character in upper case, and only when there is a name.
    if (userName.isNotEmpty())
        Theme::drawLine (g, userName.substring (0, 1).toUpperCase(), disc, Theme::font (800, 11.0f, 0.2f),
                         white (offline ? 0.4f : 0.85f), juce::Justification::centred);

    float x = 33.0f;
    if (showName)
    {
        const float nameWidth = Theme::textWidth (userName, pillNameFont());
        Theme::drawLine (g, userName, { 33.0f, 0.0f, nameWidth + 1.0f, h }, pillNameFont(), white (0.9f),
                         juce::Justification::centredLeft);
        x = 33.0f + nameWidth + 7.0f;
    }

    if (offline)
    {
        Theme::drawIcon (g, Icons::wifiOff, { x, cy - 6.5f, 13.0f, 13.0f }, white (0.7f));
        x += 20.0f;
        const float badgeWidth = Theme::textWidth ("OFFLINE", offlineFont()) + 14.0f;
        Theme::fillRounded (g, { x, cy - 8.0f, badgeWidth, 16.0f }, 3.0f, Theme::line);
        Theme::drawLine (g, "OFFLINE", { x + 7.0f, cy - 8.0f, badgeWidth - 7.0f, 16.0f }, offlineFont(), white (0.7f),
                         juce::Justification::centredLeft);
    }
}

void AccountPill::mouseEnter (const juce::MouseEvent&)
{
    repaint();
    // mouseExit clears this description again.
    host->setDescription (isOffline() ? juce::String ("Offline") : juce::String ("Opens your Zarmik account on the Zarmik website"));
}

void AccountPill::mouseExit (const juce::MouseEvent&)
{
    repaint();
    host->setDescription ({});
}

void AccountPill::mouseUp (const juce::MouseEvent& e)
{
    // onClick fires only when it is set and movedWhilePressed does not report the press as moved.
    if (! movedWhilePressed (e) && onClick)
        onClick();
}

//==============================================================================
Header::Header (UIHost* h) : host (h), pill (h)
{
    favouriteButton.setIcon (Icons::heart, 14.0f, 12.0f);
    favouriteButton.cornerRadius = 5.0f;
    favouriteButton.setTextColour (white (0.75f));
    favouriteButton.onClick = [this] { toggleFavourite(); };

    saveToMyPresetsButton.setFont (700, 11.0f);
    saveToMyPresetsButton.host = host;
    saveToMyPresetsButton.description = juce::String (juce::CharPointer_UTF8 (
        "Copy this file into Documents \xe2\x80\xba Zarmik \xe2\x80\xba My Presets so it shows up in your library and Zarmik Loomsted"));
    saveToMyPresetsButton.onClick = [this] { host->importOpenedFile(); };

    saveAsButton.setFont (700, 11.0f);
    saveAsButton.host = host;
    saveAsButton.description = "Save this preset with your Strength, Speed and chain settings to My Presets";
    saveAsButton.onClick = [this] { host->saveCurrentAs(); };

    signInButton.setFont (700, 12.0f);
    signInButton.onClick = [this] { host->showSignInPanel ("header"); };

    menuButton.setIcon (Icons::more, 16.0f, 16.0f);
    menuButton.cornerRadius = 5.0f;
    menuButton.onClick = [this] {
        if (onMenu)
            onMenu();
    };

    // Addresses go to the browser only through the host, which checks them.
    pill.onClick = [this] { host->openUrl (host->getAccount().getAccountUrl()); };

    addAndMakeVisible (favouriteButton);
    // Both save buttons start hidden; refresh decides whether they show.
    addChildComponent (saveToMyPresetsButton);
    addChildComponent (saveAsButton);
    addAndMakeVisible (signInButton);
    addAndMakeVisible (menuButton);
    addAndMakeVisible (pill);

    // Calling refresh here sets the first visibility and layout from the processor and the
    // account.
    refresh();
}

juce::String Header::communityId (const PresetInfo& p)
{
    // "cloud/abc" gives "abc"; any other id gives an empty string, which marks a preset as not
    // from the community, so it gets no favourite and no artwork.
    return p.id.startsWith ("cloud/") ? p.id.substring (6) : juce::String();
}

juce::String Header::sourceLineText (const PresetInfo& p)
{
    if (p.source == PresetSource::file)
    {
        // The file's own name on this system: a backslash is an ordinary character of it here.
        const auto fileName = juce::File::createFileWithoutCheckingPath (p.file_path).getFileName();
        // An opened file is labelled differently from a file in My Presets; either label is
        // followed by the separator and the file name.
        return (p.isOpenedFile() ? juce::String ("From a file") : juce::String ("My Presets")) + Theme::separatorDot()
             + FontFallback::isolated (fileName);
    }
    return "By " + FontFallback::isolated (p.author);
}

bool Header::isSourceClickable (const PresetInfo& p)
{
    // File presets are never clickable, even when they have an author URL.
    return p.source != PresetSource::file && p.author_url.isNotEmpty();
}

bool Header::isLiked() const
{
    const auto id = communityId (preset);
    // An empty id returns false without asking the cloud.
    return id.isNotEmpty() && host->getLibrary().getCloud().isLiked (id);
}

void Header::refresh()
{
    ++refreshCount;
    auto& processor = host->getProcessor();
    preset = processor.getCurrentPreset();
    edited = processor.isModifiedFromSnapshot();

    // Only the signed-out status shows the sign-in button; every other status shows the pill.
    const bool signedOut = host->getAccount().getStatus() == AccountService::signedOut;
    signInButton.setVisible (signedOut);
    pill.setVisible (! signedOut);

    // Liked community presets get an accent-coloured heart.
    favouriteButton.setVisible (communityId (preset).isNotEmpty());
    if (isLiked())
        favouriteButton.setIcon (Icons::heart, 14.0f, 12.0f, Theme::accent);
    else
        favouriteButton.setIcon (Icons::heart, 14.0f, 12.0f);

    saveAsButton.setVisible (edited);
    // Save As shows only when edited and Save to My Presets only when an opened file is unedited,
    // so the two never show together.
    saveToMyPresetsButton.setVisible (! edited && preset.isOpenedFile());

    // Visibility changes move the other items, so layout runs before the repaint.
    resized();
    repaint();
}

void Header::toggleFavourite()
{
    const auto id = communityId (preset);
    if (id.isEmpty())
        return;
    // The state before the toggle decides both the new value and the event's name.
    const bool liked = host->getLibrary().getCloud().isLiked (id);

    // The cloud's change message makes the editor refresh the header.
    if (! host->setLiked (id, ! liked))
        return;

    PresetLibrary::Entry entry;
    // The entry takes the processor's current preset together with the community id, so the
    // analytics properties can be built from it.
    entry.info = host->getProcessor().getCurrentPreset();
    entry.cloud.id = id;
    auto props = PresetLibrary::analyticsProperties (entry);
    props.set ("list", "header");
    // A preset that was liked logs an unfavourite event.
    trackEvent (liked ? "preset_unfavorite" : "preset_favorite", props);
}

//==============================================================================
float Header::separatorX()
{
    // The separator sits past the wordmark at x = 14, its 8 px gap, the caption and 2 + 10 px
    // more.
    const float captionX = 14.0f + Theme::Wordmark::widthForHeight (wordmarkHeight) + 8.0f;
    return captionX + Theme::textWidth ("KESTRUNEL", captionFont()) + 2.0f + 10.0f;
}

void Header::resized()
{
    const float w = (float) getWidth(), cy = (float) getHeight() / 2.0f;

    menuButton.setBounds (whole ({ w - 38.0f, cy - 14.0f, 28.0f, 28.0f }));
    // r is the right edge of the space still free; the menu takes w − 38 to w − 10, which leaves a
    // 10 px gap.
    float r = w - 48.0f;

    if (pill.isVisible())
    {
        // The name is shown only when the header is at least 700 px wide.
        pill.setShowName (w >= 700.0f);
        const float pw = (float) pill.getIdealWidth();
        pill.setBounds (whole ({ r - pw, cy - 15.0f, pw, 30.0f }));
        r -= pw + 10.0f;
    }
    if (signInButton.isVisible())
    {
        const float bw = (float) signInButton.getIdealWidth (14);
        signInButton.setBounds (whole ({ r - bw, cy - 14.0f, bw, 28.0f }));
        r -= bw + 10.0f;
    }

    // c is the left cursor, starting 11 px after the separator.
    float c = separatorX() + 11.0f;
    if (communityId (preset).isNotEmpty())
    {
        // The 32 px artwork square is only for community presets; otherwise its bounds are empty
        // and paint skips it.
        artBounds = { c, cy - 16.0f, 32.0f, 32.0f };
        c = artBounds.getRight() + 10.0f;
    }
    else
    {
        artBounds = {};
    }

    const struct
    {
        DesignButton& button;
        int padding;
    } actions[] = { { saveToMyPresetsButton, 10 }, { saveAsButton, 10 }, { favouriteButton, 8 } };

    float t = 0.0f;
    for (const auto& a : actions)
        if (a.button.isVisible())
            t += (float) a.button.getIdealWidth (a.padding) + 10.0f;
    // This is the room for the name: the free span minus 4 px and the visible actions, but at
    // least 40. With r = 600, c = 250 and t = 200 it comes to 146.
    const float available = std::max (r - 4.0f - t - c, 40.0f);

    const float sourceWidth = Theme::textWidth (sourceLineText (preset), sourceFont());
    const float nameWidth = Theme::textWidth (preset.name, nameFont()) + (edited ? editedBadgeSpace : 0.0f);
    // The box fits the wider of the source line and the name with its badge space, up to the room
    // available.
    const float n = std::min (std::max (sourceWidth, nameWidth) + 2.0f, available);
    nameBounds = { c, cy - 16.0f, n, 19.0f };
    // The source line is never wider than the name box.
    sourceBounds = { c, cy + 4.0f, std::min (sourceWidth + 2.0f, n), 14.0f };
    c += n + 10.0f;

    // Visible actions follow the name from left to right, 10 px apart.
    for (const auto& a : actions)
    {
        if (! a.button.isVisible())
            continue;
        const float bw = (float) a.button.getIdealWidth (a.padding);
        a.button.setBounds (whole ({ c, cy - 13.0f, bw, 26.0f }));
        c += bw + 10.0f;
    }
}

void Header::paint (juce::Graphics& g)
{
    const float w = (float) getWidth(), h = (float) getHeight(), cy = h / 2.0f;

    g.setColour (Theme::divider);
    g.fillRect (juce::Rectangle<float> (0.0f, h - 1.0f, w, 1.0f));

    const float wordmarkWidth = wordmark->draw (g, { 14.0f, cy - wordmarkHeight / 2.0f }, wordmarkHeight);
    Theme::drawLine (g, "KESTRUNEL", { 14.0f + wordmarkWidth + 8.0f, cy - 4.0f, 120.0f, 14.0f }, captionFont(), white (0.6f),
                     juce::Justification::centredLeft);

    g.setColour (white (0.14f));
    g.fillRect (juce::Rectangle<float> (separatorX(), cy - 12.0f, 1.0f, 24.0f));

    if (! artBounds.isEmpty())
    {
        // If the artwork image is not valid, an avatar made from the preset name is drawn instead.
        const auto art = host->getLibrary().getCloud().getArt (preset.artwork_url);
        if (art.isValid())
        {
            juce::Graphics::ScopedSaveState state (g);
            juce::Path clip;
            clip.addRoundedRectangle (artBounds, 3.0f);
            g.reduceClipRegion (clip);
            // Images are drawn at the opacity of the current colour, which the separator left faint.
            g.setOpacity (1.0f);
            g.drawImage (art, artBounds, juce::RectanglePlacement::stretchToFit);
        }
        else
        {
            Theme::drawAvatar (g, artBounds, preset.name, 3.0f);
        }
    }

    const float nameWidth = Theme::textWidth (preset.name, nameFont());
    // When edited, d leaves room for the badge and is clamped at zero. With a box 150 px wide and
    // a name 120 px wide, d = 98 and the badge starts 104 px in.
    const float d = std::max (std::min (nameWidth + 1.0f, nameBounds.getWidth() - (edited ? editedBadgeSpace : 0.0f)), 0.0f);
    Theme::drawLine (g, preset.name, nameBounds.withWidth (d), nameFont(), juce::Colours::white, juce::Justification::centredLeft);

    if (edited)
    {
        const juce::Rectangle<float> badge (nameBounds.getX() + d + 6.0f, nameBounds.getCentreY() - 8.0f, 46.0f, 16.0f);
        Theme::fillRounded (g, badge, 3.0f, white (0.12f));
        Theme::drawLine (g, "EDITED", badge, Theme::font (700, 9.0f, 0.4f), white (0.75f), juce::Justification::centred);
    }

    const auto source = sourceLineText (preset);
    // Only a clickable source line is underlined, and only while hovered.
    const bool underline = sourceHovered && isSourceClickable (preset);
    Theme::drawLine (g, source, sourceBounds, sourceFont(), underline ? juce::Colours::white : white (0.7f),
                     juce::Justification::centredLeft);
    if (underline)
    {
        g.setColour (juce::Colours::white);
        // The underline runs 2 px above the box's bottom, as long as the text but no longer than
        // the box.
        g.fillRect (juce::Rectangle<float> (sourceBounds.getX(), sourceBounds.getBottom() - 2.0f,
                                            std::min (Theme::textWidth (source, sourceFont()), sourceBounds.getWidth()), 1.0f));
    }
}

//==============================================================================
void Header::mouseMove (const juce::MouseEvent& e)
{
    const bool hovered = sourceBounds.contains (e.position);
    // The handler only acts when the hover state changes, so the description and cursor are not
    // reset on every move.
    if (hovered == sourceHovered)
        return;

    sourceHovered = hovered;
    const bool clickable = isSourceClickable (preset);
    setMouseCursor (hovered && clickable ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    repaint();

    // File presets are not clickable but still get an explanation.
    if (hovered && preset.source == PresetSource::file)
        host->setDescription ("This preset is a file on this computer");
    else if (hovered && clickable)
        host->setDescription ("Opens " + FontFallback::isolated (preset.author) + "'s public presets at " + makerDomain
                              + " in your browser");
    else
        host->setDescription ({});
}

void Header::mouseExit (const juce::MouseEvent&)
{
    // If the source line was not hovered, there is nothing to undo.
    if (! sourceHovered)
        return;
    sourceHovered = false;
    setMouseCursor (juce::MouseCursor::NormalCursor);
    repaint();
    host->setDescription ({});
}

void Header::mouseUp (const juce::MouseEvent& e)
{
    // A click needs a release inside the source line, on a clickable preset, with no movement
    // while pressed.
    if (movedWhilePressed (e) || ! sourceBounds.contains (e.position) || ! isSourceClickable (preset))
        return;
    // The author's address comes from the community service: the host opens it only when it is
    // a plain web address.
    host->openUrl (preset.author_url);
}
} // namespace Kestrunel
