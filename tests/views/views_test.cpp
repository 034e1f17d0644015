// The controls column and the output strip inside the real editor under Xvfb: a real processor,
// the real shared services and the fake cloud, with mouse and wheel events handed to the window's
// peer as a person makes them.
#include "ImageCompare.h"
#include "ViewsTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

using namespace Kestrunel;
using namespace Kestrunel::Testing;
namespace TI = Kestrunel::TestImages;

namespace
{
struct Event
{
    juce::String name;
    juce::var properties;
};

std::vector<Event> receivedEvents (const juce::String& name)
{
    std::vector<Event> events;
    for (auto& r : testCloud().requestsTo ("POST", "/mixpanel/track"))
    {
        const auto batch = juce::JSON::parse (juce::String::fromUTF8 (r.body.data(), (int) r.body.size()));
        if (auto* array = batch.getArray())
            for (auto& e : *array)
                if (e["event"].toString() == name)
                    events.push_back ({ name, e["properties"] });
    }
    return events;
}

/** Runs the message thread (timers included) for a while. */
void runMessagesFor (int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    while (juce::Time::getMillisecondCounter() < end)
    {
        while (juce::dispatchNextMessageOnSystemQueue (true))
        {
        }
        juce::Thread::sleep (5);
    }
}

juce::Image snapshot (juce::Component& c, float scale = 1.0f)
{
    return c.createComponentSnapshot (c.getLocalBounds(), true, scale).convertedToFormat (juce::Image::ARGB);
}
} // namespace

//==============================================================================
TEST (PitchSmoother, TableOfMoves)
{
    // Each step feeds one pitch at a time; the expected reading follows. NaN cents: not checked.
    struct Step
    {
        float pitch;
        double t;
        bool valid;
        int note;
        float cents;
        float tolerance;
    };
    const float any = std::numeric_limits<float>::quiet_NaN();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const double k1 = 1.0 - std::exp (-0.1 / 0.15); // one 0.1 s glide step

    const struct
    {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        { "first pitch after silence is shown at once",
          { { 0.0f, 0.0, false, 0, 0.0f, 0.0f }, { 60.3f, 0.1, true, 60, 30.0f, 0.01f } } },
        { "first pitch rounds halves to even", { { 60.5f, 0.0, true, 60, 50.0f, 0.01f } } },
        { "glide towards 0.7 above: the median follows after three values, the note flips past 0.65",
          { { 60.0f, 0.0, true, 60, 0.0f, 0.01f },
            { 60.0f, 0.1, true, 60, 0.0f, 0.01f },
            { 60.0f, 0.2, true, 60, 0.0f, 0.01f },
            { 60.0f, 0.3, true, 60, 0.0f, 0.01f },
            { 60.0f, 0.4, true, 60, 0.0f, 0.01f },
            { 60.7f, 0.5, true, 60, 0.0f, 0.01f }, // median still 60
            { 60.7f, 0.6, true, 60, 0.0f, 0.01f },
            { 60.7f, 0.7, true, 60, 70.0f * (float) k1, 0.05f }, // three of five: the glide starts
            { 60.7f, 0.8, true, 60, 70.0f * (float) (1.0 - std::pow (1.0 - k1, 2.0)), 0.05f },
            { 60.7f, 0.9, true, 60, 70.0f * (float) (1.0 - std::pow (1.0 - k1, 3.0)), 0.05f },
            { 60.7f, 1.0, true, 61, 70.0f * (float) (1.0 - std::pow (1.0 - k1, 4.0)) - 100.0f, 0.05f } } },
        { "a move of half a semitone never changes the note",
          { { 60.0f, 0.0, true, 60, 0.0f, 0.01f },
            { 60.5f, 0.1, true, 60, 50.0f * (float) k1, 0.05f }, // median of two is the upper one
            { 60.5f, 0.2, true, 60, any, 0.0f },
            { 60.5f, 0.45, true, 60, any, 0.0f },
            { 60.5f, 0.7, true, 60, any, 0.0f },
            { 60.5f, 0.95, true, 60, any, 0.0f },
            { 60.5f, 5.0, true, 60, 50.0f, 0.5f } } },
        { "a jump of more than 0.75 in the median moves at once",
          { { 60.0f, 0.0, true, 60, 0.0f, 0.01f },
            { 64.0f, 0.1, true, 64, 0.0f, 0.01f },   // median of two is the upper one
            { 64.0f, 0.2, true, 64, 0.0f, 0.01f } } },
        { "one outlier among steady values leaves the median alone",
          { { 57.0f, 0.0, true, 57, 0.0f, 0.01f },
            { 57.0f, 0.1, true, 57, 0.0f, 0.01f },
            { 57.0f, 0.2, true, 57, 0.0f, 0.01f },
            { 80.0f, 0.3, true, 57, 0.0f, 0.01f },
            { 57.0f, 0.4, true, 57, 0.0f, 0.01f } } },
        { "no pitch holds the reading for 0.2 s, then clears it",
          { { 69.2f, 0.0, true, 69, 20.0f, 0.01f },
            { 0.0f, 0.1, true, 69, 20.0f, 0.01f },
            { 0.0f, 0.2, true, 69, 20.0f, 0.01f },
            { 0.0f, 0.21, false, 0, 0.0f, 0.0f },
            { 62.0f, 0.3, true, 62, 0.0f, 0.01f } } }, // the window starts again
        { "a pitch that is not a number is no pitch",
          { { 69.0f, 0.0, true, 69, 0.0f, 0.01f },
            { nan, 0.1, true, 69, 0.0f, 0.01f },
            { inf, 0.15, true, 69, 0.0f, 0.01f },
            { -inf, 0.3, false, 0, 0.0f, 0.0f },
            { 69.0f, 0.35, true, 69, 0.0f, 0.01f } } },
        { "a long pause glides as 0.25 s at most",
          { { 60.0f, 0.0, true, 60, 0.0f, 0.01f },
            { 60.5f, 0.01, true, 60, any, 0.0f }, // median now 60.5: the glide starts
            { 60.5f, 0.02, true, 60, any, 0.0f },
            { 60.5f, 10.0, true, 60, any, 0.0f } } },
    };

    for (const auto& c : cases)
    {
        PitchSmoother s;
        float previousSmoothed = 0.0f;
        for (size_t i = 0; i < c.steps.size(); ++i)
        {
            const auto& step = c.steps[i];
            const auto r = s.update (step.pitch, step.t);
            EXPECT_EQ (r.valid, step.valid) << c.name << " step " << i;
            EXPECT_EQ (r.note, step.note) << c.name << " step " << i;
            if (! std::isnan (step.cents))
                EXPECT_NEAR (r.cents, step.cents, step.tolerance) << c.name << " step " << i;
            EXPECT_TRUE (std::isfinite (s.getSmoothedPitch())) << c.name;
            if (juce::String (c.name).startsWith ("a long pause") && i == 3)
            {
                // 9.98 s of pause counted as 0.25 s: 60.5 − (60.5 − previous) × e^(−0.25 / 0.15).
                const float expected = 60.5f - (60.5f - previousSmoothed) * (float) std::exp (-0.25 / 0.15);
                EXPECT_NEAR (s.getSmoothedPitch(), expected, 1.0e-4f);
            }
            previousSmoothed = s.getSmoothedPitch();
        }
    }

    // The glide's note flip: cents from about +65 to about −35.
    PitchSmoother s;
    float lastCents = 0.0f;
    double t = 0.0;
    s.update (60.0f, t);
    for (int i = 0; i < 40 && s.getReading().note == 60; ++i)
    {
        lastCents = s.getReading().cents;
        s.update (60.7f, t += 0.033);
    }
    EXPECT_EQ (s.getReading().note, 61);
    EXPECT_NEAR (lastCents, 65.0f, 1.5f);
    EXPECT_NEAR (s.getReading().cents, -35.0f, 1.5f);
}

TEST (NoteNames, AgainstMidiNumbers)
{
    const struct
    {
        int note;
        const char* name;
        int octave;
    } cases[] = { { 60, "C", 4 }, { 69, "A", 4 }, { 61, "C\xe2\x99\xaf", 4 }, { 11, "B", -1 }, { 0, "C", -1 }, { 127, "G", 9 } };
    for (const auto& c : cases)
    {
        EXPECT_EQ (NoteNames::name (c.note), juce::String::fromUTF8 (c.name)) << c.note;
        EXPECT_EQ (NoteNames::octave (c.note), c.octave) << c.note;
    }
}

//==============================================================================
TEST_F (ViewsTest, ColumnLayoutAtTheDefaultSizeAndCompact)
{
    using R = juce::Rectangle<int>;
    auto& column = editor->getControls();
    ASSERT_EQ (column.getLocalBounds(), R (0, 0, 246, 386));
    EXPECT_FALSE (column.isCompact());
    EXPECT_EQ (column.getSections()[0], juce::Rectangle<float> (0, 0, 246, 110));
    EXPECT_EQ (column.getSections()[1], juce::Rectangle<float> (0, 118, 246, 172));
    EXPECT_EQ (column.getSections()[2], juce::Rectangle<float> (0, 298, 246, 88));
    EXPECT_EQ (column.getReadout().getBounds(), R (12, 10, 222, 34));
    EXPECT_EQ (column.getKeyScaleFields().getBounds(), R (12, 52, 222, 48));
    EXPECT_EQ (column.getStrengthKnob().getBounds(), R (6, 156, 117, 96));
    EXPECT_EQ (column.getSpeedKnob().getBounds(), R (123, 156, 117, 96));
    EXPECT_EQ (column.getChainView().getBounds(), R (10, 307, 226, 69));
    EXPECT_FLOAT_EQ (column.getChainView().modulePitch(), 49.5f);

    // The column on its own at 246 × 300, compact.
    column.setCompact (true);
    column.setSize (246, 300);
    EXPECT_EQ (column.getSections()[0], juce::Rectangle<float> (0, 0, 246, 104));
    EXPECT_EQ (column.getSections()[1], juce::Rectangle<float> (0, 112, 246, 92));
    EXPECT_EQ (column.getSections()[2], juce::Rectangle<float> (0, 212, 246, 88));
    EXPECT_EQ (column.getReadout().getBounds(), R (12, 7, 222, 34));
    EXPECT_EQ (column.getKeyScaleFields().getBounds(), R (12, 49, 222, 48));
    EXPECT_EQ (column.getStrengthKnob().getBounds(), R (6, 118, 117, 80));
    EXPECT_EQ (column.getSpeedKnob().getBounds(), R (123, 118, 117, 80));
    EXPECT_EQ (column.getChainView().getBounds(), R (10, 221, 226, 69));
    EXPECT_TRUE (column.getStrengthKnob().isCompact());

    // Shorter than the top section: the top takes everything.
    column.setSize (246, 60);
    EXPECT_EQ (column.getSections()[0].getHeight(), 60.0f);
    EXPECT_EQ (column.getSections()[1].getHeight(), 0.0f);
    EXPECT_EQ (column.getSections()[2].getHeight(), 0.0f);
}

TEST_F (ViewsTest, ReadoutShowsTheSmoothedNoteAndRepaintsOnlyOnChange)
{
    auto& readout = editor->getControls().getReadout();
    readout.setPitchAt (69.04f, 1.0);
    EXPECT_EQ (readout.getNoteText(), "A4");
    EXPECT_EQ (readout.getCents(), 4.0f);
    EXPECT_EQ (readout.getDescription(), juce::String::fromUTF8 ("Input pitch A4, +4 cents \xc2\xb7 Measured before correction"));
    const int repaints = readout.getRepaintCount();
    for (int i = 1; i <= 5; ++i)
        readout.setPitchAt (69.04f, 1.0 + 0.033 * i);
    EXPECT_EQ (readout.getRepaintCount(), repaints);

    // Hovering pushes the footer text; a change under the mouse refreshes it.
    mouse->move (readout, { 20.0f, 20.0f });
    EXPECT_EQ (editor->getFooter().getDescription(), readout.getDescription());
    PitchReadout fresh (editor.get());
    fresh.setPitchAt (10.8f, 0.0); // B−1, 20 cents flat
    EXPECT_EQ (fresh.getDescription(), juce::String::fromUTF8 ("Input pitch B-1, -20 cents \xc2\xb7 Measured before correction"));
    mouse->move (editor->getControls(), { 2.0f, 150.0f });
    EXPECT_EQ (editor->getFooter().getDescription(), "");

    readout.setPitchAt (0.0f, 2.0);
    EXPECT_FALSE (readout.isValid());
    EXPECT_EQ (readout.getDescription(), juce::String::fromUTF8 ("Input pitch \xc2\xb7 No signal"));

    // The editor's timer feeds what the processor detected, and a pitch that is not a number
    // reads as no signal.
    editor->getControls().setInputPitch (std::numeric_limits<float>::quiet_NaN(), -100.0f);
    EXPECT_EQ (editor->getControls().getNoteText(), "");
}

//==============================================================================
TEST_F (ViewsTest, KnobDragFineWheelAndDoubleClickWithOneGesturePairEach)
{
    auto& knob = editor->getControls().getStrengthKnob();
    const int index = indexOf ("strength");
    const juce::String pair = "b" + juce::String (index) + " e" + juce::String (index);
    // A preset whose strength is 0.7 brings the value that a double-click returns to.
    KnobSnapshot snapshot;
    snapshot.strength = 0.7f;
    snapshot.speed = 0.35f;
    processor->applyKnobSnapshot (snapshot, false);
    setPlain ("strength", 0.5f);
    recorder.take();

    const P centre (58.0f, 39.0f);
    dragThrough (knob, centre, { centre.translated (0, -50), centre.translated (0, -100) });
    EXPECT_FLOAT_EQ (plain ("strength"), 1.0f);
    EXPECT_EQ (recorder.take(), pair);

    // Past the top the accumulated value stays clamped: the first move down lowers it at once.
    dragThrough (knob, centre, { centre.translated (0, -60), centre.translated (0, -58) });
    EXPECT_NEAR (plain ("strength"), 0.99f, 1.0e-6f);
    EXPECT_EQ (recorder.take(), pair);
    EXPECT_FALSE (editor->getFooter().isFine());

    // Shift: 10 pixels change the value by 0.005; the text shows three decimals.
    setPlain ("strength", 0.5f);
    recorder.take();
    dragThrough (knob, centre, { centre.translated (0, -10) }, true);
    EXPECT_NEAR (plain ("strength"), 0.505f, 1.0e-6f);
    EXPECT_EQ (Knob::valueText (knob.getValue()), "0.505");
    EXPECT_EQ (recorder.take(), pair);

    // Wheel: delta 0.2 is 0.08, with Shift 0.008; each step is a gesture of its own.
    setPlain ("strength", 0.5f);
    recorder.take();
    wheel (knob, centre, 0.2f);
    EXPECT_NEAR (plain ("strength"), 0.58f, 1.0e-6f);
    wheel (knob, centre, 0.2f, true);
    EXPECT_NEAR (plain ("strength"), 0.588f, 1.0e-6f);
    EXPECT_EQ (recorder.take(), pair + " " + pair);

    // Double-click: the preset's 0.7 exactly. Each press is a gesture, and the double-click that
    // follows the second release is one of its own: never a begin inside a begin.
    doubleClick (knob, centre);
    EXPECT_FLOAT_EQ (plain ("strength"), 0.7f);
    EXPECT_EQ (recorder.take(), pair + " " + pair + " " + pair);

    // A wheel step during a drag writes inside the drag's gesture.
    send (knob, centre, {});
    send (knob, centre, juce::ModifierKeys::leftButtonModifier);
    wheel (knob, centre, 0.25f);
    EXPECT_NEAR (plain ("strength"), 0.8f, 1.0e-6f);
    send (knob, centre.translated (0, -20), juce::ModifierKeys::leftButtonModifier);
    EXPECT_NEAR (plain ("strength"), 0.9f, 1.0e-6f);
    send (knob, centre.translated (0, -20), {});
    EXPECT_EQ (recorder.take(), pair);

    // The footer under the mouse follows the value when the editor's timer takes the change.
    tick();
    EXPECT_EQ (editor->getFooter().getDescription(),
               juce::String::fromUTF8 ("Strength 0.90 \xc2\xb7 Drag up or down, or scroll \xc2\xb7 Shift for fine \xc2\xb7 "
                                       "Double-click resets to 0.70"));
}

TEST (KnobText, TwoOrThreeDecimals)
{
    EXPECT_EQ (Knob::valueText (1.0f), "1.00");
    EXPECT_EQ (Knob::valueText (0.855f), "0.855");
    EXPECT_EQ (Knob::valueText (0.0f), "0.00");
    EXPECT_EQ (Knob::valueText (0.5f), "0.50");
}

//==============================================================================
TEST_F (ViewsTest, KeyAndScaleStepWrapAndTheKeyIsInertUnderChromatic)
{
    auto& fields = editor->getControls().getKeyScaleFields();
    const auto& refs = processor->getParameterRefs();
    const P key (40.0f, 33.0f), scale (150.0f, 33.0f);
    refs.setScale (0); // Major
    refs.setKey (0);   // C

    wheel (fields, key, 0.12f); // up at C: B
    EXPECT_EQ (refs.getKey(), 11);
    wheel (fields, key, -0.12f); // down at B: C
    EXPECT_EQ (refs.getKey(), 0);

    // Small deltas add up; one large delta steps once.
    wheel (fields, key, -0.05f);
    wheel (fields, key, -0.05f);
    EXPECT_EQ (refs.getKey(), 0);
    wheel (fields, key, -0.05f);
    EXPECT_EQ (refs.getKey(), 1);
    wheel (fields, key, -3.0f);
    EXPECT_EQ (refs.getKey(), 2);

    // Scales step in the menu's order and wrap both ways.
    refs.setScale (14); // Just Intonation Minor, last in the order
    wheel (fields, scale, -1.0f);
    EXPECT_EQ (refs.getScale(), 0);
    wheel (fields, scale, 1.0f);
    EXPECT_EQ (refs.getScale(), 14);
    refs.setScale (1); // Minor, then Harmonic Minor
    wheel (fields, scale, -1.0f);
    EXPECT_EQ (refs.getScale(), 5);

    // Chromatic: the Key field ignores the wheel and clicks, and says why.
    refs.setScale (KeyScaleFields::chromatic);
    const int keyBefore = refs.getKey();
    wheel (fields, key, -1.0f);
    mouse->click (fields, key);
    runMessages();
    EXPECT_EQ (refs.getKey(), keyBefore);
    EXPECT_EQ (editor->getPopupLayer().popup, nullptr);
    mouse->move (fields, { 2.0f, 2.0f });
    mouse->move (fields, key);
    EXPECT_EQ (editor->getFooter().getDescription(), juce::String::fromUTF8 ("Key \xc2\xb7 Not used with the Chromatic scale"));
    refs.setScale (0);
    mouse->move (fields, scale);
    mouse->move (fields, key);
    EXPECT_EQ (editor->getFooter().getDescription(),
               "Key " + KeyScaleFields::keyName (keyBefore)
                   + juce::String::fromUTF8 (" \xc2\xb7 Click to choose, or scroll to step through keys"));

    // Every write was one gesture of its own.
    const auto gestures = recorder.take();
    EXPECT_FALSE (gestures.contains ("b" + juce::String (indexOf ("key")) + " b"));

    // Events: the chosen names, coalesced.
    ASSERT_TRUE (eventually ([] { return ! receivedEvents ("scale_change").empty() && ! receivedEvents ("key_change").empty(); },
                             10000));
    EXPECT_EQ (receivedEvents ("scale_change").back().properties["scale"].toString(), "Harmonic Minor");
}

TEST_F (ViewsTest, MenusChooseAndClearTheOpenStateHoweverTheyClose)
{
    auto& fields = editor->getControls().getKeyScaleFields();
    const auto& refs = processor->getParameterRefs();
    refs.setScale (0);
    refs.setKey (0);
    recorder.take();

    // The key grid: C♯/D♭ is cell 1.
    mouse->click (fields, { 40.0f, 33.0f });
    runMessages();
    auto* menu = editor->getPopupLayer().popup.get();
    ASSERT_NE (menu, nullptr);
    EXPECT_EQ (menu->getPosition(), editor->getContentPoint (&fields, { 0, 48 + 4 }));
    EXPECT_EQ (menu->getBounds().getWidth(), 228);
    EXPECT_EQ (menu->getBounds().getHeight(), 152);
    EXPECT_EQ (fields.getOpenField(), KeyScaleFields::keyField);
    const float c = (228.0f - 20.0f) / 3.0f;
    mouse->click (*menu, { 6.0f + c + 4.0f + c / 2.0f, 6.0f + 16.0f });
    runMessages();
    EXPECT_EQ (refs.getKey(), 1);
    EXPECT_EQ (fields.getOpenField(), KeyScaleFields::none);
    EXPECT_EQ (editor->getPopupLayer().popup, nullptr);
    const auto keyIndex = juce::String (indexOf ("key"));
    EXPECT_EQ (recorder.take(), "b" + keyIndex + " e" + keyIndex);

    // Choosing the key that is set: no gesture (the event still goes).
    mouse->click (fields, { 40.0f, 33.0f });
    runMessages();
    mouse->click (*editor->getPopupLayer().popup, { 6.0f + c + 4.0f + c / 2.0f, 6.0f + 16.0f });
    runMessages();
    EXPECT_EQ (recorder.take(), "");

    // Dismissed by a click elsewhere: the field no longer looks open.
    mouse->click (fields, { 150.0f, 33.0f });
    runMessages();
    ASSERT_NE (editor->getPopupLayer().popup, nullptr);
    EXPECT_EQ (fields.getOpenField(), KeyScaleFields::scaleField);
    mouse->click (editor->getPopupLayer(), { 100.0f, 300.0f });
    runMessages();
    EXPECT_EQ (editor->getPopupLayer().popup, nullptr);
    EXPECT_EQ (fields.getOpenField(), KeyScaleFields::none);

    // The scale list: row 2 of the order is Harmonic Minor.
    mouse->click (fields, { 150.0f, 33.0f });
    runMessages();
    auto* scaleMenu = editor->getPopupLayer().popup.get();
    ASSERT_NE (scaleMenu, nullptr);
    auto* viewport = dynamic_cast<juce::Viewport*> (scaleMenu->getChildComponent (0));
    ASSERT_NE (viewport, nullptr);
    auto* list = viewport->getViewedComponent();
    mouse->click (*list, { 50.0f, 2 * 30.0f + 15.0f });
    runMessages();
    EXPECT_EQ (refs.getScale(), 5);
    EXPECT_EQ (fields.getOpenField(), KeyScaleFields::none);
}

TEST_F (ViewsTest, ScaleMenuHeightIsMeasuredInContentPixelsAtEveryZoom)
{
    auto& fields = editor->getControls().getKeyScaleFields();
    for (int percent : { 100, 125, 150 })
    {
        for (int height : { 480, 960 })
        {
            editor->setZoom (percent);
            editor->setContentSize (760, height);
            runMessages();
            mouse->click (fields, { 150.0f, 33.0f });
            runMessages();
            auto* menu = editor->getPopupLayer().popup.get();
            ASSERT_NE (menu, nullptr);
            const int below = editor->getContentPoint (&fields, { 0, fields.getHeight() + 4 }).y;
            const int expected = juce::jlimit (160, 458, height - below - 40);
            EXPECT_EQ (menu->getHeight(), expected) << percent << " % at " << height;
            EXPECT_LE (menu->getBottom(), height) << percent;
            // Its top-right corner sits under the box's right edge.
            EXPECT_EQ (menu->getRight(), editor->getContentPoint (&fields, { fields.getWidth(), 0 }).x) << percent;
            editor->closePopup();
            runMessages();
        }
    }
    // With plenty of room all fifteen rows show; with little the list scrolls.
    const auto scrolls = [&] {
        mouse->click (fields, { 150.0f, 33.0f });
        runMessages();
        auto* viewport = dynamic_cast<juce::Viewport*> (editor->getPopupLayer().popup->getChildComponent (0));
        const bool s = viewport->getVerticalScrollBar().isVisible();
        editor->closePopup();
        runMessages();
        return s;
    };
    editor->setZoom (100);
    editor->setContentSize (760, 960);
    runMessages();
    EXPECT_FALSE (scrolls());
    editor->setContentSize (760, 420);
    runMessages();
    EXPECT_TRUE (scrolls());
}

TEST_F (ViewsTest, TheScaleListsScrollBarIsDrawnInThePalette)
{
    auto& fields = editor->getControls().getKeyScaleFields();
    editor->setContentSize (760, 420);
    runMessages();
    mouse->click (fields, { 150.0f, 33.0f });
    runMessages();
    auto* viewport = dynamic_cast<juce::Viewport*> (editor->getPopupLayer().popup->getChildComponent (0));
    ASSERT_NE (viewport, nullptr);
    auto& bar = viewport->getVerticalScrollBar();
    ASSERT_TRUE (bar.isVisible());

    // The thumb is the browser's: the palette's strong line grey, nothing of the framework's blue.
    const auto picture = bar.createComponentSnapshot (bar.getLocalBounds(), true, 1.0f);
    int thumb = 0, coloured = 0;
    for (int y = 0; y < picture.getHeight(); ++y)
        for (int x = 0; x < picture.getWidth(); ++x)
        {
            const auto c = picture.getPixelAt (x, y);
            if (c.getAlpha() < 200)
                continue;
            thumb += c.getRed() == Theme::lineStrong.getRed() && c.getGreen() == Theme::lineStrong.getGreen()
                             && c.getBlue() == Theme::lineStrong.getBlue() ? 1 : 0;
            coloured += c.getSaturation() > 0.2f ? 1 : 0;
        }
    EXPECT_GT (thumb, 20);
    EXPECT_EQ (coloured, 0);
    editor->closePopup();
    runMessages();
}

//==============================================================================
TEST_F (ViewsTest, ChainClicksBypassAndTurnOnWithTheirEvents)
{
    auto& chain = editor->getControls().getChainView();
    const auto& refs = processor->getParameterRefs();
    const float p = chain.modulePitch();
    const auto circle = [p] (int i) { return P ((float) i * p + 14.0f, 37.0f); };
    for (int i = 0; i < ChainView::numModules; ++i)
        refs.setValue (bypassParameterIds()[(size_t) i], 0.0f, false);
    recorder.take();

    mouse->click (chain, circle (slotEq));
    EXPECT_TRUE (refs.isBypassed (slotEq));
    const auto eq = juce::String (indexOf ("bypass_eq"));
    EXPECT_EQ (recorder.take(), "b" + eq + " e" + eq);
    EXPECT_EQ (editor->getFooter().getDescription(), juce::String::fromUTF8 ("EQ \xc2\xb7 Bypassed \xc2\xb7 Click to turn on"));
    mouse->click (chain, circle (slotEq));
    EXPECT_FALSE (refs.isBypassed (slotEq));
    mouse->click (chain, circle (slotFx));
    EXPECT_TRUE (refs.isBypassed (slotFx));
    EXPECT_EQ (editor->getFooter().getDescription(),
               juce::String::fromUTF8 ("FX \xc2\xb7 The main Zarmik effect \xc2\xb7 Click to turn on"));

    // A press released after a drag, the header line and the gaps do nothing.
    dragThrough (chain, circle (slotComp), { circle (slotComp).translated (0, 12) });
    mouse->click (chain, { 20.0f, 8.0f });
    mouse->click (chain, { 1.0f * p + 38.0f, 37.0f });
    EXPECT_FALSE (refs.isBypassed (slotComp));
    EXPECT_EQ (recorder.take().length(), ("b" + eq + " e" + eq + " b0 e0").length()); // only EQ on and FX off

    // The bars: silence draws them 2 high; a loud chain at least 7.4 and below 20 (scale 1),
    // and 0.9 of that after the compressor while it is on.
    chain.setLevel (-60.0f);
    for (int j = 0; j < 7; ++j)
        EXPECT_FLOAT_EQ (chain.barHeight (1, j), 2.0f);
    chain.setLevel (0.0f);
    for (int t = 0; t < 5; ++t, chain.advanceTick())
        for (int j = 0; j < 7; ++j)
        {
            EXPECT_GE (chain.barHeight (1, j), 7.4f - 1.0e-4f);
            EXPECT_LT (chain.barHeight (1, j), 20.0f);
            EXPECT_NEAR (chain.barHeight (3, j) - 2.0f, 0.9f * (chain.barHeight (3, j) - 2.0f) / 0.9f, 1.0e-4f);
        }
    const float withComp = chain.barHeight (2, 3);
    refs.setValue ("bypass_comp", 1.0f, false);
    EXPECT_NEAR ((chain.barHeight (2, 3) - 2.0f) * 0.9f, withComp - 2.0f, 1.0e-4f);

    ASSERT_TRUE (eventually ([] { return receivedEvents ("module_bypass").size() >= 3; }, 10000));
    const auto events = receivedEvents ("module_bypass");
    ASSERT_EQ (events.size(), 3u);
    EXPECT_EQ (events[0].properties["module"].toString(), "EQ");
    EXPECT_FALSE ((bool) events[0].properties["on"]);
    EXPECT_EQ (events[1].properties["module"].toString(), "EQ");
    EXPECT_TRUE ((bool) events[1].properties["on"]);
    EXPECT_EQ (events[2].properties["module"].toString(), "FX");
    EXPECT_FALSE ((bool) events[2].properties["on"]);
}

TEST_F (ViewsTest, APressHeldStillForAWhileIsStillAClick)
{
    // A slow, steady click: the button is held for 400 ms without the pointer moving.
    auto& chain = editor->getControls().getChainView();
    auto& browser = editor->getBrowser();
    const auto& refs = processor->getParameterRefs();
    refs.setValue (bypassParameterIds()[(size_t) slotEq], 0.0f, false);
    const struct
    {
        const char* what;
        juce::Component& target;
        P at;
        std::function<bool()> clicked;
    } cases[] = {
        { "chain module", chain, P ((float) slotEq * chain.modulePitch() + 14.0f, 37.0f), [&] { return refs.isBypassed (slotEq); } },
        { "tab", browser.getTabStrip(), browser.getTabStrip().tabBox (1).getCentre(),
          [&] { return browser.getTab() == PresetLibrary::Tab::my_presets; } },
        { "design button", browser.getSearchButton(), browser.getSearchButton().getLocalBounds().getCentre().toFloat(),
          [&] { return browser.isSearchOpen(); } },
    };
    for (const auto& c : cases)
    {
        ASSERT_FALSE (c.clicked()) << c.what;
        mouse->move (c.target, c.at);
        mouse->down (c.target, c.at);
        juce::Thread::sleep (400);
        mouse->up (c.target, c.at);
        runMessages();
        EXPECT_TRUE (c.clicked()) << c.what;
    }
}

/** Where the editor's components last saw the real pointer, recorded from outside. */
struct LastSeen : juce::MouseListener
{
    void mouseEnter (const juce::MouseEvent& e) override { at = e.getScreenPosition(); }
    void mouseMove (const juce::MouseEvent& e) override { at = e.getScreenPosition(); }
    std::optional<juce::Point<int>> at;
};

TEST_F (ViewsTest, SettledPointerIsWhereTheWindowLastSawIt)
{
    LastSeen last;
    editor->addMouseListener (&last, true);
    auto& chain = editor->getControls().getChainView();
    const struct
    {
        juce::Component& target;
        P at;
    } points[] = { { editor->getBrowser(), { 57.0f, 61.0f } },
                   { chain, { 2.0f * chain.modulePitch() + 14.0f, 37.0f } },
                   { editor->getOutputStrip(), { 30.0f, 200.0f } },
                   { editor->getBrowser(), { 57.0f, 61.0f } } };
    for (const auto& point : points)
    {
        const auto screen = point.target.localPointToGlobal (point.at).roundToInt();
        ASSERT_TRUE (mouse->settle (point.target, point.at)) << screen.toString();
        EXPECT_EQ (last.at, std::optional<juce::Point<int>> (screen)) << "at once, " << screen.toString();
        // Nothing of an earlier move is still on its way.
        runMessagesFor (300);
        EXPECT_EQ (last.at, std::optional<juce::Point<int>> (screen)) << "later, " << screen.toString();
    }
    editor->removeMouseListener (&last);
}

TEST_F (ViewsTest, EventsReadAheadByAReplyStillReachTheWindow)
{
    // The server sends the window the motion of a move; a reply the window's connection then
    // waits for (here: where the pointer is, as every hover check asks) reads that event off the
    // socket into Xlib's queue. With nothing more arriving on the socket, the editor must still
    // hand it to its components, and soon.
    LastSeen last;
    editor->addMouseListener (&last, true);
    auto& chain = editor->getControls().getChainView();
    const P at[] = { { 2.0f * chain.modulePitch() + 14.0f, 37.0f }, { 14.0f, 37.0f } };
    ASSERT_TRUE (mouse->settle (editor->getBrowser(), { 57.0f, 61.0f }));
    for (const auto& p : at)
    {
        const auto screen = chain.localPointToGlobal (p).roundToInt();
        mouse->warp (chain, p);
        EXPECT_EQ (juce::Desktop::getMousePosition(), screen);
        const auto asked = juce::Time::getMillisecondCounter();
        while (last.at != std::optional<juce::Point<int>> (screen) && juce::Time::getMillisecondCounter() - asked < 10000)
            runMessagesFor (10);
        EXPECT_EQ (last.at, std::optional<juce::Point<int>> (screen)) << screen.toString();
        // Not after whatever else happened to wake the loop: within a few of the editor's checks.
        EXPECT_LT (juce::Time::getMillisecondCounter() - asked, 3000u) << screen.toString();
    }
    editor->removeMouseListener (&last);
}

TEST_F (ViewsTest, ChainTipAppearsAfterTheDelayAndClosesWhenLeft)
{
    auto& chain = editor->getControls().getChainView();
    const float p = chain.modulePitch();
    // The pointer's own events come first, so that none of them trails the test's events.
    ASSERT_TRUE (mouse->settle (editor->getBrowser(), { 57.0f, 61.0f }));
    const auto hovered = juce::Time::getMillisecondCounter();
    mouse->move (chain, { 2.0f * p + 14.0f, 37.0f });
    ASSERT_EQ (chain.getHoveredModule(), 2);
    runMessagesFor (250);
    // No tip before the delay; checked only when a loaded machine has not already used it up.
    if (juce::Time::getMillisecondCounter() - hovered < (juce::uint32) ChainView::tipDelayMs - 50)
        EXPECT_EQ (editor->getTip(), nullptr);
    // Then it comes; on a loaded machine the delay's timer may run late, never early.
    while (editor->getTip() == nullptr && juce::Time::getMillisecondCounter() - hovered < 10000)
        runMessagesFor (10);
    EXPECT_GE (juce::Time::getMillisecondCounter() - hovered, (juce::uint32) ChainView::tipDelayMs);
    ASSERT_EQ (chain.getHoveredModule(), 2);
    auto* tip = editor->getTip();
    ASSERT_NE (tip, nullptr);
    EXPECT_EQ (tip->getPosition(), editor->getContentPoint (&chain, { juce::roundToInt (2.0f * p + 14.0f - 85.0f), -49 }));
    EXPECT_EQ (tip->getWidth(), 170);
    EXPECT_EQ (tip->getHeight(), 66);
    // Moving into the tip keeps it; leaving it closes it at once. The pointer's own event for the
    // move is taken before the wait, so the closing check finds the pointer where the test put it.
    ASSERT_TRUE (mouse->settle (*tip, { 60.0f, 20.0f }));
    mouse->move (*tip, { 60.0f, 20.0f });
    runMessagesFor (450);
    EXPECT_EQ (editor->getTip(), tip);
    mouse->move (editor->getBrowser(), { 50.0f, 50.0f });
    runMessages();
    EXPECT_EQ (editor->getTip(), nullptr);
}

//==============================================================================
TEST (OutputMeter, MappingBothWays)
{
    const struct
    {
        float dB, p;
    } cases[] = { { -100.0f, 0.0f }, { -80.0f, 0.0f }, { -70.0f, 0.03f }, { -60.0f, 0.06f }, { 0.0f, 0.06f + 60.0f / 69.0f * 0.94f }, { 9.0f, 1.0f }, { 20.0f, 1.0f } };
    for (const auto& c : cases)
        EXPECT_NEAR (OutputStrip::proportionOf (c.dB), c.p, 1.0e-6f) << c.dB;
    for (float dB : { -80.0f, -70.0f, -60.0f, -12.0f, 0.0f, 9.0f })
        EXPECT_NEAR (OutputStrip::decibelsAt (OutputStrip::proportionOf (dB)), dB, 1.0e-4f) << dB;
    EXPECT_EQ (OutputStrip::decibelsAt (-0.1f), -80.0f);
    EXPECT_NEAR (OutputStrip::decibelsAt (2.0f), 9.0f, 1.0e-5f);
}

TEST_F (ViewsTest, OutputStripGeometryFallClipAndFaultyPeaks)
{
    auto& strip = editor->getOutputStrip();
    ASSERT_EQ (strip.getLocalBounds(), juce::Rectangle<int> (0, 0, 60, 386));
    EXPECT_FLOAT_EQ (strip.meterHeight(), 329.0f);
    EXPECT_FLOAT_EQ (strip.meterY (9.0f), 45.0f);
    EXPECT_NEAR (strip.meterY (0.0f), 85.3f, 0.05f);
    EXPECT_NEAR (strip.meterY (-6.0f), 112.2f, 0.05f);
    EXPECT_NEAR (strip.meterY (-60.0f), 354.3f, 0.05f);

    // A bar at 0 dB falls 0.7 dB a tick and reaches the bottom (−80 dB) after 115 ticks.
    strip.setMeters (1.0f, 1.0f, false, 1000);
    int ticks = 0;
    while (strip.getLevel (0) > -80.0f && ticks < 1000)
    {
        strip.setMeters (0.0f, 0.0f, false, 1000);
        ++ticks;
    }
    EXPECT_EQ (ticks, 115);
    for (int i = 0; i < 100; ++i)
        strip.setMeters (0.0f, 0.0f, false, 1000);
    EXPECT_EQ (strip.getLevel (0), -100.0f);

    // Peaks that are not numbers are silence, never a stuck or poisoned meter.
    strip.setMeters (std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), false, 1000);
    EXPECT_EQ (strip.getLevel (0), -100.0f);
    EXPECT_EQ (strip.getLevel (1), -100.0f);
    strip.setMeters (0.5f, 0.5f, false, 1000);
    EXPECT_NEAR (strip.getLevel (0), -6.02f, 0.01f);

    // One clip lights CLIP for 3 s; the description leads with it meanwhile.
    strip.setMeters (0.0f, 0.0f, true, 5000);
    EXPECT_TRUE (strip.isClipLit());
    EXPECT_TRUE (strip.getDescription().startsWith ("Clipped: turn Level down"));
    strip.setMeters (0.0f, 0.0f, false, 7999);
    EXPECT_TRUE (strip.isClipLit());
    strip.setMeters (0.0f, 0.0f, false, 8000);
    EXPECT_FALSE (strip.isClipLit());
    EXPECT_TRUE (strip.getDescription().startsWith ("Level "));
}

TEST_F (ViewsTest, OutputStripDragWheelAndDoubleClick)
{
    auto& strip = editor->getOutputStrip();
    const int index = indexOf ("output");
    const juce::String pair = "b" + juce::String (index) + " e" + juce::String (index);
    setPlain ("output", 0.0f);
    recorder.take();

    // Dragging up past the top stops at +9.0 dB, down to the bottom at −60.5 dB (silence).
    const P at (30.0f, 200.0f);
    dragThrough (strip, at, { at.translated (0, -200), at.translated (0, -400) });
    EXPECT_FLOAT_EQ (plain ("output"), 9.0f);
    EXPECT_EQ (recorder.take(), pair);
    dragThrough (strip, at, { at.translated (0, 500) });
    EXPECT_FLOAT_EQ (plain ("output"), -60.5f);
    EXPECT_EQ (decibelText (plain ("output")), juce::String::fromUTF8 ("\xe2\x88\x92\xe2\x88\x9e"));
    recorder.take();

    // Wheel: 0.3 is +1.5 dB, with Shift +0.3 dB; always whole tenths.
    setPlain ("output", -12.0f);
    recorder.take();
    wheel (strip, at, 0.3f);
    EXPECT_NEAR (plain ("output"), -10.5f, 1.0e-4f);
    wheel (strip, at, 0.3f, true);
    EXPECT_NEAR (plain ("output"), -10.2f, 1.0e-4f);
    EXPECT_EQ (recorder.take(), pair + " " + pair);
    const float tenths = plain ("output") * 10.0f;
    EXPECT_NEAR (tenths, std::round (tenths), 1.0e-3f);

    // Double-click: exactly 0.0 dB; the presses and the double-click are a gesture each.
    doubleClick (strip, at);
    EXPECT_EQ (plain ("output"), 0.0f);
    EXPECT_EQ (recorder.take(), pair + " " + pair + " " + pair);
    EXPECT_TRUE (editor->getFooter().getDescription().endsWith ("Double-click resets to 0.0 dB"));

    // A wheel step during a drag stays inside the drag's gesture.
    send (strip, at, {});
    send (strip, at, juce::ModifierKeys::leftButtonModifier);
    wheel (strip, at, -0.2f);
    send (strip, at.translated (0, 10), juce::ModifierKeys::leftButtonModifier);
    send (strip, at.translated (0, 10), {});
    EXPECT_EQ (recorder.take(), pair);
}

//==============================================================================
TEST_F (ViewsTest, PicturesOfTheColumnAndTheStrip)
{
    // A held still picture: C♯ 4 in the readout, the key C♯/D♭, a silent chain with one module
    // bypassed, and the meters at −12 and −20 dB.
    const auto& refs = processor->getParameterRefs();
    refs.setScale (0);
    refs.setKey (1);
    refs.setValue ("bypass_echo", 1.0f, false);
    setPlain ("output", -3.0f);
    auto& column = editor->getControls();
    auto& strip = editor->getOutputStrip();
    mouse->move (editor->getBrowser(), { 50.0f, 50.0f }); // nothing under the mouse
    tick();
    column.getReadout().setPitchAt (61.12f, 1.0); // C♯ 4, 12 cents sharp
    strip.setMeters (0.25f, 0.1f, true, 1000);
    runMessages();

    EXPECT_EQ (KeyScaleFields::keyName (1), juce::String::fromUTF8 ("C\xe2\x99\xaf/D\xe2\x99\xad"));
    for (int percent : { 100, 125, 150 })
    {
        const float s = (float) percent / 100.0f;
        auto failure = TI::matchReference (snapshot (column, s), "controls_column_" + juce::String (percent));
        EXPECT_TRUE (failure.isEmpty()) << failure;
        failure = TI::matchReference (snapshot (strip, s), "output_strip_" + juce::String (percent));
        EXPECT_TRUE (failure.isEmpty()) << failure;
    }
    // The key's name is drawn: its glyphs light the Key box's value area.
    const auto picture = snapshot (column);
    const auto keyValue = editor->getControls().getKeyScaleFields().getBounds().translated (11, 18).withSize (60, 30);
    EXPECT_GT (TI::countLit (picture, keyValue, 160), 40);

    // Compact, as the smallest window under a banner makes it.
    editor->getBanner().setMode (Banner::Mode::offline);
    editor->setContentSize (640, 420);
    runMessages();
    ASSERT_TRUE (column.isCompact());
    auto failure = TI::matchReference (snapshot (column), "controls_column_compact");
    EXPECT_TRUE (failure.isEmpty()) << failure;
    failure = TI::matchReference (snapshot (strip), "output_strip_compact");
    EXPECT_TRUE (failure.isEmpty()) << failure;
}
