#pragma once

#include "kit/MenuRows.h"
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

namespace Kestrunel
{
/** One command of a popup menu. */
struct MenuItem
{
    juce::String text;
    std::function<void()> action;
    bool checked = false;         // drawn in the soft accent
    bool separatorBefore = false; // a hairline and 9 px of space above the row
};

/** The popup list of a preset's commands: a muted title over rows. A click dismisses the menu,
    then runs the row's action. */
class PresetMenu : public MenuRows
{
public:
    static constexpr int menuWidth = 220;

    PresetMenu (juce::String title, std::vector<MenuItem> items, std::function<void()> onDismiss);
    ~PresetMenu() override;

    /** Run once when the menu is destroyed. */
    std::function<void()> onClosed;

    int itemAt (juce::Point<float> point) const override;
    juce::Rectangle<float> rowBounds (int index) const;
    int getNumItems() const noexcept { return (int) items.size(); }
    const MenuItem& getItem (int index) const { return items[(size_t) index]; }
    const juce::String& getTitle() const noexcept { return title; }

    void mouseUp (const juce::MouseEvent&) override;
    void paint (juce::Graphics&) override;

private:
    float rowTop (int index) const;

    juce::String title;
    std::vector<MenuItem> items;
    std::function<void()> onDismiss;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PresetMenu)
};
} // namespace Kestrunel
