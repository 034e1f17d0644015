/*
 * Provides the Key and Scale fields and the popup menus that edit them. The fields write through
 * ParameterRefs and log coalesced analytics events. Clicking a field opens a KeyMenu grid or a
 * scrolling ScaleMenu list through the host. menuGeneration tags each menu so that only the newest
 * one's closing clears openField, whether it closed after a choice or was dismissed. The scroll
 * wheel steps either field through its values, and scales follow scaleOrder rather than numeric
 * order. Parameter listeners only raise a dirty flag, which refreshIfChanged consumes with a
 * repaint. While the scale is chromatic, the key field is greyed out and ignores clicks and the
 * wheel.
 */
#include "KeyScaleFields.h"

#include "kit/MenuRows.h"
#include "kit/Theme.h"
#include "processor/KestrunelProcessor.h"
#include "services/Analytics.h"

#include <cmath>

namespace Kestrunel
{
namespace
{
    const juce::String dot = juce::String::fromUTF8 ("\xc2\xb7");
    const juce::String enDash = juce::String::fromUTF8 ("\xe2\x80\x93");

    void paintMenuCard (juce::Graphics& g, juce::Rectangle<float> area)
    {
        Theme::fillRounded (g, area, 5.0f, Theme::line);
        g.setColour (juce::Colour (0x1affffff));
        g.drawRoundedRectangle (area.reduced (0.5f), 5.0f, 1.0f);
    }

    /** Calls the owner back when the popup goes, whether after a choice or dismissed by a click
        elsewhere, so the field never stays drawn as open. Base is the component it is: rows under
        the mouse (MenuRows) or a plain card around a list of its own. */
    template <typename Base>
    struct MenuBase : public Base
    {
        // onDone runs when the user makes a choice; onGone runs whenever the menu is destroyed,
        // including after a choice.
        MenuBase (const ParameterRefs* r, std::function<void()> done, std::function<void()> gone)
            : refs (r), onDone (std::move (done)), onGone (std::move (gone))
        {
        }
        ~MenuBase() override
        {
            if (onGone)
                onGone();
        }
        void finish()
        {
            if (onDone)
                onDone();
        }

        const ParameterRefs* refs;
        std::function<void()> onDone, onGone;
    };

    class KeyMenu : public MenuBase<MenuRows>
    {
    public:
        using MenuBase::MenuBase;

        juce::Rectangle<float> cell (int i) const
        {
            // Three columns inside 6-pixel margins with 4-pixel gaps. At width 228 each cell is
            // 69.3 pixels wide, and rows are 36 pixels apart, so the fourth row ends at 146,
            // leaving 6 pixels of the 152-pixel card below it.
            const float c = ((float) getWidth() - 12.0f - 8.0f) / 3.0f;
            return { 6.0f + (float) (i % 3) * (c + 4.0f), 6.0f + (float) (i / 3) * 36.0f, c, 32.0f };
        }
        int itemAt (juce::Point<float> p) const override
        {
            for (int i = 0; i < numKeys; ++i)
                if (cell (i).contains (p))
                    return i;
            // -1 in the gaps between cells, so a click there does nothing and the menu stays open.
            return -1;
        }

        void mouseUp (const juce::MouseEvent& e) override
        {
            const int c = itemAt (e.position);
            if (c < 0)
                return;
            KeyScaleFields::chooseKey (*refs, c);
            finish();
        }
        void paint (juce::Graphics& g) override
        {
            paintMenuCard (g, getLocalBounds().toFloat());
            const int current = refs->getKey();
            for (int i = 0; i < numKeys; ++i)
            {
                // The current key keeps its accent fill; the hover fill shows only on other keys.
                if (i == current)
                    Theme::fillRounded (g, cell (i), 4.0f, Theme::accent);
                else if (i == hovered)
                    Theme::fillRounded (g, cell (i), 4.0f, juce::Colour (0x1affffff));
                Theme::drawLine (g, KeyScaleFields::keyName (i), cell (i), Theme::font (700, 13.0f, 0.2f),
                                 juce::Colours::white, juce::Justification::centred);
            }
        }
    };

    class ScaleMenu : public MenuBase<juce::Component>
    {
    public:
        ScaleMenu (const ParameterRefs* r, std::function<void()> done, std::function<void()> gone, int maxHeight)
            : MenuBase (r, std::move (done), std::move (gone)), list (*this)
        {
            // 458 is the 450-pixel list plus the 4-pixel inset on each side, so the list scrolls
            // only when the available height is shorter than that.
            setSize (190, juce::jlimit (0, 458, maxHeight));
            // The viewport does not take ownership of the list, which is a member of the menu.
            viewport.setViewedComponent (&list, false);
            viewport.setScrollBarsShown (true, false);
            viewport.setScrollBarThickness (6);
            viewport.getVerticalScrollBar().setColour (juce::ScrollBar::thumbColourId, Theme::lineStrong);
            addAndMakeVisible (viewport);
        }

        void resized() override { viewport.setBounds (getLocalBounds().reduced (4)); }
        void paint (juce::Graphics& g) override { paintMenuCard (g, getLocalBounds().toFloat()); }

        struct List : public MenuRows
        {
            explicit List (ScaleMenu& m) : menu (m) { setSize (182, 450); }

            int itemAt (juce::Point<float> p) const override { return juce::roundToInt (p.y) / 30; }
            void mouseUp (const juce::MouseEvent& e) override
            {
                // Rows are 30 pixels tall, so clicks above the list or below row 14 are ignored.
                const int r = e.y / 30;
                if (e.y < 0 || r > 14)
                    return;
                // The row is mapped through scaleOrder to a scale index, so row 2 chooses scale 5.
                KeyScaleFields::chooseScale (*menu.refs, KeyScaleFields::scaleOrder()[(size_t) r]);
                menu.finish();
            }
            void paint (juce::Graphics& g) override
            {
                const int current = menu.refs->getScale();
                const float w = (float) getWidth();
                for (int r = 0; r < 15; ++r)
                {
                    const int scale = KeyScaleFields::scaleOrder()[(size_t) r];
                    const float y = 30.0f * (float) r;
                    if (r == hovered)
                        Theme::fillRounded (g, { 0.0f, y, w, 30.0f }, 4.0f, juce::Colour (0x14ffffff));
                    Theme::drawLine (g, KeyScaleFields::scaleName (scale), { 10.0f, y, w - 20.0f, 30.0f },
                                     Theme::font (700, 12.0f, 0.2f), scale == current ? Theme::accentSoft : juce::Colours::white,
                                     juce::Justification::centredLeft);
                    // The current scale gets accent-coloured text and a check mark.
                    if (scale == current)
                        Theme::drawIcon (g, Icons::check, { w - 23.0f, y + 8.5f, 13.0f, 13.0f }, Theme::accent);
                }
            }

            ScaleMenu& menu;
        };

        List list;
        juce::Viewport viewport;
    };
} // namespace

//==============================================================================
const std::array<int, 15>& KeyScaleFields::scaleOrder()
{
    // The display order of the 15 scales, used by the list and by wheel stepping. Each entry is a
    // scale index.
    static const std::array<int, 15> order { 0, 1, 5, 2, 3, 7, 4, 10, 12, 11, 13, 9, 6, 8, 14 };
    return order;
}

juce::String KeyScaleFields::keyName (int key)
{
    // Out-of-range indices are clamped to the nearest valid name.
    return keyChoiceNames()[juce::jlimit (0, numKeys - 1, key)];
}

juce::String KeyScaleFields::scaleName (int scale)
{
    return scaleChoiceNames()[juce::jlimit (0, numScales - 1, scale)];
}

void KeyScaleFields::chooseKey (const ParameterRefs& refs, int key)
{
    refs.chooseByUser (refs.keyParameter, key);
    juce::NamedValueSet properties;
    properties.set ("key", keyName (key));
    // Coalesced logging, so fast wheel stepping doesn't record one event per step.
    trackEventCoalesced ("key_change", properties);
}

void KeyScaleFields::chooseScale (const ParameterRefs& refs, int scale)
{
    refs.chooseByUser (refs.scaleParameter, scale);
    juce::NamedValueSet properties;
    properties.set ("scale", scaleName (scale));
    trackEventCoalesced ("scale_change", properties);
}

//==============================================================================
KeyScaleFields::KeyScaleFields (UIHost* h) : host (h), refs (&h->getProcessor().getParameterRefs())
{
    auto& tree = h->getProcessor().getParameterTree();
    tree.addParameterListener ("key", this);
    tree.addParameterListener ("scale", this);
}

KeyScaleFields::~KeyScaleFields()
{
    auto& tree = host->getProcessor().getParameterTree();
    tree.removeParameterListener ("key", this);
    tree.removeParameterListener ("scale", this);
}

juce::Rectangle<int> KeyScaleFields::getKeyBox() const
{
    // Both boxes sit in the bottom 30 pixels under their 14-pixel labels. The key box is 86 pixels
    // wide, and the scale box starts 8 pixels after it and runs to the right edge.
    return { 0, getHeight() - 30, 86, 30 };
}

juce::Rectangle<int> KeyScaleFields::getScaleBox() const
{
    return { 94, getHeight() - 30, std::max (getWidth() - 94, 0), 30 };
}

int KeyScaleFields::fieldAt (juce::Point<int> p) const
{
    if (getKeyBox().contains (p))
        return keyField;
    if (getScaleBox().contains (p))
        return scaleField;
    return none;
}

void KeyScaleFields::stepField (int field, int direction)
{
    if (field == keyField)
    {
        if (refs->getScale() == chromatic)
            return;
        // Wraps around all twelve keys in both directions, so stepping back from key 0 gives key
        // 11.
        chooseKey (*refs, (refs->getKey() + direction + 12) % 12);
    }
    else if (field == scaleField)
    {
        const auto& order = scaleOrder();
        // Steps by position in scaleOrder, not by scale index. Scale 2 sits at position 3, so a
        // step of +1 moves to position 4, scale 3.
        const auto position = (int) (std::find (order.begin(), order.end(), refs->getScale()) - order.begin());
        chooseScale (*refs, order[(size_t) ((position + direction + 15) % 15)]);
    }
}

void KeyScaleFields::openMenu (int field)
{
    if (field != keyField && field != scaleField)
        return;
    juce::WeakReference<KeyScaleFields> weak (this);
    // The counter goes up before the popup is shown. If showing it replaces the previous menu,
    // that menu's closing carries an older number and leaves the new open state alone.
    const int generation = ++menuGeneration;
    // After a choice the menu closes itself through the host and clears the open state; the weak
    // reference covers a fields view that has already been destroyed.
    auto done = [weak, generation] {
        if (auto* f = weak.get())
        {
            f->host->closePopup();
            f->menuGone (generation);
        }
    };
    auto gone = [weak, generation] {
        if (auto* f = weak.get())
            f->menuGone (generation);
    };

    if (field == keyField)
    {
        auto menu = std::make_unique<KeyMenu> (refs, done, gone);
        menu->setSize (228, 152);
        const auto box = getKeyBox();
        // Left-aligned under the key box with a 4-pixel gap.
        host->showPopup (std::move (menu), host->getContentPoint (this, { box.getX(), box.getBottom() + 4 }));
    }
    else if (field == scaleField)
    {
        const auto box = getScaleBox();
        const auto point = host->getContentPoint (this, { box.getRight(), box.getBottom() + 4 });
        // Both heights in content coordinates: the window's height is scaled by the zoom.
        auto* top = getTopLevelComponent();
        const int contentHeight = host->getContentPoint (top, { 0, top->getHeight() }).y;
        // The menu's maximum height is the space below the field, minus a 40-pixel margin, but
        // never less than 160. With a 700-pixel content height and the menu at y 300 it gets 360,
        // and the list scrolls.
        const int maxHeight = std::max (contentHeight - point.y - 40, 160);
        auto menu = std::make_unique<ScaleMenu> (refs, done, gone, maxHeight);
        const int width = menu->getWidth();
        // Right-aligned to the scale box's right edge.
        host->showPopup (std::move (menu), { point.x - width, point.y });
    }

    // openField is set after the popup is shown, so a previous menu closing during showPopup
    // cannot clear it.
    openField = field;
    repaint();
}

void KeyScaleFields::menuGone (int menu)
{
    // A menu replaced by a newer one goes later than the newer one opened.
    if (menu != menuGeneration || openField == none)
        return;
    openField = none;
    repaint();
}

void KeyScaleFields::refreshIfChanged()
{
    // take() clears the flag, so several parameter changes cause only one repaint.
    if (! dirty.take())
        return;
    ++refreshes;
    repaint();
}

//==============================================================================
void KeyScaleFields::mouseMove (const juce::MouseEvent& e)
{
    const int field = fieldAt (e.getPosition());
    const bool keyEnabled = refs->getScale() != chromatic;
    // The cursor updates on every move, while the description changes only when the field under
    // the pointer changes.
    setMouseCursor ((field == scaleField || (field == keyField && keyEnabled)) ? juce::MouseCursor::PointingHandCursor
                                                                                : juce::MouseCursor::NormalCursor);
    if (field == hoveredField)
        return;
    hoveredField = field;
    repaint();
    if (field == keyField)
        host->setDescription (keyEnabled ? "Key " + keyName (refs->getKey()) + " " + dot
                                               + " Click to choose, or scroll to step through keys"
                                         : "Key " + dot + " Not used with the Chromatic scale");
    else if (field == scaleField)
        host->setDescription ("Scale " + dot + " Click to choose, or scroll to step through scales");
    else
        host->setDescription ({});
}

void KeyScaleFields::mouseExit (const juce::MouseEvent&)
{
    hoveredField = none;
    repaint();
    host->setDescription ({});
}

void KeyScaleFields::mouseUp (const juce::MouseEvent& e)
{
    const int field = fieldAt (e.getPosition());
    // A click on the key field does nothing while the scale is chromatic.
    if (field == scaleField || (field == keyField && refs->getScale() != chromatic))
        openMenu (field);
}

void KeyScaleFields::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    const int field = fieldAt (e.getPosition());
    if (field == none)
        return;
    wheelAccumulator += wheel.deltaY;
    // Each 0.12 of deltaY counts as one unit, and the cast truncates toward zero, so smaller
    // movements build up across events. A delta of 0.3 gives n = 2, leaves 0.06, and makes a
    // single step. Scrolling up steps back and scrolling down steps forward.
    const int n = (int) (wheelAccumulator / 0.12f);
    if (n == 0)
        return;
    wheelAccumulator -= (float) n * 0.12f;
    stepField (field, n < 0 ? 1 : -1);
}

//==============================================================================
void KeyScaleFields::paint (juce::Graphics& g)
{
    const bool chromaticScale = refs->getScale() == chromatic;
    for (int field : { (int) keyField, (int) scaleField })
    {
        const auto box = (field == keyField ? getKeyBox() : getScaleBox()).toFloat();
        // The key field is drawn at 40% opacity while the scale is chromatic and never shows a
        // hover or open state.
        const bool enabled = ! (field == keyField && chromaticScale);
        const float o = enabled ? 1.0f : 0.4f;
        const auto white = [] (float alpha) { return juce::Colours::white.withAlpha ((juce::uint8) juce::roundToInt (alpha * 255.0f)); };

        Theme::drawLine (g, field == keyField ? "Key" : "Scale", { box.getX(), 0.0f, box.getWidth(), 14.0f },
                         Theme::font (700, 11.0f, 0.2f), white (0.9f * o), juce::Justification::centredLeft);
        const bool lit = enabled && (openField == field || hoveredField == field);
        const auto fill = lit ? Theme::line : Theme::surface;
        Theme::fillRounded (g, box, 5.0f, fill.withMultipliedAlpha (o));
        if (openField == field)
        {
            g.setColour (Theme::accent);
            g.drawRoundedRectangle (box.reduced (0.75f), 5.0f, 1.5f);
        }
        // While the scale is chromatic, the key field shows enDash instead of a key name.
        const juce::String value = field == scaleField ? scaleName (refs->getScale())
                                 : chromaticScale     ? enDash
                                                      : keyName (refs->getKey());
        // The value text stops 25 pixels short of the right edge to leave room for the chevron.
        Theme::drawLine (g, value,
                         { box.getX() + 11.0f, box.getY(), std::max (std::max (box.getWidth() - 11.0f, 0.0f) - 25.0f, 0.0f),
                           box.getHeight() },
                         Theme::font (700, 13.0f, 0.2f), white (o), juce::Justification::centredLeft);
        Theme::drawIcon (g, Icons::chevronDown, { box.getRight() - 19.0f, box.getCentreY() - 3.0f, 10.0f, 6.0f }, white (0.8f * o));
    }
}
} // namespace Kestrunel
