#include "KestrunelEditor.h"

#include "processor/KestrunelProcessor.h"
#include "services/AccountService.h"
#include "services/DeviceSettings.h"
#include "services/SharedInstance.h"
#include "services/UpdateCheck.h"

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
juce::AudioProcessorEditor* KestrunelProcessor::createEditor()
{
    // The knobs, their reset values and the EDITED mark know the sound from the start, with or
    // without an audio device.
    readKnobsWithoutEngine();
    return new KestrunelEditor (*this);
}

KestrunelEditor::KestrunelEditor (KestrunelProcessor& p)
    : juce::AudioProcessorEditor (p),
      processor (p),
      settings (SharedInstance<DeviceSettings>::get()),
      library (SharedInstance<PresetLibrary>::get()),
      updateCheck (SharedInstance<UpdateCheck>::get()),
      clock ([] { return juce::Time::getMillisecondCounter(); })
{
    if (processor.wrapperType != juce::AudioProcessor::wrapperType_VST3)
        readAheadEvents = std::make_unique<ReadAheadEvents>();
    const int storedZoom = settings->getInt (SettingsKeys::zoomPercent, 100);
    zoom = clampZoom (storedZoom);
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

    // The zoom read is shown, not stored again: storing it would count as a choice made in this
    // window and, saved later, undo one made meanwhile in another. Only a stored zoom brought into
    // range is stored.
    if (zoom != storedZoom)
        settings->setInt (SettingsKeys::zoomPercent, zoom);
    applyZoom();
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
    zoom = clampZoom (percent);
    settings->setInt (SettingsKeys::zoomPercent, zoom);
    applyZoom();
}

void KestrunelEditor::applyZoom()
{
    // Setting the limits fits the window into them at once, which would read back a content
    // size at the new zoom from the old window: the size is kept aside first.
    const int width = contentWidth, height = contentHeight;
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
    // deleted once that callback has returned. A toast raised above it goes back to the browser.
    deleteLater (std::move (panel));
    browser.setToastHolder (nullptr);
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
    // A notice raised while a panel is open would be dimmed and half hidden under it: it is shown
    // above the panel, at the browser's foot as always unless it would cover one of the panel's
    // controls there, else at the window's foot or the browser's head, whichever covers none.
    if (panel != nullptr)
    {
        const auto coversControl = [this] {
            const auto toast = browser.getToastView().getBounds(); // held by the content now
            for (auto* child : panel->getChildren())
                if (child->isVisible() && content.getLocalArea (panel.get(), child->getBounds()).intersects (toast))
                    return true;
            return false;
        };
        using Place = Browser::ToastPlace;
        for (auto place : { Place::browserFoot, Place::holderFoot, Place::browserHead, Place::browserFoot })
        {
            browser.setToastHolder (&content, place);
            if (! coversControl())
                break;
        }
    }
    keepToastAbovePanel();
}

void KestrunelEditor::keepToastAbovePanel()
{
    if (browser.isToastHeldElsewhere())
        browser.getToastView().toFront (false);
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
    keepToastAbovePanel();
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

juce::Point<int> KestrunelEditor::getContentPoint (juce::Component* source, juce::Point<int> point)
{
    return content.getLocalPoint (source, point);
}

void KestrunelEditor::setClock (std::function<juce::uint32()> c)
{
    clock = c ? std::move (c) : [] { return juce::Time::getMillisecondCounter(); };
}
} // namespace Kestrunel
