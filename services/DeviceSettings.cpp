#include "services/DeviceSettings.h"
#include "services/FileReading.h"
#include "services/PropertiesXml.h"
#include "services/ServiceSupport.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kestrunel
{
namespace
{
    constexpr const char* settingsDirVariable = "KESTRUNEL_SETTINGS_DIR";
    constexpr const char* productFolderName = "Zarmik Kestrunel";

    /** A stored count with added to it. A count never wraps: it stops at the largest int, and
        stored text that is a number out of a count's range (below zero, or past the largest, as a
        file edited by hand or written by a build whose count wrapped may hold) reads as the
        largest. Text that is no number reads as 0, as the framework reads it. */
    int countPlus (const juce::String& stored, int added)
    {
        constexpr juce::int64 largest = std::numeric_limits<int>::max();
        auto value = storedWholeNumber (stored, -1, largest + 1);

        if (value < 0 || value > largest)
            value = largest;

        return (int) std::clamp (value + (juce::int64) added, (juce::int64) 0, largest);
    }
} // namespace

juce::File settingsFolderFromEnvironment()
{
    const auto value = environmentValue (settingsDirVariable);
    if (value.isEmpty())
        return {};

    // A relative value names a folder under the working folder of the moment it is first seen;
    // later changes of the working folder move nothing.
    struct Resolved
    {
        std::mutex lock;
        juce::String value;
        juce::File folder;
    };
    static Resolved resolved;
    const std::lock_guard<std::mutex> guard (resolved.lock);
    if (value != resolved.value)
    {
        resolved.value = value;
        resolved.folder = juce::File::getCurrentWorkingDirectory().getChildFile (value);
    }
    return resolved.folder;
}

const std::vector<SettingsKeyInfo>& settingsKeyTable()
{
    using T = SettingsKeyInfo::Type;
    static const std::vector<SettingsKeyInfo> table {
        { SettingsKeys::zoomPercent,           T::integer, "100", false },
        { SettingsKeys::windowOpens,           T::integer, "0",   false },
        { SettingsKeys::firstRunSeen,          T::boolean, "0",   false },
        { SettingsKeys::welcomeSeen,           T::boolean, "0",   false },
        { SettingsKeys::footerMessageId,       T::text,    "",    false },
        { SettingsKeys::footerMessageDay,      T::text,    "",    false },
        { SettingsKeys::analyticsDeviceId,     T::text,    "",    false },
        { SettingsKeys::loomstedPresetsOnly,   T::boolean, "1",   false },
        { SettingsKeys::firebaseInstallation,  T::text,    "",    true },
        { SettingsKeys::remoteConfig,          T::text,    "",    true },
        { SettingsKeys::remoteConfigFetchedAt, T::text,    "",    true },
        { SettingsKeys::pendingSignOuts,       T::text,    "",    false },
    };
    return table;
}

//==============================================================================
/** An exclusive lock between processes (and between DeviceSettings objects of one process): flock()
    on a file of the settings folder, held by this object's own open file description. When the
    folder cannot hold the lock file, locking does nothing; the folder then cannot hold the settings
    either.

    A wait for the lock lasts at most settingsLockWaitMs: a process that holds it for ever (stuck,
    or stopped in a debugger) must not keep this one from starting. After a wait in vain, later
    attempts of every store of this process on the same lock file only try, without waiting, until
    one gets the lock again, and the log says so once: a process waits once, whatever stores it
    makes and drops, and whenever they end. */
class DeviceSettings::ProcessLock
{
public:
    explicit ProcessLock (const juce::File& folder)
        : path (folder.getChildFile ("ZarmikKestrunelSettings.lock").getFullPathName())
    {
        folder.createDirectory();
        fd = ::open (path.toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }

    ~ProcessLock()
    {
        if (fd >= 0)
            ::close (fd);
    }

    /** Whether a Scoped of this lock holds it now (or there is no lock file to hold). */
    bool isHeld() const noexcept { return held; }

    class Scoped
    {
    public:
        explicit Scoped (ProcessLock& l) : owner (l)
        {
            owner.held = owner.fd < 0 || owner.acquire();
        }

        ~Scoped()
        {
            if (owner.fd >= 0 && owner.held)
                ::flock (owner.fd, LOCK_UN);

            owner.held = false;
        }

        Scoped (const Scoped&) = delete;
        Scoped& operator= (const Scoped&) = delete;

    private:
        ProcessLock& owner;
    };

private:
    /** The lock files this process has waited for in vain and not held since, for every store. */
    struct KeptElsewhere
    {
        std::mutex mutex;
        std::set<juce::String> paths;
    };

    static KeptElsewhere& keptElsewhere()
    {
        static KeptElsewhere k;
        return k;
    }

    bool isKeptElsewhere() const
    {
        auto& k = keptElsewhere();
        const std::lock_guard<std::mutex> g (k.mutex);
        return k.paths.count (path) > 0;
    }

    /** Marks the lock as kept by another process (true) or held here again (false); true when that
        changes what was known. */
    bool setKeptElsewhere (bool kept) const
    {
        auto& k = keptElsewhere();
        const std::lock_guard<std::mutex> g (k.mutex);
        return kept ? k.paths.insert (path).second : k.paths.erase (path) > 0;
    }

    bool tryOnce()
    {
        for (;;)
        {
            if (::flock (fd, LOCK_EX | LOCK_NB) == 0)
                return true;

            if (errno != EINTR)
                return false;
        }
    }

    /** Whether a store (of any process) waits for the lock now. Each waiter holds a read lock on
        the lock file's first byte while it waits (a lock of another kind than the flock(), with
        which it never conflicts); a store that would take the lock at once then waits its turn
        among them instead, so that one that lets go of the lock and takes it again at once, over
        and over, cannot keep the others waiting. */
    bool othersWait() const
    {
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_len = 1;
        return ::fcntl (fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    }

    void markWaiting (bool waiting) const
    {
        struct flock mark {};
        mark.l_type = waiting ? F_RDLCK : F_UNLCK;
        mark.l_whence = SEEK_SET;
        mark.l_len = 1;
        ::fcntl (fd, F_OFD_SETLK, &mark);
    }

    bool acquire()
    {
        const bool atOnce = ! othersWait() && tryOnce();

        if (! atOnce && ! waitForLock())
            return false;

        if (setKeptElsewhere (false))
            juce::Logger::writeToLog ("Zarmik Kestrunel: the settings lock " + path + " is free again; settings are saved again.");

        return true;
    }

    bool waitForLock()
    {
        if (isKeptElsewhere())
            return tryOnce();

        // flock() has no time limit of its own: the lock is tried again after short pauses, the
        // same for every waiter, so that none is favoured.
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds (settingsLockWaitMs);
        markWaiting (true);

        for (auto now = Clock::now(); now < deadline; now = Clock::now())
        {
            std::this_thread::sleep_for (std::min<Clock::duration> (std::chrono::milliseconds (2), deadline - now));

            if (tryOnce())
            {
                markWaiting (false);
                return true;
            }
        }

        markWaiting (false);

        if (setKeptElsewhere (true))
            juce::Logger::writeToLog ("Zarmik Kestrunel: another process has held the settings lock " + path + " for more than "
                                      + juce::String (settingsLockWaitMs / 1000.0, 1)
                                      + " s. Going on with the settings read so far; changes are kept in memory and saved "
                                        "once the lock is free.");
        return false;
    }

    juce::String path;
    int fd = -1;
    bool held = false;
};

//==============================================================================
bool DeviceSettings::FileStamp::operator== (const FileStamp& other) const
{
    return exists == other.exists && modifiedNs == other.modifiedNs && size == other.size && inode == other.inode;
}

DeviceSettings::FileStamp DeviceSettings::stampOf (const juce::File& f)
{
    FileStamp s;
    struct stat info {};

    if (::stat (f.getFullPathName().toRawUTF8(), &info) == 0)
    {
        s.exists = true;
        s.modifiedNs = (juce::int64) info.st_mtim.tv_sec * 1000000000 + (juce::int64) info.st_mtim.tv_nsec;
        s.size = (juce::int64) info.st_size;
        s.inode = (juce::uint64) info.st_ino;
    }

    return s;
}

juce::File DeviceSettings::settingsFile()
{
    if (const auto folder = settingsFolderFromEnvironment(); folder != juce::File())
        return folder.getChildFile ("settings.xml");

    return appDataFolder().getChildFile ("settings.xml");
}

DeviceSettings::DeviceSettings()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "settings";
    options.filenameSuffix = ".xml";
    options.folderName = productFolderName;
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    // The file can hold tokens: it is written here, privately (saveIfChanged), not by the framework,
    // whose temporary file would be created with the default permissions.
    options.doNotSave = true;
    options.millisecondsBeforeSaving = 0;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr; // our own ProcessLock is held around every load and save

    file = settingsFile();
    processLock = std::make_unique<ProcessLock> (file.getParentDirectory());

    const juce::ScopedLock sl (lock);
    const ProcessLock::Scoped pl (*processLock);
    // Given no file, the framework's object holds the values and never touches the file itself.
    properties = std::make_unique<juce::PropertiesFile> (juce::File(), options);
    reload();
}

DeviceSettings::~DeviceSettings()
{
    const juce::ScopedLock sl (lock);

    // Changes that could not be saved yet are saved now, over the file as it is now, when the lock
    // can be had as every call has it (no second wait for a lock this process already waited for
    // in vain); never without the lock, which could overwrite what another process saves meanwhile.
    if (! unsaved.empty())
    {
        const ProcessLock::Scoped pl (*processLock);
        reloadIfChangedLocked();
        saveIfChanged();

        if (! unsaved.empty())
            juce::Logger::writeToLog ("Zarmik Kestrunel: " + juce::String ((int) unsaved.size())
                                      + " changed settings could not be saved to " + file.getFullPathName() + ".");
    }

    properties.reset();
    processLock.reset();
}

void DeviceSettings::recordStamp (const FileStamp& s)
{
    stamp = s;
    lastModifiedMs = stamp.exists ? stamp.modifiedNs / 1000000 : 0;
}

void DeviceSettings::reload()
{
    // The stamp is taken before the read: a file another process replaces meanwhile (possible
    // while this one goes on without the lock) is read again next time.
    const auto before = stampOf (file);
    load();
    recordStamp (before);
}

namespace
{
    // The names of a list stored as a JSON array of strings, read one by one: at most
    // maxListedNames of them, each once, and nothing after the first thing that is not a string.
    juce::StringArray namesListedIn (const juce::String& text)
    {
        juce::StringArray names;
        auto p = text.getCharPointer();
        p.incrementToEndOfWhitespace();

        if (*p != '[')
            return names;

        ++p;

        while (names.size() < DeviceSettings::maxListedNames)
        {
            p.incrementToEndOfWhitespace();
            juce::var name;

            if (*p != '"' || juce::JSON::parseQuotedString (p, name).failed() || ! name.isString())
                break;

            // At most maxListedNames to compare with: the whole read is linear.
            names.addIfNotAlreadyThere (name.toString());

            p.incrementToEndOfWhitespace();

            if (*p != ',')
                break;

            ++p;
        }

        return names;
    }

    juce::String withNamesListed (const juce::String& text, const std::map<juce::String, bool>& changes)
    {
        auto names = namesListedIn (text);

        for (auto& [name, listed] : changes)
        {
            if (! listed)
                names.removeString (name);
            else if (! names.contains (name))
            {
                if (names.size() >= DeviceSettings::maxListedNames)
                    names.remove (0);

                names.add (name);
            }
        }

        if (names.isEmpty())
            return {};

        juce::Array<juce::var> list;

        for (auto& name : names)
            list.add (name);

        return toJsonText (list);
    }
} // namespace

void DeviceSettings::load()
{
    juce::MemoryBlock bytes;
    const auto read = readWholeFile (file, {}, bytes);
    PropertyValues values;
    juce::String problem;

    if (read == FileRead::refused)
    {
        problem = "it is not a regular file of at most " + juce::String (maxStoredDocumentBytes / (1024 * 1024)) + " MB";
    }
    else if (read == FileRead::failed)
    {
        problem = "it cannot be opened or read";
    }
    else if (read == FileRead::ok)
    {
        // The framework writes UTF-8, at times after a byte-order mark.
        juce::String text;

        // An empty file holds nothing to lose.
        if (! documentTextFromUtf8 (bytes, text)
            || (text.containsNonWhitespaceChars() && ! readPropertiesXml (text, values)))
            problem = "it is not a settings file this program can read";
    }

    if (problem.isNotEmpty() && ! unreadable)
        juce::Logger::writeToLog ("Zarmik Kestrunel: the settings file " + file.getFullPathName() + " could not be read ("
                                  + problem + "). Running with default settings; the file is left as it is.");

    unreadable = problem.isNotEmpty();

    // A file that has gone, or cannot be read, tells nothing: the values in memory stay.
    if (read != FileRead::ok || unreadable)
        return;

    // The file read is what the settings are, apart from what this process changed and has not
    // saved yet: a key another program removed stays removed unless it was changed here. The
    // values go in through one map, not one set() each: set() looks through every key held
    // before it.
    std::map<juce::String, juce::String> byKey;
    for (auto& [key, value] : values)
        byKey[key] = std::move (value);

    auto& memory = properties->getAllProperties();

    for (auto it = unsaved.begin(); it != unsaved.end();)
    {
        const auto& [key, change] = *it;
        const auto inFile = byKey.find (key);

        // A value made up here because none was stored gives way to one another process stored
        // meanwhile, so that every process ends up with the same.
        if (change.kind == Change::Kind::created && inFile != byKey.end() && inFile->second.isNotEmpty())
        {
            it = unsaved.erase (it);
            continue;
        }

        // A count adds what was counted here to the file's count, and names listed or taken out
        // here are so in the file's list; any other change here stays as it is over the file's value.
        if (change.kind == Change::Kind::listed)
            byKey[key] = withNamesListed (inFile != byKey.end() ? inFile->second : juce::String(), change.names);
        else if (change.kind == Change::Kind::counted)
            byKey[key] = juce::String (countPlus (inFile != byKey.end() ? inFile->second : juce::String(), change.counted));
        else
            byKey[key] = memory[key];

        ++it;
    }

    memory.clear();
    memory.addMap (byKey);
}

void DeviceSettings::reloadIfChanged()
{
    // Changes kept in memory (the lock was kept elsewhere, or a write failed) are saved by the
    // first read that gets the lock, whether or not the file changed meanwhile.
    if (stampOf (file) == stamp && (unsaved.empty() || unreadable))
        return;

    const ProcessLock::Scoped pl (*processLock);
    reloadIfChangedLocked();
    saveIfChanged();
}

void DeviceSettings::reloadIfChangedLocked()
{
    if (stampOf (file) != stamp || unreadable)
        reload();
}

// The framework's own number reading wraps a number out of range, and its negation of the lowest
// one overflows: every number is read here, brought into range as it is read.
bool DeviceSettings::getBool (const juce::String& key, bool defaultValue)
{
    const juce::ScopedLock sl (lock);
    reloadIfChanged();
    return properties->containsKey (key) ? storedWholeNumber (properties->getValue (key), -1, 1) != 0 : defaultValue;
}

int DeviceSettings::getInt (const juce::String& key, int defaultValue)
{
    const juce::ScopedLock sl (lock);
    reloadIfChanged();

    if (! properties->containsKey (key))
        return defaultValue;

    return (int) storedWholeNumber (properties->getValue (key), std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

juce::int64 DeviceSettings::getTimeMs (const juce::String& key)
{
    const juce::ScopedLock sl (lock);
    reloadIfChanged();
    return storedTimeMs (properties->getValue (key));
}

juce::String DeviceSettings::getString (const juce::String& key, const juce::String& defaultValue)
{
    const juce::ScopedLock sl (lock);
    reloadIfChanged();
    return properties->getValue (key, defaultValue);
}

void DeviceSettings::setText (const juce::String& key, const juce::String& text)
{
    const juce::ScopedLock sl (lock);
    const ProcessLock::Scoped pl (*processLock);
    reloadIfChangedLocked();
    store (key, text);
    saveIfChanged();
}

void DeviceSettings::store (const juce::String& key, const juce::String& text)
{
    auto& values = properties->getAllProperties();

    if (values.getAllKeys().contains (key) && values[key] == text)
        return;

    properties->setValue (key, text);
    unsaved[key] = Change {};
}

void DeviceSettings::saveIfChanged()
{
    // A file that could not be read may hold what this process never saw, and one written without
    // the lock could overwrite what another process saves meanwhile.
    if (unreadable || ! processLock->isHeld() || unsaved.empty())
        return;

    // The framework's own XML layout, so that its reader (and older copies of the program) read it.
    // Every value is written as the text it is: a value is never taken for XML.
    const auto text = writePropertiesXml (properties->getAllProperties());

    if (file.getParentDirectory().createDirectory()
        && replaceFilePrivately (file, text.toRawUTF8(), text.getNumBytesAsUTF8()))
    {
        if (std::exchange (writeFailing, false))
            juce::Logger::writeToLog ("Zarmik Kestrunel: the settings file " + file.getFullPathName() + " is saved again.");

        unsaved.clear();
        recordStamp (stampOf (file)); // this process's own file: nobody else writes while it holds the lock
        return;
    }

    // Said once while writes keep failing; every later change or read tries again.
    if (! std::exchange (writeFailing, true))
        juce::Logger::writeToLog ("Zarmik Kestrunel: the settings file " + file.getFullPathName() + " could not be written ("
                                  + juce::String ((int) unsaved.size())
                                  + " changed settings). They are kept in memory and saved at the next try that succeeds.");
}

void DeviceSettings::setBool (const juce::String& key, bool value)                 { setText (key, value ? "1" : "0"); }
void DeviceSettings::setInt (const juce::String& key, int value)                   { setText (key, juce::String (value)); }
void DeviceSettings::setString (const juce::String& key, const juce::String& value) { setText (key, value); }

int DeviceSettings::countWindowOpen()
{
    const juce::ScopedLock sl (lock);
    const ProcessLock::Scoped pl (*processLock);
    reloadIfChangedLocked();
    const int count = countPlus (properties->getValue (SettingsKeys::windowOpens), 1);
    properties->setValue (SettingsKeys::windowOpens, juce::String (count));

    // Until it is saved, a count is what this process adds to the file's; after a value this
    // process set and has not saved, it is that value.
    if (const auto pending = unsaved.find (SettingsKeys::windowOpens); pending == unsaved.end())
        unsaved[SettingsKeys::windowOpens] = Change { Change::Kind::counted, 1 };
    else if (pending->second.kind == Change::Kind::counted)
        ++pending->second.counted;

    saveIfChanged();
    return count;
}

juce::StringArray DeviceSettings::getNameList (const juce::String& key)
{
    return namesListedIn (getString (key, {}));
}

void DeviceSettings::setNameListed (const juce::String& key, const juce::String& name, bool listed)
{
    const juce::ScopedLock sl (lock);
    const ProcessLock::Scoped pl (*processLock);
    reloadIfChangedLocked();
    const auto before = properties->getValue (key);
    const auto after = withNamesListed (before, { { name, listed } });

    if (after == before)
        return;

    properties->setValue (key, after);

    // Until it is saved, the change is this name in or out of whatever list the file holds; after
    // a value this process set and has not saved, the list is that value's.
    if (const auto pending = unsaved.find (key); pending == unsaved.end())
        unsaved[key] = Change { Change::Kind::listed, 0, { { name, listed } } };
    else if (pending->second.kind == Change::Kind::listed)
        pending->second.names[name] = listed;

    saveIfChanged();
}

juce::String DeviceSettings::getOrCreateString (const juce::String& key, const std::function<juce::String()>& makeValue)
{
    const juce::ScopedLock sl (lock);
    const ProcessLock::Scoped pl (*processLock);
    reloadIfChangedLocked();
    auto value = properties->getValue (key);

    if (value.isEmpty())
    {
        value = makeValue();
        properties->setValue (key, value);
        unsaved[key] = Change { Change::Kind::created, 0 };
        saveIfChanged();
    }

    return value;
}

juce::int64 DeviceSettings::getLastModifiedMs() const
{
    const juce::ScopedLock sl (lock);
    return lastModifiedMs;
}

juce::File DeviceSettings::getFile() const
{
    const juce::ScopedLock sl (lock);
    return file;
}

//==============================================================================
juce::File myPresetsFolder()
{
    if (const auto folder = settingsFolderFromEnvironment(); folder != juce::File())
        return folder.getChildFile ("My Presets");

    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory)
        .getChildFile ("Zarmik")
        .getChildFile ("My Presets");
}

juce::File appDataFolder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile (productFolderName);
}
} // namespace Kestrunel
