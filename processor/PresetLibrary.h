#pragma once
// The preset library: the rows of the browser's five tabs (built-in presets, the My Presets
// folder kept scanned in memory, the community lists), local search, and the file operations on
// My Presets (save, copy in, import, move to the Trash with Undo).
//
// One library per process (SharedInstance<PresetLibrary>::get()); every call is made on the
// message thread.

#include "processor/PresetCloud.h"
#include "processor/PresetInfo.h"

#include <juce_events/juce_events.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

namespace Kestrunel
{
class AccountService;
class DeviceSettings;

class PresetLibrary : public juce::ChangeBroadcaster,
                      public juce::ChangeListener
{
public:
    enum class EntryKind : int32_t
    {
        builtIn = 0,
        cloud = 1,
        file = 2,
    };

    /** The browser's tabs. `new_` is the tab of new community presets ("new"). */
    enum class Tab : int32_t
    {
        factory = 0,
        my_presets = 1,
        favorited = 2,
        featured = 3,
        new_ = 4,
    };

    /** Where a tab's search looks. */
    enum class Scope : int32_t
    {
        factory = 0,
        my_presets = 1,
        community = 2,
    };

    /** One row of a list, a plain value record. */
    struct Entry
    {
        PresetInfo info;
        PresetCloud::Item cloud;
        EntryKind kind = EntryKind::builtIn;
        juce::String filePath;
        int32_t likeCount = 0;
        bool liked = false;
        int64_t timeMs = 0;

        /** Makes sure a file entry carries its file's text: true when info.data is not empty
            afterwards. */
        bool loadData();
    };

    /** A My Presets file that was removed, kept so that Undo can put it back. */
    struct TrashedFile
    {
        juce::String path;
        juce::MemoryBlock contents;
        int64_t modificationTimeMs = 0;
        /** Where the file lies in the Trash; empty when it was deleted outright (the Trash could
            not take it, or KESTRUNEL_SETTINGS_DIR is set). */
        juce::String trashPath;
    };

    /** Takes the process-wide community client, account service and settings, and scans My Presets. */
    PresetLibrary();
    ~PresetLibrary() override;

    void changeListenerCallback (juce::ChangeBroadcaster* source) override;

    /** The process-wide community client this library lists from (views reach it through here). */
    PresetCloud& getCloud() noexcept { return *cloud; }

    //==============================================================================
    // Lists

    static juce::String tabName (Tab tab);
    static Scope scopeOf (Tab tab);
    static juce::String scopeName (Scope scope);
    static std::optional<PresetCloud::ListKind> listKindOf (Tab tab);

    /** The rows of a tab for a search text (fresh copies). */
    juce::Array<Entry> entriesFor (Tab tab, const juce::String& searchText) const;
    /** How far the tab's list for this search text has loaded. */
    PresetCloud::LoadState listStatus (Tab tab, const juce::String& searchText) const;
    /** Asks the community client for fresh lists. */
    void refresh (Tab tab, const juce::String& searchText);
    /** Rebuilds the My Presets list from the folder and sends a change message. */
    void rescan();

    Entry entryForCloudItem (const PresetCloud::Item& item) const;
    static Entry entryForFile (const juce::String& path);

    bool loomstedPresetsOnly() const;
    void setLoomstedPresetsOnly (bool value);

    /** "preset_name" and "preset_id" for starter, factory and community entries; else nothing. */
    static juce::NamedValueSet analyticsProperties (const Entry& entry);

    //==============================================================================
    // Files

    /** Writes the preset into My Presets under the name; replaceablePath is the one existing file
        that may be overwritten. The empty entry on failure. */
    Entry saveAs (const juce::String& presetJson, const juce::String& name, const juce::String& replaceablePath);
    /** Copies an opened preset into My Presets under a new unique name: its file while that still
        holds the preset's data (the same text, or a document that reads as the same preset), else
        the data. The empty entry on failure, and when the data is no valid preset. */
    Entry copyIntoMyPresets (const PresetInfo& info);
    /** Imports the files into My Presets; rejectedNames receives the file names of those refused. */
    juce::Array<Entry> importFiles (const juce::StringArray& paths, juce::StringArray& rejectedNames);
    /** Moves the entry's file to the Trash (filling record); empty on success or when there was no
        file, else a message for the user. */
    juce::String moveToTrash (const Entry& entry, TrashedFile& record);
    /** Puts a removed file back, unless something already lies at its path. */
    bool restoreTrashedFile (const TrashedFile& record);

    /** The path of the My Presets file that already has this name, or the empty text: the file
        at replaceablePath when it has the name (files whose names are not UTF-8 may show alike),
        else the first in listing order. Lists the folder on every call. */
    static juce::String findPresetFileOnDisk (const juce::String& name, const juce::String& replaceablePath = {});
    /** The same question answered from the list of the last rescan, without reading the folder
        (the Save As panel asks it at every keystroke). */
    juce::String findListedPresetFile (const juce::String& name, const juce::String& replaceablePath = {}) const;
    /** Whether two paths name one file by the same bytes (two names that are not UTF-8 read alike
        as text); never for an empty or relative path. */
    static bool isSameFile (const juce::String& path, const juce::String& otherPath);
    /** Whether nothing but blanks is left of the name once the characters a file name cannot
        hold are dropped: such a name cannot be saved. */
    static bool isBlankName (const juce::String& name);
    /** An existing file (not a folder) whose extension is json, letter case ignored. */
    static bool isPresetFile (const juce::String& path);

    PresetLibrary (const PresetLibrary&) = delete;
    PresetLibrary& operator= (const PresetLibrary&) = delete;

private:
    std::shared_ptr<PresetCloud> cloud;
    std::shared_ptr<AccountService> account;
    std::shared_ptr<DeviceSettings> settings;
    juce::Array<Entry> myPresets;
    std::map<juce::String, juce::StringArray> myPresetsByKey; // lower-cased base name to paths, from the last rescan

    juce::String signedInUserId() const;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PresetLibrary)
};
} // namespace Kestrunel
