#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace Kestrunel
{
/** What the editor's menus share: rows under the mouse. The row under the pointer is the hovered
    one (repainted when it changes), and none is once the pointer leaves the menu. */
class MenuRows : public juce::Component
{
public:
    /** The row at a point of the menu, or -1 where there is none. */
    virtual int itemAt (juce::Point<float> point) const = 0;

    int getHovered() const noexcept { return hovered; }

    void mouseMove (const juce::MouseEvent& e) override
    {
        const int item = itemAt (e.position);
        if (item != hovered)
        {
            hovered = item;
            repaint();
        }
    }

    void mouseExit (const juce::MouseEvent&) override
    {
        hovered = -1;
        repaint();
    }

protected:
    int hovered = -1;
};
} // namespace Kestrunel
