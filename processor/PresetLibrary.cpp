#include "processor/PresetLibrary.h"

#include "processor/BuiltInPresets.h"
#include "processor/DesktopTrash.h"
#include "processor/PresetFiles.h"
#include "processor/PresetValidator.h"
#include "services/AccountService.h"
#include "services/CloudConfig.h"
#include "services/DeviceSettings.h"
#include "services/FileReading.h"
#include "services/ServiceSupport.h"
#include "services/SharedInstance.h"

#include <algorithm>
#include <dirent.h>
#include <sys/stat.h>

namespace Kestrunel
{
namespace
{
    /** The part of a file name up to its last dot; the whole name when it has no dot. */
    juce::String baseNameOf (const juce::String& fileName)
    {
        const auto dot = fileName.lastIndexOfChar ('.');
        return dot >= 0 ? fileName.substring (0, dot) : fileName;
    }

    bool hasJsonExtension (const juce::String& fileName)
    {
        return fileName.endsWithIgnoreCase (".json");
    }

    /** Calls fn (name, dirFd, item) for each entry of the folder, with the entry's name as it is
        (fileNameAsItIs): a name that is not UTF-8 (a zip made on another system leaves such
        names) still names its file, so that it is listed, loaded and trashed like any other. */
    template <typename Fn>
    void forEachEntry (const juce::File& folder, Fn&& fn)
    {
        auto* dir = ::opendir (folder.getFullPathName().toRawUTF8());
        if (dir == nullptr)
            return;

        const int dirFd = ::dirfd (dir);
        while (auto* item = ::readdir (dir))
            fn (fileNameAsItIs (item->d_name), dirFd, *item);
        ::closedir (dir);
    }

    /** A file entry whose location in or out of My Presets is already known. Its path keeps the
        file's name as it is, and so does the id of a file in My Presets (fileNameKey: a name that
        is not UTF-8 has an id of its own, which no other file's id equals); its name is text, each
        byte of the file name that is not UTF-8 shown as U+FFFD. */
    PresetLibrary::Entry makeFileEntry (const juce::File& file, bool inMyPresets, int64_t timeMs)
    {
        PresetLibrary::Entry entry;
        const auto path = file.getFullPathName();
        const auto rawName = file.getFileName();
        const auto fileName = textFromOutsideBytes (rawName.toRawUTF8(), "a preset file's name");
        entry.info.id = inMyPresets ? "file/" + fileNameKey (rawName.toRawUTF8()) : "opened/" + path;
        entry.info.name = baseNameOf (fileName);
        entry.info.source = PresetSource::file;
        entry.info.file_path = path;
        entry.kind = PresetLibrary::EntryKind::file;
        entry.filePath = path;
        entry.timeMs = timeMs;
        return entry;
    }

    /** The legal file name of a preset name ("" when nothing of it survives). */
    juce::String legalNameOf (const juce::String& name)
    {
        return juce::File::createLegalFileName (name);
    }

    /** What a My Presets file's base name is compared with, letter case ignored: the legal file
        name of the trimmed name. */
    juce::String fileKeyOf (const juce::String& name)
    {
        return legalNameOf (name.trim());
    }

    bool ensureMyPresetsFolder (const juce::File& folder)
    {
        return PresetFiles::makeFolder (folder);
    }

    /** A path from a caller or a chooser as a file, without the framework's check that it is
        absolute (an empty or relative path names nothing we use). */
    juce::File fileOf (const juce::String& path)
    {
        return juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
    }

    /** The text without one final line break (LF or CR LF), which ends the last line of a text
        file and is no part of its document. */
    juce::String withoutFinalLineBreak (const juce::String& text)
    {
        if (text.endsWith ("\r\n"))
            return text.dropLastCharacters (2);
        return text.endsWith ("\n") ? text.dropLastCharacters (1) : text;
    }

    /** Whether a file's bytes hold playing, the (valid) document of the preset that plays, and
        nothing more (one final line break aside): its very text, or one document that loads and
        reads as the same preset (spaced or line-ended otherwise, as a project's copy of the
        document is; an effect reference that expands to it). Only UTF-8 text counts; a file whose
        document is followed by anything else (a line of another kind, a run of blanks, a NUL and
        what comes after it) does not hold the preset, whatever its first document reads as. */
    bool holdsPreset (const juce::MemoryBlock& bytes, const juce::String& playing)
    {
        const auto whole = textFromUtf8Bytes (bytes.getData(), bytes.getSize());
        // A NUL ends the framework's text before the end of the bytes.
        if (whole.isEmpty() || whole.getNumBytesAsUTF8() != bytes.getSize())
            return false;
        const auto text = withoutFinalLineBreak (whole);
        if (text == withoutFinalLineBreak (playing))
            return true;

        if (! parseWholeJson (text, kMaxPresetJsonDepth).isObject())
            return false;
        const auto expanded = expandEffectReference (text);
        if (expanded.isEmpty() || validatePreset (expanded).status != 0)
            return false;
        const auto file = parsePresetJson (expanded), current = parsePresetJson (playing);
        return file.isObject() && current.isObject() && toJsonText (file) == toJsonText (current);
    }

    bool removalDeletesFiles()
    {
        return environmentValue ("KESTRUNEL_SETTINGS_DIR").isNotEmpty();
    }

    /** Of the files in My Presets that have one name, the one a save under that name replaces: the
        replaceable file when it is one of them (files whose names are not UTF-8 may show alike),
        else the first; the empty text when there is none. */
    juce::String fileForName (const juce::StringArray& paths, const juce::String& replaceablePath)
    {
        for (const auto& path : paths)
            if (PresetLibrary::isSameFile (path, replaceablePath))
                return path;
        return paths[0];
    }
} // namespace

//==============================================================================
bool PresetLibrary::Entry::loadData()
{
    if (info.data.isNotEmpty())
        return true;
    const auto file = fileOf (filePath);
    if (file == juce::File())
        return false;
    info.data = readTextFile (file);
    return info.data.isNotEmpty();
}

//==============================================================================
PresetLibrary::PresetLibrary()
    : cloud (SharedInstance<PresetCloud>::get()),
      account (SharedInstance<AccountService>::get()),
      settings (SharedInstance<DeviceSettings>::get())
{
    rescan();
    cloud->addChangeListener (this);
}

PresetLibrary::~PresetLibrary()
{
    cloud->removeChangeListener (this);
    masterReference.clear();
}

void PresetLibrary::changeListenerCallback (juce::ChangeBroadcaster*)
{
    sendChangeMessage();
}

juce::String PresetLibrary::signedInUserId() const
{
    return account->getUserId();
}

//==============================================================================
juce::String PresetLibrary::tabName (Tab tab)
{
    switch (tab)
    {
        case Tab::factory: return "factory";
        case Tab::my_presets: return "my_presets";
        case Tab::favorited: return "favorited";
        case Tab::featured: return "featured";
        case Tab::new_: return "new";
    }
    return {};
}

PresetLibrary::Scope PresetLibrary::scopeOf (Tab tab)
{
    if (tab == Tab::factory)
        return Scope::factory;
    if (tab == Tab::my_presets)
        return Scope::my_presets;
    return Scope::community;
}

juce::String PresetLibrary::scopeName (Scope scope)
{
    switch (scope)
    {
        case Scope::factory: return "factory";
        case Scope::my_presets: return "my_presets";
        case Scope::community: return "community";
    }
    return {};
}

std::optional<PresetCloud::ListKind> PresetLibrary::listKindOf (Tab tab)
{
    switch (tab)
    {
        case Tab::favorited: return PresetCloud::ListKind::favorited;
        case Tab::featured: return PresetCloud::ListKind::featured;
        case Tab::new_: return PresetCloud::ListKind::new_;
        case Tab::factory:
        case Tab::my_presets: break;
    }
    return std::nullopt;
}

juce::Array<PresetLibrary::Entry> PresetLibrary::entriesFor (Tab tab, const juce::String& searchText) const
{
    const auto query = searchText.trim();
    juce::Array<Entry> rows;

    if (query.isNotEmpty() && scopeOf (tab) == Scope::community)
    {
        const auto search = cloud->getList (PresetCloud::ListKind::search);
        if (search.query == query)
            for (const auto& item : search.items)
                rows.add (entryForCloudItem (item));
        return rows;
    }

    if (tab == Tab::factory)
    {
        const auto addBuiltIn = [&rows] (const PresetInfo& info)
        {
            Entry entry;
            entry.info = info;
            entry.kind = EntryKind::builtIn;
            rows.add (std::move (entry));
        };
        for (const auto& info : makeStarterPresets())
            addBuiltIn (info);
        for (const auto& info : factoryPresets())
            addBuiltIn (info);
    }
    else if (tab == Tab::my_presets)
    {
        rows = myPresets;
    }
    else if (const auto kind = listKindOf (tab))
    {
        const bool loomstedOnly = (tab == Tab::featured || tab == Tab::new_) && loomstedPresetsOnly();
        for (const auto& item : cloud->getList (*kind).items)
            if (! loomstedOnly || item.source == "plugin")
                rows.add (entryForCloudItem (item));
    }

    if (query.isEmpty())
        return rows;

    const auto needle = query.toLowerCase();
    juce::Array<Entry> matches;
    for (auto& entry : rows)
    {
        const auto haystack = (entry.info.name + " " + entry.info.author + " " + entry.info.description).toLowerCase();
        if (haystack.contains (needle))
            matches.add (std::move (entry));
    }
    return matches;
}

PresetCloud::LoadState PresetLibrary::listStatus (Tab tab, const juce::String& searchText) const
{
    const auto kind = listKindOf (tab);
    if (! kind)
        return PresetCloud::LoadState::loaded;

    const auto query = searchText.trim();
    if (query.isNotEmpty())
    {
        const auto search = cloud->getList (PresetCloud::ListKind::search);
        return search.query == query ? search.state : PresetCloud::LoadState::loading;
    }
    return cloud->getList (*kind).state;
}

void PresetLibrary::refresh (Tab tab, const juce::String& searchText)
{
    cloud->requestList (PresetCloud::ListKind::favorited, {});

    const auto kind = listKindOf (tab);
    if (! kind)
        return;

    if (searchText.trim().isNotEmpty())
        cloud->requestList (PresetCloud::ListKind::search, searchText);
    else
        cloud->requestList (*kind, searchText);
}

void PresetLibrary::rescan()
{
    myPresets.clearQuick();
    myPresetsByKey.clear();

    const auto folder = myPresetsFolder();
    forEachEntry (folder, [&] (const juce::String& fileName, int dirFd, const struct dirent& item) {
        if (! hasJsonExtension (fileName))
            return;

        // Links count as what they point at, as a file manager shows them.
        struct stat info {};
        const bool readable = ::fstatat (dirFd, item.d_name, &info, 0) == 0;
        if (readable && ! S_ISREG (info.st_mode))
            return;
        if (! readable && item.d_type != DT_REG && item.d_type != DT_LNK && item.d_type != DT_UNKNOWN)
            return;

        const int64_t timeMs = readable ? (int64_t) info.st_mtim.tv_sec * 1000 + (int64_t) info.st_mtim.tv_nsec / 1000000 : 0;
        myPresets.add (makeFileEntry (PresetFiles::childFile (folder, fileName), true, timeMs));
        // In listing order, as the folder look-up finds them.
        myPresetsByKey[myPresets.getLast().info.name.toLowerCase()].add (myPresets.getLast().filePath);
    });

    std::sort (myPresets.begin(), myPresets.end(), [] (const Entry& a, const Entry& b) { return a.timeMs > b.timeMs; });
    sendChangeMessage();
}

PresetLibrary::Entry PresetLibrary::entryForCloudItem (const PresetCloud::Item& item) const
{
    const auto userId = signedInUserId();
    const auto itemUserId = juce::String (item.userId);

    Entry entry;
    entry.info.id = "cloud/" + item.id;
    entry.info.name = item.name;
    entry.info.author = item.username;
    entry.info.description = item.description;
    entry.info.source = itemUserId == userId ? PresetSource::mine : PresetSource::community;
    entry.info.content_version = item.updatedAt;
    entry.info.author_url = CloudConfig::get().apiBase + "/applinks/creator?id=" + itemUserId;
    entry.info.artwork_url = item.imageUrl;
    entry.cloud = item;
    entry.kind = EntryKind::cloud;
    entry.likeCount = item.likeCount;
    entry.liked = cloud->isLiked (item.id);
    entry.timeMs = item.timeMs;
    return entry;
}

PresetLibrary::Entry PresetLibrary::entryForFile (const juce::String& path)
{
    const auto file = juce::File::createFileWithoutCheckingPath (path);
    // Folders compare with this platform's letter case.
    const bool inMyPresets = PresetFiles::samePath (file.getParentDirectory(), myPresetsFolder());
    return makeFileEntry (file, inMyPresets, PresetFiles::modificationTimeMs (file));
}

bool PresetLibrary::loomstedPresetsOnly() const
{
    return settings->getBool (SettingsKeys::loomstedPresetsOnly, true);
}

void PresetLibrary::setLoomstedPresetsOnly (bool value)
{
    if (value == loomstedPresetsOnly())
        return;
    settings->setBool (SettingsKeys::loomstedPresetsOnly, value);
    sendChangeMessage();
}

juce::NamedValueSet PresetLibrary::analyticsProperties (const Entry& entry)
{
    juce::NamedValueSet properties;
    const auto source = entry.info.source;
    if (source == PresetSource::starter || source == PresetSource::factory || source == PresetSource::community)
    {
        properties.set ("preset_name", entry.info.name);
        properties.set ("preset_id", source == PresetSource::community ? entry.info.id.fromFirstOccurrenceOf ("cloud/", false, false)
                                                                       : entry.info.id);
    }
    return properties;
}

//==============================================================================
bool PresetLibrary::isBlankName (const juce::String& name)
{
    return fileKeyOf (name).trim().isEmpty();
}

juce::String PresetLibrary::findListedPresetFile (const juce::String& name, const juce::String& replaceablePath) const
{
    const auto key = fileKeyOf (name).toLowerCase();
    if (key.isEmpty())
        return {};
    const auto it = myPresetsByKey.find (key);
    return it != myPresetsByKey.end() ? fileForName (it->second, replaceablePath) : juce::String();
}

juce::String PresetLibrary::findPresetFileOnDisk (const juce::String& name, const juce::String& replaceablePath)
{
    const auto key = fileKeyOf (name).toLowerCase();
    if (key.isEmpty())
        return {};

    // Every file but folders, links counting as what they point at, in listing order.
    const auto folder = myPresetsFolder();
    juce::StringArray found;
    forEachEntry (folder, [&] (const juce::String& fileName, int dirFd, const struct dirent& item) {
        struct stat info {};
        if (hasJsonExtension (fileName) && baseNameOf (fileName).toLowerCase() == key
            && ! (::fstatat (dirFd, item.d_name, &info, 0) == 0 && S_ISDIR (info.st_mode)))
            found.add (PresetFiles::childFile (folder, fileName).getFullPathName());
    });
    return fileForName (found, replaceablePath);
}

bool PresetLibrary::isSameFile (const juce::String& path, const juce::String& otherPath)
{
    const auto file = fileOf (path);
    return file != juce::File() && PresetFiles::samePath (file, fileOf (otherPath));
}

bool PresetLibrary::isPresetFile (const juce::String& path)
{
    const auto file = fileOf (path);
    return file != juce::File() && file.existsAsFile() && hasJsonExtension (file.getFileName());
}

PresetLibrary::Entry PresetLibrary::saveAs (const juce::String& presetJson, const juce::String& name, const juce::String& replaceablePath)
{
    const auto trimmed = name.trim();
    const auto existing = findPresetFileOnDisk (trimmed, replaceablePath);

    // A name of nothing but characters a file name cannot hold is as blank as an empty one.
    if (isBlankName (trimmed))
        return {};
    if (existing.isNotEmpty() && ! isSameFile (existing, replaceablePath))
        return {};

    const auto folder = myPresetsFolder();
    if (! ensureMyPresetsFolder (folder))
        return {};

    auto parsed = parsePresetJson (presetJson);
    juce::String text = presetJson;
    if (auto* object = parsed.getDynamicObject())
    {
        object->setProperty ("name", trimmed);
        text = juce::JSON::toString (parsed, false, 15);
    }

    // Only the file the caller named as replaceable is replaced: a file of the new name that
    // another program creates meanwhile stays, and the save fails.
    const bool replacing = existing.isNotEmpty();
    const auto target = replacing ? juce::File (existing) : PresetFiles::childFile (folder, legalNameOf (trimmed) + ".json");
    if (! PresetFiles::writePresetText (target, text, replacing ? PresetFiles::Replace::existing : PresetFiles::Replace::never))
        return {};

    rescan();
    return entryForFile (target.getFullPathName());
}

PresetLibrary::Entry PresetLibrary::copyIntoMyPresets (const PresetInfo& info)
{
    // What goes into My Presets is the preset that plays, and a document that would not load
    // plays nowhere.
    if (validatePreset (info.data).status != 0)
        return {};

    const auto folder = myPresetsFolder();
    const auto legal = legalNameOf (info.name);
    if (legal.isEmpty() || ! ensureMyPresetsFolder (folder))
        return {};

    const auto target = PresetFiles::nonexistentChildFile (folder, legal, ".json");

    // The kept path comes from a project, and whatever lies there now may not be what was opened:
    // the file is copied (byte for byte, with its modification time, as it was read and checked)
    // only while it still holds the preset that plays; otherwise that preset is written.
    const auto source = fileOf (info.file_path);
    juce::MemoryBlock bytes;
    struct stat attributes {};

    if (source != juce::File() && readWholeFile (source, {}, bytes, &attributes) == FileRead::ok
        && holdsPreset (bytes, info.data))
    {
        if (! PresetFiles::writeCopy (target, bytes, attributes))
            return {};
    }
    else if (! PresetFiles::writePresetText (target, info.data, PresetFiles::Replace::never))
    {
        return {};
    }

    rescan();
    return entryForFile (target.getFullPathName());
}

juce::Array<PresetLibrary::Entry> PresetLibrary::importFiles (const juce::StringArray& paths, juce::StringArray& rejectedNames)
{
    juce::Array<Entry> imported;
    const auto folder = myPresetsFolder();
    const auto fileNameOf = [] (const juce::String& path) { return juce::File::createFileWithoutCheckingPath (path).getFileName(); };

    if (! ensureMyPresetsFolder (folder))
    {
        for (const auto& path : paths)
            rejectedNames.add (fileNameOf (path));
        return imported;
    }

    for (const auto& path : paths)
    {
        if (! isPresetFile (path))
        {
            rejectedNames.add (fileNameOf (path));
            continue;
        }

        const juce::File source (path);
        auto inFolder = source;
        if (! PresetFiles::samePath (source.getParentDirectory(), folder))
        {
            inFolder = PresetFiles::nonexistentChildFile (folder, baseNameOf (source.getFileName()), ".json");
            if (! PresetFiles::copyKeepingTime (source, inFolder))
            {
                rejectedNames.add (source.getFileName());
                continue;
            }
        }
        imported.add (entryForFile (inFolder.getFullPathName()));
    }

    rescan();
    return imported;
}

juce::String PresetLibrary::moveToTrash (const Entry& entry, TrashedFile& record)
{
    const auto file = fileOf (entry.filePath);
    if (file == juce::File() || ! file.existsAsFile())
        return {};

    record.path = file.getFullPathName();
    record.modificationTimeMs = PresetFiles::modificationTimeMs (file);
    record.contents.reset();
    readWholeFile (file, {}, record.contents);
    record.trashPath.clear();

    if (! removalDeletesFiles())
        record.trashPath = DesktopTrash::moveToTrash (file);

    // Deleting outright is the last resort; record.trashPath stays empty to say so.
    if (record.trashPath.isEmpty() && ! file.deleteFile())
        return "Kestrunel couldn't delete " + file.getFileName() + ". Delete it in a file manager instead.";

    rescan();
    return {};
}

bool PresetLibrary::restoreTrashedFile (const TrashedFile& record)
{
    const auto file = fileOf (record.path);
    if (file == juce::File())
        return false;
    struct stat info {};
    if (::lstat (file.getFullPathName().toRawUTF8(), &info) == 0)
        return false;
    if (record.contents.isEmpty())
        return false;

    file.getParentDirectory().createDirectory();
    if (! PresetFiles::writeWhole (file, record.contents.getData(), record.contents.getSize(), PresetFiles::Replace::never))
        return false;
    PresetFiles::setModificationTimeMs (file, record.modificationTimeMs);

    // The file is back where it was: its copy in the Trash goes, as it would with a file manager's Undo.
    DesktopTrash::removeFromTrash (record.trashPath, record.contents);

    rescan();
    return true;
}
} // namespace Kestrunel
