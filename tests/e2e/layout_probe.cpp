// Prints where the things a person clicks in the window lie, as the editor itself lays them out:
// one "name x y" line per point (the centre of the thing, in the editor's logical pixels, which
// are screen pixels at 100 %), plus "editor <width> <height>", "rowHeight <h>" and a few values.
// The end-to-end driver turns these into screen positions for xdotool, so the clicks follow the
// real layout. The editor is never shown on screen.
//
// Where a thing lies depends on what the window shows (the header places its buttons after the
// preset's name, a toast's buttons sit under its message), so the probe goes through the same
// steps as the driver, in its own home folder, and reads the geometry at each step:
//
//   layout_probe
//       signed out, the first preset: tabs, rows, knobs, the header's Sign In button, the
//       sign-in and welcome panels' buttons. Needs no cloud.
//   layout_probe --signed-in <service token> <user id> <user name> <Firebase refresh token>
//                --community <row> --save-name <name>
//       signed in (the session put in the token store first), against the cloud named by
//       KESTRUNEL_CLOUD_URL: loads the community preset of that Featured row, lowers Strength by
//       0.25, saves the sound to My Presets under the name, moves that file to the Trash and
//       takes it back with Undo, printing the Save As panel, the row menu and the toast on the way.
//       With --damaged <file name>, right after the save it also opens such a file (a damaged
//       preset it writes into its home) as the settings menu's Open File… does, printing the menu
//       row, the name field of the file dialog (from the dialog's top left) and both toasts'
//       corners, and keeps the damaged file's toast as a picture in the folder --pictures names.
//   layout_probe --no-audio
//       no engine at all: the search button, the first row while the search row is open, and
//       the values Big Chorus gives Strength and Speed.

#include "EditorTestSupport.h"
#include "editor/KestrunelEditor.h"
#include "views/PresetMenu.h"
#include "editor/SettingsMenu.h"
#include "processor/BuiltInPresets.h"
#include "processor/KestrunelProcessor.h"
#include "services/AccountService.h"
#include "services/TokenStore.h"
#include "views/Browser.h"
#include "views/ControlsColumn.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <iostream>
#include <stdexcept>

using namespace Kestrunel;
using Kestrunel::Testing::runMessages;

namespace
{
void print (const juce::String& name, juce::Point<int> p)
{
    std::cout << name << " " << p.x << " " << p.y << std::endl;
}

juce::String slug (const juce::String& text)
{
    return text.toLowerCase().retainCharacters ("abcdefghijklmnopqrstuvwxyz0123456789");
}

/** The centre of area (in component's own pixels) in the editor's pixels. */
juce::Point<int> centreIn (KestrunelEditor& editor, juce::Component& component, juce::Rectangle<int> area)
{
    return editor.getLocalArea (&component, area).getCentre();
}

juce::Point<int> centreIn (KestrunelEditor& editor, juce::Component& component)
{
    return centreIn (editor, component, component.getLocalBounds());
}

/** The processor that plays, as the program's audio device plays it: a silent block now and then
    (a loaded preset's engine is taken in on the audio thread). */
KestrunelProcessor* playing = nullptr;

void playBlock()
{
    if (playing == nullptr)
        return;
    juce::AudioBuffer<float> buffer (2, 1024);
    buffer.clear();
    juce::MidiBuffer midi;
    playing->processBlock (buffer, midi);
}

/** Runs the message loop (timers included) and plays until condition holds. */
void pumpUntil (const juce::String& what, const std::function<bool()>& condition, int timeoutMs = 20000)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            throw std::runtime_error ("timed out waiting for " + what.toStdString());
        runMessages();
        playBlock();
        juce::Thread::sleep (10);
    }
    runMessages();
}

void pumpFor (int ms)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
    while (juce::Time::getMillisecondCounter() < end)
    {
        runMessages();
        playBlock();
        juce::Thread::sleep (10);
    }
}

PanelOverlay& panelOf (KestrunelEditor& editor, juce::int32 kind)
{
    pumpUntil ("the panel", [&] { return editor.getPanel() != nullptr && editor.getPanel()->getKind() == kind; });
    return *editor.getPanel();
}

void closePanel (KestrunelEditor& editor)
{
    editor.showPanel (PanelKind::none, {});
    pumpUntil ("the panel to close", [&] { return editor.getPanel() == nullptr; });
}

int rowOf (Browser& browser, const juce::String& name)
{
    const auto& entries = browser.getRowList().getEntries();
    for (int i = 0; i < entries.size(); ++i)
        if (entries.getReference (i).info.name == name)
            return i;
    return -1;
}

/** A point on a row's name, clear of the buttons at its right. */
juce::Point<int> rowPoint (KestrunelEditor& editor, Browser& browser, int row)
{
    return editor.getLocalPoint (&browser.getRowList(), juce::Point<int> (120, row * Browser::rowHeight + Browser::rowHeight / 2));
}

void probeSignedOut (KestrunelEditor& editor)
{
    std::cout << "editor " << editor.getWidth() << " " << editor.getHeight() << "\n";
    std::cout << "rowHeight " << Browser::rowHeight << "\n";

    auto& browser = editor.getBrowser();
    auto& strip = browser.getTabStrip();
    for (int i = 0; i < 5; ++i)
    {
        const auto box = strip.tabBox (i).translated (-strip.getCurrentScroll(), 0.0f).toNearestInt();
        print ("tab." + slug (Browser::tabTitle (Browser::TabStrip::tabs[i].tab)), centreIn (editor, strip, box));
    }

    // Where the first row of each list lies (the lists above the rows differ per tab; Featured's
    // is read in the signed-in run, with a cloud, since a copy without one shows no source filter).
    for (auto tab : { PresetLibrary::Tab::factory, PresetLibrary::Tab::my_presets })
    {
        browser.selectTab (tab);
        runMessages();
        print ("row0." + slug (Browser::tabTitle (tab)), rowPoint (editor, browser, 0));
    }
    browser.selectTab (PresetLibrary::Tab::factory);

    auto& controls = editor.getControls();
    print ("knob.strength", centreIn (editor, controls.getStrengthKnob()));
    print ("knob.speed", centreIn (editor, controls.getSpeedKnob()));
    auto& fields = controls.getKeyScaleFields();
    print ("field.key", centreIn (editor, fields, fields.getKeyBox()));

    auto& header = editor.getHeader();
    pumpUntil ("the header's Sign In button", [&] { return header.getSignInButton().isVisible(); });
    print ("header.signin", centreIn (editor, header.getSignInButton()));

    header.getSignInButton().onClick();
    print ("panel.signin.primary", centreIn (editor, panelOf (editor, PanelKind::signIn).getPrimaryButton()));
    closePanel (editor);

    editor.showPanel (PanelKind::welcome, {});
    print ("panel.welcome.primary", centreIn (editor, panelOf (editor, PanelKind::welcome).getPrimaryButton()));
    closePanel (editor);
}

/** The toast's corners, as "<name>.topleft" and "<name>.bottomright". */
void printToast (KestrunelEditor& editor, const juce::String& name)
{
    auto& toast = editor.getBrowser().getToastView();
    const auto area = editor.getLocalArea (&toast, toast.getLocalBounds());
    print (name + ".topleft", area.getTopLeft());
    print (name + ".bottomright", area.getBottomRight());
}

/** After a save: Open File… of a damaged preset file, as the settings menu and its dialog do it. */
void probeDamagedFile (KestrunelEditor& editor, const juce::String& fileName, const juce::File& pictures)
{
    auto& header = editor.getHeader();
    printToast (editor, "toast.saved");
    print ("header.menu", centreIn (editor, header.getMenuButton()));
    header.getMenuButton().onClick();
    runMessages();
    auto* menu = dynamic_cast<SettingsMenu*> (editor.getPopupLayer().popup.get());
    if (menu == nullptr)
        throw std::runtime_error ("the settings menu did not open");
    print ("menu.openfile", centreIn (editor, *menu, menu->itemBounds (SettingsMenu::openFile).toNearestInt()));
    editor.closePopup();

    // The dialog: where its name field lies from the dialog's own top left. It is a window on
    // the display, where the framework's harmless X errors must not end the probe.
    KestrunelTest::ignoreXErrors();
    editor.openPresetFile();
    juce::FileBrowserComponent* files = nullptr;
    pumpUntil ("the file dialog", [&] { return (files = Kestrunel::Testing::shownFileBrowser()) != nullptr; });
    auto* dialog = files->getTopLevelComponent();
    juce::TextEditor* nameBox = nullptr;
    for (auto* c : files->getChildren())
        if (auto* t = dynamic_cast<juce::TextEditor*> (c))
            nameBox = t;
    if (nameBox == nullptr)
        throw std::runtime_error ("the file dialog has no name field");
    print ("dialog.filename", dialog->getLocalArea (nameBox, nameBox->getLocalBounds()).getCentre());
    std::cout << "dialog.size " << dialog->getWidth() << " " << dialog->getHeight() << std::endl;
    dialog->exitModalState (0);
    pumpUntil ("the file dialog to close", [&] { return Kestrunel::Testing::shownFileBrowser() == nullptr; });

    const auto damaged = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (fileName);
    damaged.replaceWithText ("{ \"voices\": [");
    editor.loadPreset (PresetLibrary::entryForFile (damaged.getFullPathName()));
    auto& toast = editor.getBrowser().getToastView();
    if (! toast.isVisible() || ! toast.request.title.startsWith ("Couldn't load"))
        throw std::runtime_error ("the damaged file gave no problem toast");
    printToast (editor, "toast.damaged");
    pictures.createDirectory();
    const auto picture = editor.createComponentSnapshot (editor.getLocalArea (&toast, toast.getLocalBounds()));
    const auto file = pictures.getChildFile ("toast-damaged.png");
    file.deleteFile();
    juce::FileOutputStream out (file);
    if (! out.openedOk() || ! juce::PNGImageFormat().writeImageToStream (picture, out))
        throw std::runtime_error ("could not write the toast's picture");
}

void probeNoAudio (KestrunelEditor& editor)
{
    auto& browser = editor.getBrowser();
    browser.selectTab (PresetLibrary::Tab::factory);
    runMessages();
    print ("browser.search", centreIn (editor, browser.getSearchButton()));
    // The first row as the search row shows it.
    browser.getSearchButton().onClick();
    runMessages();
    print ("row0.factory", rowPoint (editor, browser, 0));
    for (const auto& entry : browser.getRowList().getEntries())
        if (entry.info.name == "Big Chorus")
        {
            KnobSnapshot knobs;
            auto info = entry.info;
            info.data = expandEffectReference (info.data);
            if (KestrunelProcessor::parsePresetForEngine (info, 48000, 512, knobs) == nullptr)
                throw std::runtime_error ("Big Chorus cannot be read");
            std::cout << "bigchorus.strength " << juce::String (knobs.strength, 3) << "\n";
            std::cout << "bigchorus.speed " << juce::String (knobs.speed, 3) << "\n";
            return;
        }
    throw std::runtime_error ("no Big Chorus among the factory presets");
}

void probeSignedIn (KestrunelEditor& editor, int communityRow, const juce::String& saveName, const juce::String& damagedName,
                    const juce::File& pictures)
{
    auto& processor = editor.getProcessor();
    auto& header = editor.getHeader();
    auto& browser = editor.getBrowser();
    pumpUntil ("the account pill", [&] { return header.getAccountPill().isVisible(); });
    print ("header.pill", centreIn (editor, header.getAccountPill()));

    // The community preset, loaded as a click on its row loads it.
    browser.selectTab (PresetLibrary::Tab::featured);
    pumpUntil ("the Featured rows", [&] { return browser.getRowList().getEntries().size() > communityRow; });
    print ("row0.featured", rowPoint (editor, browser, 0));
    // A point in the lower left of the first community row's cover (the row draws a 34-pixel cover
    // 12 pixels in and 7 down), off the diagonal band the driver's covers carry.
    print ("cover0.featured", editor.getLocalPoint (&browser.getRowList(), juce::Point<int> (12 + 8, 7 + 26)));
    const auto community = browser.getRowList().getEntries()[communityRow];
    editor.loadPreset (community);
    pumpUntil ("the community preset to load", [&] {
        return processor.getCurrentPreset().name == community.info.name && processor.getNumQueuedLoads() == 0
            && processor.isSnapshotValid();
    });
    const auto art = header.getArtBounds();
    print ("header.art", editor.getLocalPoint (&header, juce::Point<float> (art.getX() + 8.0f, art.getBottom() - 8.0f).roundToInt()));
    auto* strength = processor.getParameterTree().getParameter ("strength");
    const float loaded = strength->convertFrom0to1 (strength->getValue());
    std::cout << "strength.loaded " << juce::String (loaded, 3) << "\n";
    strength->setValueNotifyingHost (strength->convertTo0to1 (juce::jmax (0.0f, loaded - 0.25f)));
    pumpUntil ("the header to show the edited sound", [&] { return header.isShowingEdited(); }, 5000);

    // Save As from the header, under the name the driver types.
    print ("header.saveas", centreIn (editor, header.getSaveAsButton()));
    header.getSaveAsButton().onClick();
    auto& saveAs = panelOf (editor, PanelKind::saveAs);
    print ("panel.saveas.field", centreIn (editor, saveAs.getNameField()));
    print ("panel.saveas.primary", centreIn (editor, saveAs.getPrimaryButton()));
    saveAs.getNameField().setText (saveName, true);
    saveAs.getPrimaryButton().onClick();
    pumpUntil ("the panel to close", [&] { return editor.getPanel() == nullptr; });
    if (damagedName.isNotEmpty())
        probeDamagedFile (editor, damagedName, pictures);

    // My Presets: the saved file's row, its menu and the menu's commands.
    browser.selectTab (PresetLibrary::Tab::my_presets);
    pumpUntil ("the saved row", [&] { return rowOf (browser, saveName) >= 0; });
    const int row = rowOf (browser, saveName);
    auto& rows = browser.getRowList();
    const auto entry = rows.getEntries()[row];
    print ("row.saved", rowPoint (editor, browser, row));
    // The row's menu button is 24 pixels square, 112 in from the row's right and 12 down; a click
    // on it opens the menu under the button, as here.
    const int y = row * Browser::rowHeight;
    print ("row.saved.menu", editor.getLocalPoint (&rows, juce::Point<int> (rows.getWidth() - 112 + 12, y + 12 + 12)));
    browser.openRowMenu (entry, editor.getContentPoint (&rows, { rows.getWidth() - 112 - 196, y + 12 + 28 }));
    runMessages();
    auto* menu = dynamic_cast<PresetMenu*> (editor.getPopupLayer().popup.get());
    if (menu == nullptr)
        throw std::runtime_error ("the row menu did not open");
    std::function<void()> trash;
    for (int i = 0; i < menu->getNumItems(); ++i)
    {
        print ("menu." + slug (menu->getItem (i).text), centreIn (editor, *menu, menu->rowBounds (i).toNearestInt()));
        if (menu->getItem (i).text == "Move to Trash")
            trash = menu->getItem (i).action;
    }
    if (! trash)
        throw std::runtime_error ("the row menu has no Move to Trash");
    editor.closePopup();
    trash();

    auto& toast = browser.getToastView();
    pumpUntil ("the toast", [&] { return toast.isVisible() && toast.primaryButton.isVisible(); });
    pumpFor (300);
    print ("toast.primary", centreIn (editor, toast.primaryButton));
    toast.primaryButton.onClick();
    pumpUntil ("the file to come back", [&] { return rowOf (browser, saveName) >= 0; });
}
} // namespace

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    int status = 0;
    {
        juce::StringArray args;
        for (int i = 1; i < argc; ++i)
            args.add (juce::String::fromUTF8 (argv[i]));

        const int signedIn = args.indexOf ("--signed-in");
        const bool noAudio = args.contains ("--no-audio");
        const auto argumentAfter = [&] (const char* name) {
            const int at = args.indexOf (name);
            return at >= 0 ? args[at + 1] : juce::String();
        };
        if (signedIn >= 0)
        {
            // The session the standalone program would have kept after a sign-in.
            StoredSession session;
            session.serviceToken = args[signedIn + 1];
            session.userId = args[signedIn + 2];
            session.userName = args[signedIn + 3];
            session.firebaseRefreshToken = args[signedIn + 4];
            session.signedInAtMs = juce::Time::currentTimeMillis();
            if (! TokenStore::save (session))
            {
                std::cerr << "layout_probe: could not store the session\n";
                return 1;
            }
        }

        KestrunelProcessor processor;
        KestrunelEditor editor (processor);
        editor.setSize (KestrunelEditor::defaultWidth, KestrunelEditor::defaultHeight);
        runMessages();
        try
        {
            if (noAudio)
            {
                probeNoAudio (editor);
            }
            else
            {
                // As on the program's audio device: an engine runs, so an edited sound shows as edited.
                processor.prepareToPlay (48000.0, 1024);
                playing = &processor;
                pumpUntil ("the engine", [&] { return processor.getEngineHost().hasEngine() && processor.isSnapshotValid(); });
                if (signedIn >= 0)
                    probeSignedIn (editor, argumentAfter ("--community").getIntValue(), argumentAfter ("--save-name"),
                                   argumentAfter ("--damaged"), juce::File (argumentAfter ("--pictures")));
                else
                    probeSignedOut (editor);
            }
        }
        catch (const std::exception& e)
        {
            std::cerr << "layout_probe: " << e.what() << "\n";
            status = 1;
        }
        std::cout.flush();
        playing = nullptr;
        processor.releaseResources();
        editor.showPanel (PanelKind::none, {});
        runMessages();
    }
    runMessages();
    juce::DeletedAtShutdown::deleteAll();
    return status;
}
