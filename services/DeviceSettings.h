#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <functional>
#include <map>
#include <memory>

namespace Kestrunel
{
/** The longest a settings store waits for another process to release the settings file's lock.
    Past it the store goes on with what it has read (the file is only ever replaced whole, so it
    can be read without the lock), keeps its changes in memory, and says so in the log; later calls
    of every store of the process only try the lock until one gets it again, and the changes are
    saved then. */
inline constexpr int settingsLockWaitMs = 2000;

/** The keys the program stores in settings.xml. The "firebase_installation", "remote_config" and
    "remote_config_fetched_at" keys are stored with the cloud environment's key and "_" in front of
    them outside production. */
namespace SettingsKeys
{
    inline constexpr const char* zoomPercent = "zoom_percent";
    inline constexpr const char* windowOpens = "window_opens";
    inline constexpr const char* firstRunSeen = "first_run_seen";
    inline constexpr const char* welcomeSeen = "welcome_seen";
    inline constexpr const char* footerMessageId = "footer_message_id";
    inline constexpr const char* footerMessageDay = "footer_message_day";
    inline constexpr const char* analyticsDeviceId = "analytics_device_id";
    inline constexpr const char* loomstedPresetsOnly = "loomsted_presets_only";
    inline constexpr const char* firebaseInstallation = "firebase_installation";
    inline constexpr const char* remoteConfig = "remote_config";
    inline constexpr const char* remoteConfigFetchedAt = "remote_config_fetched_at";
    inline constexpr const char* pendingSignOuts = "pending_sign_outs";
} // namespace SettingsKeys

/** One settings key with the type and default its readers use. */
struct SettingsKeyInfo
{
    enum class Type { boolean, integer, text };

    const char* key;
    Type type;
    const char* defaultValue; // as stored text: "1"/"0" for a bool, decimal for an int
    bool prefixed;            // preceded by the environment key outside production
};

/** Every key of settings.xml that the program reads or writes, with its default. The cloud
    deployment keys are listed by CloudConfig. */
const std::vector<SettingsKeyInfo>& settingsKeyTable();

/** The settings store: bool, int and text values by key, kept in settings.xml, saved at once and
    shared between processes.

    The file is read by a reader of our own (PropertiesXml.h), never by the framework's, and only
    when it is a regular file of a bounded size. A file that is there but cannot be read (not a
    regular file, too large, not ours to read, not a settings file) is never saved over: this
    process runs on the defaults and the values it sets, in memory, and says so in the log once;
    every setter tries the file again before it would save.

    Inside a process one critical section serialises every access. Between processes a lock file in
    the settings folder serialises every load and save: a setter holds it across reread, change and
    save, so that no process loses another's update. Each getter checks the file's stamp
    (modification time in nanoseconds, size and inode) and rereads the file when another process
    changed it. Only a new value counts as a change of this process: setting the value a key
    already holds changes nothing. A change this process could not save yet (the lock kept
    elsewhere, the file unreadable, a write that failed) survives every reread: the file's value
    under its key gives way to it, the other keys take the file's values (a key removed from the
    file is removed here too), and the next save, or the next getter that gets the lock, writes
    both.

    Obtain the process-wide instance through SharedInstance<DeviceSettings>::get(). */
class DeviceSettings
{
public:
    DeviceSettings();
    ~DeviceSettings();

    /** A value stored under key, or defaultValue when none is. An int is the text's leading whole
        number, one beyond an int's range read as the nearer end; a bool is whether that number is
        not 0. */
    bool getBool (const juce::String& key, bool defaultValue);
    int getInt (const juce::String& key, int defaultValue);
    juce::String getString (const juce::String& key, const juce::String& defaultValue);

    /** A time stored under key as decimal text (ms since 1970), in [0, latestStoredTimeMs]: 0 when
        none is stored, the text is no number or the time is before 1970. */
    juce::int64 getTimeMs (const juce::String& key);

    void setBool (const juce::String& key, bool value);
    void setInt (const juce::String& key, int value);
    void setString (const juce::String& key, const juce::String& value);

    /** Adds one to "window_opens" and returns the new count; atomic across processes. */
    int countWindowOpen();

    /** The names listed under key (a JSON array of strings): each once, in their order, and at most
        maxListedNames of them. A longer list is read no further, and a damaged one up to where it
        is damaged. Reading takes time in proportion to the text read, never more. */
    juce::StringArray getNameList (const juce::String& key);

    /** Adds name to the names listed under key (at the end: a full list drops its first name to
        make room) or takes it out. Atomic across processes, as a count is: the change is made to
        the list the file holds under the lock, and one this process could not save yet is made
        again to whatever list another process saved meanwhile, so no process loses another's
        names. */
    void setNameListed (const juce::String& key, const juce::String& name, bool listed);

    /** The most names a list under one key holds. */
    static constexpr int maxListedNames = 32;

    /** The text stored under key; when it is empty or missing, stores makeValue() first. Atomic
        across processes, so every process ends up with the same value: a value made here that
        could not be saved yet (another process kept the lock) gives way to one the file holds
        when it is next read. */
    juce::String getOrCreateString (const juce::String& key, const std::function<juce::String()>& makeValue);

    /** Modification time of the settings file as this process last saw it (ms since 1970; 0 when
        the file did not exist). */
    juce::int64 getLastModifiedMs() const;

    /** The settings file this store uses. */
    juce::File getFile() const;

    /** settings.xml in KESTRUNEL_SETTINGS_DIR when that is set, else in the application data folder. */
    static juce::File settingsFile();

    DeviceSettings (const DeviceSettings&) = delete;
    DeviceSettings& operator= (const DeviceSettings&) = delete;

private:
    struct FileStamp
    {
        bool exists = false;
        juce::int64 modifiedNs = 0;
        juce::int64 size = 0;
        juce::uint64 inode = 0;

        bool operator== (const FileStamp& other) const;
        bool operator!= (const FileStamp& other) const { return ! operator== (other); }
    };

    class ProcessLock;

    static FileStamp stampOf (const juce::File& f);
    void load();                   // lock and process lock held; adds and updates values from the file
    void reload();                 // load() and the stamp of the file it read
    void reloadIfChanged();        // lock held; takes the process lock only when it rereads
    void reloadIfChangedLocked();  // lock and process lock held; also rereads a file that was unreadable
    void recordStamp (const FileStamp& s);
    void setText (const juce::String& key, const juce::String& text);
    void store (const juce::String& key, const juce::String& text); // lock held; records the change until it is saved
    void saveIfChanged();          // lock and process lock taken; writes the file 0600 when the lock is held

    mutable juce::CriticalSection lock;
    std::unique_ptr<ProcessLock> processLock;
    juce::File file;
    std::unique_ptr<juce::PropertiesFile> properties; // the values only: it never reads nor writes the file
    bool unreadable = false;       // the file is there but could not be read: it is not saved over

    /** A key changed here since the last save, and how a reread merges it with the file's value. */
    struct Change
    {
        enum class Kind
        {
            set,     // the value set here replaces the file's
            counted, // the file's count plus what was counted here
            created, // made here because none was stored: the file's value, when it holds one, wins
            listed   // names added to or taken out of the file's list of names
        };

        Kind kind = Kind::set;
        int counted = 0;
        std::map<juce::String, bool> names; // listed: each name added (true) or taken out (false)
    };

    std::map<juce::String, Change> unsaved;
    bool writeFailing = false;     // the last write of the file failed (said once in the log)
    FileStamp stamp;
    juce::int64 lastModifiedMs = 0;
};

/** KESTRUNEL_SETTINGS_DIR as a folder, or no file when it is not set. A relative value is taken
    from the working folder the first time that value is seen, and every user of the settings
    folder (the settings file, My Presets, the community cache, the credential files) asks here. */
juce::File settingsFolderFromEnvironment();

/** The folder of the user's own preset files: KESTRUNEL_SETTINGS_DIR's "My Presets" when that is
    set, else Documents/Zarmik/My Presets. Only the path is computed. */
juce::File myPresetsFolder();

/** The application data folder's "Zarmik Kestrunel" (the settings file's default folder). */
juce::File appDataFolder();
} // namespace Kestrunel
