#include "KestrunelEditor.h"

#include "processor/KestrunelProcessor.h"
#include "services/AccountService.h"
#include "services/Analytics.h"
#include "services/DeviceSettings.h"
#include "services/BrowserLauncher.h"
#include "services/CloudConfig.h"
#include "services/ServiceSupport.h"
#include "services/SharedInstance.h"
#include "services/UpdateCheck.h"

#include "vocoder.h"

#include <cmath>
#include <utility>

namespace Kestrunel
{
namespace
{
    /** Owns a closed popup, tip or panel until the message thread gets to it. */
    class DeleteComponentMessage : public juce::CallbackMessage
    {
    public:
        explicit DeleteComponentMessage (std::unique_ptr<juce::Component> c) : component (std::move (c)) {}
        void messageCallback() override { component.reset(); }

    private:
        std::unique_ptr<juce::Component> component;
    };

    /** x below margin becomes margin; otherwise min (x, max (margin, max (0, size − 2·margin) + margin − extent)). */
    int clampIntoContent (int x, int size, int extent, int margin)
    {
        if (x < margin)
            return margin;
        return std::min (x, std::max (margin, std::max (0, size - 2 * margin) + margin - extent));
    }

    /** Shows a component of its own size at a position clamped into the content with a margin. */
    void placeInto (juce::Component& parent, juce::Component& c, juce::Point<int> position, const juce::Component& content,
                    int margin)
    {
        const int w = c.getWidth(), h = c.getHeight();
        c.setVisible (true);
        parent.addChildComponent (c);
        c.setBounds (clampIntoContent (position.x, content.getWidth(), w, margin),
                     clampIntoContent (position.y, content.getHeight(), h, margin), w, h);
    }

    float levelDb (float peak)
    {
        return peak > 0.0f ? std::max (-100.0f, 20.0f * std::log10 (peak)) : -100.0f;
    }
} // namespace

//==============================================================================
KestrunelEditor::PopupLayer::~PopupLayer()
{
    popup.reset();
}

void KestrunelEditor::PopupLayer::mouseDown (const juce::MouseEvent&)
{
    if (onDismiss)
        onDismiss();
}

//==============================================================================
KestrunelEditor::Layout KestrunelEditor::computeLayout (int w, int h, int bannerHeight)
{
    Layout l;
    const int headerHeight = std::min (52, h);
    l.header = { 0, 0, w, headerHeight };
    int y = headerHeight;
    int r = h - headerHeight;

    const int b = std::min (std::max (0, bannerHeight), r);
    l.banner = { 0, y, w, b };
    y += b;
    r -= b;

    const int f = std::min (22, r);
    l.footer = { 0, y + r - f, w, f };

    const int bodyHeight = std::max (0, r - f - 20);
    const int bodyWidth = std::max (0, w - 20);
    const int top = y + 10;
    l.bodyHeight = bodyHeight;
    l.compact = bodyHeight < 318;

    const int c = std::min (bodyWidth, 314);
    const int left = bodyWidth - c;
    l.browser = { 10, top, left - std::min (left, 10), bodyHeight };
    const int s = std::min (c, 60);
    l.outputStrip = { 10 + left + c - s, top, s, bodyHeight };
    l.controls = { 10 + left, top, c - s - std::min (c - s, 8), bodyHeight };
    return l;
}

juce::String KestrunelEditor::zoomText (int percent)
{
    return percent == 100 ? juce::String() : juce::String (percent) + "%";
}

//==============================================================================
// The processor's window is made here, beside the window, so that the processor never includes
// the editor's headers.
juce::AudioProcessorEditor* KestrunelProcessor::createEditor() { return new KestrunelEditor (*this); }

KestrunelEditor::KestrunelEditor (KestrunelProcessor& p)
    : juce::AudioProcessorEditor (p),
      processor (p),
      settings (SharedInstance<DeviceSettings>::get()),
      library (SharedInstance<PresetLibrary>::get()),
      updateCheck (SharedInstance<UpdateCheck>::get()),
      clock ([] { return juce::Time::getMillisecondCounter(); })
{
    zoom = clampZoom (settings->getInt (SettingsKeys::zoomPercent, 100));
    contentWidth = processor.editorWidth;
    contentHeight = processor.editorHeight;

    for (auto* view : std::initializer_list<juce::Component*> { &header, &banner, &browser, &controls, &outputStrip, &footer })
        content.addAndMakeVisible (view);
    content.addChildComponent (popupLayer);
    addAndMakeVisible (content);

    header.onMenu = [this] { openSettingsMenu(); };
    popupLayer.onDismiss = [this] { closePopup(); };
    footer.onResizeStart = [this] {
        resizing = true;
        resizeStartWidth = contentWidth;
        resizeStartHeight = contentHeight;
    };
    footer.onResizeDrag = [this] (juce::Point<int> offset) {
        setContentSize (resizeStartWidth + offset.x, resizeStartHeight + offset.y);
    };
    footer.onResizeEnd = [this] {
        resizing = false;
        footer.setSizeText (zoomText (zoom));
        keepWindowOnDisplay();
    };

    processor.addChangeListener (this);
    getAccount().addChangeListener (this);
    library->addChangeListener (this);
    library->getCloud().artBroadcaster.addChangeListener (this);
    updateCheck->addChangeListener (this);

    windowOpens = settings->countWindowOpen();
    getAccount().enableRemoteConfig();
    updateCheck->checkOnce();
    showUpdateNotice();
    footer.onLinkClicked = [this] (const juce::String& url) { openUrl (url); };

    if (! settings->getBool (SettingsKeys::firstRunSeen, false) && getAccount().getStatus() == AccountService::signedOut)
    {
        firstRunOverlay = std::make_unique<FirstRunOverlay> (this);
        firstRunOverlay->onDismiss = [this] { closeFirstRunOverlay(); };
        content.addAndMakeVisible (*firstRunOverlay);
    }

    setResizable (true, false);
    setZoom (zoom);
    refreshBanner();
    startTimer (timerMs);
}

KestrunelEditor::~KestrunelEditor()
{
    stopTimer();
    processor.removeChangeListener (this);
    getAccount().removeChangeListener (this);
    library->removeChangeListener (this);
    library->getCloud().artBroadcaster.removeChangeListener (this);
    updateCheck->removeChangeListener (this);

    fileChooser.reset();
    firstRunOverlay.reset();
    panel.reset();
    tip.reset();
}

//==============================================================================
void KestrunelEditor::layoutContent()
{
    const int w = content.getWidth(), h = content.getHeight();
    const int bannerHeight = banner.getMode() == Banner::Mode::hidden ? 0 : banner.getHeightForWidth (w);
    const auto l = computeLayout (w, h, bannerHeight);

    header.setBounds (l.header);
    banner.setVisible (banner.getMode() != Banner::Mode::hidden);
    banner.setBounds (l.banner);
    footer.setBounds (l.footer);
    if (l.compact != controls.isCompact())
        controls.setCompact (l.compact);
    browser.setBounds (l.browser);
    outputStrip.setBounds (l.outputStrip);
    controls.setBounds (l.controls);

    const juce::Rectangle<int> whole (0, 0, w, h);
    popupLayer.setBounds (whole);
    if (panel != nullptr)
        panel->setBounds (whole);
    if (firstRunOverlay != nullptr)
        firstRunOverlay->setBounds (whole);
}

void KestrunelEditor::setZoom (int percent)
{
    // Setting the limits fits the window into them at once, which would read back a content
    // size at the new zoom from the old window: the size is kept aside first.
    const int width = contentWidth, height = contentHeight;
    zoom = clampZoom (percent);
    settings->setInt (SettingsKeys::zoomPercent, zoom);
    const double s = zoom / 100.0;
    const int minW = juce::roundToInt (minWidth * s), minH = juce::roundToInt (minHeight * s);
    int maxW = juce::roundToInt (maxWidth * s), maxH = juce::roundToInt (maxHeight * s);
    contentWidthLimit = maxWidth;
    contentHeightLimit = maxHeight;

    // On screen, the window grows no larger than its display holds.
    if (const auto room = roomOnDisplay())
    {
        const auto fit = [s] (int roomPixels, int limit, int minimum) {
            return juce::jlimit (minimum, limit, (int) std::floor (roomPixels / s));
        };
        contentWidthLimit = fit (room->x, maxWidth, minWidth);
        contentHeightLimit = fit (room->y, maxHeight, minHeight);
        maxW = juce::jlimit (minW, maxW, room->x);
        maxH = juce::jlimit (minH, maxH, room->y);
    }
    setResizeLimits (minW, minH, maxW, maxH);
    footer.setSizeText (zoomText (zoom));
    setContentSize (width, height);
}

void KestrunelEditor::setContentSize (int width, int height)
{
    contentWidth = juce::jlimit (minWidth, contentWidthLimit, width);
    contentHeight = juce::jlimit (minHeight, contentHeightLimit, height);
    processor.editorWidth = contentWidth;
    processor.editorHeight = contentHeight;
    if (resizing)
        footer.setSizeText (juce::String (contentWidth) + juce::String (juce::CharPointer_UTF8 (" \xc3\x97 "))
                            + juce::String (contentHeight));

    const double s = zoom / 100.0;
    setSize (juce::roundToInt (contentWidth * s), juce::roundToInt (contentHeight * s));
    // While the corner is dragged the window stays where it is; it moves when the drag ends.
    if (! resizing)
        keepWindowOnDisplay();
}

std::optional<juce::Point<int>> KestrunelEditor::roomOnDisplay() const
{
    auto* top = getTopLevelComponent();
    if (top == nullptr || ! top->isOnDesktop())
        return {};
    const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (top->getScreenBounds());
    if (display == nullptr)
        return {};

    auto room = display->userArea;
    if (auto* peer = top->getPeer())
        if (const auto frame = peer->getFrameSizeIfPresent())
            room = frame->subtractedFrom (room);
    // What the window holds beside the editor: a title bar, a notice bar.
    return juce::Point<int> (room.getWidth() - (top->getWidth() - getWidth()), room.getHeight() - (top->getHeight() - getHeight()));
}

void KestrunelEditor::keepWindowOnDisplay()
{
    // Only a window of our own is moved: a host's window or one that embeds us is the host's.
    auto* window = dynamic_cast<juce::TopLevelWindow*> (getTopLevelComponent());
    if (window == nullptr || ! window->isOnDesktop())
        return;
    const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (window->getScreenBounds());
    if (display == nullptr)
        return;

    juce::BorderSize<int> frame;
    if (auto* peer = window->getPeer())
        if (const auto size = peer->getFrameSizeIfPresent())
            frame = *size;
    const auto outer = frame.addedTo (window->getScreenBounds());
    // A window larger than the area keeps its top-left corner (and with it the title bar) inside.
    const auto inside = outer.constrainedWithin (display->userArea).getPosition();
    if (inside != outer.getPosition())
        window->setTopLeftPosition (window->getPosition() + (inside - outer.getPosition()));
}

void KestrunelEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff000000));
}

void KestrunelEditor::resized()
{
    const double s = zoom / 100.0;
    contentWidth = juce::jlimit (minWidth, maxWidth, juce::roundToInt (getWidth() / s));
    contentHeight = juce::jlimit (minHeight, maxHeight, juce::roundToInt (getHeight() / s));
    processor.editorWidth = contentWidth;
    processor.editorHeight = contentHeight;
    content.setTransform (juce::AffineTransform::scale ((float) s));
    content.setBounds (0, 0, contentWidth, contentHeight);
}

void KestrunelEditor::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == updateCheck.get())
        showUpdateNotice();
    else if (source == library.get() || source == &library->getCloud().artBroadcaster)
        header.refresh();
    else
    {
        refreshBanner();
        rotateFooterMessage();
    }
}

void KestrunelEditor::timerCallback()
{
    auto& host = processor.getEngineHost();
    const float left = host.takeLeftPeak();
    const float right = host.takeRightPeak();
    const bool clip = host.takeClip();

    outputStrip.setMeters (left, right, clip, clock());
    browser.frameTick();

    float chainLevel = levelDb (std::max (left, right));
    const float outputDb = processor.getParameterRefs().getOutput();
    if (outputDb >= -60.0f)
        chainLevel -= outputDb;
    lastChainLevel = chainLevel;
    controls.setInputPitch (host.getDetectedPitch(), chainLevel);
    // Parameter changes from the host, MIDI or automation only raise flags; they are taken here.
    controls.refreshIfChanged();
    outputStrip.refreshIfChanged();

    const bool modified = processor.isModifiedFromSnapshot();
    if (modified != lastModified)
    {
        lastModified = modified;
        header.refresh();
    }

    if (deferredPanel != PanelKind::none && ! processor.isHostPlaying())
    {
        const auto kind = deferredPanel;
        deferredPanel = PanelKind::none;
        showPanel (kind, {});
    }
}

//==============================================================================
void KestrunelEditor::openSettingsMenu()
{
    auto menu = std::make_unique<SettingsMenu> (
        this, zoom,
        [this] (int z) {
            closePopup();
            setZoom (z);
        },
        [this] { closePopup(); });
    const int x = content.getWidth() - menu->getWidth() - 10;
    showPopup (std::move (menu), { x, 46 });
}

void KestrunelEditor::closeFirstRunOverlay()
{
    settings->setBool (SettingsKeys::firstRunSeen, true);
    if (firstRunOverlay != nullptr)
        firstRunOverlay->setVisible (false);
    juce::MessageManager::callAsync ([weak = juce::WeakReference<KestrunelEditor> (this)] {
        if (auto* editor = weak.get())
            editor->firstRunOverlay.reset();
    });
}

void KestrunelEditor::showUpdateNotice()
{
    const auto state = updateCheck->getState();
    if (state == UpdateCheck::State::idle || state == UpdateCheck::State::checking)
        return; // a check the user asked for is still answered when it ends

    const bool asked = std::exchange (updateAsked, false);
    const auto info = updateCheck->getInfo();

    if (info.has_value())
    {
        // An update found by the automatic check is announced once, in the first window that sees it.
        if (asked || updateCheck->takeUpdateNotice())
            showUpdateAvailable (*info);
        return;
    }

    if (! asked)
        return;

    ToastRequest toast;
    if (state == UpdateCheck::State::upToDate)
    {
        toast.kind = 1;
        toast.title = "Zarmik Kestrunel is up to date";
        toast.message = juce::String ("Version ") + programVersion + " is the latest.";
    }
    else
    {
        toast.kind = 0;
        toast.title = "Couldn't check for updates";
        toast.message = "Check your connection and try again.";
    }
    showToast (toast);
}

void KestrunelEditor::showUpdateAvailable (const UpdateInfo& info)
{
    ToastRequest toast;
    toast.kind = 0;
    toast.title = "Zarmik Kestrunel " + info.version + " is available";
    toast.message = (info.updateNotes.isNotEmpty() ? info.updateNotes + " " : juce::String())
                    + "You have version " + programVersion + ".";
    toast.primaryLabel = "Download Update";
    toast.secondaryLabel = "Not Now";
    toast.onPrimary = [weak = juce::WeakReference<KestrunelEditor> (this), url = info.updateUrl] {
        if (auto* editor = weak.get())
            editor->openUrl (url);
    };
    showToast (toast);
}

void KestrunelEditor::refreshBanner()
{
    header.refresh();
    banner.setMode (getAccount().isOffline() ? Banner::Mode::offline : Banner::Mode::hidden);
    layoutContent();
    repaint();
}

void KestrunelEditor::rotateFooterMessage()
{
    // Remote messages start with the sixth window opening; each window places at most one.
    if (footerMessageShown || windowOpens <= 5)
        return;

    const auto messages = getAccount().getFooterMessages();
    if (messages.isEmpty())
        return;

    // One message a local day, shared by every window of both programs through the settings file.
    const auto today = juce::Time::getCurrentTime().formatted ("%Y-%m-%d");
    auto id = settings->getString (SettingsKeys::footerMessageId, {});
    if (settings->getString (SettingsKeys::footerMessageDay, {}) != today)
    {
        id = messages.getReference (juce::Random::getSystemRandom().nextInt (messages.size())).id;
        settings->setString (SettingsKeys::footerMessageDay, today);
        settings->setString (SettingsKeys::footerMessageId, id);
    }

    for (const auto& message : messages)
        if (message.id == id)
        {
            footer.setMessage (message);
            footerMessageShown = true;
        }
}

//==============================================================================
AccountService& KestrunelEditor::getAccount()
{
    return processor.getAccount();
}

void KestrunelEditor::setDescription (const juce::String& text)
{
    footer.setDescription (text);
}

void KestrunelEditor::setFineMode (bool on)
{
    footer.setFine (on);
}

void KestrunelEditor::deleteLater (std::unique_ptr<juce::Component> component)
{
    if (component == nullptr)
        return;
    component->setVisible (false);
    if (auto* parent = component->getParentComponent())
        parent->removeChildComponent (component.get());
    (new DeleteComponentMessage (std::move (component)))->post();
}

void KestrunelEditor::closePanel()
{
    // A panel is often closed from its own button's callback: it leaves the screen now and is
    // deleted once that callback has returned.
    deleteLater (std::move (panel));
}

void KestrunelEditor::showPanel (juce::int32 kind, const juce::String&)
{
    if (kind == PanelKind::welcome && processor.isHostPlaying())
    {
        deferredPanel = PanelKind::welcome;
        closePanel();
        return;
    }

    // A later request replaces a welcome panel still waiting for playback to stop.
    deferredPanel = PanelKind::none;
    closePopup();
    closePanel();
    if (kind == PanelKind::none)
        return;

    panel = std::make_unique<PanelOverlay> (this, kind);
    content.addAndMakeVisible (*panel);
    panel->setBounds (content.getLocalBounds());
}

void KestrunelEditor::showToast (const ToastRequest& request)
{
    browser.showToast (request);
}

void KestrunelEditor::checkForUpdates()
{
    updateAsked = true;
    updateCheck->checkNow();
}

void KestrunelEditor::showPopup (std::unique_ptr<juce::Component> popup, juce::Point<int> position)
{
    closePopup();
    if (popup == nullptr)
        return;

    popupLayer.popup = std::move (popup);
    placeInto (popupLayer, *popupLayer.popup, position, content, 6);

    popupLayer.setVisible (true);
    popupLayer.toFront (false);
    if (panel != nullptr)
        panel->toFront (false);
}

void KestrunelEditor::closePopup()
{
    popupLayer.setVisible (false);
    deleteLater (std::move (popupLayer.popup));
}

void KestrunelEditor::showTip (std::unique_ptr<juce::Component> newTip, juce::Point<int> position)
{
    closeTip();
    if (newTip == nullptr)
        return;

    tip = std::move (newTip);
    placeInto (content, *tip, position, content, 4);
}

void KestrunelEditor::closeTip()
{
    deleteLater (std::move (tip));
}

bool KestrunelEditor::isMouseOverTip()
{
    return tip != nullptr && tip->isMouseOver (true);
}

//==============================================================================
// Preset flows. Every failure of a load leaves the current preset playing and says so.

namespace
{
    juce::String utf8 (const char* text)
    {
        return juce::String (juce::CharPointer_UTF8 (text));
    }

    /** The last component of a path as the file system names it. */
    juce::String fileNameOf (const juce::String& path)
    {
        return juce::File::createFileWithoutCheckingPath (path).getFileName();
    }

    juce::File fileOf (const juce::String& path)
    {
        return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
    }

    bool namesExistingFile (const juce::String& path)
    {
        return fileOf (path).existsAsFile();
    }

    constexpr const char* linkUnavailableTitle = "This link isn't available";
    constexpr const char* linkUnavailableMessage = "This copy of Kestrunel has no address for it.";

    ToastRequest problemToast (const juce::String& title, const juce::String& message)
    {
        ToastRequest toast;
        toast.kind = 0;
        toast.title = title;
        toast.message = message;
        return toast;
    }

    /** A load that needs a newer build, with "Update Kestrunel" running onUpdate. */
    ToastRequest newerVersionToast (const juce::String& name, const juce::String& message, std::function<void()> onUpdate)
    {
        auto toast = problemToast (name + " needs a newer version of Kestrunel", message);
        toast.primaryLabel = "Update Kestrunel";
        toast.onPrimary = std::move (onUpdate);
        toast.secondaryLabel = "Not Now";
        return toast;
    }

    /** A file saved into My Presets, with "Show in My Presets" while the editor exists. */
    ToastRequest savedToast (const juce::String& savedName, const juce::String& message, juce::WeakReference<KestrunelEditor> editor)
    {
        ToastRequest toast;
        toast.kind = 1;
        toast.title = "Saved " + savedName + " to My Presets";
        toast.message = message;
        toast.primaryLabel = "Show in My Presets";
        toast.onPrimary = [editor] {
            if (auto* e = editor.get())
                e->selectBrowserTab (PresetLibrary::Tab::my_presets);
        };
        return toast;
    }

    const juce::String& couldNotWriteMyPresets()
    {
        static const juce::String text ("Kestrunel couldn't write to " + Browser::myPresetsDisplayPath + ".");
        return text;
    }
} // namespace

std::function<void()> KestrunelEditor::updatePageOpener()
{
    return [weak = juce::WeakReference<KestrunelEditor> (this)] {
        if (auto* editor = weak.get())
            editor->openUrl (editor->updateCheck->getUpdateUrl());
    };
}

void KestrunelEditor::loadPreset (const PresetLibrary::Entry& entry)
{
    startLoad (entry);
}

bool KestrunelEditor::startLoad (const PresetLibrary::Entry& entry)
{
    const auto current = processor.getCurrentPreset().name;
    const auto generation = ++loadGeneration;

    if (entry.kind == PresetLibrary::EntryKind::cloud && entry.info.data.isEmpty() && entry.cloud.id.isNotEmpty())
    {
        browser.setLoadingPreset (entry.info.id);
        library->getCloud().downloadPreset (
            entry.cloud, [weak = juce::WeakReference<KestrunelEditor> (this), entry, current, generation] (const PresetCloud::DataResult& result) {
                if (auto* editor = weak.get())
                    editor->finishCloudLoad (result, entry, current, generation);
            });
        return false;
    }

    // This load overtakes any download still running: its spinner goes now, as its result will
    // be dropped.
    if (browser.getLoadingId().isNotEmpty())
        browser.setLoadingPreset ({});
    return loadNow (entry, current);
}

bool KestrunelEditor::loadNow (const PresetLibrary::Entry& entry, const juce::String& current)
{
    auto copy = entry;
    const auto& name = copy.info.name;
    const auto stillLoaded = " " + current + " is still loaded.";

    if (! copy.loadData())
    {
        browser.setPresetStatus (copy.info.id, 1);
        const auto subject = copy.filePath.isNotEmpty() ? fileNameOf (copy.filePath) : name;
        showToast (problemToast ("Couldn't load " + name, subject + " can't be read." + stillLoaded));
        return false;
    }

    const auto check = processor.loadPreset (copy.info);
    if (check.status == 0)
    {
        browser.getToastView().setVisible (false);
        return true;
    }

    reportRefusedPreset (copy, check, stillLoaded);
    return false;
}

void KestrunelEditor::reportRefusedPreset (const PresetLibrary::Entry& entry, const PresetCheck& check,
                                           const juce::String& stillLoaded)
{
    const auto& name = entry.info.name;
    browser.setPresetStatus (entry.info.id, check.status);
    if (check.status == 2)
    {
        showToast (newerVersionToast (name,
                                      "It was saved with engine " + juce::String (check.engineVersion) + ", and this copy of Kestrunel runs "
                                          + juce::String (vocoder_engine_version()) + ". Update Kestrunel to load it." + stillLoaded,
                                      updatePageOpener()));
        return;
    }

    const auto file = fileOf (entry.filePath);
    const bool hasFile = entry.filePath.isNotEmpty() && ! file.isDirectory();
    auto toast = problemToast ("Couldn't load " + name, (hasFile ? fileNameOf (entry.filePath) : name)
                                                            + " is damaged or incomplete. Ask the person who sent it for a new copy."
                                                            + stillLoaded);
    if (hasFile)
    {
        toast.primaryLabel = "Show in Folder";
        toast.onPrimary = [file] { openFolder (file.getParentDirectory()); };
    }
    showToast (toast);
}

void KestrunelEditor::finishCloudLoad (const PresetCloud::DataResult& result, const PresetLibrary::Entry& entry,
                                       const juce::String& current, juce::uint32 generation)
{
    // Overtaken by a later load: the preset is cached by now, but the user has moved on.
    if (generation != loadGeneration)
        return;

    browser.setLoadingPreset ({});
    const auto& name = entry.info.name;
    const auto stillLoaded = " " + current + " is still loaded.";

    switch (result.status)
    {
        case PresetCloud::DataResult::ok:
        {
            auto copy = entry;
            copy.info.data = result.data;
            loadNow (copy, current);
            return;
        }
        case PresetCloud::DataResult::notSignedIn:
            showSignInPanel ("download");
            return;
        case PresetCloud::DataResult::noConnection:
            showToast (problemToast ("Couldn't download " + name, "Check your connection and try again." + stillLoaded));
            return;
        case PresetCloud::DataResult::notFound:
            showToast (problemToast (name + " isn't available any more", "Its creator unpublished it." + stillLoaded));
            return;
        case PresetCloud::DataResult::emptyData:
            showToast (newerVersionToast (name, "It's built on a Zarmik effect this copy of Kestrunel doesn't have." + stillLoaded,
                                          updatePageOpener()));
            return;
        case PresetCloud::DataResult::invalidData:
            // Told as a file that fails to load is told: damaged, or saved with a newer engine.
            reportRefusedPreset (entry, result.check, stillLoaded);
            return;
        default:
            showToast (problemToast ("Couldn't load " + name,
                                     (result.error.isNotEmpty() ? result.error : juce::String ("Zarmik didn't send it.")) + stillLoaded));
            return;
    }
}

void KestrunelEditor::openPresetFile()
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    fileChooser = std::make_unique<juce::FileChooser> ("Open Preset", home.isDirectory() ? home : juce::File(), "*.json", true);
    fileChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                              [weak = juce::WeakReference<KestrunelEditor> (this)] (const juce::FileChooser& chooser) {
                                  if (auto* editor = weak.get())
                                      editor->loadChosenFile (chooser);
                              });
}

void KestrunelEditor::loadChosenFile (const juce::FileChooser& chooser)
{
    const auto file = chooser.getResult();
    if (file == juce::File() || ! file.existsAsFile())
        return; // cancelled

    // Sent once the outcome is known, so that a file that could not be loaded is not counted as one.
    const bool loaded = startLoad (PresetLibrary::entryForFile (file.getFullPathName()));
    juce::NamedValueSet props;
    props.set ("list", "open_file");
    props.set ("search", "none");
    props.set ("outcome", loaded ? "loaded" : "failed");
    trackEvent ("preset_select", props);
}

void KestrunelEditor::saveCurrentAs()
{
    PresetLibrary::Entry entry;
    entry.info = processor.getCurrentPreset();
    if (entry.info.source == PresetSource::file && ! entry.info.id.startsWith ("opened/"))
    {
        entry.kind = PresetLibrary::EntryKind::file;
        entry.filePath = fileOf (entry.info.file_path).getFullPathName();
    }

    showPanel (PanelKind::saveAs, {});
    if (panel != nullptr)
        panel->setSaveAsEntry (entry, true, [this, entry] (juce::String name) { savePresetToMyPresets (entry, name); });
}

void KestrunelEditor::savePresetToMyPresets (const PresetLibrary::Entry& entry, const juce::String& name)
{
    const auto data = processor.renderCurrentPresetData();
    const auto saved = data.isNotEmpty() ? library->saveAs (data, name, entry.filePath) : PresetLibrary::Entry();
    showPanel (PanelKind::none, {});

    if (! namesExistingFile (saved.filePath))
    {
        showToast (problemToast ("Couldn't save " + name,
                                 data.isNotEmpty() ? couldNotWriteMyPresets() : juce::String ("Kestrunel couldn't write this preset.")));
        return;
    }

    juce::NamedValueSet props;
    props.set ("what", "edited");
    trackEvent ("preset_save", props);
    loadPreset (saved);

    showToast (savedToast (saved.info.name,
                           utf8 ("It\xe2\x80\x99s a preset file in ") + Browser::myPresetsDisplayPath + ", where Zarmik Loomsted can open it too.",
                           this));
}

void KestrunelEditor::saveEntryAs (const PresetLibrary::Entry& entry)
{
    showPanel (PanelKind::saveAs, {});
    if (panel != nullptr)
        panel->setSaveAsEntry (entry, false, [this, entry] (juce::String name) { saveCloudEntryAs (entry, name); });
}

void KestrunelEditor::saveCloudEntryAs (const PresetLibrary::Entry& entry, const juce::String& name)
{
    // The panel that asked stays open, saving, until the download ends.
    juce::Component::SafePointer<PanelOverlay> asking (panel.get());
    library->getCloud().downloadPreset (
        entry.cloud, [weak = juce::WeakReference<KestrunelEditor> (this), entry, name, asking] (const PresetCloud::DataResult& result) {
            if (auto* editor = weak.get())
                editor->finishCloudSaveAs (result, entry, name, asking.getComponent());
        });
}

void KestrunelEditor::finishCloudSaveAs (const PresetCloud::DataResult& result, const PresetLibrary::Entry& entry,
                                         const juce::String& name, const PanelOverlay* asking)
{
    if (result.status == PresetCloud::DataResult::notSignedIn)
    {
        showSignInPanel ("save_as");
        return;
    }

    // A slow download can end after the user closed the saving panel and opened another one:
    // only the panel that asked is closed.
    if (asking != nullptr && asking == panel.get())
        showPanel (PanelKind::none, {});
    const auto saved = result.status == PresetCloud::DataResult::ok ? library->saveAs (result.data, name, {}) : PresetLibrary::Entry();

    if (! namesExistingFile (saved.filePath))
    {
        showToast (problemToast ("Couldn't save " + name,
                                 result.status == PresetCloud::DataResult::noConnection ? juce::String ("Check your connection and try again.")
                                 : result.status == PresetCloud::DataResult::ok         ? couldNotWriteMyPresets()
                                                                                        : juce::String ("Zarmik didn't send it. Try again later.")));
        return;
    }

    trackEvent ("preset_save_as", PresetLibrary::analyticsProperties (entry));
    showToast (savedToast (saved.info.name,
                           utf8 ("It\xe2\x80\x99s a preset file on this computer now, so Zarmik Loomsted can open it too. "
                                 "Changes to the published preset won\xe2\x80\x99t reach this copy."),
                           this));
}

void KestrunelEditor::importOpenedFile()
{
    const auto current = processor.getCurrentPreset();
    if (! current.isOpenedFile())
        return;

    const auto saved = library->copyIntoMyPresets (current);
    if (! namesExistingFile (saved.filePath))
    {
        showToast (problemToast ("Couldn't save " + current.name, couldNotWriteMyPresets()));
        return;
    }

    juce::NamedValueSet props;
    props.set ("what", "opened_file");
    trackEvent ("preset_save", props);
    processor.setCurrentPresetIdentity (saved.info);

    ToastRequest toast;
    toast.kind = 1;
    toast.title = "Saved " + saved.info.name + " to My Presets";
    toast.message = "Copied into " + Browser::myPresetsDisplayPath + ", where Zarmik Loomsted can open it too.";
    showToast (toast);
}

void KestrunelEditor::trashPreset (const PresetLibrary::Entry& entry)
{
    const auto& name = entry.info.name;
    const bool isCurrent = processor.getCurrentPreset().id == entry.info.id;
    auto record = std::make_shared<PresetLibrary::TrashedFile>();
    const auto error = library->moveToTrash (entry, *record);

    if (error.isNotEmpty())
    {
        showToast (problemToast ("Couldn't delete " + name, error));
        return;
    }

    // Nothing was removed: the file had already gone. The list catches up; no Undo is offered.
    if (record->path.isEmpty())
    {
        library->rescan();
        const auto subject = entry.filePath.isNotEmpty() ? fileNameOf (entry.filePath) : name;
        showToast (problemToast ("Couldn't delete " + name, subject + " isn't in My Presets any more."));
        return;
    }

    trackEvent ("preset_trash", juce::NamedValueSet());
    ToastRequest toast;
    toast.kind = 1;
    if (record->trashPath.isNotEmpty())
    {
        toast.title = "Moved " + name + " to the Trash";
        toast.message = "Restore it from the Trash, or click Undo.";
    }
    else
    {
        // The Trash would not take it and the file was deleted: only Undo can bring it back.
        toast.title = "Deleted " + name;
        toast.message = "The Trash couldn't take it, so it was deleted. Click Undo to bring it back.";
    }
    if (isCurrent)
        toast.message << " It stays loaded on this track.";
    toast.primaryLabel = "Undo";
    toast.onPrimary = [lib = library, record] { lib->restoreTrashedFile (*record); };
    showToast (toast);
}

void KestrunelEditor::importPresets()
{
    browser.importPresets();
}

void KestrunelEditor::selectBrowserTab (PresetLibrary::Tab tab)
{
    browser.selectTab (tab);
}

void KestrunelEditor::openUrl (const juce::String& url)
{
    // Every address from outside (remote configuration, a community author, the update document)
    // comes through here: only https ones, and http ones to this machine, without user-info,
    // white space or backslashes, reach the desktop's opener, which runs without a shell. Anything
    // else is dropped silently, as an address the system cannot open. An address this build was
    // never given (a placeholder of the cloud settings) leads nowhere: the user is told so instead.
    if (CloudConfig::isPlaceholder (url))
    {
        showToast (problemToast (linkUnavailableTitle, linkUnavailableMessage));
        return;
    }
    openInBrowser (url);
}

juce::Point<int> KestrunelEditor::getContentPoint (juce::Component* source, juce::Point<int> point)
{
    return content.getLocalPoint (source, point);
}

void KestrunelEditor::setClock (std::function<juce::uint32()> c)
{
    clock = c ? std::move (c) : [] { return juce::Time::getMillisecondCounter(); };
}

//==============================================================================
void UIHost::showSignInPanel (const juce::String& from)
{
    juce::NamedValueSet properties;
    properties.set ("from", from);
    trackEvent ("sign_in_panel_open", properties);
    showPanel (PanelKind::signIn, {});
}

void UIHost::openLoomstedLink (const juce::String& from)
{
    juce::NamedValueSet properties;
    properties.set ("from", from);
    trackEvent ("loomsted_link_open", properties);
    openUrl (getAccount().getLoomstedUrl());
}

void UIHost::showMyPresetsFolder()
{
    const auto folder = myPresetsFolder();
    if (! folder.isDirectory())
        folder.createDirectory();
    openFolder (folder);
}

bool UIHost::setLiked (const juce::String& communityId, bool liked)
{
    if (getAccount().getStatus() == AccountService::signedOut)
    {
        showSignInPanel ("favorite");
        return false;
    }
    getLibrary().getCloud().setLiked (communityId, liked);
    return true;
}
} // namespace Kestrunel
