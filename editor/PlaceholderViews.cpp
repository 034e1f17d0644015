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
PanelOverlay::PanelOverlay (UIHost* h, juce::int32 k) : host (h), kind (k)
{
    closeButton.onClick = [this] { host->showPanel (PanelKind::none, {}); };
    addAndMakeVisible (closeButton);
}

juce::Rectangle<int> PanelOverlay::cardBounds() const
{
    return getLocalBounds().withSizeKeepingCentre (std::min (360, getWidth() - 20), std::min (200, getHeight() - 20));
}

void PanelOverlay::resized()
{
    const auto card = cardBounds();
    closeButton.setBounds (card.getCentreX() - 50, card.getBottom() - 24 - 34, 100, 34);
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

} // namespace Kestrunel
