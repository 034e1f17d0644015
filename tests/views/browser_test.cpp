// The preset browser under Xvfb against the fake cloud: tabs, search, rows, empty states, toasts,
// the source filter, the row menu and import, driven through the component tree.
#include "BrowserTestSupport.h"
#include "ChromiumEdits.h"
#include "ImageCompare.h"
#include "cpu_time.h"
#include "kit/FontFallback.h"
#include "kit/TextShaping.h"
#include "processor/BuiltInPresets.h"
#include "processor/KestrunelProcessor.h"

#include <algorithm>

using namespace Kestrunel;
using namespace Kestrunel::Testing;
using Tab = PresetLibrary::Tab;

namespace
{
// Sanitizer builds run the same drawing several times slower; the budget of a frame is 8 ms in
// an optimised build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double frameBudgetMs = 8.0 * 6.0;
#else
constexpr double frameBudgetMs = 8.0;
#endif

/** The browser drawn at each zoom and compared with the kept pictures "<name>_<percent>", at most
    maxFraction of whose pixels may differ. */
void expectPictures (juce::Component& browser, const juce::String& name, std::initializer_list<int> percents = { 100, 125, 150 },
                     double maxFraction = 0.01)
{
    for (const int percent : percents)
    {
        const auto image = browser.createComponentSnapshot (browser.getLocalBounds(), true, (float) percent / 100.0f);
        const auto failure = TestImages::matchReference (image, name + "_" + juce::String (percent), 24, maxFraction);
        EXPECT_TRUE (failure.isEmpty()) << failure;
    }
}

juce::String validPresetText()
{
    for (const auto& p : factoryPresets())
        if (p.data.isNotEmpty())
            return p.data;
    return factoryPresetJson (factoryPresets()[0].id.fromLastOccurrenceOf ("/", false, false));
}

int countOf (const std::vector<juce::String>& names, const juce::String& name)
{
    return (int) std::count (names.begin(), names.end(), name);
}

std::vector<RecordedRequest> searchesFor (FakeCloud& cloud)
{
    std::vector<RecordedRequest> out;
    for (auto& r : cloud.requestsTo ("POST", "/search/presets"))
        if (r.body.find ("\"query\"") != std::string::npos)
            out.push_back (r);
    return out;
}

} // namespace

//==============================================================================
TEST_F (BrowserTest, PresetMenuGeometryAndClicks)
{
    int ran = 0, dismissed = 0;
    std::vector<MenuItem> items { { "One", [&] { ++ran; } }, { "Two", {} }, { "Three", [&] { ran += 10; }, true, true } };
    auto menu = std::make_unique<PresetMenu> ("Title", std::move (items), [&] { ++dismissed; });
    EXPECT_EQ (menu->getWidth(), 220);
    EXPECT_EQ (menu->getHeight(), 126); // 33 + 28 + 28 + 37
    EXPECT_EQ (menu->itemAt ({ 10.0f, 30.0f }), 0);
    EXPECT_EQ (menu->itemAt ({ 10.0f, 86.0f }), -1) << "the separator's gap hovers no row";
    EXPECT_EQ (menu->itemAt ({ 10.0f, 95.0f }), 2);
    EXPECT_EQ (menu->itemAt ({ 217.0f, 30.0f }), -1);
    EXPECT_EQ (PresetMenu ("Empty", {}, [] {}).getHeight(), 33);

    auto& w = open();
    bool closed = false;
    menu->onClosed = [&] { closed = true; };
    w.showPopup (std::move (menu), { 20, 20 });
    auto* shown = w.popup.get();
    mouse->click (*shown, { 30.0f, 100.0f });
    EXPECT_EQ (ran, 10);
    EXPECT_EQ (dismissed, 1);
    // A release after a drag does nothing.
    mouse->move (*shown, { 30.0f, 40.0f });
    mouse->down (*shown, { 30.0f, 40.0f });
    mouse->drag (*shown, { 30.0f, 60.0f });
    mouse->up (*shown, { 30.0f, 40.0f });
    EXPECT_EQ (ran, 10);
    w.popup.reset();
    EXPECT_TRUE (closed);
}

TEST_F (BrowserTest, EmptyStateTableWordForWord)
{
    // Lists load once a minute at most: each is given its contents before its first request.
    community->setFeatured (items (3, "f"));
    community->setNew ({});
    auto& w = open();
    auto& library = w.getLibrary();
    auto& b = w.browser();
    auto& empty = b.getEmptyState();
    // Each state is checked once its title shows: lists answer from the pool, texts from the timer.
    const auto expect = [&] (const char* what, const juce::String& title, const juce::String& message,
                             const juce::String& action, const juce::String& link) {
        pumpUntil ([&] { return empty.isVisible() && empty.getTitle() == title; });
        ASSERT_TRUE (empty.isVisible()) << what;
        EXPECT_EQ (empty.getTitle(), title) << what;
        EXPECT_EQ (empty.getMessage(), message) << what;
        EXPECT_EQ (empty.actionButton.isVisible() ? empty.actionButton.getText() : juce::String(), action) << what;
        EXPECT_EQ (empty.linkButton.isVisible() ? empty.linkButton.getText() : juce::String(), link) << what;
    };

    // Factory has rows; a search that matches nothing.
    EXPECT_FALSE (empty.isVisible());
    mouse->clickCentre (b.getSearchButton());
    type ("zzqx");
    pumpFor (50);
    expect ("factory search", "No factory presets match", "Try another name.", "Clear Search", {});
    mouse->clickCentre (empty.actionButton);
    pumpFor (50);
    EXPECT_TRUE (b.isSearchOpen()) << "Clear Search keeps the search row open";
    EXPECT_EQ (b.searchText(), "");
    EXPECT_FALSE (empty.isVisible());

    b.selectTab (Tab::my_presets);
    pumpFor (50);
    expect ("my presets", "No presets yet",
            "My Presets shows the preset files in " + Browser::myPresetsDisplayPath
                + ". Save one there from Zarmik Loomsted, or import a file.",
            "Import File", juce::String (juce::CharPointer_UTF8 ("Get Zarmik Loomsted \xe2\x80\xba")));
    EXPECT_TRUE (empty.hasDashedFrame());
    mouse->clickCentre (empty.linkButton);
    EXPECT_EQ (w.opened.size(), 1);
    mouse->clickCentre (b.getSearchButton());
    type ("q");
    pumpFor (50);
    expect ("my presets search", "Nothing in My Presets matches", "Try another name.", "Clear Search", {});

    // Featured while its list is held at the service: loading, then the search's own loading text.
    community->hold();
    b.selectTab (Tab::featured);
    pumpFor (50);
    expect ("loading", "Loading presets", {}, {}, {});
    mouse->clickCentre (b.getSearchButton());
    type ("x");
    expect ("searching", "Searching community presets", {}, {}, {});
    community->release();
    pumpUntil ([&] { return empty.getTitle() == "No community presets match"; });
    expect ("community search", "No community presets match", "Try another name or creator.", "Clear Search", {});

    // Featured with the Loomsted filter on and only presets made elsewhere.
    library.setLoomstedPresetsOnly (true);
    b.selectTab (Tab::featured);
    pumpUntil ([&] { return empty.getTitle() == "No presets made in Loomsted yet"; });
    expect ("filtered", "No presets made in Loomsted yet",
            "Presets published from Zarmik Loomsted show up here. Choose All to see the Zarmik app's too.", "Show All", {});
    mouse->clickCentre (empty.actionButton);
    pumpUntil ([&] { return b.getRowList().getEntries().size() == 3; });
    EXPECT_FALSE (library.loomstedPresetsOnly());
    EXPECT_FALSE (empty.isVisible());

    b.selectTab (Tab::favorited);
    expect ("favorites", "No favorites yet", "Favorite a preset here or in the Zarmik app and it shows up in this list.", {}, {});

    // New fails first; Try Again asks again and finds an empty list.
    community->setListReply (FakeReply::json (500, "{}"));
    b.selectTab (Tab::new_);
    pumpUntil ([&] { return empty.getTitle() == "Couldn't reach Zarmik"; });
    expect ("failed", "Couldn't reach Zarmik", "Check your connection and try again.", "Try Again", {});
    community->clearListReply();
    mouse->clickCentre (empty.actionButton);
    pumpUntil ([&] { return empty.getTitle() == "Nothing here yet"; });
    expect ("nothing", "Nothing here yet", "Presets from the Zarmik community show up here.", {}, {});
}

TEST_F (BrowserTest, TabStripScrollsWithArrowsWheelAndSelection)
{
    // The scroll's glide ends in a fraction of a second, or however long a loaded machine takes.
    constexpr int scrollWaitMs = 60000;
    auto& w = open (296, 326);
    auto& b = w.browser();
    auto& strip = b.getTabStrip();
    ASSERT_GT (strip.maxScroll(), 0.0f) << "five tabs do not fit 296 px";
    EXPECT_EQ (strip.getCurrentScroll(), 0.0f);
    EXPECT_EQ (strip.arrowAt ({ 5.0f, 5.0f }), 0) << "no left arrow at the start";
    EXPECT_EQ (strip.arrowAt ({ (float) strip.getWidth() - 5.0f, 5.0f }), 1);

    // A click on the right arrow moves the target by the strip's width less 120 (at least 60).
    mouse->click (strip, { (float) strip.getWidth() - 14.0f, 14.0f });
    EXPECT_EQ (strip.getTargetScroll(), std::min (strip.maxScroll(), std::max ((float) strip.getWidth() - 120.0f, 60.0f)));
    pumpUntil ([&] { return strip.getCurrentScroll() == strip.getTargetScroll(); }, scrollWaitMs);
    EXPECT_EQ (strip.arrowAt ({ 5.0f, 5.0f }), -1) << "the left arrow shows once scrolled";
    mouse->click (strip, { 14.0f, 14.0f });
    pumpUntil ([&] { return strip.getCurrentScroll() == strip.getTargetScroll(); }, scrollWaitMs);
    EXPECT_EQ (strip.getCurrentScroll(), 0.0f);

    // The wheel moves at once.
    juce::MouseWheelDetails wheel { 0.0f, -0.5f, false, false, false };
    juce::Desktop::setMousePosition (strip.localPointToGlobal (juce::Point<int> (60, 14)));
    w.getPeer()->handleMouseWheel (juce::MouseInputSource::InputSourceType::mouse,
                                   w.getLocalPoint (&strip, juce::Point<float> (60.0f, 14.0f)),
                                   juce::Time::currentTimeMillis(), wheel);
    EXPECT_EQ (strip.getCurrentScroll(), std::min (100.0f, strip.maxScroll()));

    // Selecting the last tab scrolls it fully into view; clicking a tab selects it and sends tab_open.
    b.selectTab (Tab::new_);
    pumpUntil ([&] { return strip.getCurrentScroll() == strip.getTargetScroll(); }, scrollWaitMs);
    EXPECT_EQ (strip.getCurrentScroll(), strip.maxScroll());
    const auto box = strip.tabBox ((int) Tab::featured).translated (-strip.getCurrentScroll(), 0.0f);
    ASSERT_GT (box.getX(), 28.0f);
    mouse->click (strip, box.getCentre());
    EXPECT_EQ (b.getTab(), Tab::featured);
    const auto events = sentEvents();
    const auto it = std::find_if (events.begin(), events.end(), [] (auto& e) { return e.first == "tab_open"; });
    ASSERT_NE (it, events.end());
    EXPECT_EQ (it->second["tab"].toString(), "featured");

    // A drag across the tabs selects nothing.
    const auto factory = strip.tabBox (0).translated (-strip.getCurrentScroll(), 0.0f);
    mouse->move (strip, { 60.0f, 14.0f });
    mouse->down (strip, { 60.0f, 14.0f });
    mouse->drag (strip, { 90.0f, 14.0f });
    mouse->up (strip, { 90.0f, 14.0f });
    EXPECT_EQ (b.getTab(), Tab::featured);
    (void) factory;

    // A wide strip does not scroll.
    w.setBrowserSize (700, 326);
    EXPECT_EQ (strip.maxScroll(), 0.0f);
    EXPECT_EQ (strip.arrowAt ({ (float) strip.getWidth() - 5.0f, 5.0f }), 0);
}

TEST_F (BrowserTest, DateAndDescriptionColumnsAppearAt500And560)
{
    community->setNew (items (3, "n"));
    auto& b = openOnList (Tab::new_, 3, 499, 386);
    auto& w = *window;
    const auto paintRows = [&] { (void) b.getRowList().createComponentSnapshot (b.getRowList().getLocalBounds()); };
    const struct
    {
        int width;
        bool dated, wide;
    } cases[] = { { 499, false, false }, { 500, true, false }, { 559, true, false }, { 560, true, true }, { 900, true, true } };
    for (const auto& c : cases)
    {
        w.setBrowserSize (c.width, 386);
        paintRows();
        EXPECT_EQ (b.getRowList().wasDated(), c.dated) << c.width;
        EXPECT_EQ (b.getRowList().wasWide(), c.wide) << c.width;
        if (c.wide)
        {
            // Text area: from 58 to W − 124, less the 64 px date and 12 px; the name takes 200 and 12 more.
            const float textW = (float) b.getRowList().getWidth() - 124.0f - 58.0f - 64.0f - 12.0f;
            EXPECT_FLOAT_EQ (b.getRowList().getDescriptionWidth(), textW - 200.0f - 12.0f) << c.width;
        }
        else
            EXPECT_EQ (b.getRowList().getDescriptionWidth(), 0.0f) << c.width;
    }
    // Factory has no date column at any width.
    b.selectTab (Tab::factory);
    paintRows();
    EXPECT_FALSE (b.getRowList().wasDated());
}

TEST_F (BrowserTest, SearchCaretStandsBetweenLettersAtEachZoom)
{
    auto& w = open();
    auto& b = w.browser();
    mouse->clickCentre (b.getSearchButton());
    auto& field = b.getSearchField();
    ASSERT_TRUE (field.hasKeyboardFocus (false));
    for (const char* text : { "Big", "lll", "Wolf Ii 11" })
    {
        field.setText ({}, true);
        type (text);
        ASSERT_EQ (field.getText(), text);
        for (int i = 0; i <= field.getText().length(); ++i)
        {
            field.setCaretPosition (i);
            for (float scale : { 1.0f, 1.25f, 1.5f })
            {
                const auto failure = Kestrunel::TestImages::caretHidesText (field, scale);
                EXPECT_TRUE (failure.isEmpty()) << failure;
            }
        }
    }
    // A picture for the eye: the caret before "Big", drawn four times as large.
    field.setText ("Big", false);
    field.setCaretPosition (0);
    Kestrunel::TestImages::writePng (field.createComponentSnapshot (field.getLocalBounds(), true, 4.0f),
                                     Kestrunel::TestImages::outputFolder().getChildFile ("search_caret_before_big.png"));
}

TEST_F (BrowserTest, SearchFieldShowsRightToLeftTextAsItIsRead)
{
    auto& w = open();
    auto& b = w.browser();
    mouse->clickCentre (b.getSearchButton());
    auto& field = b.getSearchField();
    ASSERT_TRUE (field.hasKeyboardFocus (false));
    const struct
    {
        const char* name;
        const char* text;
    } cases[] = { { "hebrew", "\xd7\x97\xd7\x9d" },                          // "warm", typed as it is written
                  { "arabic", "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85" } }; // "peace", its letters joined
    for (const auto& c : cases)
    {
        const juce::String text (juce::CharPointer_UTF8 (c.text));
        field.setText ({}, true);
        type (text);
        ASSERT_EQ (field.getText(), text);
        const auto failure = Kestrunel::TestImages::rightToLeftFieldFaults (
            field, [&] (juce::Point<float> p) { mouse->click (field, p); });
        EXPECT_TRUE (failure.isEmpty()) << failure;

        // Pictures: the caret after the last letter typed; the first letter selected.
        for (int percent : { 100, 125, 150 })
        {
            for (bool selected : { false, true })
            {
                if (selected)
                    field.setHighlightedRegion ({ 0, 1 });
                else
                    field.setCaretPosition (text.length());
                const auto name = "search_field_" + juce::String (c.name) + (selected ? "_selected_" : "_") + juce::String (percent);
                const auto mismatch = Kestrunel::TestImages::matchReference (
                    Kestrunel::TestImages::fieldPicture (field, (float) percent / 100.0f), name);
                EXPECT_TRUE (mismatch.isEmpty()) << mismatch;
            }
        }
    }
    // Back to Latin, the field draws as it always has.
    field.setText ({}, true);
    type ("Big");
    EXPECT_FALSE (field.showsDisplayOrder());
}

TEST_F (BrowserTest, SearchFieldArrowsStepAcrossTheScreenByCluster)
{
    auto& field = openSearchField();
    namespace TI = Kestrunel::TestImages;
    const auto caretX = [&] { return TI::caretArea (field).getX(); };

    // From Home or End, an arrow moves the caret that way on screen, one drawn cluster a press,
    // until it stands at that end of the drawn text, where it stays.
    const struct
    {
        const char* name;
        const char* text;
        bool fromHome;
        bool toRight;
        int steps;
    } cases[] = {
        { "hebrew", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d", true, false, 9 },   // שלום עולם from its start, on the right
        { "hebrew", "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d", false, true, 9 },   // from its end, on the left
        { "arabic", "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xd8\xa8\xd9\x83\xd9\x85", true, false, 9 },   // مرحبا بكم
        { "arabic", "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xd8\xa8\xd9\x83\xd9\x85", false, true, 9 },
        // שיר 42 Live, shown "Live 42 שיר": where the direction changes inside the text, the one
        // place in the text between the two runs stands at one edge of the boundary; End puts
        // the caret after "Live", right of its e.
        { "mixed", "\xd7\xa9\xd7\x99\xd7\xa8 42 Live", true, false, 10 },
        { "mixed", "\xd7\xa9\xd7\x99\xd7\xa8 42 Live", false, false, 4 },
        { "mixed", "\xd7\xa9\xd7\x99\xd7\xa8 42 Live", false, true, 6 },
        { "devanagari", "\xe0\xa4\xb9\xe0\xa4\xbf\xe0\xa4\xa8\xe0\xa5\x8d\xe0\xa4\xa6\xe0\xa5\x80", true, true, 2 }, // हिन्दी: हि, न्दी
        { "devanagari", "\xe0\xa4\xb9\xe0\xa4\xbf\xe0\xa4\xa8\xe0\xa5\x8d\xe0\xa4\xa6\xe0\xa5\x80", false, false, 2 },
        { "latin", "Big", true, true, 3 },
    };
    for (const auto& c : cases)
    {
        const juce::String text (juce::CharPointer_UTF8 (c.text));
        SCOPED_TRACE (juce::String (c.name) + (c.fromHome ? " from Home" : " from End") + (c.toRight ? ", Right" : ", Left"));
        field.setText ({}, true);
        type (text);
        ASSERT_EQ (field.getText(), text);
        const auto ink = TI::fieldInk (field);
        ASSERT_FALSE (ink.isEmpty());
        press (c.fromHome ? juce::KeyPress::homeKey : juce::KeyPress::endKey);
        int moves = 0, x = caretX();
        for (int i = 0; i < text.length() + 2; ++i)
        {
            press (c.toRight ? juce::KeyPress::rightKey : juce::KeyPress::leftKey);
            const int now = caretX();
            if (now == x)
                break;
            EXPECT_EQ (now > x, c.toRight) << "press " << i + 1 << " moved the caret from " << x << " to " << now;
            x = now;
            ++moves;
        }
        EXPECT_EQ (moves, c.steps);
        const auto end = TI::caretArea (field);
        if (c.toRight)
            EXPECT_NEAR (end.getX(), ink.getEnd(), 3) << "the caret stops right of the text";
        else
            EXPECT_NEAR (end.getRight(), ink.getStart(), 3) << "the caret stops left of the text";
    }

    // Shift extends the selection on screen: from the start of a right-to-left text, Shift+Left
    // twice takes the two rightmost letters; Shift+Right gives one back; Left ends a selection
    // at its left edge.
    const juce::String hebrew (juce::CharPointer_UTF8 ("\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xd7\xa2\xd7\x95\xd7\x9c\xd7\x9d"));
    field.setText ({}, true);
    type (hebrew);
    press (juce::KeyPress::homeKey);
    press (juce::KeyPress::leftKey, true);
    press (juce::KeyPress::leftKey, true);
    EXPECT_EQ (field.getHighlightedRegion(), juce::Range<int> (0, 2));
    for (int percent : { 100, 150 })
    {
        const auto mismatch = TI::matchReference (TI::fieldPicture (field, (float) percent / 100.0f),
                                                  "search_field_hebrew_shift_left_" + juce::String (percent));
        EXPECT_TRUE (mismatch.isEmpty()) << mismatch;
    }
    press (juce::KeyPress::rightKey, true);
    EXPECT_EQ (field.getHighlightedRegion(), juce::Range<int> (0, 1));
    press (juce::KeyPress::leftKey);
    EXPECT_TRUE (field.getHighlightedRegion().isEmpty());
    EXPECT_EQ (field.getCaretPosition(), 1);
    press (juce::KeyPress::endKey);
    press (juce::KeyPress::rightKey, true);
    press (juce::KeyPress::rightKey, true);
    EXPECT_EQ (field.getHighlightedRegion(), juce::Range<int> (hebrew.length() - 2, hebrew.length())) << "the two leftmost letters";

    // After typing a shaped word the caret stands at the edge of its last glyph.
    field.setText ({}, true);
    type (juce::String (juce::CharPointer_UTF8 ("\xe0\xa4\xb9\xe0\xa4\xbf\xe0\xa4\xa8\xe0\xa5\x8d\xe0\xa4\xa6\xe0\xa5\x80")));
    const auto ink = TI::fieldInk (field);
    EXPECT_GE (TI::caretArea (field).getX(), ink.getEnd() - 1);
    EXPECT_LE (TI::caretArea (field).getX(), ink.getEnd() + 2) << "the caret after हिन्दी stands at its last glyph";
    for (int percent : { 100, 150 })
    {
        const auto mismatch = TI::matchReference (TI::fieldPicture (field, (float) percent / 100.0f),
                                                  "search_field_devanagari_typed_" + juce::String (percent));
        EXPECT_TRUE (mismatch.isEmpty()) << mismatch;
    }
}

TEST_F (BrowserTest, SearchFieldEditsWholeClustersAsChromiumDoes)
{
    // Each case's text typed into the field, then its keys pressed; the field then holds what
    // Chromium's editing holds after the same keys (and what the table says Chromium holds).
    const std::vector<EditCase> cases {
        { "Hebrew, a letter with two points", "\xd7\xa9\xd6\xb8\xd7\x81\xd7\x9c\xd7\x95\xd6\xb9\xd7\x9d", "home delete", "\xd7\x9c\xd7\x95\xd6\xb9\xd7\x9d" },
        { "Devanagari, a conjunct", "\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7\xe0\xa4\xa4\xe0\xa5\x8d\xe0\xa4\xb0\xe0\xa4\xbf\xe0\xa4\xaf", "home delete", "\xe0\xa4\xa4\xe0\xa5\x8d\xe0\xa4\xb0\xe0\xa4\xbf\xe0\xa4\xaf" },
        { "Thai, marks over sara am", "\xe0\xb8\x99\xe0\xb9\x89\xe0\xb8\xb3 \xe0\xb8\x97\xe0\xb8\xb5\xe0\xb9\x88 \xe0\xb8\x9c\xe0\xb8\xb9\xe0\xb9\x89", "home delete", " \xe0\xb8\x97\xe0\xb8\xb5\xe0\xb9\x88 \xe0\xb8\x9c\xe0\xb8\xb9\xe0\xb9\x89" },
        { "Arabic, a vowel mark", "\xd9\x85\xd9\x8f\xd9\x88\xd8\xb3\xd9\x90\xd9\x8a\xd9\x82\xd9\x8e\xd9\x89", "home delete", "\xd9\x88\xd8\xb3\xd9\x90\xd9\x8a\xd9\x82\xd9\x8e\xd9\x89" },
        { "a base letter with a combining accent", "Cafe\xcc\x81", "end left delete", "Caf" },
        { "words of whole clusters", "Cafe\xcc\x81 Live", "end ctrl+left ctrl+left type:X", "XCafe\xcc\x81 Live" },
        { "a word ending in an accent", "Cafe\xcc\x81", "end ctrl+backspace", "" },
        { "a conjunct with its vowel sign", "\xe0\xa4\xb9\xe0\xa4\xbf\xe0\xa4\xa8\xe0\xa5\x8d\xe0\xa4\xa6\xe0\xa5\x80 \xe0\xa4\x97\xe0\xa5\x80\xe0\xa4\xa4", "home right right type:X", "\xe0\xa4\xb9\xe0\xa4\xbf\xe0\xa4\xa8\xe0\xa5\x8d\xe0\xa4\xa6\xe0\xa5\x80X \xe0\xa4\x97\xe0\xa5\x80\xe0\xa4\xa4" },
        { "Ctrl+Delete to the word's end", "hello big world", "home ctrl+delete", " big world" },
        { "Backspace after a mark takes the mark", "Cafe\xcc\x81", "end backspace", "Cafe" },
        { "Backspace takes an emoji sequence whole", "a\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", "end backspace", "a" },
        // An arrow without Shift ends a selection at its edge on the arrow's side; Shift moves the
        // end that moved last (after Ctrl+A, the end).
        { "Right after Ctrl+A", "hello world", "selectall right type:X", "hello worldX" },
        { "Right after Shift+Right", "hello world", "home shift+right shift+right shift+right right type:X", "helXlo world" },
        { "Left after Shift+Left", "hello world", "end shift+left shift+left shift+left left type:X", "hello woXrld" },
        { "Left after Shift+Right", "hello world", "home shift+right shift+right left type:X", "Xhello world" },
        { "Right after Shift+Left", "Caf\xc3\xa9 Live", "end shift+left shift+left right type:X", "Caf\xc3\xa9 LiveX" },
        { "Right after Ctrl+Shift+Left", "hello big world", "end ctrl+shift+left right type:X", "hello big worldX" },
        { "Shift+Left after Ctrl+A takes back from the end", "hello", "selectall shift+left type:X", "Xo" },
        { "Shift+Left gives back what Shift+Right took", "hello world", "home shift+right shift+right shift+right shift+left type:X", "Xllo world" },
        { "Shift+Right after Ctrl+Shift+Left", "hello world", "end ctrl+shift+left shift+right type:X", "hello wX" },
        { "Right after Ctrl+A in a right-to-left text", "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xd8\xa8\xd9\x83\xd9\x85", "selectall right type:X", "X\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xd8\xa8\xd9\x83\xd9\x85" },
        // Words as Unicode's rules and ICU's dictionaries find them.
        { "an apostrophe inside a word", "I don't", "end ctrl+backspace", "I " },
        { "a version number is one word", "version 1.2.3", "end ctrl+backspace", "version " },
        { "Thai words without spaces", "\xe0\xb8\xaa\xe0\xb8\xa7\xe0\xb8\xb1\xe0\xb8\xaa\xe0\xb8\x94\xe0\xb8\xb5\xe0\xb8\x84\xe0\xb8\xa3\xe0\xb8\xb1\xe0\xb8\x9a", "end ctrl+backspace", "\xe0\xb8\xaa\xe0\xb8\xa7\xe0\xb8\xb1\xe0\xb8\xaa\xe0\xb8\x94\xe0\xb8\xb5" },
        { "Chinese words without spaces", "\xe4\xb8\xad\xe6\x96\x87\xe6\xad\x8c\xe6\x9b\xb2", "end ctrl+backspace", "\xe4\xb8\xad\xe6\x96\x87" },
        { "Khmer words without spaces", "\xe1\x9e\x81\xe1\x9f\x92\xe1\x9e\x89\xe1\x9e\xbb\xe1\x9f\x86\xe1\x9e\x9f\xe1\x9f\x92\xe1\x9e\x9a\xe1\x9e\xa1\xe1\x9e\xb6\xe1\x9e\x89\xe1\x9f\x8b", "end ctrl+backspace", "\xe1\x9e\x81\xe1\x9f\x92\xe1\x9e\x89\xe1\x9e\xbb\xe1\x9f\x86" },
        { "punctuation goes in one step", "foo...bar", "end ctrl+left ctrl+left type:X", "fooX...bar" },
        // Clusters as Unicode's rules have them.
        { "a Myanmar vowel sign after its consonant", "\xe1\x80\x80\xe1\x80\xac", "home right type:X", "\xe1\x80\x80X\xe1\x80\xac" },
        { "a Tai Tham vowel sign after its consonant", "\xe1\xa8\xa0\xe1\xa9\xa1", "home right type:X", "\xe1\xa8\xa0X\xe1\xa9\xa1" },
        { "ZWNJ ends a conjunct", "\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8c\xe0\xa4\xb7", "home right type:X", "\xe0\xa4\x95\xe0\xa5\x8d\xe2\x80\x8cX\xe0\xa4\xb7" },
        { "a Sharada prepended letter", "\xf0\x91\x87\x82\xf0\x91\x86\x91", "home right type:X", "\xf0\x91\x87\x82\xf0\x91\x86\x91X" },
        // Backspace takes back one code point, not the cluster, but an emoji drawn from a sequence
        // goes whole.
        { "Backspace takes Thai sara am alone", "\xe0\xb8\x99\xe0\xb9\x89\xe0\xb8\xb3", "end backspace", "\xe0\xb8\x99\xe0\xb9\x89" },
        { "Backspace takes Lao sara am alone", "\xe0\xba\x99\xe0\xbb\x89\xe0\xba\xb3", "end backspace", "\xe0\xba\x99\xe0\xbb\x89" },
        { "Backspace takes the last letter of a Devanagari conjunct", "\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7", "end backspace", "\xe0\xa4\x95\xe0\xa5\x8d" },
        { "Backspace takes the last letter of a Tamil conjunct", "\xe0\xae\x95\xe0\xaf\x8d\xe0\xae\xb7", "end backspace", "\xe0\xae\x95\xe0\xaf\x8d" },
        { "Backspace takes the subscript consonant of Khmer", "\xe1\x9e\x80\xe1\x9f\x92\xe1\x9e\x80", "end backspace", "\xe1\x9e\x80\xe1\x9f\x92" },
        { "Backspace takes the last conjoining jamo", "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab\xe1\x84\x80\xe1\x85\xae\xe1\x86\xa8\xe1\x84\x8b\xe1\x85\xa5", "end backspace", "\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab\xe1\x84\x80\xe1\x85\xae\xe1\x86\xa8\xe1\x84\x8b" },
        { "Backspace takes a precomposed Hangul syllable", "\xea\xb0\x81", "end backspace", "" },
        { "Backspace takes a Devanagari vowel sign", "\xe0\xa4\x95\xe0\xa4\xbf", "end backspace", "\xe0\xa4\x95" },
        { "Backspace takes a Thai tone mark", "\xe0\xb8\x81\xe0\xb9\x88", "end backspace", "\xe0\xb8\x81" },
        { "Backspace takes a Myanmar vowel sign", "\xe1\x80\x80\xe1\x80\xac", "end backspace", "\xe1\x80\x80" },
        { "Backspace takes the last Arabic mark", "\xd8\xa8\xd9\x8e\xd9\x91", "end backspace", "\xd8\xa8\xd9\x8e" },
        { "Backspace takes the last Hebrew point", "\xd7\xa9\xd7\x81\xd6\xb8", "end backspace", "\xd7\xa9\xd7\x81" },
        { "Backspace takes a zero width non-joiner alone", "\xd9\x85\xdb\x8c\xe2\x80\x8c", "end backspace", "\xd9\x85\xdb\x8c" },
        { "Backspace takes a keycap whole", "1\xef\xb8\x8f\xe2\x83\xa3", "end backspace", "" },
        { "Backspace takes a flag whole", "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7", "end backspace", "" },
        { "Backspace takes an emoji with its skin tone", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "end backspace", "" },
        { "Backspace takes an ideograph with its variation selector", "\xe8\x91\x9b\xf3\xa0\x84\x80", "end backspace", "" },
        // An e-mail address goes in steps between its "@" and full stops.
        { "Ctrl+Backspace takes the last part of a host name", "mail ada@example.org", "end ctrl+backspace", "mail ada@example." },
        { "Ctrl+Backspace stops at the @", "mail ada@example", "end ctrl+backspace", "mail ada@" },
        { "Ctrl+Delete takes a name up to its full stop", "ada.singer@example.org x", "home ctrl+delete", ".singer@example.org x" },
    };
    if (! haveChromium())
        GTEST_FAIL() << "chromium is missing: run tools/install-deps.sh";
    const auto chromium = chromiumEdits (cases);
    ASSERT_EQ (chromium.size(), cases.size()) << "Chromium gave no answer";

    auto& field = openSearchField();
    namespace TI = Kestrunel::TestImages;
    for (size_t i = 0; i < cases.size(); ++i)
    {
        const auto& c = cases[i];
        SCOPED_TRACE (juce::String (c.name) + ": " + c.keys);
        const juce::String text (juce::CharPointer_UTF8 (c.text)), expected (juce::CharPointer_UTF8 (c.expected));
        EXPECT_EQ (chromium[i], expected) << "Chromium holds " << chromium[i];
        field.setText ({}, true);
        type (text);
        ASSERT_EQ (field.getText(), text);
        for (const auto& key : keysOf (c))
        {
            if (key.startsWith ("type:"))
                type (typedText (key));
            else
                window->getPeer()->handleKeyPress (keyPressOf (key));
        }
        EXPECT_EQ (field.getText(), chromium[i]) << "the field holds " << field.getText();

        // What Home and Delete leave of a pointed Hebrew word and of a Devanagari conjunct: whole
        // letters, no loose mark drawn at the start, no dotted circle.
        if (i < 2)
            for (int percent : { 100, 125, 150 })
            {
                const auto mismatch = TI::matchReference (TI::fieldPicture (field, (float) percent / 100.0f),
                                                          juce::String (i == 0 ? "search_field_hebrew_home_delete_" : "search_field_devanagari_home_delete_")
                                                              + juce::String (percent));
                EXPECT_TRUE (mismatch.isEmpty()) << mismatch;
            }
    }

    // A click anywhere on a text of clusters puts the caret at an edge of one, and a double click
    // there selects whole clusters: a conjunct with its vowel signs, letters with accents and
    // points. The click is stamped apart from the presses before it, so that it is a single click
    // however slow the machine (clicks 2 pixels apart join into double clicks when they come fast);
    // the press after it makes the double click, or on a very slow machine another single click.
    for (const auto* clustered : { cases[1].text, cases[5].text, cases[0].text })
    {
        const juce::String text { juce::CharPointer_UTF8 (clustered) };
        field.setText ({}, true);
        type (text);
        const auto starts = Kestrunel::TextShaping::clusterStarts (text);
        const auto ink = TI::fieldInk (field);
        ASSERT_FALSE (ink.isEmpty());
        for (int x = ink.getStart(); x <= ink.getEnd(); x += 2)
        {
            const juce::Point<float> at ((float) x, (float) field.getHeight() / 2.0f);
            for (const bool second : { false, true })
            {
                if (second)
                {
                    mouse->down (field, at);
                    mouse->up (field, at);
                }
                else
                    mouse->singleClick (field, at);
                const auto selection = field.getHighlightedRegion();
                EXPECT_TRUE (starts[(size_t) field.getCaretPosition()] && starts[(size_t) selection.getStart()] && starts[(size_t) selection.getEnd()])
                    << text << ": " << (second ? "a double click" : "a click") << " at " << x << " put the caret at "
                    << field.getCaretPosition() << " and selected " << selection.getStart() << " to " << selection.getEnd();
            }
        }
    }
}

TEST_F (BrowserTest, SearchFieldShowsExactlyItsSelectionOnScreenAfterEachKey)
{
    // What the screen shows of the field is what the field draws with its selection now: after
    // Ctrl+A the text is highlighted; after Home or Right nothing is selected and nothing stays
    // highlighted, in a right-to-left text (which the field draws itself) as in a Latin one.
    auto& field = openSearchField();
    namespace TI = Kestrunel::TestImages;
    // Where the caret stands in the field, shown or in the hidden phase of its blink.
    std::function<const juce::Component*(const juce::Component&)> findCaret = [&] (const juce::Component& c) {
        for (auto* child : c.getChildren())
        {
            if (dynamic_cast<const juce::CaretComponent*> (child) != nullptr)
                return static_cast<const juce::Component*> (child);
            if (auto* found = findCaret (*child))
                return found;
        }
        return static_cast<const juce::Component*> (nullptr);
    };
    const auto onScreenAsDrawn = [&] (const char* step) {
        // The window repaints on its own time: a few looks allow for a slow machine. The caret's
        // blink may differ between the two pictures: its columns are left out.
        const auto area = window->getLocalArea (&field, field.getLocalBounds());
        TI::Difference difference;
        for (int look = 0; look < 20; ++look)
        {
            pumpFor (100);
            auto expected = window->createComponentSnapshot (area).convertedToFormat (juce::Image::RGB);
            auto shown = TI::screenArea (area + window->getScreenPosition());
            if (! shown.isValid())
            {
                ADD_FAILURE() << "import -window root";
                return;
            }
            if (const auto* caret = findCaret (field))
            {
                const auto columns = field.getLocalArea (caret->getParentComponent(), caret->getBounds())
                                         .withY (0).withHeight (field.getHeight()).expanded (1, 0);
                for (auto* picture : { &expected, &shown })
                    picture->clear (columns.getIntersection (picture->getBounds()), juce::Colours::black);
            }
            difference = TI::compare (shown, expected, 24);
            if (difference.sameSize && difference.pixelsOver <= 2)
                return;
        }
        ADD_FAILURE() << step << ": " << difference.pixelsOver << " pixels on screen differ from what the field draws";
    };
    const char* arabic = "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xd8\xa8\xd9\x83\xd9\x85"; // مرحبا بكم
    const struct
    {
        const char* text;
        const char* select;
        const char* key;
    } cases[] = {
        { arabic, "selectall", "home" },
        { arabic, "selectall", "right" },
        // The two letters at the right selected, the caret at their left edge: Left ends the
        // selection there without moving the caret.
        { arabic, "home shift+left shift+left", "left" },
        { "hello world", "selectall", "home" },
        { "hello world", "selectall", "right" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (juce::CharPointer_UTF8 (c.text)) + ": " + c.select + ", " + c.key);
        // Set without telling the browser, whose search would repaint its whole view (and with
        // it the field) at a time of its own.
        const juce::String text (juce::CharPointer_UTF8 (c.text));
        field.setText (text, false);
        ASSERT_EQ (field.showsDisplayOrder(), FontFallback::hasRightToLeft (text));
        for (const auto& key : juce::StringArray::fromTokens (c.select, " ", {}))
            window->getPeer()->handleKeyPress (keyPressOf (key));
        ASSERT_FALSE (field.getHighlightedRegion().isEmpty());
        onScreenAsDrawn ("selected");
        window->getPeer()->handleKeyPress (keyPressOf (c.key));
        EXPECT_TRUE (field.getHighlightedRegion().isEmpty());
        onScreenAsDrawn (c.key);
    }
}

TEST_F (BrowserTest, SearchFieldDrawsConjoiningJamoAsTheirSyllables)
{
    // 한국어 written in conjoining jamo (as names stored decomposed arrive) draws as the same three
    // syllables as the precomposed text, one caret step each.
    auto& field = openSearchField();
    namespace TI = Kestrunel::TestImages;
    const juce::String jamo (juce::CharPointer_UTF8 ("\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab\xe1\x84\x80\xe1\x85\xae\xe1\x86\xa8\xe1\x84\x8b\xe1\x85\xa5"));
    const juce::String syllables (juce::CharPointer_UTF8 ("\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4"));
    const auto pictureOf = [&] (const juce::String& text, float scale, juce::Range<int>* ink) {
        field.setText ({}, true);
        type (text);
        EXPECT_EQ (field.getText(), text);
        *ink = TI::fieldInk (field);
        field.setCaretVisible (false);
        const auto picture = TI::fieldPicture (field, scale);
        field.setCaretVisible (true);
        return picture;
    };
    for (const int percent : { 100, 150 })
    {
        const float scale = (float) percent / 100.0f;
        juce::Range<int> ourInk, theirInk;
        const auto ours = pictureOf (jamo, scale, &ourInk);
        const auto mismatch = TI::matchReference (ours, "search_field_hangul_jamo_" + juce::String (percent));
        EXPECT_TRUE (mismatch.isEmpty()) << mismatch;
        const auto precomposed = pictureOf (syllables, scale, &theirInk);
        TI::writePng (precomposed, TI::outputFolder().getChildFile ("search_field_hangul_syllables_" + juce::String (percent) + ".png"));
        // The same glyphs in the same places: the two drawings differ only in how their edges
        // are smoothed (the shaped glyphs are drawn from their outlines, a syllable by its code).
        EXPECT_NEAR (ourInk.getStart(), theirInk.getStart(), 1);
        EXPECT_NEAR (ourInk.getEnd(), theirInk.getEnd(), 1);
        const auto difference = TI::compare (ours, precomposed, 24);
        const int lit = TI::countLit (precomposed, precomposed.getBounds());
        EXPECT_TRUE (difference.sameSize);
        EXPECT_LE (difference.pixelsOver, lit / 4) << difference.pixelsOver << " pixels of " << lit << " inked differ";
    }
    field.setText ({}, true);
    type (jamo);
    int steps = 0;
    for (press (juce::KeyPress::homeKey); field.getCaretPosition() < jamo.length() && steps <= jamo.length(); ++steps)
        press (juce::KeyPress::rightKey);
    EXPECT_EQ (steps, 3) << "one step a syllable";
}

TEST_F (BrowserTest, SearchFieldScrollsALongRightToLeftTextToItsCaret)
{
    auto& field = openSearchField();
    namespace TI = Kestrunel::TestImages;

    // Typed on and on, the text keeps its end and the caret in view; Home brings its start and
    // the caret; arrows and typing on from there keep them.
    type (juce::String (juce::CharPointer_UTF8 ("\xd7\xa9\xd7\x99\xd7\xa8 \xd7\x90\xd7\x94\xd7\x91\xd7\x94 \xd7\x99\xd7\xa9\xd7\x9f \xd7\x9e\xd7\x90\xd7\x95\xd7\x93 \xd7\x90\xd7\xa8\xd7\x95\xd7\x9a \xd7\xa2\xd7\x9d \xd7\x94\xd7\xa8\xd7\x91\xd7\x94 \xd7\x9e\xd7\x90\xd7\x95\xd7\x93 \xd7\x9e\xd7\x99\xd7\x9c\xd7\x99\xd7\x9d \xd7\x9b\xd7\x93\xd7\x99 \xd7\x9c\xd7\x92\xd7\x9c\xd7\x95\xd7\x9c \xd7\x90\xd7\xaa \xd7\x94\xd7\xa9\xd7\x93\xd7\x94 \xd7\x94\xd7\x96\xd7\x94 \xd7\xa2\xd7\x93 \xd7\x94\xd7\xa1\xd7\x95\xd7\xa3")));
    EXPECT_TRUE (TI::caretOutOfView (field).isEmpty()) << TI::caretOutOfView (field);
    type (juce::String (juce::CharPointer_UTF8 (" \xd7\x95\xd7\xa2\xd7\x95\xd7\x93 \xd7\x9e\xd7\x99\xd7\x9c\xd7\x99\xd7\x9d \xd7\xa8\xd7\x91\xd7\x95\xd7\xaa")));
    EXPECT_TRUE (TI::caretOutOfView (field).isEmpty()) << TI::caretOutOfView (field);
    ASSERT_GT (TI::fieldInk (field).getLength(), field.getWidth() / 2);
    for (int percent : { 100, 150 })
    {
        const auto mismatch = TI::matchReference (TI::fieldPicture (field, (float) percent / 100.0f),
                                                  "search_field_long_hebrew_end_" + juce::String (percent));
        EXPECT_TRUE (mismatch.isEmpty()) << mismatch;
    }
    press (juce::KeyPress::homeKey);
    EXPECT_EQ (field.getCaretPosition(), 0);
    EXPECT_TRUE (TI::caretOutOfView (field).isEmpty()) << TI::caretOutOfView (field);
    for (int percent : { 100, 150 })
    {
        const auto mismatch = TI::matchReference (TI::fieldPicture (field, (float) percent / 100.0f),
                                                  "search_field_long_hebrew_home_" + juce::String (percent));
        EXPECT_TRUE (mismatch.isEmpty()) << mismatch;
    }
    for (int i = 0; i < 12; ++i)
    {
        press (juce::KeyPress::leftKey);
        EXPECT_TRUE (TI::caretOutOfView (field).isEmpty()) << TI::caretOutOfView (field);
    }
    type (juce::String (juce::CharPointer_UTF8 ("\xd7\x97\xd7\x9d")));
    EXPECT_TRUE (TI::caretOutOfView (field).isEmpty()) << TI::caretOutOfView (field);
    press (juce::KeyPress::endKey);
    EXPECT_TRUE (TI::caretOutOfView (field).isEmpty()) << TI::caretOutOfView (field);
}

TEST_F (BrowserTest, RowHintKeepsARightToLeftNameInItsOwnOrder)
{
    auto list = items (2, "h");
    const std::string name = R"("name":"Preset h0")";
    list[0].replace (list[0].find (name), name.size(), "\"name\":\"\xd7\xa7\xd7\x95\xd7\x9c \xd7\x97\xd7\x9d 2\"");
    community->setFeatured (list);
    auto& b = openOnList (Tab::featured, 2, 560, 386);
    auto& w = *window;
    mouse->move (b.getRowList(), { 120.0f, 20.0f });
    const juce::String hebrew (juce::CharPointer_UTF8 ("\xd7\xa7\xd7\x95\xd7\x9c \xd7\x97\xd7\x9d 2"));
    const juce::String rest (juce::CharPointer_UTF8 (" \xc2\xb7 Click to load on this track"));
    ASSERT_TRUE (w.description.endsWith (rest)) << w.description;
    // Shown: the name as it reads on its own, then the Latin sentence, left to right.
    EXPECT_EQ (FontFallback::displayOrder (w.description), FontFallback::displayOrder (hebrew) + rest);
    mouse->move (b.getRowList(), { 120.0f, 68.0f });
    EXPECT_EQ (w.description, "Preset h1" + rest) << "a Latin name is the text as it is";
}

TEST_F (BrowserTest, CommunityRowsShowNamesInEveryScriptAtEachZoom)
{
    // Pictures for the eye (written into the build folder); the glyphs themselves are checked by
    // the design kit's tests.
    const std::vector<std::pair<std::string, std::string>> names = {
        { "Night Voice", "Ada" },
        { "\xd0\x9d\xd0\xbe\xd1\x87\xd0\xbd\xd0\xbe\xd0\xb9 \xd0\xb3\xd0\xbe\xd0\xbb\xd0\xbe\xd1\x81", "\xd0\x93\xd0\xbb\xd0\xb5\xd0\xb1" },
        { "\xe5\xa4\x9c\xe3\x81\xae\xe5\xa3\xb0 Night Voice", "\xe5\xb1\xb1\xe7\x94\xb0" },
        { "\xeb\xb0\xa4\xec\x9d\x98 \xeb\xaa\xa9\xec\x86\x8c\xeb\xa6\xac", "\xe5\xbc\xa0\xe4\xbc\x9f" },
        { "\xd7\xa7\xd7\x95\xd7\x9c \xd7\x94\xd7\x9c\xd7\x99\xd7\x9c\xd7\x94", "\xd7\x93\xd7\xa0\xd7\x94" },
        { "\xd8\xb5\xd9\x88\xd8\xaa \xd8\xa7\xd9\x84\xd9\x84\xd9\x8a\xd9\x84", "\xd8\xb3\xd8\xa7\xd8\xb1\xd8\xa9" },
        { "\xe0\xa4\xb0\xe0\xa4\xbe\xe0\xa4\xa4 \xe0\xa4\x95\xe0\xa5\x80 \xe0\xa4\x86\xe0\xa4\xb5\xe0\xa4\xbe\xe0\xa4\x9c", "\xe0\xa4\xb0\xe0\xa4\xbe\xe0\xa4\xa7\xe0\xa4\xbe" },
    };
    community->setNew (namedItems ("s", names));
    auto& b = openOnList (Tab::new_, 7, 560, 430);
    EXPECT_EQ (b.getRowList().getEntries()[2].info.name, juce::String (juce::CharPointer_UTF8 (names[2].first.c_str())));
    for (int percent : { 100, 125, 150 })
    {
        const auto image = b.createComponentSnapshot (b.getLocalBounds(), true, (float) percent / 100.0f);
        EXPECT_TRUE (Kestrunel::TestImages::writePng (
            image, Kestrunel::TestImages::outputFolder().getChildFile ("community_scripts_" + juce::String (percent) + ".png")));
    }
}

TEST_F (BrowserTest, CommunitySearchIsSentOnceForTheLastTextAfter350Ms)
{
    community->setFeatured (items (4, "f"));
    community->setSearchFor ("abc", items (2, "s"));
    auto& w = open();
    w.getLibrary().setLoomstedPresetsOnly (false);
    auto& b = w.browser();
    b.selectTab (Tab::featured);
    pumpUntil ([&] { return b.getRowList().getEntries().size() == 4; });
    sentEvents();

    // The browser's clock starts just below the 32-bit counter's wrap, so the deadline wraps too.
    juce::uint32 now = 0xffffff00u;
    b.setClock ([&] { return now; });
    mouse->clickCentre (b.getSearchButton());
    ASSERT_TRUE (b.getSearchField().hasKeyboardFocus (false));
    const auto before = searchesFor (cloud()).size();
    for (auto text : { "a", "b", "c" })
    {
        type (text);
        pumpFor (40);
        now += 100;
    }
    EXPECT_EQ (b.searchText(), "abc");
    now += 349 - 100; // 349 ms after the last key
    pumpFor (150);
    EXPECT_EQ (searchesFor (cloud()).size(), before) << "nothing is sent before 350 ms";
    now += 1; // exactly 350 ms, past the wrap
    pumpUntil ([&] { return searchesFor (cloud()).size() > before; }, 3000);
    pumpFor (300);
    const auto searches = searchesFor (cloud());
    ASSERT_EQ (searches.size(), before + 1);
    EXPECT_NE (searches.back().body.find ("\"abc\""), std::string::npos) << searches.back().body;
    pumpUntil ([&] { return b.getRowList().getEntries().size() == 2; });
    EXPECT_TRUE (b.isCommunitySearch());
    EXPECT_FALSE (b.getSourceFilterView().isVisible()) << "no source filter during a community search";

    const auto names = eventNames();
    EXPECT_EQ (countOf (names, "search"), 1);

    // Local tabs filter at once, send their own event and start no timer.
    b.selectTab (Tab::factory);
    mouse->clickCentre (b.getSearchButton());
    const int all = b.getRowList().getEntries().size();
    type ("zz");
    pumpFor (50);
    EXPECT_LT (b.getRowList().getEntries().size(), all);
    EXPECT_EQ (b.getSearchDeadline(), 0u);
    const auto events = sentEvents();
    ASSERT_EQ (std::count_if (events.begin(), events.end(), [] (auto& e) { return e.first == "search"; }), 1);
    for (auto& e : events)
        if (e.first == "search")
            EXPECT_EQ (e.second["scope"].toString(), "factory");
    // Escape closes the row and empties the field.
    window->getPeer()->handleKeyPress (juce::KeyPress (juce::KeyPress::escapeKey));
    pumpFor (50);
    EXPECT_FALSE (b.isSearchOpen());
    EXPECT_EQ (b.searchText(), "");
}

TEST_F (BrowserTest, ClearSearchIsATextChangeLikeATypedOne)
{
    community->setFeatured (items (3, "f"));
    community->setSearch ({});
    community->setSearchFor ("ab", items (2, "s"));
    auto& b = openOnList (Tab::featured, 3);
    auto& empty = b.getEmptyState();
    sentEvents();
    int searchEvents = 0;
    const auto countSearchEvents = [&] {
        for (auto& e : sentEvents())
            searchEvents += e.first == "search" ? 1 : 0;
    };

    mouse->clickCentre (b.getSearchButton());
    type ("zz");
    ASSERT_TRUE (pumpUntil ([&] { return empty.isVisible() && empty.getTitle() == "No community presets match"; }));
    ASSERT_TRUE (pumpUntil ([&] { countSearchEvents(); return searchEvents == 1; }));
    const auto before = searchesFor (cloud()).size();

    // Clear Search empties the field as a typed change does: the rows come back, and the next
    // search is a new one, with its own event and its own request after the pause.
    mouse->clickCentre (empty.actionButton);
    ASSERT_TRUE (pumpUntil ([&] { return b.getRowList().getEntries().size() == 3; }));
    EXPECT_EQ (b.searchText(), "");
    EXPECT_TRUE (b.isSearchOpen());
    type ("ab");
    ASSERT_TRUE (pumpUntil ([&] { return searchesFor (cloud()).size() > before; }));
    ASSERT_TRUE (pumpUntil ([&] { return b.getRowList().getEntries().size() == 2; }));
    EXPECT_NE (searchesFor (cloud()).back().body.find ("\"ab\""), std::string::npos);
    EXPECT_TRUE (pumpUntil ([&] { countSearchEvents(); return searchEvents == 2; }));
    pumpFor (300);
    countSearchEvents();
    EXPECT_EQ (searchEvents, 2);
}

TEST_F (BrowserTest, FoldersOpenThroughTheDesktopsOpenerWithoutAShell)
{
    // A settings folder whose name a shell would expand, and no My Presets in it yet.
    const auto marker = settingsFolder->get().getChildFile ("expanded");
    const auto odd = settingsFolder->get().getChildFile ("My $(touch " + marker.getFullPathName() + ") Settings");
    ASSERT_TRUE (odd.createDirectory());
    const ScopedEnv oddSettings ("KESTRUNEL_SETTINGS_DIR", odd.getFullPathName().toStdString());
    const auto myPresets = myPresetsFolder();
    ASSERT_EQ (myPresets, odd.getChildFile ("My Presets"));
    ASSERT_FALSE (myPresets.exists());
    RecordedOpener opener;

    auto& b = open().browser();
    b.selectTab (Tab::my_presets);
    pumpFor (50);
    ASSERT_TRUE (b.getShowFolderButton().isVisible());
    mouse->clickCentre (b.getShowFolderButton());
    EXPECT_TRUE (myPresets.isDirectory()) << "made for the file manager to show";
    EXPECT_EQ (opener.take(), juce::StringArray (myPresets.getFullPathName()));

    // A row's Show in Folder opens the folder that holds the file.
    ASSERT_TRUE (myPresets.getChildFile ("Warm.json").replaceWithText (validPresetText()));
    b.getHost()->getLibrary().rescan();
    b.selectTab (Tab::factory);
    b.selectTab (Tab::my_presets);
    ASSERT_TRUE (pumpUntil ([&] { return b.getRowList().getEntries().size() == 1; }));
    auto& rows = b.getRowList();
    mouse->move (rows, { 100.0f, 24.0f });
    mouse->send (rows, { 100.0f, 24.0f }, juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier));
    mouse->up (rows, { 100.0f, 24.0f });
    auto* menu = dynamic_cast<PresetMenu*> (window->popup.get());
    ASSERT_NE (menu, nullptr);
    ASSERT_EQ (menu->getItem (0).text, "Show in Folder");
    mouse->click (*menu, menu->rowBounds (0).getCentre());
    EXPECT_EQ (opener.take(), juce::StringArray (myPresets.getFullPathName()));
    pumpFor (100);
    EXPECT_FALSE (marker.exists()) << "no shell saw the name";
}

TEST_F (BrowserTest, RowsLoadAskForASignInToLikeAndOpenTheirMenu)
{
    community->setFeatured (items (3, "f"));
    auto& b = openOnList (Tab::featured, 3, 416, 386);
    auto& w = *window;
    auto& rows = b.getRowList();
    sentEvents();

    // A click on a row loads it.
    mouse->click (rows, { 120.0f, 48.0f + 20.0f });
    ASSERT_EQ (w.loaded.size(), 1u);
    EXPECT_EQ (w.loaded[0].cloud.id, "f1");
    EXPECT_EQ (w.description, "Preset f1 \xc2\xb7 Click to load on this track");

    // Signed out, the heart asks for a sign-in: nothing changes and nothing is sent.
    ASSERT_EQ (w.getAccount().getStatus(), AccountService::signedOut);
    const float W = (float) rows.getWidth();
    const int countBefore = rows.getEntries()[0].cloud.likeCount;
    mouse->click (rows, { W - 40.0f, 24.0f });
    EXPECT_EQ (w.loaded.size(), 1u) << "the heart does not load";
    EXPECT_EQ (w.panels, std::vector<juce::int32> { PanelKind::signIn });
    pumpFor (300);
    EXPECT_FALSE (rows.getEntries()[0].liked);
    EXPECT_EQ (rows.getEntries()[0].cloud.likeCount, countBefore);
    EXPECT_FALSE (w.getLibrary().getCloud().isLiked ("f0"));
    EXPECT_TRUE (cloud().requestsTo ("PUT", "/likes").empty());
    std::vector<std::pair<juce::String, juce::var>> events;
    const auto seen = [&] (const char* name) {
        return std::count_if (events.begin(), events.end(), [name] (auto& e) { return e.first == name; });
    };
    ASSERT_TRUE (pumpUntil ([&] {
        for (auto& e : sentEvents())
            events.push_back (e);
        return seen ("sign_in_panel_open") > 0 && seen ("preset_select") > 0;
    }));
    EXPECT_EQ (seen ("preset_select"), 1);
    EXPECT_EQ (seen ("preset_favorite"), 0);
    EXPECT_EQ (seen ("sign_in_panel_open"), 1);
    for (auto& e : events)
        if (e.first == "sign_in_panel_open")
            EXPECT_EQ (e.second["from"].toString(), "favorite");

    // The menu button of the hovered row, and a right-click, open the same menu.
    mouse->move (rows, { W - 100.0f, 48.0f * 2 + 24.0f });
    EXPECT_EQ (rows.getHoveredMenuRow(), 2);
    mouse->click (rows, { W - 100.0f, 48.0f * 2 + 24.0f });
    ASSERT_NE (w.popup, nullptr);
    auto* menu = dynamic_cast<PresetMenu*> (w.popup.get());
    ASSERT_NE (menu, nullptr);
    EXPECT_EQ (menu->getTitle(), "Preset f2");
    ASSERT_EQ (menu->getNumItems(), 1);
    EXPECT_EQ (menu->getItem (0).text, juce::String (juce::CharPointer_UTF8 ("Save As\xe2\x80\xa6")));
    EXPECT_EQ (rows.getMenuEntryId(), rows.getEntries()[2].info.id);
    const auto buttonInWindow = w.getLocalPoint (&rows, juce::Point<int> ((int) W - 112, 48 * 2 + 12));
    EXPECT_EQ (w.popupPosition, buttonInWindow + juce::Point<int> (-196, 28));
    mouse->click (*menu, menu->rowBounds (0).getCentre());
    ASSERT_EQ (w.savedAs.size(), 1u);
    EXPECT_EQ (w.savedAs[0].cloud.id, "f2");
    runMessages();
    EXPECT_EQ (rows.getMenuEntryId(), "") << "the menu's end clears the open mark";

    mouse->move (rows, { 100.0f, 30.0f });
    mouse->send (rows, { 100.0f, 30.0f }, juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier));
    mouse->up (rows, { 100.0f, 30.0f });
    ASSERT_NE (w.popup, nullptr);
    EXPECT_EQ (dynamic_cast<PresetMenu*> (w.popup.get())->getTitle(), "Preset f0");
    EXPECT_EQ (w.popupPosition, w.getLocalPoint (&rows, juce::Point<int> (100, 30)));
    EXPECT_EQ (w.loaded.size(), 1u) << "a right-click does not load";

    // Built-in rows have no menu.
    w.closePopup();
    b.selectTab (Tab::factory);
    mouse->send (rows, { 100.0f, 30.0f }, juce::ModifierKeys (juce::ModifierKeys::rightButtonModifier));
    mouse->up (rows, { 100.0f, 30.0f });
    EXPECT_EQ (w.popup, nullptr);
    EXPECT_FALSE (b.hasRowMenu (rows.getEntries()[0]));
}

TEST_F (BrowserTest, DescriptionCardWaits450MsThenFollowsTheMouse)
{
    community->setFeatured (items (3, "f"));
    auto& b = openOnList (Tab::featured, 3, 416, 386); // below 560: every description counts as cut off
    auto& w = *window;
    auto& rows = b.getRowList();

    const auto hovered = juce::Time::getMillisecondCounter();
    mouse->move (rows, { 120.0f, 24.0f });
    pumpFor (250);
    // Checked only when a loaded machine has not already used the 450 ms up.
    if (juce::Time::getMillisecondCounter() - hovered < 400)
        EXPECT_EQ (w.tip, nullptr) << "not before 450 ms";
    pumpUntil ([&] { return w.tip != nullptr; }, 60000);
    ASSERT_NE (w.tip, nullptr);
    const auto first = w.tip->getBounds();
    EXPECT_EQ (first.getX(), w.getLocalPoint (&b, juce::Point<int> (b.getWidth(), 0)).x - 43);

    // The next row's card comes at once.
    mouse->move (rows, { 120.0f, 48.0f + 24.0f });
    ASSERT_NE (w.tip, nullptr);
    EXPECT_EQ (w.tip->getY() - first.getY(), 48);

    // A press closes it; the heart column shows none.
    mouse->down (rows, { 120.0f, 48.0f + 24.0f });
    EXPECT_EQ (w.tip, nullptr);
    mouse->up (rows, { 120.0f, 48.0f + 24.0f });
    mouse->move (rows, { (float) rows.getWidth() - 40.0f, 2 * 48.0f + 24.0f });
    pumpFor (600);
    EXPECT_EQ (w.tip, nullptr);
}

TEST_F (BrowserTest, LoadStatusMarksAndClearsAfterASuccessfulLoad)
{
    auto& w = open();
    auto& b = w.browser();
    const auto entries = b.getRowList().getEntries();
    ASSERT_GE (entries.size(), 2);
    const auto id = entries[1].info.id;
    b.setPresetStatus (id, 1);
    EXPECT_EQ (b.statusOf (id), 1);
    mouse->move (b.getRowList(), { 100.0f, 48.0f + 20.0f });
    EXPECT_TRUE (w.description.endsWith ("Couldn't load"));

    // The same entry loads well later: its mark goes.
    auto info = entries[1].info;
    if (info.data.isEmpty())
        info.data = validPresetText();
    ASSERT_EQ (processor->loadPreset (info).status, 0);
    EXPECT_EQ (processor->getCurrentPreset().id, id);
    pumpUntil ([&] { return b.statusOf (id) == 0; }, 3000);
    EXPECT_EQ (b.statusOf (id), 0);

    // The loading spinner runs the timer, which stops once the load ends.
    b.setLoadingPreset (id);
    EXPECT_TRUE (b.isTimerRunning());
    b.setLoadingPreset ({});
    EXPECT_TRUE (pumpUntil ([&] { return ! b.isTimerRunning(); }));
}

//==============================================================================
TEST_F (BrowserTest, ToastButtonsRunTheirCallbackAndCloseOnlyTheirOwnToast)
{
    auto& w = open();
    auto& b = w.browser();
    auto& t = b.getToastView();

    ToastRequest done;
    done.title = "Saved";
    done.message = "Saved to My Presets.";
    done.secondaryLabel = {};
    b.showToast (done);
    EXPECT_TRUE (t.isVisible());
    EXPECT_FALSE (t.primaryButton.isVisible());
    EXPECT_FALSE (t.secondaryButton.isVisible()) << "a done toast without a callback has only the close button";
    EXPECT_EQ (t.getHeight(), juce::roundToInt (Theme::textHeight (done.message, Theme::font (400, 12.0f, 0.2f),
                                                                   (float) b.getWidth() - 102.0f, 17.0f)
                                                + 45.0f));
    EXPECT_EQ (t.getBottom(), b.getHeight() - 10);
    mouse->clickCentre (t.closeButton);
    EXPECT_FALSE (t.isVisible());

    // A toast whose action shows another toast: the second stays up and its own action works.
    int undo = 0, second = 0;
    ToastRequest first;
    first.title = "Moved to Trash";
    first.primaryLabel = "Undo";
    first.onPrimary = [&] {
        ++undo;
        ToastRequest next;
        next.kind = 0;
        next.title = "Couldn't put it back";
        next.message = "Something is already at its place.";
        next.primaryLabel = "Retry";
        next.onPrimary = [&] { ++second; };
        w.showToast (next);
    };
    b.showToast (first);
    mouse->clickCentre (t.primaryButton);
    EXPECT_EQ (undo, 1);
    EXPECT_TRUE (t.isVisible()) << "the new toast is not closed by the old one's button";
    EXPECT_EQ (t.request.title, "Couldn't put it back");
    EXPECT_TRUE (t.secondaryButton.isVisible()) << "a problem toast always has its secondary button";
    EXPECT_EQ (t.secondaryButton.getText(), "Dismiss");
    mouse->clickCentre (t.primaryButton);
    EXPECT_EQ (second, 1);
    EXPECT_EQ (undo, 1);
    EXPECT_FALSE (t.isVisible());

    // Selecting a tab hides a toast.
    b.showToast (first);
    b.selectTab (Tab::factory);
    EXPECT_FALSE (t.isVisible());
}

TEST_F (BrowserTest, SourceFilterSwitchesTheSettingAndExplainsItself)
{
    community->setNew (items (2, "p", false, "plugin"));
    auto& w = open();
    auto& library = w.getLibrary();
    library.setLoomstedPresetsOnly (true);
    auto& b = w.browser();
    b.selectTab (Tab::new_);
    pumpUntil ([&] { return b.getRowList().getEntries().size() == 2; });
    auto& filter = b.getSourceFilterView();
    ASSERT_TRUE (filter.isVisible());
    EXPECT_EQ (filter.getWidth(), juce::roundToInt (filter.segmentWidth (0) + filter.segmentWidth (1) + 6.0f));
    mouse->move (filter, { 10.0f, 13.0f });
    EXPECT_EQ (w.description, juce::String (juce::CharPointer_UTF8 ("All \xc2\xb7 Presets from the Zarmik app and Zarmik Loomsted")));
    sentEvents();
    mouse->click (filter, { 10.0f, 13.0f });
    EXPECT_FALSE (library.loomstedPresetsOnly());
    mouse->click (filter, { 10.0f, 13.0f }); // already chosen: nothing more
    mouse->move (w, { (float) w.getWidth() - 5.0f, 5.0f }); // the mouse leaves the switch
    EXPECT_EQ (w.description, "");
    const auto events = sentEvents();
    ASSERT_EQ (std::count_if (events.begin(), events.end(), [] (auto& e) { return e.first == "source_filter"; }), 1);
    for (auto& e : events)
        if (e.first == "source_filter")
        {
            EXPECT_EQ (e.second["filter"].toString(), "all");
            EXPECT_EQ (e.second["tab"].toString(), "new");
        }
    b.selectTab (Tab::factory);
    EXPECT_FALSE (filter.isVisible());
}

//==============================================================================
TEST_F (BrowserTest, ImportOneThreeAndMixedFiles)
{
    TempFolder folder;
    const auto write = [&] (const juce::String& name, const juce::String& text) {
        auto f = folder.get().getChildFile (name);
        f.replaceWithText (text);
        return f;
    };
    const auto preset = validPresetText();
    auto& w = open();
    auto& b = w.browser();
    sentEvents();

    b.finishImport ({ write ("Bright.json", preset) });
    EXPECT_EQ (b.getTab(), Tab::my_presets);
    ASSERT_EQ (w.loaded.size(), 1u) << "one imported file becomes the current preset";
    EXPECT_TRUE (w.loaded[0].filePath.endsWith ("Bright.json"));
    EXPECT_FALSE (b.getToastView().isVisible());

    b.finishImport ({ write ("A.json", preset), write ("B.json", preset), write ("C.json", preset) });
    EXPECT_EQ (w.loaded.size(), 1u) << "several files are only listed";
    EXPECT_FALSE (b.getToastView().isVisible());
    pumpFor (50);
    EXPECT_EQ (b.getRowList().getEntries().size(), 4);

    b.finishImport ({ write ("Good.json", preset), write ("notes.txt", "hello"), write ("cover.png", "png") });
    EXPECT_EQ (w.loaded.size(), 1u);
    auto& t = b.getToastView();
    ASSERT_TRUE (t.isVisible());
    EXPECT_EQ (t.request.kind, 0);
    EXPECT_EQ (t.request.title, "Couldn't import notes.txt, cover.png");
    EXPECT_EQ (t.request.message, "Only preset files saved by Zarmik Loomsted (.json) can be imported.");
    EXPECT_FALSE (t.primaryButton.isVisible());
    EXPECT_TRUE (t.secondaryButton.isVisible());
    EXPECT_EQ (t.secondaryButton.getText(), "Dismiss");

    std::vector<int> counts;
    for (auto& e : sentEvents())
        if (e.first == "preset_import")
            counts.push_back ((int) e.second["count"]);
    EXPECT_EQ (counts, (std::vector<int> { 1, 3, 1 }));

    // A cancelled chooser changes nothing.
    b.selectTab (Tab::factory);
    b.finishImport ({});
    EXPECT_EQ (b.getTab(), Tab::factory);
}

TEST_F (BrowserTest, ImportThroughTheFileDialog)
{
    TempFolder folder;
    const auto preset = validPresetText();
    for (auto name : { "One.json", "Two.json", "Three.json" })
        folder.get().getChildFile (name).replaceWithText (preset);
    auto& w = open();
    auto& b = w.browser();

    // The Import button of My Presets opens the dialog; the user picks two files and opens them.
    b.selectTab (Tab::my_presets);
    mouse->clickCentre (b.getEmptyState().actionButton);
    ASSERT_NE (b.getImportChooser(), nullptr);
    juce::FileBrowserComponent* files = nullptr;
    pumpUntil ([&] { return (files = shownFileBrowser()) != nullptr; }, 5000);
    ASSERT_NE (files, nullptr) << "the chooser's own dialog is shown";
    files->setRoot (folder.get());
    auto* list = dynamic_cast<juce::ListBox*> (files->getDisplayComponent());
    ASSERT_NE (list, nullptr);
    // The folder's listing arrives from the chooser's own thread, and a late change message from the
    // new root deselects every row: pick the two files until the choice holds through a few pumps.
    int steady = 0;
    pumpUntil ([&] {
        list->updateContent();
        if (list->getModel()->getNumRows() != 3)
            return false;
        if (files->getNumSelectedFiles() != 2)
        {
            list->selectRangeOfRows (0, 1);
            steady = 0;
            return false;
        }
        return ++steady >= 10;
    }, 8000);
    ASSERT_EQ (files->getNumSelectedFiles(), 2);
    juce::Button* openButton = nullptr;
    for (auto* c : files->getParentComponent()->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (c); button != nullptr && button->getButtonText() == "Open")
            openButton = button;
    ASSERT_NE (openButton, nullptr);
    Mouse dialogMouse (*openButton->getTopLevelComponent());
    dialogMouse.clickCentre (*openButton);
    pumpUntil ([&] { return b.getRowList().getEntries().size() == 2; }, 5000);
    EXPECT_EQ (b.getRowList().getEntries().size(), 2);
    EXPECT_TRUE (w.loaded.empty());
}

//==============================================================================
TEST_F (BrowserTest, ALongCommunityListPaintsOnlyWhatIsInView)
{
    // The service answers with 2,000 presets; the client keeps the page it asked for.
    juce::Image cover (juce::Image::ARGB, 200, 200, true);
    {
        juce::Graphics g (cover);
        g.setGradientFill (juce::ColourGradient (juce::Colours::orange, 0, 0, juce::Colours::purple, 200, 200, false));
        g.fillAll();
    }
    juce::MemoryOutputStream png;
    juce::PNGImageFormat().writeImageToStream (cover, png);
    const std::string bytes ((const char*) png.getData(), png.getDataSize());
    auto list = items (2000, "c", true);
    for (int i = 0; i < 2000; ++i)
        community->setImage ("/images/c" + std::to_string (i) + ".png", bytes);
    community->setFeatured (list);

    auto& b = openOnList (Tab::featured, PresetCloud::pageSize, 600, 386, 20000);
    auto& viewport = b.getViewport();
    auto& rows = b.getRowList();
    const int visible = viewport.getHeight() / Browser::rowHeight + 2;

    // Let the covers of the first screens arrive.
    for (int y = 0; y < 20 * 48; y += 48 * 6)
    {
        viewport.setViewPosition (0, y);
        (void) b.createComponentSnapshot (b.getLocalBounds());
        pumpFor (100);
    }

    // Two passes over the same scroll positions: the first while the covers are still arriving
    // (fetched and decoded on the pool as rows come into view), the second once they are in.
    const auto pass = [&] (const char* name) {
        std::vector<double> frames;
        int most = 0;
        for (int step = 0; step < 120; ++step)
        {
            viewport.setViewPosition (0, step * 137);
            // The painting thread's own time: on a loaded machine the wall clock also counts the
            // time other programs held the processor.
            const auto start = threadCpuMs();
            // What a scroll repaints: the viewport's area of the browser.
            (void) b.createComponentSnapshot (viewport.getBounds());
            frames.push_back (threadCpuMs() - start);
            most = std::max (most, rows.getRowsPainted());
            runMessages();
        }
        std::sort (frames.begin(), frames.end());
        const double median = frames[frames.size() / 2], p95 = frames[frames.size() * 95 / 100];
        std::cout << PresetCloud::pageSize << " rows with covers, " << name << ": frame median " << median << " ms of processor time, 95th percentile " << p95
                  << " ms, worst " << frames.back() << " ms; at most " << most << " rows painted (" << visible
                  << " in view)" << std::endl;
        EXPECT_LE (most, visible) << name;
        return median;
    };
    pass ("covers arriving");
    pumpFor (3000);
    EXPECT_LT (pass ("covers in"), frameBudgetMs);
}

//==============================================================================
TEST_F (BrowserTest, PicturesOfTabsEmptyStatesAndAToast)
{
    community->setFeatured (items (8, "f"));
    community->setNew (items (8, "n", false, "plugin"));
    auto& w = open (416, 386);
    w.getLibrary().setLoomstedPresetsOnly (false);
    auto& b = w.browser();
    processor->setCurrentPresetIdentity (b.getRowList().getEntries()[1].info);
    const auto shoot = [&] (const juce::String& name) {
        pumpFor (30);
        expectPictures (b, "browser_" + name);
    };
    const auto away = [&] { mouse->move (w, { (float) w.getWidth() - 5.0f, (float) w.getHeight() - 5.0f }); };
    // Settled: the tab strip has scrolled to its target and every cover of the list is in.
    const auto settled = [&] {
        auto& strip = b.getTabStrip();
        if (strip.getCurrentScroll() != strip.getTargetScroll())
            return false;
        for (const auto& entry : b.getRowList().getEntries())
            if (entry.info.artwork_url.isNotEmpty() && ! w.getLibrary().getCloud().getArt (entry.info.artwork_url).isValid())
                return false;
        return true;
    };
    const auto stable = [&] (Tab tab, int rows) {
        away();
        b.selectTab (tab);
        pumpUntil ([&] { return b.getRowList().getEntries().size() == rows && settled(); });
    };
    const auto showing = [&] (Tab tab, const juce::String& title) {
        b.selectTab (tab);
        pumpUntil ([&] { return b.getEmptyState().getTitle() == title && settled(); });
    };

    stable (Tab::factory, b.getRowList().getEntries().size());
    shoot ("factory");
    // New fails on its first visit; Try Again then lists it.
    community->setListReply (FakeReply::json (500, "{}"));
    away();
    b.selectTab (Tab::new_);
    ASSERT_TRUE (pumpUntil ([&] { return b.getEmptyState().getTitle() == "Couldn't reach Zarmik"; }));
    shoot ("failed");
    community->clearListReply();
    mouse->clickCentre (b.getEmptyState().actionButton);
    stable (Tab::new_, 8);
    shoot ("new");
    stable (Tab::featured, 8);
    mouse->move (b.getRowList(), { 100.0f, 60.0f });
    shoot ("featured");
    away();
    showing (Tab::favorited, "No favorites yet");
    shoot ("favorited_empty");
    showing (Tab::my_presets, "No presets yet");
    shoot ("my_presets_empty");
    mouse->clickCentre (b.getSearchButton());
    type ("zz");
    shoot ("my_presets_search_empty");
    // Two imported files: each row's second line is the file's own name, not its path.
    mouse->clickCentre (b.getEmptyState().actionButton);
    TempFolder imports;
    juce::Array<juce::File> files;
    for (auto name : { "Alto Lead.json", "Breathy Double.json" })
    {
        files.add (imports.get().getChildFile (name));
        files.getLast().replaceWithText (validPresetText());
    }
    b.finishImport (files);
    stable (Tab::my_presets, 2);
    shoot ("my_presets");

    away();
    b.selectTab (Tab::factory);
    ToastRequest toast;
    toast.kind = 0;
    toast.title = "Couldn't import notes.txt, cover.png";
    toast.message = "Only preset files saved by Zarmik Loomsted (.json) can be imported.";
    b.showToast (toast);
    shoot ("toast");
}

//==============================================================================
namespace
{
/** An update notice with its notes as the message. */
ToastRequest updateToast (const juce::String& notes)
{
    ToastRequest update;
    update.kind = 0;
    update.title = "Zarmik Kestrunel 1.4.0 is available";
    update.message = notes;
    update.primaryLabel = "Download Update";
    update.secondaryLabel = "Not Now";
    return update;
}
} // namespace

TEST_F (BrowserTest, ATallToastCoversTheFolderBarAndTheEmptyList)
{
    auto& w = open (416, 330);
    auto& b = w.browser();
    b.selectTab (Tab::my_presets);
    mouse->clickCentre (b.getSearchButton());
    type ("zz");
    ASSERT_TRUE (pumpUntil ([&] { return b.getEmptyState().getTitle() == "Nothing in My Presets matches"; }));

    // An update notice with long notes: taller than the room under the folder bar.
    const auto update = updateToast ("Harmony voices follow the key when it changes mid-phrase. The vocoder keeps its "
                     "consonants at low settings. Presets from Zarmik Loomsted open with their own "
                     "names. The browser finds presets by creator. Echo and reverb tails stop when "
                     "the track stops. Fewer clicks when a preset loads during playback. The window "
                     "remembers its size. Sign-in works behind more proxies. The level meters fall "
                     "back smoothly after a loud note. Saving over a preset asks first. The search "
                     "field keeps what you typed when you switch tabs. You have version 1.0.0.");
    b.showToast (update);
    pumpFor (30);

    auto& t = b.getToastView();
    ASSERT_TRUE (t.isVisible());
    ASSERT_TRUE (b.getImportButton().isVisible());
    ASSERT_TRUE (t.getBounds().intersects (b.getImportButton().getBounds()))
        << "the case needs a toast over the folder bar: " << t.getBounds().toString() << ", " << b.getImportButton().getBounds().toString();
    // Whatever of the browser the toast stands over lies under it, to the eye and to the mouse.
    for (auto* part : b.getChildren())
        if (part != &t && part->isVisible() && part->getBounds().intersects (t.getBounds()))
            EXPECT_LT (b.getIndexOfChildComponent (part), b.getIndexOfChildComponent (&t)) << part->getName() << " " << part->getBounds().toString();
    for (auto* under : { (juce::Component*) &b.getShowFolderButton(), (juce::Component*) &b.getImportButton() })
    {
        const auto over = under->getBounds().getIntersection (t.getBounds());
        if (over.isEmpty())
            continue;
        const auto centre = over.getCentre();
        auto* hit = b.getComponentAt (centre);
        EXPECT_TRUE (hit == &t || t.isParentOf (hit)) << "a click over the toast reaches a button under it";
    }
    // The toast's close button is its own and closes it.
    mouse->clickCentre (t.closeButton);
    EXPECT_FALSE (t.isVisible());
    b.showToast (update);

    mouse->move (w, { (float) w.getWidth() - 5.0f, (float) w.getHeight() - 5.0f });
    pumpFor (30);
    expectPictures (b, "browser_tall_toast");
}

TEST_F (BrowserTest, AToastWithALongMessageKeepsItsTitleAndCloseButtonInView)
{
    auto& w = open (416, 386);
    auto& b = w.browser();
    // An update note of 2,000 characters: far more lines than the message box holds.
    juce::String note;
    while (note.length() < 2000)
        note << "Harmony voices follow the key when it changes mid-phrase. ";
    const auto update = updateToast (note.substring (0, 2000));
    b.showToast (update);
    pumpFor (30);

    auto& t = b.getToastView();
    ASSERT_TRUE (t.isVisible());
    const auto toast = t.getBounds();
    EXPECT_GE (toast.getY(), 0) << "the toast's top is in the browser: " << toast.toString();
    EXPECT_LE (toast.getBottom(), b.getHeight());
    EXPECT_LE (toast.getHeight(), juce::roundToInt (Browser::ToastView::maxMessageHeight) + 45 + 32) << "no taller than what it draws";
    EXPECT_TRUE (t.getLocalBounds().contains (t.closeButton.getBounds())) << t.closeButton.getBounds().toString();
    EXPECT_TRUE (t.getLocalBounds().contains (t.primaryButton.getBounds())) << t.primaryButton.getBounds().toString();
    // The close button is the toast's own and closes it.
    mouse->clickCentre (t.closeButton);
    EXPECT_FALSE (t.isVisible());

    // A short browser: the toast keeps to its height less the margins.
    w.setBrowserSize (416, 200);
    b.showToast (update);
    pumpFor (30);
    EXPECT_GE (t.getY(), 0) << t.getBounds().toString();
    EXPECT_LE (t.getBottom(), b.getHeight());
    expectPictures (b, "browser_long_toast", { 100, 150 });
    mouse->clickCentre (t.closeButton);
    EXPECT_FALSE (t.isVisible());
}

TEST_F (BrowserTest, ANewSearchShowsItsFirstResultAtTheTop)
{
    auto& w = open (416, 386);
    auto& b = w.browser();
    b.selectTab (Tab::factory);
    auto& viewport = b.getViewport();
    auto& rows = b.getRowList();
    ASSERT_GT (rows.getHeight(), viewport.getHeight() * 4) << "the case needs a long list";
    mouse->clickCentre (b.getSearchButton());
    ASSERT_TRUE (b.getSearchField().hasKeyboardFocus (false));

    // Each search starts from the end of a long list: "e" matches many names, "er" fewer, and
    // deleting a letter is a new search as well.
    for (const auto& keys : { juce::String ("e"), juce::String ("r"), juce::String ("\b") })
    {
        SCOPED_TRACE (keys.toStdString());
        viewport.setViewPosition (0, rows.getHeight());
        ASSERT_GT (viewport.getViewPositionY(), 0);
        if (keys == "\b")
            window->getPeer()->handleKeyPress (juce::KeyPress (juce::KeyPress::backspaceKey));
        else
            type (keys);
        pumpFor (30);
        ASSERT_GT (rows.getHeight(), viewport.getHeight()) << "the results fill more than the view";
        EXPECT_EQ (viewport.getViewPositionY(), 0) << "the first result is at the top";
    }
}

// A creator's name that mixes a right-to-left script with digits and Latin reads in its row's "By"
// line as it reads alone.
TEST_F (BrowserTest, RightToLeftCreatorsWithDigitsAtEachZoom)
{
    const std::vector<std::pair<std::string, std::string>> names = {
        { "Night Voice", "\xd7\x93\xd7\xa0\xd7\x94 42 Live" }, // דנה 42 Live
        { "Air", "\xd8\xb3\xd8\xa7\xd8\xb1\xd8\xa9 7 Studio" }, // سارة 7 Studio
    };
    community->setNew (namedItems ("r", names));
    auto& b = openOnList (Tab::new_, 2, 416, 200);
    EXPECT_EQ (b.getRowList().getEntries()[0].info.author, juce::String (juce::CharPointer_UTF8 (names[0].second.c_str())));
    pumpFor (30);
    // A tighter bound than the other pictures': a creator's words in the wrong order differ in
    // fewer than 1 % of the pixels.
    expectPictures (b, "browser_right_to_left_creators", { 100, 125, 150 }, 0.004);
}

TEST_F (BrowserTest, AnEmojiNameAndADevanagariCreatorAtEachZoom)
{
    const std::vector<std::pair<std::string, std::string>> names = {
        { "\xf0\x9f\x8e\xa4 Mic Drop \xf0\x9f\x94\xa5", "\xe0\xa4\x97\xe0\xa4\xb0\xe0\xa5\x8d\xe0\xa4\xae" }, // 🎤 Mic Drop 🔥 by गर्म
        { "\xe0\xa4\x95\xe0\xa5\x8d\xe0\xa4\xb7\xe0\xa4\xa4\xe0\xa5\x8d\xe0\xa4\xb0\xe0\xa4\xbf\xe0\xa4\xaf \xe0\xa4\xb9\xe0\xa4\xbf\xe0\xa4\x82\xe0\xa4\xa6\xe0\xa5\x80",
          "Ada" }, // क्षत्रिय हिंदी
    };
    community->setNew (namedItems ("e", names));
    auto& b = openOnList (Tab::new_, 2, 416, 200);
    EXPECT_EQ (b.getRowList().getEntries()[0].info.name, juce::String (juce::CharPointer_UTF8 (names[0].first.c_str())));
    pumpFor (30);
    expectPictures (b, "browser_emoji_devanagari");
}
