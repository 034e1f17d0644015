// The editor's preset actions: loading (community presets are downloaded first), opening a file,
// saving to My Presets, Save As of a community preset, copying an opened file into My Presets and
// moving a file to the Trash, each with its toasts.
#include "KestrunelEditor.h"

#include "kit/FontFallback.h"

#include "processor/KestrunelProcessor.h"
#include "services/Analytics.h"
#include "services/BrowserLauncher.h"
#include "services/CloudConfig.h"
#include "services/UpdateCheck.h"

#include "vocoder.h"

#include <utility>

namespace Kestrunel
{
// Preset flows. Every failure of a load leaves the current preset playing and says so.

namespace
{
    juce::String utf8 (const char* text)
    {
        return juce::String (juce::CharPointer_UTF8 (text));
    }

    /** The last component of a path as the file system names it. */
    juce::String fileNameOf (const juce::String& path)
    {
        return juce::File::createFileWithoutCheckingPath (path).getFileName();
    }

    juce::File fileOf (const juce::String& path)
    {
        return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
    }

    bool namesExistingFile (const juce::String& path)
    {
        return fileOf (path).existsAsFile();
    }

    constexpr const char* linkUnavailableTitle = "This link isn't available";
    constexpr const char* linkUnavailableMessage = "This copy of Kestrunel has no address for it.";

    ToastRequest problemToast (const juce::String& title, const juce::String& message)
    {
        ToastRequest toast;
        toast.kind = 0;
        toast.title = title;
        toast.message = message;
        return toast;
    }

    /** A load that needs a newer build, with "Update Kestrunel" running onUpdate. */
    ToastRequest newerVersionToast (const juce::String& name, const juce::String& message, std::function<void()> onUpdate)
    {
        auto toast = problemToast (name + " needs a newer version of Kestrunel", message);
        toast.primaryLabel = "Update Kestrunel";
        toast.onPrimary = std::move (onUpdate);
        toast.secondaryLabel = "Not Now";
        return toast;
    }

    /** A file saved into My Presets, with "Show in My Presets" while the editor exists. */
    ToastRequest savedToast (const juce::String& savedName, const juce::String& message, juce::WeakReference<KestrunelEditor> editor)
    {
        ToastRequest toast;
        toast.kind = 1;
        toast.title = "Saved " + FontFallback::isolated (savedName) + " to My Presets";
        toast.message = message;
        toast.primaryLabel = "Show in My Presets";
        toast.onPrimary = [editor] {
            if (auto* e = editor.get())
                e->selectBrowserTab (PresetLibrary::Tab::my_presets);
        };
        return toast;
    }

    const juce::String& couldNotWriteMyPresets()
    {
        static const juce::String text ("Kestrunel couldn't write to " + Browser::myPresetsDisplayPath + ".");
        return text;
    }
} // namespace

std::function<void()> KestrunelEditor::updatePageOpener()
{
    return [weak = juce::WeakReference<KestrunelEditor> (this)] {
        if (auto* editor = weak.get())
            editor->openUrl (editor->updateCheck->getUpdateUrl());
    };
}

void KestrunelEditor::loadPreset (const PresetLibrary::Entry& entry)
{
    startLoad (entry);
}

bool KestrunelEditor::startLoad (const PresetLibrary::Entry& entry)
{
    const auto current = processor.getCurrentPreset().name;
    const auto generation = ++loadGeneration;

    if (entry.kind == PresetLibrary::EntryKind::cloud && entry.info.data.isEmpty() && entry.cloud.id.isNotEmpty())
    {
        browser.setLoadingPreset (entry.info.id);
        library->getCloud().downloadPreset (
            entry.cloud, [weak = juce::WeakReference<KestrunelEditor> (this), entry, current, generation] (const PresetCloud::DataResult& result) {
                if (auto* editor = weak.get())
                    editor->finishCloudLoad (result, entry, current, generation);
            });
        return false;
    }

    // This load overtakes any download still running: its spinner goes now, as its result will
    // be dropped.
    if (browser.getLoadingId().isNotEmpty())
        browser.setLoadingPreset ({});
    return loadNow (entry, current);
}

bool KestrunelEditor::loadNow (const PresetLibrary::Entry& entry, const juce::String& current)
{
    auto copy = entry;
    // Names and file names inside a sentence are set apart, so that each reads as it does alone.
    const auto name = FontFallback::isolated (copy.info.name);
    const auto stillLoaded = " " + FontFallback::isolated (current) + " is still loaded.";

    if (! copy.loadData())
    {
        browser.setPresetStatus (copy.info.id, 1);
        const auto subject = copy.filePath.isNotEmpty() ? FontFallback::isolated (fileNameOf (copy.filePath)) : name;
        showToast (problemToast ("Couldn't load " + name, subject + " can't be read." + stillLoaded));
        return false;
    }

    const auto check = processor.loadPreset (copy.info);
    if (check.status == 0)
    {
        browser.getToastView().setVisible (false);
        return true;
    }

    reportRefusedPreset (copy, check, stillLoaded);
    return false;
}

void KestrunelEditor::reportRefusedPreset (const PresetLibrary::Entry& entry, const PresetCheck& check,
                                           const juce::String& stillLoaded)
{
    const auto name = FontFallback::isolated (entry.info.name);
    browser.setPresetStatus (entry.info.id, check.status);
    if (check.status == 2)
    {
        showToast (newerVersionToast (name,
                                      "It was saved with engine " + juce::String (check.engineVersion) + ", and this copy of Kestrunel runs "
                                          + juce::String (vocoder_engine_version()) + ". Update Kestrunel to load it." + stillLoaded,
                                      updatePageOpener()));
        return;
    }

    const auto file = fileOf (entry.filePath);
    const bool hasFile = entry.filePath.isNotEmpty() && ! file.isDirectory();
    auto toast = problemToast ("Couldn't load " + name, (hasFile ? FontFallback::isolated (fileNameOf (entry.filePath)) : name)
                                                            + " is damaged or incomplete. Ask the person who sent it for a new copy."
                                                            + stillLoaded);
    if (hasFile)
    {
        toast.primaryLabel = "Show in Folder";
        toast.onPrimary = [file] { openFolder (file.getParentDirectory()); };
    }
    showToast (toast);
}

void KestrunelEditor::finishCloudLoad (const PresetCloud::DataResult& result, const PresetLibrary::Entry& entry,
                                       const juce::String& current, juce::uint32 generation)
{
    // Overtaken by a later load: the preset is cached by now, but the user has moved on.
    if (generation != loadGeneration)
        return;

    browser.setLoadingPreset ({});
    const auto name = FontFallback::isolated (entry.info.name);
    const auto stillLoaded = " " + FontFallback::isolated (current) + " is still loaded.";

    switch (result.status)
    {
        case PresetCloud::DataResult::ok:
        {
            auto copy = entry;
            copy.info.data = result.data;
            loadNow (copy, current);
            return;
        }
        case PresetCloud::DataResult::notSignedIn:
            showSignInPanel ("download");
            return;
        case PresetCloud::DataResult::noConnection:
            showToast (problemToast ("Couldn't download " + name, "Check your connection and try again." + stillLoaded));
            return;
        case PresetCloud::DataResult::notFound:
            showToast (problemToast (name + " isn't available any more", "Its creator unpublished it." + stillLoaded));
            return;
        case PresetCloud::DataResult::emptyData:
            showToast (newerVersionToast (name, "It's built on a Zarmik effect this copy of Kestrunel doesn't have." + stillLoaded,
                                          updatePageOpener()));
            return;
        case PresetCloud::DataResult::invalidData:
            // Told as a file that fails to load is told: damaged, or saved with a newer engine.
            reportRefusedPreset (entry, result.check, stillLoaded);
            return;
        default:
            showToast (problemToast ("Couldn't load " + name,
                                     (result.error.isNotEmpty() ? result.error : juce::String ("Zarmik didn't send it.")) + stillLoaded));
            return;
    }
}

void KestrunelEditor::openPresetFile()
{
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    fileChooser = std::make_unique<juce::FileChooser> ("Open Preset", home.isDirectory() ? home : juce::File(), "*.json", true);
    fileChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                              [weak = juce::WeakReference<KestrunelEditor> (this)] (const juce::FileChooser& chooser) {
                                  if (auto* editor = weak.get())
                                      editor->loadChosenFile (chooser);
                              });
}

void KestrunelEditor::loadChosenFile (const juce::FileChooser& chooser)
{
    const auto file = chooser.getResult();
    if (file == juce::File() || ! file.existsAsFile())
        return; // cancelled

    // Sent once the outcome is known, so that a file that could not be loaded is not counted as one.
    const bool loaded = startLoad (PresetLibrary::entryForFile (file.getFullPathName()));
    juce::NamedValueSet props;
    props.set ("list", "open_file");
    props.set ("search", "none");
    props.set ("outcome", loaded ? "loaded" : "failed");
    trackEvent ("preset_select", props);
}

void KestrunelEditor::saveCurrentAs()
{
    PresetLibrary::Entry entry;
    entry.info = processor.getCurrentPreset();
    if (entry.info.source == PresetSource::file && ! entry.info.id.startsWith ("opened/"))
    {
        entry.kind = PresetLibrary::EntryKind::file;
        // Its own file, while the path kept for it names the file of its id: a host's project keeps
        // the path as text, which has lost the bytes of a file name that is not UTF-8 and may name
        // another file now.
        const auto path = fileOf (entry.info.file_path).getFullPathName();
        if (PresetLibrary::entryForFile (path).info.id == entry.info.id)
            entry.filePath = path;
    }

    showPanel (PanelKind::saveAs, {});
    if (panel != nullptr)
        panel->setSaveAsEntry (entry, true, [this, entry] (juce::String name) { savePresetToMyPresets (entry, name); });
}

void KestrunelEditor::savePresetToMyPresets (const PresetLibrary::Entry& entry, const juce::String& name)
{
    const auto data = processor.renderCurrentPresetData();
    const auto saved = data.isNotEmpty() ? library->saveAs (data, name, entry.filePath) : PresetLibrary::Entry();
    showPanel (PanelKind::none, {});

    if (! namesExistingFile (saved.filePath))
    {
        showToast (problemToast ("Couldn't save " + FontFallback::isolated (name),
                                 data.isNotEmpty() ? couldNotWriteMyPresets() : juce::String ("Kestrunel couldn't write this preset.")));
        return;
    }

    juce::NamedValueSet props;
    props.set ("what", "edited");
    trackEvent ("preset_save", props);
    loadPreset (saved);

    showToast (savedToast (saved.info.name,
                           utf8 ("It\xe2\x80\x99s a preset file in ") + Browser::myPresetsDisplayPath + ", where Zarmik Loomsted can open it too.",
                           this));
}

void KestrunelEditor::saveEntryAs (const PresetLibrary::Entry& entry)
{
    showPanel (PanelKind::saveAs, {});
    if (panel != nullptr)
        panel->setSaveAsEntry (entry, false, [this, entry] (juce::String name) { saveCloudEntryAs (entry, name); });
}

void KestrunelEditor::saveCloudEntryAs (const PresetLibrary::Entry& entry, const juce::String& name)
{
    // The panel that asked stays open, saving, until the download ends.
    juce::Component::SafePointer<PanelOverlay> asking (panel.get());
    library->getCloud().downloadPreset (
        entry.cloud, [weak = juce::WeakReference<KestrunelEditor> (this), entry, name, asking] (const PresetCloud::DataResult& result) {
            if (auto* editor = weak.get())
                editor->finishCloudSaveAs (result, entry, name, asking.getComponent());
        });
}

void KestrunelEditor::finishCloudSaveAs (const PresetCloud::DataResult& result, const PresetLibrary::Entry& entry,
                                         const juce::String& name, const PanelOverlay* asking)
{
    if (result.status == PresetCloud::DataResult::notSignedIn)
    {
        showSignInPanel ("save_as");
        return;
    }

    // A slow download can end after the user closed the saving panel and opened another one:
    // only the panel that asked is closed.
    if (asking != nullptr && asking == panel.get())
        showPanel (PanelKind::none, {});
    const auto saved = result.status == PresetCloud::DataResult::ok ? library->saveAs (result.data, name, {}) : PresetLibrary::Entry();

    if (! namesExistingFile (saved.filePath))
    {
        showToast (problemToast ("Couldn't save " + FontFallback::isolated (name),
                                 result.status == PresetCloud::DataResult::noConnection ? juce::String ("Check your connection and try again.")
                                 : result.status == PresetCloud::DataResult::ok         ? couldNotWriteMyPresets()
                                                                                        : juce::String ("Zarmik didn't send it. Try again later.")));
        return;
    }

    trackEvent ("preset_save_as", PresetLibrary::analyticsProperties (entry));
    showToast (savedToast (saved.info.name,
                           utf8 ("It\xe2\x80\x99s a preset file on this computer now, so Zarmik Loomsted can open it too. "
                                 "Changes to the published preset won\xe2\x80\x99t reach this copy."),
                           this));
}

void KestrunelEditor::importOpenedFile()
{
    const auto current = processor.getCurrentPreset();
    if (! current.isOpenedFile())
        return;

    const auto saved = library->copyIntoMyPresets (current);
    if (! namesExistingFile (saved.filePath))
    {
        // A project's preset document that does not load is not written anywhere.
        showToast (problemToast ("Couldn't save " + FontFallback::isolated (current.name),
                                 validatePreset (current.data).status == 0 ? couldNotWriteMyPresets()
                                                                           : juce::String ("Kestrunel couldn't write this preset.")));
        return;
    }

    juce::NamedValueSet props;
    props.set ("what", "opened_file");
    trackEvent ("preset_save", props);
    processor.setCurrentPresetIdentity (saved.info);

    ToastRequest toast;
    toast.kind = 1;
    toast.title = "Saved " + FontFallback::isolated (saved.info.name) + " to My Presets";
    toast.message = "Copied into " + Browser::myPresetsDisplayPath + ", where Zarmik Loomsted can open it too.";
    showToast (toast);
}

void KestrunelEditor::trashPreset (const PresetLibrary::Entry& entry)
{
    const auto name = FontFallback::isolated (entry.info.name);
    const bool isCurrent = processor.getCurrentPreset().id == entry.info.id;
    auto record = std::make_shared<PresetLibrary::TrashedFile>();
    const auto error = library->moveToTrash (entry, *record);

    if (error.isNotEmpty())
    {
        showToast (problemToast ("Couldn't delete " + name, error));
        return;
    }

    // Nothing was removed: the file had already gone. The list catches up; no Undo is offered.
    if (record->path.isEmpty())
    {
        library->rescan();
        const auto subject = entry.filePath.isNotEmpty() ? FontFallback::isolated (fileNameOf (entry.filePath)) : name;
        showToast (problemToast ("Couldn't delete " + name, subject + " isn't in My Presets any more."));
        return;
    }

    trackEvent ("preset_trash", juce::NamedValueSet());
    ToastRequest toast;
    toast.kind = 1;
    if (record->trashPath.isNotEmpty())
    {
        toast.title = "Moved " + name + " to the Trash";
        toast.message = "Restore it from the Trash, or click Undo.";
    }
    else
    {
        // The Trash would not take it and the file was deleted: only Undo can bring it back.
        toast.title = "Deleted " + name;
        toast.message = "The Trash couldn't take it, so it was deleted. Click Undo to bring it back.";
    }
    if (isCurrent)
        toast.message << " It stays loaded on this track.";
    toast.primaryLabel = "Undo";
    toast.onPrimary = [lib = library, record] { lib->restoreTrashedFile (*record); };
    showToast (toast);
}

void KestrunelEditor::importPresets()
{
    browser.importPresets();
}

void KestrunelEditor::selectBrowserTab (PresetLibrary::Tab tab)
{
    browser.selectTab (tab);
}

void KestrunelEditor::openUrl (const juce::String& url)
{
    // Every address from outside (remote configuration, a community author, the update document)
    // comes through here: only https ones, and http ones to this machine, without user-info,
    // white space or backslashes, reach the desktop's opener, which runs without a shell. Anything
    // else is dropped silently, as an address the system cannot open. An address this build was
    // never given (a placeholder of the cloud settings) leads nowhere: the user is told so instead.
    if (CloudConfig::isPlaceholder (url))
    {
        showToast (problemToast (linkUnavailableTitle, linkUnavailableMessage));
        return;
    }
    openInBrowser (url);
}
} // namespace Kestrunel
