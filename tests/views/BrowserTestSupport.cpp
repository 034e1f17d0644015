/*
 * Implements the browser test window and fixture. BrowserWindow stands in for the editor's host:
 * it holds one Browser, shows at most one popup and one tip, and records the loads, trashes,
 * saves, panels, descriptions and URLs the browser asks for. BrowserTest gives each test its own
 * settings folder, fake community and processor. It opens windows together with an on-screen
 * helper and a mouse, and pumps messages and the browser's frame tick until a condition holds.
 * Analytics events are counted from the number of track requests present at SetUp, so each test
 * sees only the events it caused.
 */
#include "BrowserTestSupport.h"

#include "processor/KestrunelProcessor.h"
#include "services/AccountService.h"
#include "services/Analytics.h"
#include "services/DeviceSettings.h"
#include "services/SharedInstance.h"

namespace Kestrunel::Testing
{
BrowserWindow::BrowserWindow (KestrunelProcessor& p, int w, int h) : processor (p)
{
    view = std::make_unique<Browser> (this);
    addAndMakeVisible (*view);
    setBrowserSize (w, h);
}

BrowserWindow::~BrowserWindow()
{
    tip.reset();
    popup.reset();
    view.reset();
}

void BrowserWindow::setBrowserSize (int w, int h)
{
    // The window is 300 px wider and 20 px taller than the browser, which sits at (10, 10); a
    // 416×386 browser gives a 716×406 window.
    setSize (w + 300, h + 20);
    view->setBounds (10, 10, w, h);
}

AccountService& BrowserWindow::getAccount()
{
    return *account;
}

DeviceSettings& BrowserWindow::getSettings()
{
    return *settings;
}

PresetLibrary& BrowserWindow::getLibrary()
{
    return *library;
}

void BrowserWindow::showPopup (std::unique_ptr<juce::Component> p, juce::Point<int> position)
{
    // Any earlier popup is closed first, and its replacement's position is kept in popupPosition
    // for tests to compare.
    closePopup();
    popup = std::move (p);
    popupPosition = position;
    addAndMakeVisible (*popup);
    popup->setTopLeftPosition (position);
}

void BrowserWindow::closePopup()
{
    // As the editor does: off screen now, deleted once the event that closed it has finished.
    if (popup == nullptr)
        return;
    removeChildComponent (popup.get());
    // Releasing leaves popup null, so a second closePopup returns early; the queued lambda owns
    // the component until the message loop runs it.
    auto* gone = popup.release();
    juce::MessageManager::callAsync ([gone] { delete gone; });
}

void BrowserWindow::showTip (std::unique_ptr<juce::Component> t, juce::Point<int> position)
{
    closeTip();
    tip = std::move (t);
    addAndMakeVisible (*tip);
    tip->setTopLeftPosition (position);
}

void BrowserWindow::closeTip()
{
    // Unlike a popup, a tip is deleted at once.
    tip.reset();
}

//==============================================================================
void BrowserTest::SetUp()
{
    CloudTest::SetUp();
    // Each test starts with its own settings, list cache and My Presets folder.
    settingsFolder = std::make_unique<TempFolder>();
    // The variable is set before the processor and community are built and before firstRunSeen is
    // written.
    settingsEnv = std::make_unique<ScopedEnv> ("KESTRUNEL_SETTINGS_DIR", settingsFolder->get().getFullPathName().toStdString());
    SharedInstance<DeviceSettings>::get()->setBool (SettingsKeys::firstRunSeen, true);
    community = std::make_unique<FakeCommunity> (cloud());
    processor = std::make_unique<KestrunelProcessor>();
    // The count of track requests already made is the starting point sentEvents hands to
    // sentAnalyticsEvents.
    eventsSeen = cloud().requestsTo ("POST", "/mixpanel/track").size();
}

void BrowserTest::TearDown()
{
    mouse.reset();
    screen.reset();
    window.reset();
    // Messages run after the window goes and again after the processor goes, so work their
    // destruction queued (such as a popup deleted through callAsync) finishes while the community
    // and settings folder still exist.
    runMessages();
    processor.reset();
    runMessages();
    community.reset();
    settingsEnv.reset();
    settingsFolder.reset();
}

BrowserWindow& BrowserTest::open (int w, int h)
{
    // Mouse and screen refer to the window, so they go before it.
    mouse.reset();
    screen.reset();
    window.reset();
    window = std::make_unique<BrowserWindow> (*processor, w, h);
    screen = std::make_unique<OnScreen> (*window);
    mouse = std::make_unique<Mouse> (*window);
    return *window;
}

Browser& BrowserTest::openOnList (PresetLibrary::Tab tab, int rows, int w, int h, int timeoutMs)
{
    auto& b = open (w, h).browser();
    window->getLibrary().setLoomstedPresetsOnly (false);
    b.selectTab (tab);
    // A timeout only marks the test failed; the browser is still returned.
    EXPECT_TRUE (pumpUntil ([&] { return b.getRowList().getEntries().size() == rows; }, timeoutMs));
    return b;
}

void BrowserTest::pumpFor (int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    // Subtracting unsigned counters and reading the result as signed keeps the comparison right
    // across the 32-bit wrap: with end at 0x10 and the counter at 0xfffffff0, the difference reads
    // as -32, so the loop keeps going.
    while ((juce::int32) (juce::Time::getMillisecondCounter() - end) < 0)
    {
        runMessages();
        if (window != nullptr)
            window->browser().frameTick();
        juce::Thread::sleep (5);
    }
}

bool BrowserTest::pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        // The condition is checked before the deadline, so one that already holds returns true
        // even with a zero timeout.
        if ((juce::int32) (juce::Time::getMillisecondCounter() - end) >= 0)
            return false;
        pumpFor (10);
    }
    return true;
}

std::vector<std::pair<juce::String, juce::var>> BrowserTest::sentEvents()
{
    return sentAnalyticsEvents (eventsSeen);
}

std::vector<juce::String> BrowserTest::eventNames()
{
    std::vector<juce::String> names;
    for (const auto& e : sentEvents())
        if (e.first != "session_start" && e.first != "engine_init" && ! e.first.startsWith ("$"))
            names.push_back (e.first);
    return names;
}

void BrowserTest::press (int keyCode, bool shift)
{
    window->getPeer()->handleKeyPress (juce::KeyPress (keyCode, shift ? juce::ModifierKeys::shiftModifier : juce::ModifierKeys(), 0));
}

TextField& BrowserTest::openSearchField()
{
    auto& b = open().browser();
    mouse->clickCentre (b.getSearchButton());
    auto& field = b.getSearchField();
    EXPECT_TRUE (field.hasKeyboardFocus (false));
    return field;
}

void BrowserTest::type (const juce::String& text)
{
    auto* peer = window->getPeer();
    // Each character is sent as both the key code and the text character.
    for (auto c : text)
        peer->handleKeyPress (juce::KeyPress (c, {}, c));
}

std::vector<std::string> BrowserTest::items (int count, const std::string& prefix, bool withArt, const std::string& source)
{
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
    {
        const auto id = prefix + std::to_string (i);
        // Item i gets the numbers i*7 and 16 and a date on day 1 + i % 9, so i = 9 wraps back to
        // day 01. Art is given as /images/<id>.png only when withArt is set.
        auto item = FakeCommunity::item (id, i * 7, 16, "2026-03-0" + std::to_string (1 + i % 9) + "T10:00:00.000Z",
                                         withArt ? "/images/" + id + ".png" : std::string());
        if (source != "community")
        {
            const std::string from = R"("source":"community")";
            item.replace (item.find (from), from.size(), R"("source":")" + source + "\"");
        }
        out.push_back (item);
    }
    return out;
}

std::vector<std::string> BrowserTest::namedItems (const std::string& prefix,
                                                  const std::vector<std::pair<std::string, std::string>>& namesAndAuthors)
{
    auto list = items ((int) namesAndAuthors.size(), prefix);
    for (size_t i = 0; i < list.size(); ++i)
    {
        auto& item = list[i];
        // items names each entry "Preset <prefix><i>" with the username "author". Both are swapped
        // in the text for the given pair, so with prefix "s" the third item's "Preset s2" takes
        // the third name.
        const std::string name = R"("name":"Preset )" + prefix + std::to_string (i) + "\"";
        item.replace (item.find (name), name.size(), R"("name":")" + namesAndAuthors[i].first + "\"");
        const std::string user = R"("username":"author")";
        item.replace (item.find (user), user.size(), R"("username":")" + namesAndAuthors[i].second + "\"");
    }
    return list;
}
} // namespace Kestrunel::Testing
