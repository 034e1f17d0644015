/*
 * Builds and runs the preset panel: the constructor wires the child views and subscribes to the
 * library, its cloud art, the account and the processor, and from then on every visible change
 * goes through refreshRows, which asks the library for the current tab's entries, hands them to
 * the row list, picks the empty state and lays out again. Change messages only raise flags;
 * frameTick, called from outside, turns them into one refresh per frame however many arrived.
 * Typing filters at once, and on community tabs also sets a deadline that a 33 ms timer polls
 * before asking the library to search remotely; the same timer repaints the loading row. Toasts
 * carry a serial so a button closes only the request it ran for, and setToastHolder can move the
 * toast into another component, which resized then places in that component's coordinates.
 */
#include "Browser.h"

#include "processor/KestrunelProcessor.h"
#include "services/AccountService.h"
#include "services/Analytics.h"
#include "services/BrowserLauncher.h"
#include "services/DeviceSettings.h"

namespace Kestrunel
{
// Shown in the Import button's description, in the empty My Presets message, and on the folder
// line when it is at least 200 pixels wide.
const juce::String Browser::myPresetsDisplayPath { juce::CharPointer_UTF8 ("Documents \xe2\x80\xba Zarmik \xe2\x80\xba My Presets") };

namespace
{
    // Caption of the scope chip in the search box; any scope other than factory or my_presets
    // falls to the default, so a new scope value would read "All Community".
    juce::String scopeTitle (PresetLibrary::Scope scope)
    {
        switch (scope)
        {
            case PresetLibrary::Scope::factory: return "Factory";
            case PresetLibrary::Scope::my_presets: return "My Presets";
            default: return "All Community";
        }
    }
} // namespace

// Children are created before any is added, and the adding order sets the stacking: later children
// draw above earlier ones.
Browser::Browser (UIHost* h) : host (h)
{
    tabStrip = std::make_unique<TabStrip> (this);
    rowList = std::make_unique<RowList> (this);
    emptyState = std::make_unique<EmptyState>();
    toastView = std::make_unique<ToastView>();
    sourceFilter = std::make_unique<SourceFilter> (this, juce::String (juce::CharPointer_UTF8 ("\xc2\xb7")));

    addAndMakeVisible (*tabStrip);
    // Added hidden: refreshRows decides from the tab whether the filter, the folder buttons and
    // the empty state show.
    addChildComponent (*sourceFilter);
    addAndMakeVisible (searchButton);
    addChildComponent (searchField);
    addChildComponent (closeSearchButton);
    addAndMakeVisible (viewport);
    addChildComponent (*emptyState);
    addChildComponent (showFolderButton);
    addChildComponent (importButton);
    addChildComponent (*toastView); // last: a toast covers whatever of the browser it stands over

    searchButton.setIcon (Icons::search, 14.0f, 14.0f);
    searchButton.cornerRadius = 15.0f;
    searchButton.onClick = [this] { toggleSearch(); };
    closeSearchButton.setIcon (Icons::close, 8.0f, 8.0f);
    closeSearchButton.cornerRadius = 4.0f;
    closeSearchButton.onClick = [this] { leaveSearch(); };

    searchField.setMultiLine (false);
    searchField.setFont (Theme::font (600, 12.0f, 0.2f));
    searchField.setTextToShowWhenEmpty ("Name", juce::Colours::white.withAlpha ((juce::uint8) 0x73));
    searchField.setColour (juce::TextEditor::backgroundColourId, juce::Colour (0x00000000));
    searchField.setColour (juce::TextEditor::outlineColourId, juce::Colour (0x00000000));
    searchField.setColour (juce::TextEditor::focusedOutlineColourId, juce::Colour (0x00000000));
    searchField.setColour (juce::TextEditor::textColourId, juce::Colours::white);
    searchField.setColour (juce::CaretComponent::caretColourId, Theme::accent);
    searchField.setColour (juce::TextEditor::highlightColourId, Theme::accent.withAlpha ((juce::uint8) 0x66));
    // The indent is the caret's room before the first character; the field stands that much
    // further left, so the text keeps its place.
    searchField.setIndents (TextField::caretRoom, 9);
    // Routes typing to textEditorTextChanged and Escape to textEditorEscapeKeyPressed.
    searchField.addListener (this);

    // False keeps ownership with rowList's unique_ptr; the destructor detaches it before deleting
    // it.
    viewport.setViewedComponent (rowList.get(), false);
    // Only a vertical scrollbar; rows never scroll sideways.
    viewport.setScrollBarsShown (true, false, false, false);
    viewport.setScrollBarThickness (6);
    viewport.getVerticalScrollBar().setColour (juce::ScrollBar::thumbColourId, Theme::lineStrong);
    // Closing only hides the toast; the component listener added next sees that and calls resized,
    // so the empty state takes back the room.
    toastView->onClose = [this] { toastView->setVisible (false); };
    toastView->addComponentListener (this);
    // With no action set, a click does nothing.
    emptyState->actionButton.onClick = [this] {
        if (auto action = emptyAction)
            action();
    };
    emptyState->linkButton.onClick = [this] {
        if (auto link = emptyLink)
            link();
    };

    showFolderButton.setFont (700, 11.0f);
    showFolderButton.onClick = [this] { host->showMyPresetsFolder(); };
    showFolderButton.host = host;
    showFolderButton.description = "My Presets shows the preset files in this folder, the same folder Zarmik Loomsted saves to";
    importButton.setIcon (Icons::plus, 10.0f, 10.0f);
    importButton.setFont (700, 11.0f);
    importButton.onClick = [this] { importPresets(); };
    importButton.host = host;
    importButton.description = juce::String (juce::CharPointer_UTF8 ("Import a preset file from anywhere on this computer \xc2\xb7 Copies it into "))
                             + myPresetsDisplayPath;

    // The broadcasters are kept so the destructor removes the same objects and
    // changeListenerCallback can tell them apart by pointer.
    auto& library = host->getLibrary();
    library.addChangeListener (this);
    listenedArt = &library.getCloud().artBroadcaster;
    listenedArt->addChangeListener (this);
    listenedAccount = &host->getAccount();
    listenedAccount->addChangeListener (this);
    listenedProcessor = &host->getProcessor();
    listenedProcessor->addChangeListener (this);

    // The browser opens on the factory tab with no search; refreshRows shows whatever the library
    // has at once.
    library.refresh (PresetLibrary::Tab::factory, {});
    refreshRows();
}

// Listeners go first so no change message reaches a half-destroyed browser; the viewport lets go
// of the row list before it is deleted, and the toast stops reporting to this browser before it
// goes.
Browser::~Browser()
{
    host->getLibrary().removeChangeListener (this);
    listenedArt->removeChangeListener (this);
    listenedAccount->removeChangeListener (this);
    listenedProcessor->removeChangeListener (this);
    importChooser.reset();
    sourceFilter.reset();
    toastView->removeComponentListener (this);
    toastView.reset();
    emptyState.reset();
    viewport.setViewedComponent (nullptr, false);
    rowList.reset();
}

//==============================================================================
juce::String Browser::tabTitle (PresetLibrary::Tab tab)
{
    // Linear lookup in the tab strip's caption table; a tab missing from it gives an empty title,
    // so messages built from it lose the name.
    for (const auto& t : TabStrip::tabs)
        if (t.tab == tab)
            return t.caption;
    return {};
}

bool Browser::isCommunityTab (PresetLibrary::Tab tab) noexcept
{
    // The three community tabs; factory and my_presets are local lists that load without the
    // service.
    return tab == PresetLibrary::Tab::favorited || tab == PresetLibrary::Tab::featured || tab == PresetLibrary::Tab::new_;
}

juce::String Browser::searchText() const
{
    // Trimmed, so a field holding only spaces counts as no search.
    return searchField.getText().trim();
}

int Browser::statusOf (const juce::String& entryId) const
{
    const auto it = rowStates.find (entryId);
    // Zero means no status: setPresetStatus erases an entry set to zero, so the map holds only
    // non-zero statuses.
    return it == rowStates.end() ? 0 : it->second;
}

bool Browser::isOffline() const
{
    return host->getAccount().isOffline();
}

bool Browser::communityClosed() const
{
    // Local tabs are never closed; a community tab is closed when offline or when no service is
    // configured.
    return isCommunityTab (currentTab) && (isOffline() || ! PresetCloud::isConfigured());
}

bool Browser::isCommunitySearch() const
{
    // True only with the search row open, some trimmed text and a community tab.
    return searchMode && searchText().isNotEmpty() && isCommunityTab (currentTab);
}

bool Browser::showsSourceFilter() const
{
    // Only Featured and New have the filter, and it hides while their lists cannot load or while a
    // community search replaces the list.
    return (currentTab == PresetLibrary::Tab::featured || currentTab == PresetLibrary::Tab::new_) && ! communityClosed()
        && ! isCommunitySearch();
}

void Browser::setClock (std::function<juce::uint32()> c)
{
    clock = std::move (c);
}

juce::uint32 Browser::nowMs() const
{
    // The injected clock, when set, replaces the wrapping millisecond counter for the search
    // deadline.
    return clock ? clock() : juce::Time::getMillisecondCounter();
}

//==============================================================================
void Browser::refreshRows()
{
    // A closed tab asks the library for nothing and shows no rows; the empty state then explains
    // why.
    const bool closed = communityClosed();
    const auto entries = closed ? juce::Array<PresetLibrary::Entry>() : host->getLibrary().entriesFor (currentTab, searchText());
    searchButton.setVisible (! closed);
    // The placeholder names more fields on community scope than on local scope.
    searchField.setTextToShowWhenEmpty (PresetLibrary::scopeOf (currentTab) == PresetLibrary::Scope::community
                                            ? "Name, creator or description"
                                            : "Name",
                                        juce::Colours::white.withAlpha ((juce::uint8) 0x73));
    // Visibility is set before resized below, because resized reserves the folder row only while
    // the Import button is visible.
    const bool mine = currentTab == PresetLibrary::Tab::my_presets;
    showFolderButton.setVisible (mine);
    importButton.setVisible (mine);
    // Its visibility likewise decides whether resized reserves a filter row.
    sourceFilter->setVisible (showsSourceFilter());
    sourceFilter->repaint();

    // The row count passed on picks the empty state: any row hides it.
    rowList->setEntries (entries);
    updateEmptyState (entries.size());
    tabStrip->clampScroll();
    // The bands above the list may have appeared or gone, so the layout is redone here.
    resized();
    repaint();
}

// Picks one message by precedence: no service, offline, loading (searching or not), failed, no
// search hits, empty My Presets, no favorites, filter leaves nothing, else the generic one. A
// community tab offline with text typed shows the offline message, not "no match".
void Browser::updateEmptyState (int rows)
{
    emptyState->setVisible (rows == 0);
    if (rows != 0)
        return;

    auto& library = host->getLibrary();
    const auto text = searchText();
    const auto iconColour = juce::Colours::white.withAlpha ((juce::uint8) 0xb2);
    // Queried with the same tab and text the list used, so the message matches the rows just
    // shown.
    const auto status = library.listStatus (currentTab, text);
    auto& action = emptyState->actionButton;
    auto& link = emptyState->linkButton;
    // Each branch that has an action sets the primary style and stores the callback the button's
    // lambda runs.
    const auto withAction = [&] (const juce::String& caption, std::function<void()> onClick) {
        action.setStyleAndText (DesignButton::primary, caption);
        emptyAction = std::move (onClick);
        action.setVisible (true);
    };
    const auto clearSearch = [this] {
        // Emptying the field by program is a text change like a typed one: clear() reports none.
        searchField.setText ({}, true);
    };

    if (isCommunityTab (currentTab) && ! PresetCloud::isConfigured())
    {
        // Without an address for the service no list can load, whatever the connection: there is
        // nothing to try again.
        emptyState->show (Icons::cloud, iconColour, "Community presets aren't set up",
                          "This copy of Kestrunel has no address for them. Your files in My Presets and every factory preset still work.",
                          false);
    }
    else if (isCommunityTab (currentTab) && isOffline())
    {
        emptyState->show (Icons::wifiOff, iconColour, tabTitle (currentTab) + " needs a connection",
                          "Your files in My Presets and every factory preset still work offline.", false);
        // Retry asks the account to refresh; its change message sets accountChanged, and frameTick
        // then reloads the library and the rows.
        withAction ("Retry", [this] { host->getAccount().requestRefresh(); });
    }
    else if (status == PresetCloud::LoadState::loading && text.isNotEmpty())
        emptyState->show (Icons::search, iconColour, "Searching community presets", {}, false);
    else if (status == PresetCloud::LoadState::loading)
        emptyState->show (Icons::cloud, iconColour, "Loading presets", {}, false);
    else if (status == PresetCloud::LoadState::failed)
    {
        emptyState->show (Icons::wifiOff, iconColour, "Couldn't reach Zarmik", "Check your connection and try again.", false);
        withAction ("Try Again", [this] {
            // Reloads the same tab and search, then rebuilds at once so the state the library is
            // in now shows without waiting for a change message.
            host->getLibrary().refresh (currentTab, searchText());
            refreshRows();
        });
    }
    else if (text.isNotEmpty())
    {
        if (currentTab == PresetLibrary::Tab::factory)
            emptyState->show (Icons::search, iconColour, "No factory presets match", "Try another name.", false);
        else if (currentTab == PresetLibrary::Tab::my_presets)
            emptyState->show (Icons::search, iconColour, "Nothing in My Presets matches", "Try another name.", false);
        else
            emptyState->show (Icons::search, iconColour, "No community presets match", "Try another name or creator.", false);
        // Clearing the text goes through textEditorTextChanged, which rebuilds the rows for the
        // empty search.
        withAction ("Clear Search", clearSearch);
    }
    else if (currentTab == PresetLibrary::Tab::my_presets)
    {
        // The only empty state drawn with a dashed frame.
        emptyState->show (Icons::file, iconColour, "No presets yet",
                          "My Presets shows the preset files in " + myPresetsDisplayPath
                              + ". Save one there from Zarmik Loomsted, or import a file.",
                          true);
        withAction ("Import File", [this] { importPresets(); });
        link.setText (juce::String (juce::CharPointer_UTF8 ("Get Zarmik Loomsted \xe2\x80\xba")));
        // The string passed to the host names where the link was clicked.
        emptyLink = [this] { host->openLoomstedLink ("empty_my_presets"); };
        link.setVisible (true);
    }
    else if (currentTab == PresetLibrary::Tab::favorited)
        emptyState->show (Icons::heart, iconColour, "No favorites yet",
                          "Favorite a preset here or in the Zarmik app and it shows up in this list.", false);
    else if ((currentTab == PresetLibrary::Tab::featured || currentTab == PresetLibrary::Tab::new_)
             && library.loomstedPresetsOnly())
    {
        emptyState->show (Icons::search, iconColour, "No presets made in Loomsted yet",
                          "Presets published from Zarmik Loomsted show up here. Choose All to see the Zarmik app's too.",
                          false);
        // Turns the filter off; setSourceFilter rebuilds the rows, which lays this message away.
        withAction ("Show All", [this] { setSourceFilter (false); });
    }
    else
        emptyState->show (Icons::search, iconColour, "Nothing here yet", "Presets from the Zarmik community show up here.",
                          false);
    // Lays out the new texts even when the bounds did not change and so no resize would come.
    emptyState->resized();
}

//==============================================================================
void Browser::toggleSearch()
{
    // Opening shows the field and takes focus; closing empties it and resets the search event, so
    // the next search reports again.
    const bool wasOpen = searchMode;
    searchMode = ! searchMode;
    if (wasOpen)
    {
        // This emptying does not pass through textEditorTextChanged, so refreshRows below does the
        // rebuild.
        searchField.clear();
        searchEventSent = false;
    }
    searchField.setVisible (searchMode);
    closeSearchButton.setVisible (searchMode);
    resized();
    refreshRows();
    // Focus is taken only after the field is visible; a hidden component cannot take it.
    if (! wasOpen)
        searchField.grabKeyboardFocus();
}

// Same steps as closing through toggleSearch, run for the close button and Escape, whatever the
// current state.
void Browser::leaveSearch()
{
    searchField.clear();
    searchEventSent = false;
    searchMode = false;
    searchField.setVisible (false);
    closeSearchButton.setVisible (false);
    resized();
    refreshRows();
}

void Browser::textEditorEscapeKeyPressed (juce::TextEditor&)
{
    leaveSearch();
}

// Local tabs filter at once through refreshRows; community tabs also push a remote search
// deadline. Typing "pad" on Featured moves the deadline to 350 ms after each key, and the library
// is asked once, about 350 ms after the last one.
void Browser::textEditorTextChanged (juce::TextEditor&)
{
    // A new search shows its first result at the top, wherever the list before it was scrolled.
    viewport.setViewPosition (0, 0);
    refreshRows();
    const auto text = searchText();
    if (text.isEmpty())
        searchEventSent = false;
    else if (! searchEventSent)
    {
        // One search event per stretch of non-empty text; emptying the field or closing search
        // arms it again.
        searchEventSent = true;
        juce::NamedValueSet props;
        props.set ("scope", PresetLibrary::scopeName (PresetLibrary::scopeOf (currentTab)));
        trackEvent ("search", props);
    }
    if (! isCommunityTab (currentTab))
        return;
    // Zero means "nothing pending", so a deadline that lands on zero moves on by a millisecond.
    searchDeadline = nowMs() + searchDelayMs;
    if (searchDeadline == 0)
        searchDeadline = 1;
    // Restarting the timer on each key is harmless: only the deadline decides when the refresh
    // runs.
    startTimer (33);
}

// Worked wrap: a deadline of 100 and a counter of 4294967200 differ by 4294967100, which as int32
// is -196, so the deadline is not yet reached.
void Browser::timerCallback()
{
    // The counter wraps every 49.7 days: the deadline is reached when the signed distance to it
    // is no longer positive.
    if (searchDeadline != 0 && (juce::int32) (nowMs() - searchDeadline) >= 0)
    {
        searchDeadline = 0;
        host->getLibrary().refresh (currentTab, searchText());
    }
    // While a preset loads, the row list is repainted on every tick so its loading mark animates.
    if (loadingId.isNotEmpty())
        rowList->repaint();
    // The timer stops only when neither a search is pending nor a preset is loading; either one
    // starts it again.
    if (searchDeadline == 0 && loadingId.isEmpty())
        stopTimer();
}

// Changing tabs resets search, hides any toast and scrolls to the top before asking the library
// for the new list.
void Browser::selectTab (PresetLibrary::Tab tab)
{
    currentTab = tab;
    searchEventSent = false;
    // The tab strip scrolls the chosen pill into view, animated.
    tabStrip->scrollToTab (tab, true);
    searchField.clear();
    searchMode = false;
    searchField.setVisible (false);
    closeSearchButton.setVisible (false);
    resized();
    // The first rebuild shows the new tab's layout at once; the one after the library refresh
    // picks up the state that refresh left, such as loading.
    refreshRows();
    toastView->setVisible (false);
    viewport.setViewPosition (0, 0);
    host->getLibrary().refresh (tab, {});
    refreshRows();
}

// Setting the current value again does nothing, so no duplicate analytics event goes out.
void Browser::setSourceFilter (bool loomstedOnly)
{
    auto& library = host->getLibrary();
    if (loomstedOnly == library.loomstedPresetsOnly())
        return;
    library.setLoomstedPresetsOnly (loomstedOnly);
    juce::NamedValueSet props;
    props.set ("filter", loomstedOnly ? "loomsted" : "all");
    props.set ("tab", PresetLibrary::tabName (currentTab));
    trackEvent ("source_filter", props);
    viewport.setViewPosition (0, 0);
    refreshRows();
}

// An empty id ends the loading mark; the timer then stops on its next tick if no search is
// pending.
void Browser::setLoadingPreset (const juce::String& entryId)
{
    loadingId = entryId;
    rowList->repaint();
    if (entryId.isNotEmpty())
        startTimer (33);
}

// Zero removes the row's status rather than storing it, keeping statusOf's default meaningful.
void Browser::setPresetStatus (const juce::String& entryId, int status)
{
    if (status == 0)
        rowStates.erase (entryId);
    else
        rowStates[entryId] = status;
    rowList->repaint();
}

// The search property is "none" with search closed or empty, else "community" or "local":
// searching "bass" in My Presets reports "local".
void Browser::trackPresetSelect (const PresetLibrary::Entry& entry)
{
    auto props = PresetLibrary::analyticsProperties (entry);
    props.set ("list", PresetLibrary::tabName (currentTab));
    props.set ("search", ! searchMode || searchText().isEmpty() ? "none" : (isCommunitySearch() ? "community" : "local"));
    props.set ("outcome", "loaded");
    trackEvent ("preset_select", props);
}

//==============================================================================
std::vector<MenuItem> Browser::rowMenuItems (const PresetLibrary::Entry& entry)
{
    // Files get Show in Folder and Move to Trash; cloud entries with an id get Save As; any other
    // entry gets no items, and hasRowMenu then reports no menu.
    std::vector<MenuItem> items;
    if (entry.kind == PresetLibrary::EntryKind::file)
    {
        // The path is captured by value, so the item still works after the row list changes.
        items.push_back ({ "Show in Folder", [path = entry.filePath] { openFolder (juce::File (path).getParentDirectory()); }, false, false });
        items.push_back ({ "Move to Trash", [h = host, entry] { h->trashPreset (entry); }, true, true });
    }
    else if (entry.cloud.id.isNotEmpty())
        items.push_back ({ juce::String (juce::CharPointer_UTF8 ("Save As\xe2\x80\xa6")), [h = host, entry] { h->saveEntryAs (entry); },
                           false, false });
    return items;
}

bool Browser::hasRowMenu (const PresetLibrary::Entry& entry)
{
    return ! rowMenuItems (entry).empty();
}

void Browser::openRowMenu (const PresetLibrary::Entry& entry, juce::Point<int> contentPoint)
{
    auto items = rowMenuItems (entry);
    if (items.empty())
        return;
    // The menu closes itself through the host.
    auto menu = std::make_unique<PresetMenu> (entry.info.name, std::move (items), [h = host] { h->closePopup(); });
    // The weak reference makes the close callback do nothing once the row list is gone, and the id
    // check keeps the mark of a menu opened meanwhile on another row.
    menu->onClosed = [list = juce::WeakReference<RowList> (rowList.get()), id = entry.info.id] {
        if (auto* l = list.get(); l != nullptr && l->getMenuEntryId() == id)
            l->setMenuEntryId ({});
    };
    host->showPopup (std::move (menu), contentPoint);
    // Marks the row whose menu is open so the list can draw it that way.
    rowList->setMenuEntryId (entry.info.id);
}

//==============================================================================
void Browser::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    // Only flags here: the editor's frame timer takes them in (frameTick).
    if (source == listenedArt)
        artDirty = true;
    else if (source == listenedAccount)
        accountChanged = true;
    else
        rowsDirty = true;

    // Processor changes also fall into the else above and set rowsDirty; here the current preset's
    // failure mark, if any, is also dropped.
    if (source == listenedProcessor)
    {
        // A later successful load of an entry that once failed clears its mark.
        const auto currentId = host->getProcessor().getCurrentPreset().id;
        if (currentId.isNotEmpty() && rowStates.erase (currentId) > 0)
            rowsDirty = true;
    }
}

// An account change reloads the library and rebuilds, which also covers rows and art, so their
// flags are dropped; a rows rebuild likewise repaints, which covers art.
void Browser::frameTick()
{
    if (accountChanged)
    {
        accountChanged = false;
        rowsDirty = false;
        artDirty = false;
        host->getLibrary().refresh (currentTab, searchText());
        refreshRows();
    }
    if (rowsDirty)
    {
        rowsDirty = false;
        artDirty = false;
        refreshRows();
    }
    if (artDirty)
    {
        artDirty = false;
        rowList->repaint();
    }
}

//==============================================================================
int Browser::toastHeight() const
{
    // As tall as what the toast draws, and never taller than the browser less its margins, so
    // that its title and close button always show.
    return std::max (0, std::min (toastView->heightFor (getWidth() - 20), getHeight() - 20));
}

void Browser::resized()
{
    const int W = getWidth(), H = getHeight();
    // The tab band is 48 pixels, or the whole height when the browser is shorter.
    const int th = std::min (48, H);
    int top = th;
    int innerRight = W - 8;
    if (searchButton.isVisible())
    {
        // Centred in the tab band below a 10 pixel margin: with th at 48 the y is 10 + (-2)/2 = 9.
        searchButton.setBounds (W - 38, 10 + (th - 20 - 30) / 2, 30, 30);
        // The tab strip stops 4 pixels before the search button.
        innerRight = W - 38 - 4;
    }
    tabStrip->setBounds (10, 10, std::max (0, innerRight - 10), 28);

    if (searchMode)
    {
        const int y0 = top;
        // Each band takes its height or whatever is left, so top never passes the browser's
        // height.
        top += std::min (42, H - top);
        searchBox = { 10.0f, (float) y0, (float) W - 20.0f, 32.0f };
        closeSearchButton.setBounds (W - 35, y0 + 5, 22, 22);
        // The chip is as wide as its caption plus 14 pixels of padding; the field starts after it.
        const float w = Theme::textWidth (scopeTitle (PresetLibrary::scopeOf (currentTab)), Theme::font (700, 10.0f, 0.2f));
        scopeChip = { 40.0f, (float) y0 + 7.0f, w + 14.0f, 18.0f };
        const int c = juce::roundToInt (w + 14.0f);
        // With W at 300 and a 40 pixel caption, c is 54: the field spans from 102 less the caret
        // room to 262, just before the close button at 265.
        searchField.setBounds (c + 48 - TextField::caretRoom, y0 + 5, std::max (0, W - 86 - c) + TextField::caretRoom, 22);
    }

    folderLine = {};
    if (importButton.isVisible())
    {
        const int y1 = top;
        top += std::min (38, H - top);
        // Buttons are placed from the right: Import, a 6 pixel gap, then Show Folder, each keeping
        // its ideal width centred on a slot no wider than the room left down to x = 10.
        const int iw = importButton.getIdealWidth (10), sw = showFolderButton.getIdealWidth (9);
        int right = W - 10;
        const auto place = [&] (DesignButton& b, int ideal) {
            const int slot = std::max (0, std::min (ideal, right - 10));
            b.setBounds (right - slot + (slot - ideal) / 2, y1, ideal, 28);
            right -= slot;
        };
        place (importButton, iw);
        right -= 6;
        place (showFolderButton, sw);
        // The folder line gets the rest, 8 pixels short of Show Folder; paint skips it when
        // nothing is left.
        folderLine = { 10.0f, (float) y1, (float) std::max (0, right - 8 - 10), 28.0f };
    }

    if (sourceFilter->isVisible())
    {
        const int y2 = top;
        top += std::min (38, H - top);
        // Wide enough for both segments and a 6 pixel gap, capped at the browser's inner width.
        const int f = juce::roundToInt (sourceFilter->segmentWidth (1) + sourceFilter->segmentWidth (0) + 6.0f);
        sourceFilter->setBounds (10, y2 + 1, std::min (f, W - 20), 26);
    }

    const int remaining = std::max (0, H - top);
    viewport.setBounds (0, top, W, remaining);
    // The row list follows the viewport's visible width; its height is left to the list.
    rowList->setSize (viewport.getMaximumVisibleWidth(), rowList->getHeight());
    rowList->setSize (viewport.getMaximumVisibleWidth(), rowList->getHeight());

    // The empty state keeps above a toast, so that the toast never hides its buttons.
    int emptyBottom = H - 10;
    if (toastView->isVisible())
    {
        const int h = toastHeight();
        auto* holder = toastView->getParentComponent();
        // Bounds are first worked out in the browser's own coordinates, at its head or foot.
        const juce::Rectangle<int> toastBounds (10, toastPlace == ToastPlace::browserHead ? 10 : H - h - 10, W - 20, h);
        if (holder == this || holder == nullptr)
            toastView->setBounds (toastBounds);
        else if (toastPlace == ToastPlace::holderFoot)
            toastView->setBounds (holder->getLocalArea (this, toastBounds).withY (holder->getHeight() - h - 10));
        else
            toastView->setBounds (holder->getLocalArea (this, toastBounds));
        // The empty state ends 10 pixels above the toast.
        emptyBottom = H - h - 20;
    }
    emptyState->setBounds (10, top, std::max (0, W - 20), std::max (0, emptyBottom - top));
}

void Browser::moved()
{
    // A toast held elsewhere follows the browser.
    if (isToastHeldElsewhere())
        resized();
}

// Null means the browser itself; the place is kept only for an outside holder, since inside the
// browser the toast always stands at the foot.
void Browser::setToastHolder (juce::Component* holder, ToastPlace place)
{
    if (holder == nullptr)
        holder = this;
    toastPlace = holder != this ? place : ToastPlace::browserFoot;
    // Adding to a new parent takes the toast out of the old one, so it is moved only when the
    // holder changes.
    if (toastView->getParentComponent() != holder)
    {
        if (holder == this)
            addChildComponent (*toastView); // above every other part of the browser
        else
            holder->addChildComponent (*toastView);
    }
    resized();
}

// Only the toast is listened to, so this runs when it shows or hides.
void Browser::componentVisibilityChanged (juce::Component&)
{
    resized();
}

void Browser::paint (juce::Graphics& g)
{
    Theme::fillRounded (g, getLocalBounds().toFloat(), 5.0f, Theme::panel);
    if (searchMode)
    {
        Theme::fillRounded (g, searchBox, 5.0f, Theme::line);
        Theme::drawIcon (g, Icons::search, { searchBox.getX() + 10.0f, searchBox.getCentreY() - 6.0f, 12.0f, 12.0f },
                         juce::Colours::white.withAlpha ((juce::uint8) 0x80));
        Theme::fillRounded (g, scopeChip, 9.0f, juce::Colours::white.withAlpha ((juce::uint8) 0x1a));
        Theme::drawLine (g, scopeTitle (PresetLibrary::scopeOf (currentTab)), scopeChip, Theme::font (700, 10.0f, 0.2f),
                         juce::Colours::white.withAlpha ((juce::uint8) 0xcc), juce::Justification::centred);
    }
    if (folderLine.getWidth() > 0.0f && folderLine.getHeight() > 0.0f)
    {
        const auto& l = folderLine;
        Theme::drawIcon (g, Icons::folder, { l.getX(), l.getY() + l.getHeight() / 2.0f - 5.5f, 13.0f, 11.0f },
                         juce::Colours::white.withAlpha ((juce::uint8) 0x99));
        // Below 200 pixels the full path does not fit, so a short caption stands in its place.
        Theme::drawLine (g, l.getWidth() < 200.0f ? juce::String ("My Presets folder") : myPresetsDisplayPath,
                         { l.getX() + 20.0f, l.getY(), std::max (0.0f, l.getWidth() - 20.0f), l.getHeight() },
                         Theme::font (600, 11.0f, 0.2f), juce::Colours::white.withAlpha ((juce::uint8) 0x99),
                         juce::Justification::centredLeft);
    }
}

//==============================================================================
void Browser::showToast (const ToastRequest& request)
{
    auto& t = *toastView;
    t.request = request;
    ++t.serial;
    t.primaryButton.setText (request.primaryLabel);
    t.primaryButton.setVisible (request.primaryLabel.isNotEmpty());
    t.secondaryButton.setText (request.secondaryLabel);
    // The secondary button shows for kind 0 or when it has a callback; with no callback it still
    // closes the toast.
    t.secondaryButton.setVisible (request.kind == 0 || (bool) request.onSecondary);

    // A callback may show another toast: it runs from its own copy, and the toast closes only
    // when the request it ran for is still the one shown.
    const auto wire = [view = &t] (std::function<void()> ToastRequest::*which) {
        return [view, which] {
            // Callback and serial are read before the call, since the callback may replace the
            // request and bump the serial.
            const auto callback = view->request.*which;
            const auto serial = view->serial;
            if (callback)
                callback();
            if (view->serial == serial && view->onClose)
                view->onClose();
        };
    };
    t.primaryButton.onClick = wire (&ToastRequest::onPrimary);
    t.secondaryButton.onClick = wire (&ToastRequest::onSecondary);
    t.closeButton.onClick = [view = &t] {
        if (view->onClose)
            view->onClose();
    };
    t.setVisible (true);
    resized();
    t.resized();
    // A toast of the same size gets no new bounds, and so no repaint of its own: the old texts
    // would stay on screen under the new buttons.
    t.repaint();
}

// The chooser is kept as a member so it lives while the dialog is open; the safe pointer drops the
// result if the browser is gone by then.
void Browser::importPresets()
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    importChooser = std::make_unique<juce::FileChooser> ("Import Presets", home.isDirectory() ? home : juce::File(),
                                                         "*.json", true);
    juce::Component::SafePointer<Browser> self (this);
    importChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles
                                    | juce::FileBrowserComponent::canSelectMultipleItems,
                                [self] (const juce::FileChooser& chooser) {
                                    if (auto* b = self.getComponent())
                                        b->finishImport (chooser.getResults());
                                });
}

// A cancelled dialog gives no files and changes nothing. Otherwise My Presets is always shown; a
// toast lists refused files, and a preset is loaded only when exactly one came in and none was
// refused: three files with one refused give a toast and no load.
void Browser::finishImport (const juce::Array<juce::File>& files)
{
    if (files.isEmpty())
        return;
    juce::StringArray paths, rejected;
    for (const auto& f : files)
        paths.add (f.getFullPathName());
    const auto imported = host->getLibrary().importFiles (paths, rejected);
    if (! imported.isEmpty())
    {
        juce::NamedValueSet props;
        props.set ("count", imported.size());
        trackEvent ("preset_import", props);
    }
    selectTab (PresetLibrary::Tab::my_presets);
    if (! rejected.isEmpty())
    {
        ToastRequest toast;
        toast.kind = 0;
        toast.title = "Couldn't import " + rejected.joinIntoString (", ");
        toast.message = "Only preset files saved by Zarmik Loomsted (.json) can be imported.";
        toast.secondaryLabel = "Dismiss";
        showToast (toast);
    }
    else if (imported.size() == 1)
        host->loadPreset (imported.getReference (0));
}
} // namespace Kestrunel
