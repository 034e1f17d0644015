#include "PlaceholderViews.h"

#include "processor/KestrunelProcessor.h"

#include <cmath>

namespace Kestrunel
{
namespace
{
    void paintPanel (juce::Graphics& g, juce::Rectangle<float> area, const juce::String& title)
    {
        Theme::fillRounded (g, area, 8.0f, Theme::panel);
        Theme::drawLine (g, title.toUpperCase(), area.reduced (14.0f, 10.0f).withHeight (16.0f),
                         Theme::font (800, 10.0f, 1.2f), juce::Colours::white.withAlpha (0.45f),
                         juce::Justification::centredLeft);
    }

    void paintDim (juce::Graphics& g, juce::Rectangle<int> area)
    {
        g.setColour (juce::Colours::black.withAlpha ((juce::uint8) 0xb3));
        g.fillRect (area);
    }
} // namespace

//==============================================================================
Header::Header (UIHost* h) : host (h)
{
    menuButton.setIcon (Icons::more, 18.0f, 18.0f);
    menuButton.host = host;
    menuButton.description = "Settings";
    menuButton.onClick = [this] {
        if (onMenu)
            onMenu();
    };
    addAndMakeVisible (menuButton);
}

void Header::refresh()
{
    ++refreshCount;
    auto& processor = host->getProcessor();
    presetName = processor.getCurrentPreset().name;
    edited = processor.isModifiedFromSnapshot();
    repaint();
}

void Header::resized()
{
    menuButton.setBounds (getWidth() - 10 - 32, (getHeight() - 32) / 2, 32, 32);
}

void Header::paint (juce::Graphics& g)
{
    const float h = (float) getHeight();
    wordmark->draw (g, { 16.0f, (h - 17.0f) / 2.0f }, 17.0f);

    const auto nameFont = Theme::font (700, 14.0f, 0.2f);
    const auto name = presetName.isEmpty() ? juce::String ("No preset") : presetName;
    const float nameWidth = std::min (Theme::textWidth (name, nameFont) + 1.0f, (float) getWidth() * 0.4f);
    const float x = ((float) getWidth() - nameWidth) / 2.0f;
    Theme::drawLine (g, name, { x, 0.0f, nameWidth, h }, nameFont, juce::Colours::white, juce::Justification::centredLeft);

    if (edited)
    {
        const auto badgeFont = Theme::font (800, 9.0f, 1.0f);
        const float badgeWidth = Theme::textWidth ("EDITED", badgeFont) + 12.0f;
        const juce::Rectangle<float> badge (x + nameWidth + 8.0f, h / 2.0f - 9.0f, badgeWidth, 18.0f);
        Theme::fillRounded (g, badge, 4.0f, Theme::line);
        Theme::drawLine (g, "EDITED", badge, badgeFont, Theme::accentSoft, juce::Justification::centred);
    }

    g.setColour (Theme::divider);
    g.fillRect (0.0f, h - 1.0f, (float) getWidth(), 1.0f);
}

//==============================================================================
PanelOverlay::PanelOverlay (UIHost* h, juce::int32 k) : host (h), kind (k)
{
    closeButton.onClick = [this] { host->showPanel (PanelKind::none, {}); };
    addAndMakeVisible (closeButton);

    if (kind == PanelKind::saveAs)
    {
        closeButton.setVisible (false);
        nameField.setMultiLine (false);
        nameField.setInputRestrictions (100);
        nameField.addListener (this);
        addAndMakeVisible (nameField);
        primaryButton.onClick = [this] { commit(); };
        secondaryButton.onClick = [this] { host->showPanel (PanelKind::none, {}); };
        addAndMakeVisible (primaryButton);
        addAndMakeVisible (secondaryButton);
    }
}

void PanelOverlay::setSaveAsEntry (const PresetLibrary::Entry& e, bool current, std::function<void (juce::String)> callback)
{
    entry = e;
    currentSound = current;
    onSave = std::move (callback);
    nameField.setText (entry.info.name, false);
    nameField.selectAll();
    resized();
    repaint();
    juce::MessageManager::callAsync ([weak = juce::WeakReference<PanelOverlay> (this)] {
        if (auto* overlay = weak.get(); overlay != nullptr && overlay->isShowing())
            overlay->nameField.grabKeyboardFocus();
    });
}

bool PanelOverlay::replacesOwnFile() const
{
    if (! currentSound)
        return false;
    const auto existing = PresetLibrary::findPresetFile (nameField.getText());
    return existing.isNotEmpty() && existing.equalsIgnoreCase (entry.filePath);
}

bool PanelOverlay::nameConflicts() const
{
    return PresetLibrary::findPresetFile (nameField.getText()).isNotEmpty() && ! replacesOwnFile();
}

void PanelOverlay::commit()
{
    const auto name = nameField.getText().trim();
    if (name.isEmpty() || nameConflicts() || onSave == nullptr || saving)
        return;
    saving = true;
    resized();
    onSave (name);
}

void PanelOverlay::textEditorTextChanged (juce::TextEditor&)
{
    resized();
    repaint();
}

void PanelOverlay::textEditorEscapeKeyPressed (juce::TextEditor&)
{
    host->showPanel (PanelKind::none, {});
}

juce::Rectangle<int> PanelOverlay::cardBounds() const
{
    return getLocalBounds().withSizeKeepingCentre (std::min (360, getWidth() - 20), std::min (200, getHeight() - 20));
}

void PanelOverlay::resized()
{
    const auto card = cardBounds();
    closeButton.setBounds (card.getCentreX() - 50, card.getBottom() - 24 - 34, 100, 34);
    if (kind != PanelKind::saveAs)
        return;

    nameField.setBounds (card.getX() + 22, card.getY() + 70, std::max (0, card.getWidth() - 44), 30);
    const bool enabled = nameField.getText().trim().isNotEmpty() && ! nameConflicts() && ! saving;
    primaryButton.setText (saving ? juce::String (juce::CharPointer_UTF8 ("Saving\xe2\x80\xa6"))
                                  : replacesOwnFile() ? juce::String ("Replace") : juce::String ("Save"));
    primaryButton.setEnabled (enabled);
    primaryButton.setAlpha (enabled ? 1.0f : 0.4f);
    const int pw = std::max (primaryButton.getIdealWidth (16), 64);
    primaryButton.setBounds (card.getRight() - 22 - pw, card.getBottom() - 48, pw, 32);
    const int cw = secondaryButton.getIdealWidth (14);
    secondaryButton.setBounds (primaryButton.getX() - 8 - cw, card.getBottom() - 48, cw, 32);
}

void PanelOverlay::paint (juce::Graphics& g)
{
    paintDim (g, getLocalBounds());
    const auto card = cardBounds().toFloat();
    Theme::drawCard (g, card);
    const juce::String title = kind == PanelKind::signIn ? "Sign in" : kind == PanelKind::welcome ? "Welcome" : "Save As";
    Theme::drawLine (g, title, card.withTrimmedTop (26.0f).withHeight (24.0f), Theme::font (800, 18.0f, 0.0f),
                     juce::Colours::white, juce::Justification::centred);
}

//==============================================================================
FirstRunOverlay::FirstRunOverlay (UIHost* h) : host (h)
{
    continueButton.onClick = [this] {
        if (onDismiss)
            onDismiss();
    };
    addAndMakeVisible (continueButton);
}

void FirstRunOverlay::resized()
{
    continueButton.setBounds (getWidth() / 2 - 60, getHeight() / 2 + 30, 120, 36);
}

void FirstRunOverlay::paint (juce::Graphics& g)
{
    paintDim (g, getLocalBounds());
    const float height = 26.0f;
    const float width = Theme::Wordmark::widthForHeight (height);
    wordmark->draw (g, { ((float) getWidth() - width) / 2.0f, (float) getHeight() / 2.0f - 40.0f }, height);
}

//==============================================================================
SettingsMenu::SettingsMenu (UIHost* h, int z, std::function<void (int)> zoomFn, std::function<void()> closeFn)
    : host (h), zoom (z), onZoom (std::move (zoomFn)), onClose (std::move (closeFn))
{
    setSize (menuWidth, 12 + rowHeight * (int) std::size (zoomChoices));
}

void SettingsMenu::choose (int row)
{
    if (row >= 0 && row < (int) std::size (zoomChoices))
    {
        if (onZoom)
            onZoom (zoomChoices[row]);
    }
    else if (onClose)
        onClose();
}

void SettingsMenu::mouseUp (const juce::MouseEvent& e)
{
    if (! e.mouseWasDraggedSinceMouseDown())
        choose ((e.y - 6) / rowHeight);
}

void SettingsMenu::paint (juce::Graphics& g)
{
    Theme::drawMenuCard (g, getLocalBounds().toFloat());
    for (int i = 0; i < (int) std::size (zoomChoices); ++i)
    {
        const juce::Rectangle<float> row (6.0f, 6.0f + (float) (i * rowHeight), (float) menuWidth - 12.0f, (float) rowHeight);
        const bool checked = zoomChoices[i] == zoom;
        Theme::drawLine (g, "Zoom " + juce::String (zoomChoices[i]) + "%", row.withTrimmedLeft (10.0f),
                         Theme::font (600, 12.0f, 0.2f), checked ? Theme::accentSoft : juce::Colours::white,
                         juce::Justification::centredLeft);
        if (checked)
            Theme::drawIcon (g, Icons::check, row.withTrimmedRight (8.0f).removeFromRight (14.0f).withSizeKeepingCentre (14.0f, 14.0f),
                             Theme::accentSoft);
    }
}
} // namespace Kestrunel
