/*
 * Draws the preset browser's list of rows and shows a floating card with a community preset's full
 * description. setEntries() replaces the rows and sizes the component to one rowHeight per row;
 * paint() draws only the rows in the clip through paintRow(), whose columns depend on the
 * browser's width. paintRow() also records descriptionWidth, which descriptionTruncated() reads,
 * so whether a tip is offered depends on the last paint. The mouse handlers track the hovered row
 * and menu button, and on release open the row menu, toggle a like or load the preset. Tips go
 * through updateTip(), which shows a card at once when one was already up, else after a delay that
 * closeTip() cancels by bumping tipGeneration.
 */
#include "Browser.h"

#include "kit/FontFallback.h"
#include "processor/KestrunelProcessor.h"
#include "services/Analytics.h"

#include <ctime>

namespace Kestrunel
{
namespace
{
    /** The card that shows a community preset's whole description beside its row. */
    class DescriptionTip : public juce::Component
    {
    public:
        // The height comes from laying the trimmed text out 216 px wide, plus 9 px padding above
        // and below; 247 is the text's left of 19 plus 216 plus 12 on the right.
        DescriptionTip (const juce::String& description, float anchor) : text (description.trim()), anchorY (anchor)
        {
            setInterceptsMouseClicks (false, false);
            const float h = Theme::layoutText (text, Theme::font (500, 12.0f, 0.2f), 216.0f, 17.0f,
                                               juce::Justification::topLeft)
                                .getHeight();
            setSize (247, (int) std::ceil (h + 18.0f));
        }

        /** Where the card goes for the content x of the browser's right edge. */
        juce::Point<int> topLeftFor (float browserRight) const
        {
            // The card starts 43 px left of the browser's right edge, overlapping it, and is
            // centred vertically on the row's anchor.
            return { juce::roundToInt (browserRight - 43.0f), juce::roundToInt (anchorY - (float) getHeight() / 2.0f) };
        }

        void paint (juce::Graphics& g) override
        {
            const float w = (float) getWidth(), h = (float) getHeight();
            // The arrow's height in local coordinates, kept 12 px from the top and bottom so it
            // misses the rounded corners; the max keeps the limits in order on a card under 24 px
            // tall.
            const float ay = juce::jlimit (12.0f, std::max (12.0f, h - 12.0f), anchorY - (float) getY());
            // The shadow leaves out the 7 px strip on the left that only the arrow uses.
            Theme::drawShadow (g, { 7.0f, 0.0f, w - 7.0f, h }, 5.0f);
            const float l = 7.5f, t = 0.5f, r = w - 0.5f, b = h - 0.5f, c = 5.0f;
            juce::Path p;
            // A rounded rectangle with 5 px corners whose left edge starts at 7.5, broken by a
            // triangle pointing left to x = 1, 7 px above and below ay.
            p.startNewSubPath (l + c, t);
            p.lineTo (r - c, t);
            p.quadraticTo (r, t, r, t + c);
            p.lineTo (r, b - c);
            p.quadraticTo (r, b, r - c, b);
            p.lineTo (l + c, b);
            p.quadraticTo (l, b, l, b - c);
            p.lineTo (l, ay + 7.0f);
            p.lineTo (1.0f, ay);
            p.lineTo (l, ay - 7.0f);
            p.lineTo (l, t + c);
            p.quadraticTo (l, t, l + c, t);
            p.closeSubPath();
            g.setColour (Theme::line);
            g.fillPath (p);
            g.setColour (juce::Colours::white.withAlpha ((juce::uint8) 0x1f));
            g.strokePath (p, juce::PathStrokeType (1.0f));
            Theme::drawText (g, text, { 19.0f, 9.0f, w - 31.0f, h - 18.0f }, Theme::font (500, 12.0f, 0.2f),
                             juce::Colours::white.withAlpha ((juce::uint8) 0xd9), 17.0f, juce::Justification::topLeft);
        }

        // The arrow's place depends on getY(), so a move needs a repaint.
        void moved() override { repaint(); }

    private:
        juce::String text;
        float anchorY;
    };

    bool isCommunity (const PresetLibrary::Entry& e)
    {
        // An entry counts as community when it has a cloud id.
        return e.cloud.id.isNotEmpty();
    }

    juce::Colour white (juce::uint8 alpha)
    {
        return juce::Colours::white.withAlpha (alpha);
    }

    // A row's menu button and favourite control are painted and hit-tested from these alone,
    // measured from the row's right edge.

    /** The row menu's "more" button: 24 px square, 112 px in from the right and 12 px down. */
    juce::Rectangle<float> menuButtonArea (float rowWidth, float rowTop)
    {
        return { rowWidth - 112.0f, rowTop + 12.0f, 24.0f, 24.0f };
    }

    /** The favourite control, the like count and the heart: 76 px in from the right, 52 px wide. */
    juce::Rectangle<float> favouriteArea (float rowWidth, float rowTop)
    {
        return { rowWidth - 76.0f, rowTop, 52.0f, (float) Browser::rowHeight };
    }
} // namespace

Browser::RowList::RowList (Browser* owner) : browser (owner)
{
    // Never zero-sized; setEntries() keeps the height at least 1 px even with no entries.
    setSize (1, 1);
}

Browser::RowList::~RowList()
{
    // Asks the host to close a card this list put up, and invalidates any delayed show still
    // pending.
    closeTip();
}

void Browser::RowList::setEntries (const juce::Array<PresetLibrary::Entry>& newEntries)
{
    closeTip();
    // Cleared so that a row at the same index in the new list can get a tip of its own.
    tipRow = -1;
    entries = newEntries;
    setSize (getWidth(), std::max (1, rowHeight * entries.size()));
    repaint();
}

void Browser::RowList::setMenuEntryId (const juce::String& id)
{
    menuEntryId = id;
    repaint();
}

juce::String Browser::RowList::formatLikeCount (int count)
{
    // 1500 gives "1.5k"; 2000 formats as "2.0", and the trailing ".0" is dropped to give "2k".
    if (count < 1000)
        return juce::String (count);
    auto text = juce::String ((double) count / 1000.0, 1);
    if (text.endsWith (".0"))
        text = text.dropLastCharacters (2);
    return text + "k";
}

juce::String Browser::RowList::formatRowDate (juce::int64 timeMs)
{
    // Zero stands for no date and shows nothing.
    if (timeMs == 0)
        return {};
    const juce::Time t (timeMs);
    // Month abbreviation then the day without a leading zero, such as "Mar 7".
    return t.formatted ("%b ") + juce::String (t.getDayOfMonth());
}

juce::String Browser::RowList::rowDescription (const PresetLibrary::Entry& e) const
{
    // The name keeps its own order inside the sentence, whatever its script.
    return FontFallback::isolated (e.info.name) + " · " + (browser->statusOf (e.info.id) != 0 ? "Couldn't load" : "Click to load on this track");
}

bool Browser::RowList::descriptionTruncated (const PresetLibrary::Entry& e) const
{
    // Only community entries with visible text can need the card. The width is whatever the last
    // wide paint recorded, and is zero after a narrow one.
    return isCommunity (e) && e.info.description.containsNonWhitespaceChars()
        && ! Theme::fitsOnLine (e.info.description, Theme::font (500, 12.0f, 0.2f), descriptionWidth);
}

int Browser::RowList::rowAt (juce::Point<float> p) const
{
    // Without this, integer truncation would send a slightly negative y to row 0.
    if (p.y < 0.0f)
        return -1;
    // Integer division by the row height; a point below the last row gives -1.
    const int row = (int) p.y / rowHeight;
    return row < entries.size() ? row : -1;
}

bool Browser::RowList::inMenuButton (int row, juce::Point<float> p) const
{
    const float w = (float) getWidth(), y = (float) (row * rowHeight);
    return menuButtonArea (w, y).contains (p);
}

bool Browser::RowList::inFavourite (int row, juce::Point<float> p) const
{
    const float w = (float) getWidth(), y = (float) (row * rowHeight);
    return favouriteArea (w, y).contains (p);
}

//==============================================================================
void Browser::RowList::paint (juce::Graphics& g)
{
    // The current preset is highlighted, and t in seconds drives the spinner animation.
    const auto currentId = browser->getHost()->getProcessor().getCurrentPreset().id;
    const double t = juce::Time::getMillisecondCounterHiRes() / 1000.0;
    const int bw = browser->getWidth();
    const auto tab = browser->getTab();
    // The column choices follow the browser's width, not this component's: at least 560 adds
    // descriptions, at least 500 on two tabs adds dates.
    const bool wide = bw >= 560;
    const bool dated = bw >= 500 && (tab == PresetLibrary::Tab::my_presets || tab == PresetLibrary::Tab::new_);
    lastWide = wide;
    lastDated = dated;
    // Reset here when narrow; when wide, paintRow() sets it again.
    if (! wide)
        descriptionWidth = 0.0f;

    // Only the rows inside the area being painted are drawn, so a long list scrolls cheaply.
    const auto clip = g.getClipBounds();
    const int first = std::max (0, clip.getY() / rowHeight);
    // The bottom minus one leaves out a row that starts exactly on the clip's bottom edge; with no
    // entries, last is -1 and nothing is drawn.
    const int last = std::min (entries.size() - 1, (clip.getBottom() - 1) / rowHeight);
    rowsPainted = 0;
    for (int i = first; i <= last; ++i)
    {
        paintRow (g, i, currentId, t, wide, dated);
        ++rowsPainted;
    }
}

void Browser::RowList::paintRow (juce::Graphics& g, int i, const juce::String& currentId, double t, bool wide, bool dated)
{
    const auto& e = entries.getReference (i);
    const float W = (float) getWidth(), y = (float) (i * rowHeight);
    const int status = browser->statusOf (e.info.id);
    // An empty id never counts as current or loading.
    const bool current = e.info.id.isNotEmpty() && e.info.id == currentId;
    const bool loading = e.info.id.isNotEmpty() && e.info.id == browser->getLoadingId();
    const bool community = isCommunity (e);

    if (current || i == hoveredRow)
    {
        g.setColour (current ? Theme::rowCurrent : Theme::rowHover);
        g.fillRect (juce::Rectangle<float> (0.0f, y, W, 48.0f));
    }
    g.setColour (white (0x0f));
    g.fillRect (juce::Rectangle<float> (0.0f, y, W, 1.0f));

    // Community rows get a 34 px artwork square, others a 16 px status icon slot; the text starts
    // 12 px after either.
    const auto slot = community ? juce::Rectangle<float> (12.0f, y + 7.0f, 34.0f, 34.0f)
                                : juce::Rectangle<float> (12.0f, y + 16.0f, 16.0f, 16.0f);
    const float textX = slot.getRight() + 12.0f;

    if (community)
    {
        // Restores the clip and opacity after the rounded artwork clipping.
        juce::Graphics::ScopedSaveState state (g);
        const auto art = browser->getHost()->getLibrary().getCloud().getArt (e.info.artwork_url);
        if (art.isValid())
        {
            juce::Path clipPath;
            clipPath.addRoundedRectangle (slot, 3.0f);
            g.reduceClipRegion (clipPath);
            g.setOpacity (1.0f); // images take the current colour's opacity: the divider's is 6 %
            g.drawImage (art, slot, juce::RectanglePlacement::stretchToFit);
        }
        else
        {
            Theme::drawAvatar (g, slot, e.info.name, 3.0f);
        }
        // Only one overlay is drawn, in this order of priority: loading, then a load failure, then
        // current.
        if (loading)
        {
            Theme::fillRounded (g, slot, 3.0f, juce::Colours::black.withAlpha ((juce::uint8) 0x8c));
            Theme::drawSpinner (g, slot.withSizeKeepingCentre (14.0f, 14.0f), t);
        }
        else if (status != 0)
        {
            Theme::fillRounded (g, slot, 3.0f, juce::Colours::black.withAlpha ((juce::uint8) 0x99));
            Theme::drawIcon (g, Icons::warning, slot.withSizeKeepingCentre (15.0f, 15.0f), Theme::accentSoft);
        }
        else if (current)
        {
            Theme::fillRounded (g, slot, 3.0f, juce::Colours::black.withAlpha ((juce::uint8) 0x59));
            Theme::drawIcon (g, Icons::check, slot.withSizeKeepingCentre (18.0f, 18.0f), juce::Colours::white);
            g.setColour (juce::Colours::white);
            // 32.5 is the 34 px slot inset by half the 1.5 px stroke on each side.
            g.drawRoundedRectangle (slot.getX() + 0.75f, slot.getY() + 0.75f, 32.5f, 32.5f, 3.0f, 1.5f);
        }
    }
    else if (loading)
        Theme::drawSpinner (g, slot.withSizeKeepingCentre (14.0f, 14.0f), t);
    else if (status != 0)
        Theme::drawIcon (g, Icons::warning, slot.withSizeKeepingCentre (14.0f, 14.0f), Theme::accentSoft);
    else if (current)
        Theme::drawIcon (g, Icons::check, slot.withSizeKeepingCentre (15.0f, 15.0f), juce::Colours::white);

    if (community)
    {
        Theme::drawIcon (g, Icons::heart, { W - 37.0f, y + 18.5f, 13.0f, 11.0f }, e.liked ? Theme::accent : white (0x4c));
        // The count sits right-aligned in the first 33 px of the favourite area, left of the
        // heart; zero likes shows only the heart.
        if (e.likeCount > 0)
            Theme::drawLine (g, formatLikeCount (e.likeCount), favouriteArea (W, y).withWidth (33.0f),
                             Theme::font (700, 11.0f, 0.2f), white (0x8c), juce::Justification::centredRight);
    }

    // The menu button appears on the hovered row and on the row whose menu is open, and only for
    // entries that have a menu.
    if ((i == hoveredRow || (menuEntryId.isNotEmpty() && e.info.id == menuEntryId)) && browser->hasRowMenu (e))
    {
        // Backed while its menu is open or the pointer is on the button itself.
        if ((menuEntryId.isNotEmpty() && e.info.id == menuEntryId) || i == hoveredMenuRow)
            Theme::fillRounded (g, menuButtonArea (W, y), 4.0f, white (0x1f));
        Theme::drawIcon (g, Icons::more, menuButtonArea (W, y).reduced (5.0f),
                         i == hoveredMenuRow ? juce::Colours::white : white (0xcc));
    }

    // The text ends 12 px before the menu button.
    float textW = std::max (0.0f, menuButtonArea (W, y).getX() - 12.0f - textX);
    if (dated)
    {
        // The date takes up to 64 px at the right end of the text area, followed by a 12 px gap
        // before the rest.
        const float dw = std::min (64.0f, textW);
        Theme::drawLine (g, formatRowDate (e.timeMs), { textX + textW - dw, y, dw, 48.0f }, Theme::font (500, 11.0f, 0.2f),
                         white (0x80), juce::Justification::centredLeft);
        textW = std::max (0.0f, textW - dw - 12.0f);
    }
    float nameW = textW;
    if (wide)
    {
        // The name is capped at 200 px and the rest, after a 12 px gap, goes to the description.
        // The recorded width depends only on W and dated, so each row gives the same value.
        nameW = std::min (200.0f, textW);
        const float descX = textX + nameW + 12.0f;
        const float descW = std::max (0.0f, textW - nameW - 12.0f);
        descriptionWidth = descW;
        if (community)
            Theme::drawLine (g, e.info.description, { descX, y, descW, 48.0f }, Theme::font (500, 12.0f, 0.2f),
                             white (0x8c), juce::Justification::centredLeft);
    }

    Theme::drawLine (g, e.info.name, { textX, y + 8.0f, nameW, 17.0f }, Theme::font (700, 13.0f, 0.2f),
                     status != 0 ? white (0xa6) : juce::Colours::white, juce::Justification::centredLeft);
    const auto secondFont = Theme::font (600, 11.0f, 0.2f);
    if (status != 0)
    {
        // Status 2 and every other non-zero status each get their own line. The early return drops
        // the author or file line and the plugin icon.
        Theme::drawLine (g, status == 2 ? "Needs a newer version of Kestrunel" : "File is damaged",
                         { textX, y + 26.0f, nameW, 14.0f }, secondFont, Theme::accentSoft, juce::Justification::centredLeft);
        return;
    }
    juce::String second;
    if (e.kind == PresetLibrary::EntryKind::file)
    {
        // The file's own name: the part after the last path separator of this platform.
        const int slash = e.filePath.lastIndexOfChar (juce::File::getSeparatorChar());
        second = slash >= 0 ? e.filePath.substring (slash + 1) : e.filePath;
    }
    else
        second = "By " + FontFallback::isolated (e.info.author);
    float secondX = textX;
    // Cloud presets from the plugin source get a small icon, and their second line moves 16 px
    // right and loses that width.
    if (e.kind == PresetLibrary::EntryKind::cloud && e.cloud.source == "plugin")
    {
        Theme::drawLoomstedIcon (g, { textX, y + 27.5f, 11.0f, 11.0f }, 1.0f);
        secondX += 16.0f;
    }
    Theme::drawLine (g, second, { secondX, y + 26.0f, std::max (0.0f, nameW - (secondX - textX)), 14.0f }, secondFont,
                     white (0x99), juce::Justification::centredLeft);
}

//==============================================================================
void Browser::RowList::mouseMove (const juce::MouseEvent& e)
{
    const int row = rowAt (e.position);
    // Menu hover counts only on rows that have a menu, and only with the pointer inside the
    // button.
    const int menuRow = row >= 0 && browser->hasRowMenu (entries.getReference (row)) && inMenuButton (row, e.position) ? row : -1;
    // Repaints and updates the host's description only when the hover changes, not on every move.
    if (row != hoveredRow || menuRow != hoveredMenuRow)
    {
        hoveredRow = row;
        hoveredMenuRow = menuRow;
        repaint();
        browser->getHost()->setDescription (row >= 0 ? rowDescription (entries.getReference (row)) : juce::String());
    }
    setMouseCursor (row >= 0 ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
    // Runs on every move, because leaving or entering the favourite area changes whether a tip is
    // due within the same row.
    updateTip (e.position);
}

void Browser::RowList::mouseExit (const juce::MouseEvent&)
{
    hoveredRow = -1;
    hoveredMenuRow = -1;
    repaint();
    browser->getHost()->setDescription ({});
    closeTip();
    tipRow = -1;
}

void Browser::RowList::mouseDown (const juce::MouseEvent& e)
{
    // Any press dismisses the card and cancels a pending one.
    closeTip();
    if (e.mods.isRightButtonDown())
    {
        const int row = rowAt (e.position);
        if (row >= 0)
            browser->openRowMenu (entries.getReference (row),
                                  browser->getHost()->getContentPoint (this, e.position.roundToInt()));
    }
}

void Browser::RowList::mouseUp (const juce::MouseEvent& e)
{
    const int row = rowAt (e.position);
    // Drags, right or popup clicks and clicks below the last row do nothing on release.
    if (movedWhilePressed (e) || e.mods.isRightButtonDown() || e.mods.isPopupMenu() || row < 0)
        return;
    const auto entry = entries.getReference (row); // the rows may be replaced by what follows
    const int y = row * rowHeight;
    if (browser->hasRowMenu (entry) && inMenuButton (row, e.position))
    {
        // The menu opens 4 px below the button, its right edge in line with the button's.
        const auto button = menuButtonArea ((float) getWidth(), (float) y).toNearestInt();
        // Anchored at the button's right edge minus the menu's width, so the menu's right edge
        // lines up with the button's.
        browser->openRowMenu (entry, browser->getHost()->getContentPoint (
                                         this, { button.getRight() - PresetMenu::menuWidth, button.getBottom() + 4 }));
        return;
    }
    if (isCommunity (entry) && inFavourite (row, e.position))
    {
        // Only when the host accepts the change is an event sent. entry still holds the old state,
        // so a preset that was liked reports an unfavourite.
        if (browser->getHost()->setLiked (entry.cloud.id, ! entry.liked))
        {
            auto props = PresetLibrary::analyticsProperties (entry);
            props.set ("list", PresetLibrary::tabName (browser->getTab()));
            trackEvent (entry.liked ? "preset_unfavorite" : "preset_favorite", props);
        }
        return;
    }
    browser->trackPresetSelect (entry);
    browser->getHost()->loadPreset (entry);
}

void Browser::RowList::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    closeTip();
    tipRow = -1;
    // Passed to the viewport in its own coordinates, so the list scrolls while the pointer is over
    // it.
    browser->getViewport().mouseWheelMove (e.getEventRelativeTo (&browser->getViewport()), wheel);
}

//==============================================================================
void Browser::RowList::closeTip()
{
    // Only asks the host to close when a card exists, but always bumps the generation so any
    // delayed show already scheduled is dropped.
    if (tip != nullptr)
        browser->getHost()->closeTip();
    tip = nullptr;
    ++tipGeneration;
}

void Browser::RowList::updateTip (juce::Point<float> p)
{
    // No tip for no row, over the menu button, over the favourite area or when the description
    // fits.
    int candidate = hoveredRow;
    if (hoveredRow < 0 || hoveredMenuRow >= 0 || inFavourite (hoveredRow, p)
        || ! descriptionTruncated (entries.getReference (hoveredRow)))
        candidate = -1;
    // Same candidate as before: a card already shown stays and a pending delay keeps running.
    if (candidate == tipRow)
        return;
    const bool wasShown = tip != nullptr;
    closeTip();
    tipRow = candidate;
    if (candidate < 0)
        return;
    // Moving from a shown card to another row shows the new one at once, with no delay.
    if (wasShown)
    {
        showTip (candidate);
        return;
    }
    // The weak reference and the generation check let the delayed call do nothing if the list is
    // gone, the row changed or the tip was closed meanwhile.
    juce::WeakReference<RowList> self (this);
    const int generation = tipGeneration;
    juce::Timer::callAfterDelay (450, [self, candidate, generation] {
        if (auto* list = self.get(); list != nullptr && list->tipRow == candidate && list->tipGeneration == generation)
            list->showTip (candidate);
    });
}

void Browser::RowList::showTip (int row)
{
    // Guards against a row index that no longer fits the current entries.
    if (row < 0 || row >= entries.size())
        return;
    auto* host = browser->getHost();
    // The anchor is 24 px down the row, in the host's content coordinates; b is the browser's
    // top-right corner in the same coordinates.
    const auto a = host->getContentPoint (this, { getWidth() / 2, rowHeight * row + 24 });
    const auto b = host->getContentPoint (browser, { browser->getWidth(), 0 });
    auto card = std::make_unique<DescriptionTip> (entries.getReference (row).info.description, (float) a.y);
    const auto where = card->topLeftFor ((float) b.x);
    // The card is moved to the host; tip keeps a plain pointer, which this code only compares with
    // null to know a card is up.
    tip = card.get();
    host->showTip (std::move (card), where);
}
} // namespace Kestrunel
