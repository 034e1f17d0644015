// The editor window under Xvfb with a real processor, the real shared services and the fake
// cloud: layout, zoom and size, the 33 ms timer, popups, tips and panels, and the design button.
#include "EditorTestSupport.h"
#include "alloc_counter.h"
#include "ServiceTestSupport.h"
#include "editor/KestrunelEditor.h"
#include "processor/BuiltInPresets.h"
#include "services/AccountService.h"
#include "services/BrowserLauncher.h"
#include "services/DeviceSettings.h"
#include "services/SharedInstance.h"
#include "services/UpdateCheck.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
using R = juce::Rectangle<int>;

// Converts the plain value to the parameter's 0..1 range through the parameter's own mapping, then
// sets it with host notification, so the processor and the window see the change the way they see
// host automation. The id must name an existing parameter of the tree.
void setParameter (KestrunelProcessor& p, const char* id, float plainValue)
{
    auto* param = p.getParameterTree().getParameter (id);
    param->setValueNotifyingHost (param->convertTo0to1 (plainValue));
}

// Each test gets a fresh processor from SetUp, and a window only when it calls open(). The
// window's clock reads the fixture's `now`, so tests that call timerCallback by hand choose the
// exact time each tick sees.
struct EditorTest : public CloudTest
{
    void SetUp() override
    {
        CloudTest::SetUp();
        // With the first-run flag set, the first-run overlay is not created over the content, so
        // other tests can click the views beneath it. FirstRunOverlayGoesAwayAfterContinue clears
        // the flag again to see the overlay.
        SharedInstance<DeviceSettings>::get()->setBool (SettingsKeys::firstRunSeen, true);
        processor = std::make_unique<KestrunelProcessor>();
    }

    void TearDown() override
    {
        // The window is built around *processor, so it is destroyed first. Each runMessages lets
        // queued work finish before the next object goes, including the deferred deletion of
        // popups and panels that the later tests rely on.
        editor.reset();
        runMessages();
        processor.reset();
        runMessages();
    }

    // The previous window is destroyed before the new one is built. Destroying a window stores its
    // content size in the processor (AReopenedEditorKeepsTheProcessorsSize), so the new window
    // starts from that size.
    KestrunelEditor& open()
    {
        editor.reset();
        editor = std::make_unique<KestrunelEditor> (*processor);
        // Replaces the window's clock: every later tick reads `now`, which the clip-hold test sets
        // to chosen values, including ones near the 32-bit wrap.
        editor->setClock ([this] { return now; });
        return *editor;
    }

    /** Plays one block of a signal through the processor and returns its output magnitudes. */
    std::pair<float, float> play (const std::function<float (int)>& signal, int samples = 512)
    {
        // Both channels get the same samples, taken at the running `position`. Consecutive calls
        // therefore continue one waveform without a phase jump: the second 512-sample block of the
        // 220 Hz tone starts at sample 512.
        juce::AudioBuffer<float> buffer (2, samples);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < samples; ++i)
                buffer.setSample (c, i, signal (position + i));
        position += samples;
        juce::MidiBuffer midi;
        processor->processBlock (buffer, midi);
        // Returns the largest absolute sample of each channel after processing, that is, the
        // output peak that the meter tests convert to dB with 20·log10.
        return { buffer.getMagnitude (0, 0, samples), buffer.getMagnitude (1, 0, samples) };
    }

    void prepare()
    {
        // The play head is set before preparing, so processBlock can read whether the host is
        // playing. The loop then pumps messages for up to 500 rounds of 10 ms, about 5 s, until
        // the engine and the knob snapshot are ready. It gives up quietly after that, and callers
        // that need the engine assert it themselves.
        processor->setPlayHead (&transport);
        processor->prepareToPlay (48000.0, 512);
        for (int i = 0; i < 500 && ! (processor->getEngineHost().hasEngine() && processor->isSnapshotValid()); ++i)
        {
            runMessages();
            juce::Thread::sleep (10);
        }
        runMessages();
    }

    std::unique_ptr<KestrunelProcessor> processor;
    std::unique_ptr<KestrunelEditor> editor;
    TransportPlayHead transport;
    // Milliseconds handed to the window as its clock. Starting at a nonzero value keeps clip-hold
    // arithmetic away from zero unless a test sets `now` itself.
    juce::uint32 now = 100000;
    // Sample index of the next block, advanced by play().
    int position = 0;
};

/** A popup that closes itself from its own click, then touches its own members. */
struct SelfClosingPopup : public juce::Component
{
    // Calls closePopup from inside its own mouseUp and then writes its members. The test then
    // checks that the layer only detaches it and that the object is deleted later, on the message
    // thread.
    SelfClosingPopup (UIHost& h, bool& deletedFlag) : host (h), deleted (deletedFlag) { setSize (100, 50); }
    ~SelfClosingPopup() override { deleted = true; }
    void mouseUp (const juce::MouseEvent&) override
    {
        host.closePopup();
        ++clicks; // still alive: its deletion waits for the message thread
        label = "closed after " + juce::String (clicks) + " click";
    }

    UIHost& host;
    bool& deleted;
    int clicks = 0;
    juce::String label;
};

// A plain component of a fixed size. When it is given a flag, its destructor sets that flag, so
// tests can see exactly when a popup or tip was deleted. With nullptr it reports nothing.
struct Sized : public juce::Component
{
    Sized (int w, int h, bool* deletedFlag = nullptr) : deleted (deletedFlag) { setSize (w, h); }
    ~Sized() override
    {
        if (deleted != nullptr)
            *deleted = true;
    }
    bool* deleted;
};
} // namespace

//==============================================================================
TEST (EditorLayout, TableOfSizesBannersAndBodies)
{
    // Each row gives a content size, a banner height and the rectangles expected from
    // computeLayout. In the numbers, the header is 52 px tall and the footer 22 px. The output
    // strip is 60 px wide with 10 px to the right edge, and the controls are 246 px wide with 8 px
    // before the strip. The browser takes the rest after a 10 px margin and a 10 px gap. For
    // 760×480, the body top is 52+0+10 = 62 and its height is 480−22−10−62 = 386.
    const struct
    {
        int w, h, banner;
        R header, banner_, footer, browser, controls, output;
        bool compact;
    } cases[] = {
        // The default window without a banner.
        { 760, 480, 0, { 0, 0, 760, 52 }, { 0, 52, 760, 0 }, { 0, 458, 760, 22 }, { 10, 62, 416, 386 },
          { 436, 62, 246, 386 }, { 690, 62, 60, 386 }, false },
        // The smallest window: a body of 326 px, then 286 px under a 40 px banner (compact).
        { 640, 420, 0, { 0, 0, 640, 52 }, { 0, 52, 640, 0 }, { 0, 398, 640, 22 }, { 10, 62, 296, 326 },
          { 316, 62, 246, 326 }, { 570, 62, 60, 326 }, false },
        { 640, 420, 40, { 0, 0, 640, 52 }, { 0, 52, 640, 40 }, { 0, 398, 640, 22 }, { 10, 102, 296, 286 },
          { 316, 102, 246, 286 }, { 570, 102, 60, 286 }, true },
        // A body of exactly 318 px is not compact; 317 px is.
        { 760, 412, 0, { 0, 0, 760, 52 }, { 0, 52, 760, 0 }, { 0, 390, 760, 22 }, { 10, 62, 416, 318 },
          { 436, 62, 246, 318 }, { 690, 62, 60, 318 }, false },
        { 760, 411, 0, { 0, 0, 760, 52 }, { 0, 52, 760, 0 }, { 0, 389, 760, 22 }, { 10, 62, 416, 317 },
          { 436, 62, 246, 317 }, { 690, 62, 60, 317 }, true },
        // The largest window with a two-line banner.
        { 1440, 960, 51, { 0, 0, 1440, 52 }, { 0, 52, 1440, 51 }, { 0, 938, 1440, 22 }, { 10, 113, 1096, 815 },
          { 1116, 113, 246, 815 }, { 1370, 113, 60, 815 }, false },
        // Narrower than the right column: no browser, the column shrinks.
        { 300, 200, 0, { 0, 0, 300, 52 }, { 0, 52, 300, 0 }, { 0, 178, 300, 22 }, { 10, 62, 0, 106 },
          { 10, 62, 212, 106 }, { 230, 62, 60, 106 }, true },
        // A banner taller than the space left takes all of it.
        { 640, 100, 90, { 0, 0, 640, 52 }, { 0, 52, 640, 48 }, { 0, 100, 640, 0 }, { 10, 110, 296, 0 },
          { 316, 110, 246, 0 }, { 570, 110, 60, 0 }, true },
    };

    for (const auto& c : cases)
    {
        const auto l = KestrunelEditor::computeLayout (c.w, c.h, c.banner);
        // Labels each failure with the row's size and banner, because several rows share a width
        // or height.
        const auto name = juce::String (c.w) + "x" + juce::String (c.h) + " banner " + juce::String (c.banner);
        EXPECT_EQ (l.header, c.header) << name;
        EXPECT_EQ (l.banner, c.banner_) << name;
        EXPECT_EQ (l.footer, c.footer) << name;
        EXPECT_EQ (l.browser, c.browser) << name;
        EXPECT_EQ (l.controls, c.controls) << name;
        EXPECT_EQ (l.outputStrip, c.output) << name;
        EXPECT_EQ (l.compact, c.compact) << name;
    }
}

// Over both banner modes, three zooms and four sizes: the window's pixel size is the content size
// times the zoom. At 125%, 760×480 gives 950×600. The content keeps its unscaled bounds under a
// scale transform, and every view matches computeLayout for the unscaled size. The processor
// stores the unscaled size too.
TEST_F (EditorTest, WindowPlacesEveryViewAtEachZoomAndSize)
{
    auto& e = open();
    OnScreen screen (e);
    const int zooms[] = { 100, 125, 150 };
    const juce::Point<int> sizes[] = { { 760, 480 }, { 640, 420 }, { 1024, 700 }, { 1440, 960 } };

    for (bool withBanner : { false, true })
    {
        e.getBanner().setMode (withBanner ? Banner::Mode::offline : Banner::Mode::hidden);
        for (int z : zooms)
            for (auto size : sizes)
            {
                e.setZoom (z);
                e.setContentSize (size.x, size.y);
                const auto name = juce::String (z) + "% " + juce::String (size.x) + "x" + juce::String (size.y)
                                  + (withBanner ? " banner" : "");
                // The banner's height depends on the width it must wrap its text into, so the
                // layout is computed with the height the banner reports for this content width.
                const int bannerHeight = withBanner ? e.getBanner().getHeightForWidth (size.x) : 0;
                const auto l = KestrunelEditor::computeLayout (size.x, size.y, bannerHeight);

                EXPECT_EQ (e.getWidth(), juce::roundToInt (size.x * z / 100.0)) << name;
                EXPECT_EQ (e.getHeight(), juce::roundToInt (size.y * z / 100.0)) << name;
                EXPECT_EQ (e.getContent().getBounds(), R (0, 0, size.x, size.y)) << name;
                EXPECT_EQ (e.getContent().getTransform(), juce::AffineTransform::scale (z / 100.0f)) << name;
                EXPECT_EQ (e.getHeader().getBounds(), l.header) << name;
                EXPECT_EQ (e.getBanner().isVisible(), withBanner) << name;
                if (withBanner)
                    EXPECT_EQ (e.getBanner().getBounds(), l.banner) << name;
                EXPECT_EQ (e.getFooter().getBounds(), l.footer) << name;
                EXPECT_EQ (e.getBrowser().getBounds(), l.browser) << name;
                EXPECT_EQ (e.getControls().getBounds(), l.controls) << name;
                EXPECT_EQ (e.getOutputStrip().getBounds(), l.outputStrip) << name;
                EXPECT_EQ (e.getControls().isCompact(), l.compact) << name;
                EXPECT_EQ (e.getPopupLayer().getBounds(), R (0, 0, size.x, size.y)) << name;
                // The footer names the zoom only when it is not 100%. At 100% its size text is
                // empty.
                EXPECT_EQ (e.getFooter().getSizeText(), z == 100 ? juce::String() : juce::String (z) + "%") << name;
                EXPECT_EQ (juce::Point<int> (processor->editorWidth, processor->editorHeight), size) << name;
            }
    }
}

// Each row gives a stored zoom setting and the results expected. Out-of-range values are clamped
// (90 and −5 become 100, and 200 becomes 150) and written back to the setting. The resize limits
// are the base limits of 640×420 and 1440×960 times the zoom. At 130% that gives 832×546 up to
// 1872×1248, and the default 760×480 window becomes 988×624.
TEST_F (EditorTest, ZoomSettingIsClampedAndTheLimitsFollowIt)
{
    auto settings = SharedInstance<DeviceSettings>::get();
    const struct
    {
        int stored, zoom, minW, minH, maxW, maxH, w, h;
    } cases[] = { { 90, 100, 640, 420, 1440, 960, 760, 480 },  { 200, 150, 960, 630, 2160, 1440, 1140, 720 },
                  { 130, 130, 832, 546, 1872, 1248, 988, 624 }, { 125, 125, 800, 525, 1800, 1200, 950, 600 },
                  { -5, 100, 640, 420, 1440, 960, 760, 480 } };
    for (const auto& c : cases)
    {
        settings->setInt (SettingsKeys::zoomPercent, c.stored);
        auto& e = open();
        EXPECT_EQ (e.getZoom(), c.zoom) << c.stored;
        EXPECT_EQ (settings->getInt (SettingsKeys::zoomPercent, 0), c.zoom) << c.stored;
        auto* limits = e.getConstrainer();
        ASSERT_NE (limits, nullptr);
        EXPECT_EQ (limits->getMinimumWidth(), c.minW) << c.stored;
        EXPECT_EQ (limits->getMinimumHeight(), c.minH) << c.stored;
        EXPECT_EQ (limits->getMaximumWidth(), c.maxW) << c.stored;
        EXPECT_EQ (limits->getMaximumHeight(), c.maxH) << c.stored;
        EXPECT_EQ (e.getWidth(), c.w) << c.stored;
        EXPECT_EQ (e.getHeight(), c.h) << c.stored;
        EXPECT_TRUE (e.isResizable());
    }
    // The zoom setting is a shared service value that outlives this test, so it is put back to
    // 100% for the tests after it.
    settings->setInt (SettingsKeys::zoomPercent, 100);
}

// Width and height are clamped separately: 100×5000 becomes 640×960. A host-driven setSize at 100%
// is clamped the same way, to 1440×420. A size stored in the processor that lies outside the
// limits is clamped when the window reopens.
TEST_F (EditorTest, ContentSizesOutsideTheLimitsAreClamped)
{
    auto& e = open();
    e.setContentSize (100, 5000);
    EXPECT_EQ (e.getContentSize(), juce::Point<int> (640, 960));
    e.setSize (5000, 10); // as a host might
    EXPECT_EQ (e.getContentSize(), juce::Point<int> (1440, 420));
    EXPECT_EQ (e.getContent().getBounds(), R (0, 0, 1440, 420));
    processor->editorWidth = 10;
    processor->editorHeight = 99999;
    auto& reopened = open();
    EXPECT_EQ (reopened.getContentSize(), juce::Point<int> (640, 960));
}

// Zooms of 125% and 150% turn content sizes into fractional pixel sizes. The odd start, 761×483,
// makes every resize round, for example 761×1.25 = 951.25. Twenty-five grow-and-shrink pairs must
// still bring back the exact content size and window corner, so rounding must not build up.
TEST_F (EditorTest, ResizingBackAndForthDoesNotDrift)
{
    for (int z : { 100, 125, 150 })
    {
        auto& e = open();
        OnScreen screen (e);
        e.setZoom (z);
        e.setContentSize (761, 483);
        const auto start = e.getContentSize();
        const auto window = e.getBounds().getBottomRight();

        // The host resizes the window by odd amounts and back.
        for (int step = 0; step < 25; ++step)
        {
            e.setSize (e.getWidth() + 7, e.getHeight() + 3);
            e.setSize (e.getWidth() - 7, e.getHeight() - 3);
        }
        EXPECT_EQ (e.getContentSize(), start) << z;
        EXPECT_EQ (e.getBounds().getBottomRight(), window) << z;

        // The footer's corner, dragged out and back with the mouse.
        Mouse mouse (e);
        auto& footer = e.getFooter();
        const auto corner = footer.cornerBounds().getCentre().toFloat();
        // The footer moves down and right as the window grows during the drag. The drag points are
        // therefore given in content coordinates, which stay fixed, and not in the footer's.
        const auto cornerInContent = e.getContent().getLocalPoint (&footer, corner);
        mouse.move (footer, corner);
        mouse.down (footer, corner);
        // Ten steps of 13×7 content pixels add 130×70 to the content size at every zoom, because
        // the drag is measured in unscaled content units.
        for (int step = 1; step <= 10; ++step)
            mouse.drag (e.getContent(), cornerInContent + juce::Point<float> (13.0f * step, 7.0f * step));
        EXPECT_EQ (e.getContentSize(), start + juce::Point<int> (130, 70)) << z;
        EXPECT_EQ (footer.getSizeText(), juce::String (start.x + 130) + juce::String (juce::CharPointer_UTF8 (" \xc3\x97 "))
                                             + juce::String (start.y + 70));
        for (int step = 9; step >= 0; --step)
            mouse.drag (e.getContent(), cornerInContent + juce::Point<float> (13.0f * step, 7.0f * step));
        mouse.up (e.getContent(), cornerInContent);
        EXPECT_EQ (e.getContentSize(), start) << z;
        // Once the drag is over, the footer goes back from showing the live size to showing the
        // zoom text.
        EXPECT_EQ (footer.getSizeText(), KestrunelEditor::zoomText (z)) << z;
        EXPECT_EQ (e.getWidth(), juce::roundToInt (start.x * z / 100.0)) << z;
    }
}

TEST_F (EditorTest, AReopenedEditorKeepsTheProcessorsSize)
{
    open().setContentSize (1000, 640);
    editor.reset();
    EXPECT_EQ (processor->editorWidth, 1000);
    EXPECT_EQ (processor->editorHeight, 640);

    auto& e = open();
    EXPECT_EQ (e.getContentSize(), juce::Point<int> (1000, 640));
    EXPECT_EQ (e.getContent().getBounds(), R (0, 0, 1000, 640));

    // Another processor keeps its own size. A second window counts another opening but starts
    // no second update check.
    auto update = SharedInstance<UpdateCheck>::get();
    // Waits for the first window's update check to settle, so that the download count read next is
    // final.
    EXPECT_TRUE (eventually ([&] { return update->getState() != UpdateCheck::State::checking; }));
    const int downloads = update->getDownloadCount();
    KestrunelProcessor other;
    KestrunelEditor second (other);
    EXPECT_EQ (second.getContentSize(), juce::Point<int> (760, 480));
    EXPECT_EQ (second.getWindowOpens(), e.getWindowOpens() + 1);
    // Gives a second update check time to start, had the second window started one, before the
    // count is compared.
    juce::Thread::sleep (200);
    EXPECT_EQ (update->getDownloadCount(), downloads);
}

//==============================================================================
TEST_F (EditorTest, TimerDrivesMetersClipHoldChainLevelAndPitch)
{
    // The processor is prepared so that blocks reach the engine. The window's timer is stopped,
    // and each timerCallback below is one tick driven by the test.
    prepare();
    ASSERT_TRUE (processor->getEngineHost().hasEngine());
    auto& e = open();
    e.stopTimer(); // the test ticks by hand with its own clock
    auto& strip = e.getOutputStrip();

    // A 220 Hz voice-like tone: the meters rise at once to the output's peak.
    setParameter (*processor, "output", 0.0f);
    float peak = 0.0f;
    for (int i = 0; i < 60; ++i)
    {
        // A 0.4 amplitude sine at 220 Hz and 48 kHz. With the output at 0 dB, the meters after a
        // tick must read the last block's peak in dB, and the chain level must read the louder of
        // the two channels.
        auto [l, r] = play ([] (int n) { return 0.4f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * n / 48000.0); });
        peak = std::max ({ peak, l, r });
        if (i % 3 == 2)
            e.timerCallback();
    }
    auto [l, r] = play ([] (int n) { return 0.4f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * n / 48000.0); });
    e.timerCallback();
    EXPECT_NEAR (strip.getLevel (0), 20.0f * std::log10 (l), 0.01f);
    EXPECT_NEAR (strip.getLevel (1), 20.0f * std::log10 (r), 0.01f);
    EXPECT_NEAR (e.getLastChainLevel(), 20.0f * std::log10 (std::max (l, r)), 0.01f);

    // The readout shows the detected input pitch (a MIDI note: 220 Hz is 57).
    EXPECT_NEAR (e.getControls().getInputPitch(), 57.0f, 0.3f);
    EXPECT_EQ (e.getControls().getNoteText(), "A3");

    // Silence: each tick lets each meter fall 0.7 dB, down to -100.
    const float start = strip.getLevel (0);
    // No new blocks are played, so each tick lets the meter fall by exactly 0.7 dB. After 20 ticks
    // it reads 14 dB below where it started.
    for (int tick = 1; tick <= 20; ++tick)
    {
        e.timerCallback();
        EXPECT_NEAR (strip.getLevel (0), start - 0.7f * tick, 1.0e-3f) << tick;
    }
    // Two hundred more ticks fall far past the floor: the meters and the chain level stop at −100
    // dB and do not go below it.
    for (int tick = 0; tick < 200; ++tick)
        e.timerCallback();
    EXPECT_EQ (strip.getLevel (0), -100.0f);
    EXPECT_EQ (strip.getLevel (1), -100.0f);
    EXPECT_EQ (e.getLastChainLevel(), -100.0f);

    // Chain level: the peak less the output setting, unless the output is below -60 dB.
    setParameter (*processor, "output", -12.0f);
    for (int i = 0; i < 20; ++i)
        play ([] (int n) { return 0.4f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * n / 48000.0); });
    e.timerCallback();
    std::tie (l, r) = play ([] (int n) { return 0.4f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * n / 48000.0); });
    e.timerCallback();
    // With the output at −12 dB, the chain level adds the 12 dB back onto the measured peak. It
    // therefore reports the level before the output stage.
    EXPECT_NEAR (e.getLastChainLevel(), 20.0f * std::log10 (std::max (l, r)) + 12.0f, 0.01f);
    setParameter (*processor, "output", -60.5f);
    for (int i = 0; i < 20; ++i)
        play ([] (int) { return 0.4f; });
    e.timerCallback();
    std::tie (l, r) = play ([] (int n) { return 0.4f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * n / 48000.0); });
    e.timerCallback();
    // Below −60 dB of output, the setting is not added back. The chain level is then the measured
    // peak in dB, floored at −100, and the 1e-30 keeps log10 away from zero.
    EXPECT_NEAR (e.getLastChainLevel(), std::max (-100.0f, 20.0f * std::log10 (std::max ({ l, r, 1.0e-30f }))), 0.01f);
    EXPECT_LE (e.getLastChainLevel(), -60.0f);
}

// Sixty warm-up blocks and ticks bring the note to a steady "A3" and let any first-time
// allocations happen. Then 30 ticks, each 33 ms apart, are counted, and none may allocate. The
// count is only checked when the allocation counter is active in this build.
TEST_F (EditorTest, ATickAllocatesNothingWhileTheNoteHolds)
{
    prepare();
    auto& e = open();
    OnScreen screen (e);
    e.stopTimer();
    const auto tone = [] (int n) { return 0.4f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 220.0 * n / 48000.0); };
    for (int i = 0; i < 60; ++i)
    {
        play (tone);
        e.timerCallback();
        runMessages();
    }
    ASSERT_EQ (e.getControls().getNoteText(), "A3");

    std::uint64_t allocations = 0;
    for (int i = 0; i < 30; ++i)
    {
        play (tone);
        now += 33;
        {
            AllocationCounter::Scope scope;
            e.timerCallback();
            allocations += scope.allocations();
        }
        runMessages();
    }
    if (AllocationCounter::isActive())
        EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (e.getControls().getNoteText(), "A3");
}

TEST_F (EditorTest, ClipMarkHoldsForThreeSecondsAfterTheLastClip)
{
    prepare();
    auto& e = open();
    e.stopTimer();
    auto& strip = e.getOutputStrip();

    setParameter (*processor, "output", 9.0f);
    float loudest = 0.0f;
    for (int i = 0; i < 40; ++i)
    {
        // A square wave of ±0.99 that switches every 40 samples, raised by +9 dB of output, so the
        // processed block peaks above 1.0.
        auto [l, r] = play ([] (int n) { return (n / 40) % 2 == 0 ? 0.99f : -0.99f; });
        loudest = std::max ({ loudest, l, r });
    }
    ASSERT_GT (loudest, 1.0f) << "the block should clip";
    now = 5000;
    e.timerCallback();
    EXPECT_TRUE (strip.isClipLit());
    // Turning the output down keeps any later block from clipping, so the hold below depends only
    // on the clip seen at 5000 ms.
    setParameter (*processor, "output", -60.5f);

    const struct
    {
        juce::uint32 at;
        bool lit;
    } ticks[] = { { 5033, true }, { 6000, true }, { 7999, true }, { 7999, true }, { 8000, false }, { 9000, false } };
    for (const auto& t : ticks)
    {
        now = t.at;
        e.timerCallback();
        EXPECT_EQ (strip.isClipLit(), t.lit) << t.at;
    }

    // The counter wraps: a clip just before the wrap is held across it. (The output is turned
    // down and the tail let out before the clip is taken, so that no later block clips.)
    setParameter (*processor, "output", 9.0f);
    for (int i = 0; i < 10; ++i)
        play ([] (int n) { return (n / 40) % 2 == 0 ? 0.99f : -0.99f; });
    setParameter (*processor, "output", -60.5f);
    for (int i = 0; i < 20; ++i)
        play ([] (int) { return 0.0f; });
    // The clip is taken 1000 ms before the 32-bit millisecond counter wraps. At `now` 1000 the
    // unsigned difference is 2001 ms, so the mark holds. At 2000 the difference is 3001 ms, so it
    // clears.
    now = 0xffffffffu - 1000;
    e.timerCallback();
    EXPECT_TRUE (strip.isClipLit());
    now = 1000; // 2001 ms later
    e.timerCallback();
    EXPECT_TRUE (strip.isClipLit());
    now = 2000;
    e.timerCallback();
    EXPECT_FALSE (strip.isClipLit());
}

TEST_F (EditorTest, EditedMarkFollowsTheKnobSnapshot)
{
    prepare();
    auto& e = open();
    e.stopTimer();
    ASSERT_TRUE (processor->isSnapshotValid());
    e.timerCallback();
    EXPECT_FALSE (e.getHeader().isShowingEdited());
    const int refreshes = e.getHeader().getRefreshCount();

    const float strength = processor->getParameterRefs().getStrength();
    // Moves Strength to the other side of 0.5, so the value differs from the snapshot whatever the
    // preset stored.
    setParameter (*processor, "strength", strength > 0.5f ? 0.1f : 0.9f);
    e.timerCallback();
    EXPECT_TRUE (e.getHeader().isShowingEdited());
    e.timerCallback();
    // A second tick with no knob change does not refresh the header again. Only the change itself
    // counted.
    EXPECT_EQ (e.getHeader().getRefreshCount(), refreshes + 1) << "the header is refreshed on a change only";

    setParameter (*processor, "strength", strength);
    e.timerCallback();
    EXPECT_FALSE (e.getHeader().isShowingEdited());
    // Putting Strength back to its snapshot value clears the mark, which is a second change and a
    // second refresh.
    EXPECT_EQ (e.getHeader().getRefreshCount(), refreshes + 2);
}

// Without an audio device nothing prepares the processor, yet the window knows the sound from the
// moment it opens (through createEditor, as both wrappers open it): the knobs, their reset values
// and the EDITED mark are those the window shows once audio has prepared the processor, for the
// first sound and for a sound restored from the last session, with or without its own knobs.
TEST_F (EditorTest, WithoutAudioTheWindowKnowsTheSoundsKnobsAsWithAudio)
{
    PresetInfo bigChorus;
    for (const auto& info : makeStarterPresets())
        if (info.name == "Big Chorus")
            bigChorus = info;
    ASSERT_TRUE (bigChorus.data.isNotEmpty());
    // A state chunk that holds only a preset and no knob values, written as JSON, in the form
    // setStateInformation reads.
    auto presetAlone = std::make_unique<juce::DynamicObject>();
    presetAlone->setProperty ("kestrunel_state", 1);
    presetAlone->setProperty ("preset", presetInfoToVar (bigChorus));
    const auto presetChunk = juce::JSON::toString (juce::var (presetAlone.release()), true);
    // The last session: Big Chorus with Strength turned to 0.70.
    juce::MemoryBlock session;
    {
        KestrunelProcessor p;
        p.prepareToPlay (48000.0, 512);
        p.setStateInformation (presetChunk.toRawUTF8(), (int) presetChunk.getNumBytesAsUTF8());
        // Requires the preset's Strength to be well away from 0.7, so the session below really
        // differs from the plain preset.
        ASSERT_GT (std::abs (p.getKnobSnapshot().strength - 0.7f), 0.05f);
        setParameter (p, "strength", 0.7f);
        p.getStateInformation (session);
        runMessages();
    }

    // Each case prepares a fresh processor in its own way before the window opens. `edited` is
    // whether the window should show the sound as edited and offer Save As.
    struct Case
    {
        const char* what;
        std::function<void (KestrunelProcessor&)> before;
        bool edited;
    };
    const Case cases[] = {
        { "the first sound", [] (KestrunelProcessor&) {}, false },
        { "the last session's sound and knobs",
          [&] (KestrunelProcessor& p) { p.setStateInformation (session.getData(), (int) session.getSize()); }, true },
        { "a sound restored alone",
          [&] (KestrunelProcessor& p) { p.setStateInformation (presetChunk.toRawUTF8(), (int) presetChunk.getNumBytesAsUTF8()); },
          false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        struct Seen
        {
            float strength, speed, resetStrength, resetSpeed;
            std::array<bool, numEffectSlots> bypassed;
            bool edited, saveAs;
        } seen[2];
        // For each case, one run opens the window on an unprepared processor and one after
        // prepare(). Everything the window shows must match between the two runs.
        for (const bool withAudio : { false, true })
        {
            SCOPED_TRACE (withAudio ? "with audio" : "without audio");
            // The old window goes before its processor is replaced, because it refers to that
            // processor.
            editor.reset();
            processor = std::make_unique<KestrunelProcessor>();
            c.before (*processor);
            if (withAudio)
                prepare();
            // Opens the window through createEditor, as a host does, and not through open(), so
            // the processor's own way of building the window is what gets tested.
            editor.reset (dynamic_cast<KestrunelEditor*> (processor->createEditor()));
            ASSERT_NE (editor, nullptr);
            auto& e = *editor;
            e.stopTimer();
            e.timerCallback();
            auto& controls = e.getControls();
            auto& s = seen[withAudio ? 1 : 0];
            s = { controls.getStrengthKnob().getValue(), controls.getSpeedKnob().getValue(),
                  controls.getStrengthKnob().getResetValue(), controls.getSpeedKnob().getResetValue(), {},
                  e.getHeader().isShowingEdited(), e.getHeader().getSaveAsButton().isVisible() };
            for (int slot = 0; slot < numEffectSlots; ++slot)
                s.bypassed[(size_t) slot] = processor->getParameterRefs().isBypassed (slot);

            // The singer turns Strength: the sound shows as edited and can be saved.
            setParameter (*processor, "strength", s.strength > 0.5f ? 0.2f : 0.8f);
            e.timerCallback();
            EXPECT_TRUE (e.getHeader().isShowingEdited());
            EXPECT_TRUE (e.getHeader().getSaveAsButton().isVisible());
        }
        EXPECT_NEAR (seen[0].strength, seen[1].strength, 1.0e-4f);
        EXPECT_NEAR (seen[0].speed, seen[1].speed, 1.0e-4f);
        EXPECT_NEAR (seen[0].resetStrength, seen[1].resetStrength, 1.0e-4f);
        EXPECT_NEAR (seen[0].resetSpeed, seen[1].resetSpeed, 1.0e-4f);
        EXPECT_EQ (seen[0].bypassed, seen[1].bypassed);
        EXPECT_EQ (seen[0].edited, seen[1].edited);
        EXPECT_EQ (seen[0].saveAs, seen[1].saveAs);
        EXPECT_EQ (seen[0].edited, c.edited);
        EXPECT_EQ (seen[0].saveAs, c.edited);
    }
}

// While the host plays, a welcome request closes any open panel and is only remembered. The next
// tick after playback stops shows it. A later Save As, or a request for no panel, cancels the
// remembered welcome.
TEST_F (EditorTest, WelcomeWaitsForPlaybackToStopAndALaterPanelRequestReplacesIt)
{
    prepare();
    auto& e = open();
    e.stopTimer();
    transport.playing = true;
    play ([] (int) { return 0.0f; });
    ASSERT_TRUE (processor->isHostPlaying());

    // Welcome while playing: an open sign-in panel closes at once, the welcome waits.
    e.showPanel (PanelKind::signIn, {});
    ASSERT_NE (e.getPanel(), nullptr);
    e.showPanel (PanelKind::welcome, {});
    EXPECT_EQ (e.getPanel(), nullptr);
    EXPECT_EQ (e.getDeferredPanel(), PanelKind::welcome);
    e.timerCallback();
    EXPECT_EQ (e.getPanel(), nullptr);

    transport.playing = false;
    // A block is played after the transport changes, because the processor learns that playback
    // stopped only inside processBlock.
    play ([] (int) { return 0.0f; });
    e.timerCallback();
    ASSERT_NE (e.getPanel(), nullptr);
    EXPECT_EQ (e.getPanel()->getKind(), PanelKind::welcome);
    EXPECT_EQ (e.getDeferredPanel(), PanelKind::none);

    // A Save As opened while the welcome waits is not replaced when playback stops.
    transport.playing = true;
    play ([] (int) { return 0.0f; });
    e.showPanel (PanelKind::welcome, {});
    e.showPanel (PanelKind::saveAs, {});
    EXPECT_EQ (e.getDeferredPanel(), PanelKind::none);
    transport.playing = false;
    play ([] (int) { return 0.0f; });
    e.timerCallback();
    ASSERT_NE (e.getPanel(), nullptr);
    EXPECT_EQ (e.getPanel()->getKind(), PanelKind::saveAs);

    // Closing the panel while the welcome waits drops the welcome too.
    transport.playing = true;
    play ([] (int) { return 0.0f; });
    e.showPanel (PanelKind::welcome, {});
    e.showPanel (PanelKind::none, {});
    transport.playing = false;
    play ([] (int) { return 0.0f; });
    e.timerCallback();
    EXPECT_EQ (e.getPanel(), nullptr);
    runMessages();
}

//==============================================================================
TEST_F (EditorTest, PopupsAndTipsAreClampedIntoTheContent)
{
    auto& e = open();
    e.setContentSize (760, 420);
    const int W = 760, H = 420;
    // Popups keep 6 px from the content edges and tips keep 4 px. For example, a 100 px popup at x
    // W−10 moves to 760−6−100 = W−106, and one wider or taller than the content is pinned at 6. A
    // 300 px tip at y H−50 moves to 420−4−300 = 116.
    const struct
    {
        int w, h, x, y, ex, ey;
    } popups[] = { { 100, 50, 0, 0, 6, 6 },        { 100, 50, W - 10, 20, W - 106, 20 }, { 100, 50, -40, -9, 6, 6 },
                   { 100, 50, 300, 200, 300, 200 }, { 800, 50, 300, 10, 6, 10 },        { 100, 500, 10, 300, 10, 6 } };
    for (const auto& c : popups)
    {
        e.showPopup (std::make_unique<Sized> (c.w, c.h), { c.x, c.y });
        auto* popup = e.getPopupLayer().popup.get();
        ASSERT_NE (popup, nullptr);
        EXPECT_EQ (popup->getBounds(), R (c.ex, c.ey, c.w, c.h)) << c.x << "," << c.y;
        EXPECT_TRUE (e.getPopupLayer().isVisible());
    }

    const struct
    {
        int w, h, x, y, ex, ey;
    } tips[] = { { 120, 300, 50, H - 50, 50, 116 }, { 120, 40, 0, 0, 4, 4 }, { 120, 40, W, 10, W - 124, 10 } };
    for (const auto& c : tips)
    {
        e.showTip (std::make_unique<Sized> (c.w, c.h), { c.x, c.y });
        ASSERT_NE (e.getTip(), nullptr);
        EXPECT_EQ (e.getTip()->getBounds(), R (c.ex, c.ey, c.w, c.h));
        EXPECT_EQ (e.getTip()->getParentComponent(), &e.getContent());
    }
    runMessages();
}

// Clicking the self-closing popup hides the layer and drops its pointer at once. The object must
// live until runMessages, because its mouseUp still writes `clicks` and `label` after closing it.
TEST_F (EditorTest, APopupClosedByItsOwnClickLivesUntilTheEventIsOver)
{
    auto& e = open();
    OnScreen screen (e);
    Mouse mouse (e);

    bool deleted = false;
    auto owned = std::make_unique<SelfClosingPopup> (e, deleted);
    auto* popup = owned.get();
    e.showPopup (std::move (owned), { 200, 100 });
    mouse.clickCentre (*popup);

    EXPECT_FALSE (e.getPopupLayer().isVisible());
    EXPECT_EQ (e.getPopupLayer().popup, nullptr);
    EXPECT_FALSE (deleted) << "deleted inside its own event";
    EXPECT_EQ (popup->clicks, 1);
    runMessages();
    EXPECT_TRUE (deleted);

    // A press on the layer outside the popup dismisses it; a second popup replaces the first,
    // whose deletion waits for the message thread.
    bool firstDeleted = false, secondDeleted = false;
    // The second popup replaces the first, and both wait for the message thread before they are
    // deleted.
    e.showPopup (std::make_unique<Sized> (80, 40, &firstDeleted), { 10, 60 });
    e.showPopup (std::make_unique<Sized> (80, 40, &secondDeleted), { 10, 60 });
    EXPECT_FALSE (firstDeleted);
    mouse.click (e.getPopupLayer(), { 500.0f, 300.0f });
    EXPECT_FALSE (e.getPopupLayer().isVisible());
    EXPECT_EQ (e.getPopupLayer().popup, nullptr);
    runMessages();
    EXPECT_TRUE (firstDeleted);
    EXPECT_TRUE (secondDeleted);

    // Without a dismiss callback a press on the layer does nothing at all.
    e.getPopupLayer().onDismiss = nullptr;
    e.showPopup (std::make_unique<Sized> (80, 40), { 10, 60 });
    mouse.click (e.getPopupLayer(), { 500.0f, 300.0f });
    EXPECT_NE (e.getPopupLayer().popup, nullptr);
    e.closePopup();
    e.closePopup(); // nothing left to close
    e.closeTip();
    EXPECT_FALSE (e.isMouseOverTip());
}

TEST_F (EditorTest, SettingsMenuChoosesAZoomFromItsOwnClick)
{
    auto& e = open();
    OnScreen screen (e);
    Mouse mouse (e);
    e.openSettingsMenu();
    auto* menu = dynamic_cast<SettingsMenu*> (e.getPopupLayer().popup.get());
    ASSERT_NE (menu, nullptr);
    // The menu sits at the content's right edge, with a 10 px margin, 46 px from the top.
    EXPECT_EQ (menu->getPosition(), juce::Point<int> (760 - SettingsMenu::menuWidth - 10, 46));

    // Choosing 125% from inside the menu's own click resizes the window to 950 px and closes the
    // menu. runMessages then deletes the menu, and the zoom is set back for the next tests.
    mouse.click (*menu, menu->itemBounds (SettingsMenu::zoom125).getCentre());
    EXPECT_EQ (e.getZoom(), 125);
    EXPECT_EQ (e.getWidth(), 950);
    EXPECT_EQ (e.getPopupLayer().popup, nullptr);
    runMessages();
    e.setZoom (100);
}

TEST_F (EditorTest, APanelClosedByItsOwnButtonIsDeletedAfterTheClick)
{
    auto& e = open();
    OnScreen screen (e);
    Mouse mouse (e);

    e.showPanel (PanelKind::signIn, {});
    auto* panel = e.getPanel();
    ASSERT_NE (panel, nullptr);
    EXPECT_EQ (panel->getBounds(), e.getContent().getLocalBounds());

    // A popup shown while the panel is open stays below the panel.
    e.showPopup (std::make_unique<Sized> (100, 40), { 20, 20 });
    // A higher child index is drawn on top, so a popup shown after a panel still stays beneath it.
    EXPECT_GT (e.getContent().getIndexOfChildComponent (panel), e.getContent().getIndexOfChildComponent (&e.getPopupLayer()));

    juce::Component::SafePointer<juce::Component> watch (panel);
    mouse.clickCentre (panel->getCloseButton());
    EXPECT_EQ (e.getPanel(), nullptr);
    // The panel is removed from the content during its own button's callback, but it is deleted
    // only when the message thread runs.
    EXPECT_EQ (e.getContent().getIndexOfChildComponent (panel), -1) << "detached at once";
    EXPECT_NE (watch.getComponent(), nullptr) << "deleted inside its own button's callback";
    runMessages();
    EXPECT_EQ (watch.getComponent(), nullptr);

    // A panel replaced by another goes the same way; the new one is on top.
    e.showPanel (PanelKind::signIn, {});
    juce::Component::SafePointer<juce::Component> first (e.getPanel());
    e.showPanel (PanelKind::saveAs, {});
    EXPECT_EQ (e.getPanel()->getKind(), PanelKind::saveAs);
    // The replacing panel is the content's last child, so it is drawn over everything else.
    EXPECT_EQ (e.getContent().getIndexOfChildComponent (e.getPanel()), e.getContent().getNumChildComponents() - 1);
    runMessages();
    EXPECT_EQ (first.getComponent(), nullptr);

    // Closing the editor with a panel, popup and tip open deletes them with it.
    e.showPopup (std::make_unique<Sized> (100, 40), { 20, 20 });
    e.showTip (std::make_unique<Sized> (100, 40), { 20, 20 });
    // Destroying the window while a panel, a popup and a tip are open must delete them all.
    // runMessages flushes any deletions still queued.
    editor.reset();
    runMessages();
}

TEST_F (EditorTest, FirstRunOverlayGoesAwayAfterContinue)
{
    SharedInstance<DeviceSettings>::get()->setBool (SettingsKeys::firstRunSeen, false);
    auto& e = open();
    OnScreen screen (e);
    Mouse mouse (e);
    auto* overlay = e.getFirstRunOverlay();
    ASSERT_NE (overlay, nullptr);
    EXPECT_EQ (overlay->getBounds(), e.getContent().getLocalBounds());
    mouse.clickCentre (overlay->getContinueButton());
    // Continue stores the flag at once. The overlay is removed after runMessages, and a reopened
    // window does not create one.
    EXPECT_TRUE (SharedInstance<DeviceSettings>::get()->getBool (SettingsKeys::firstRunSeen, false));
    runMessages();
    EXPECT_EQ (e.getFirstRunOverlay(), nullptr);

    auto& reopened = open();
    EXPECT_EQ (reopened.getFirstRunOverlay(), nullptr);
}

TEST_F (EditorTest, ServicesReachTheirViews)
{
    auto& e = open();
    e.setDescription ("Strength: how firmly notes are pulled");
    EXPECT_EQ (e.getFooter().getDescription(), "Strength: how firmly notes are pulled");
    e.setFineMode (true);
    EXPECT_TRUE (e.getFooter().isFine());

    e.selectBrowserTab (PresetLibrary::Tab::my_presets);
    EXPECT_EQ (e.getBrowser().getTab(), PresetLibrary::Tab::my_presets);
    e.importPresets();
    EXPECT_NE (e.getBrowser().getImportChooser(), nullptr);

    ToastRequest toast;
    toast.title = "Saved";
    e.showToast (toast);
    ASSERT_TRUE (e.getBrowser().getToastView().isVisible());
    EXPECT_EQ (e.getBrowser().getToastView().request.secondaryLabel, "Dismiss");

    // Addresses reach the opener only when they are https, or http to this machine.
    juce::StringArray opened;
    // Swaps in a recording opener and keeps the old one, which is restored at the end of the test.
    const auto previous = setBrowserOpener ([&] (const juce::String& url) {
        opened.add (url);
        return true;
    });
    e.openUrl ("https://example.com/a");
    e.openUrl ("http://example.com/a");
    e.openUrl ("file:///etc/passwd");
    e.openUrl ("http://127.0.0.1:9/x");
    EXPECT_EQ (opened, juce::StringArray ({ "https://example.com/a", "http://127.0.0.1:9/x" }));
    // The test cloud gives no Loomsted address: its placeholder is not opened, the user is told.
    e.getBrowser().getToastView().setVisible (false);
    // The test cloud gives no Loomsted address, so nothing new is opened. A toast tells the user
    // instead.
    e.openLoomstedLink ("welcome");
    EXPECT_EQ (opened.size(), 2);
    EXPECT_TRUE (e.getBrowser().getToastView().isVisible());
    EXPECT_EQ (e.getBrowser().getToastView().request.title, "This link isn't available");
    setBrowserOpener (previous);

    // Coordinates of a view's point in the content's.
    EXPECT_EQ (e.getContentPoint (&e.getOutputStrip(), { 5, 7 }), e.getOutputStrip().getPosition() + juce::Point<int> (5, 7));
    e.setZoom (150);
    // getContentPoint answers in unscaled content coordinates, so the result is the same at 150%
    // as at 100%.
    EXPECT_EQ (e.getContentPoint (&e.getOutputStrip(), { 5, 7 }), e.getOutputStrip().getPosition() + juce::Point<int> (5, 7));
    e.setZoom (100);
}

//==============================================================================
TEST_F (EditorTest, DesignButtonClicksHoversAndHints)
{
    auto& e = open();
    OnScreen screen (e);
    Mouse mouse (e);

    DesignButton button (DesignButton::accent, "Save As");
    e.getContent().addAndMakeVisible (button);
    button.setBounds (300, 200, 120, 32);
    int clicks = 0;
    button.onClick = [&] { ++clicks; };

    mouse.clickCentre (button);
    EXPECT_EQ (clicks, 1);

    // Released after a drag, or outside the button: nothing.
    mouse.down (button, { 10.0f, 10.0f });
    mouse.drag (button, { 40.0f, 12.0f });
    mouse.up (button, { 40.0f, 12.0f });
    mouse.down (button, { 10.0f, 10.0f });
    mouse.up (button, { 10.0f, 10.0f + 40.0f });
    EXPECT_EQ (clicks, 1);

    // An empty callback does nothing.
    button.onClick = nullptr;
    mouse.clickCentre (button);

    // The hint goes to the footer while the mouse is over the button, only with a host and a text.
    mouse.move (e.getContent(), { 5.0f, 100.0f });
    button.host = &e;
    button.description = "Save the sound as a new preset";
    mouse.move (button, { 5.0f, 5.0f });
    EXPECT_TRUE (button.isMouseOver());
    EXPECT_EQ (e.getFooter().getDescription(), "Save the sound as a new preset");
    mouse.move (e.getContent(), { 5.0f, 100.0f });
    EXPECT_EQ (e.getFooter().getDescription(), "");
    e.setDescription ("kept");
    button.description = {};
    // With an empty description, hovering leaves the footer's own text "kept" as it was, both on
    // entering and on leaving.
    mouse.move (button, { 5.0f, 5.0f });
    mouse.move (e.getContent(), { 5.0f, 100.0f });
    EXPECT_EQ (e.getFooter().getDescription(), "kept");
    // Without a host, no hint reaches the footer, even when the button has a description.
    button.host = nullptr;
    button.description = "ignored";
    mouse.move (button, { 5.0f, 5.0f });
    EXPECT_EQ (e.getFooter().getDescription(), "kept");
    mouse.move (e.getContent(), { 5.0f, 100.0f });
}
