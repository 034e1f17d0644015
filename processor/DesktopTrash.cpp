/*
 * Moves files into the freedesktop.org trash and deletes them from it again, using POSIX calls
 * directly. moveToTrash uses the home trash when the file is on the same device as it, and
 * otherwise a per-volume trash under the volume's top folder. It reserves a free name by creating
 * the .trashinfo record exclusively, then renames the file into files/, removing the record if the
 * rename fails. removeFromTrash finds the record from the trashed path's layout and deletes the
 * file only when its bytes equal what the caller expects.
 */
#include "processor/DesktopTrash.h"
#include "processor/PresetFiles.h"
#include "services/FileReading.h"
#include "services/ServiceSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Kestrunel::DesktopTrash
{
namespace
{
    juce::String envValue (const char* name)
    {
        // A folder named by bytes that are not UTF-8 cannot be named as text: it counts as unset,
        // as the desktop's rules read a value that is not an absolute path.
        const char* value = std::getenv (name);
        if (value == nullptr || ! isValidUtf8 (value, std::strlen (value)))
            return {};
        return textFromOutsideBytes (value, name);
    }

    /** A folder of ours for the trash: made (0700) when missing; an existing one must be a real
        folder, not a link. */
    bool ensurePrivateFolder (const juce::File& folder)
    {
        const auto path = folder.getFullPathName();
        struct stat info {};
        // lstat, not stat: a symbolic link to a folder does not count as a folder and fails.
        if (::lstat (path.toRawUTF8(), &info) == 0)
            return S_ISDIR (info.st_mode);
        // Missing parents are created first, each with mode 0700.
        if (! ensurePrivateFolder (folder.getParentDirectory()) && folder.getParentDirectory() != folder)
            return false;
        // EEXIST covers another process creating the folder between the lstat and the mkdir.
        return ::mkdir (path.toRawUTF8(), 0700) == 0 || errno == EEXIST;
    }

    bool ensureTrash (const juce::File& trash)
    {
        // A trash is usable only when both files and info exist as real folders.
        return ensurePrivateFolder (trash.getChildFile ("files")) && ensurePrivateFolder (trash.getChildFile ("info"));
    }

    bool deviceOf (const juce::File& file, dev_t& device)
    {
        struct stat info {};
        if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
            return false;
        device = info.st_dev;
        return true;
    }

    /** The nearest existing folder at or above folder. */
    juce::File existingAncestor (juce::File folder)
    {
        // The home trash may not exist yet, so its device is judged by the nearest folder that
        // does.
        while (! folder.isDirectory() && folder.getParentDirectory() != folder)
            folder = folder.getParentDirectory();
        return folder;
    }

    /** The top folder of the file system that holds folder (its mount point). */
    juce::File topFolderOf (juce::File folder, dev_t device)
    {
        for (;;)
        {
            const auto parent = folder.getParentDirectory();
            dev_t parentDevice {};
            // Climbs until the parent is on another device or cannot be stat'ed; for
            // /media/usb/presets on a device mounted at /media/usb, this gives /media/usb.
            if (parent == folder || ! deviceOf (parent, parentDevice) || parentDevice != device)
                return folder;
            folder = parent;
        }
    }

    /** The trash of the volume whose top folder is top: $top/.Trash/$uid when $top/.Trash is a
        real sticky folder, else $top/.Trash-$uid. Empty when neither can be used. */
    juce::File volumeTrash (const juce::File& top)
    {
        const auto uid = juce::String ((juce::int64) ::getuid());
        const auto shared = top.getChildFile (".Trash");
        struct stat info {};
        // The shared .Trash must be a real folder with the sticky bit set; a link or a non-sticky
        // folder falls through to .Trash-uid.
        if (::lstat (shared.getFullPathName().toRawUTF8(), &info) == 0 && S_ISDIR (info.st_mode) && (info.st_mode & S_ISVTX) != 0)
        {
            const auto own = shared.getChildFile (uid);
            if (ensureTrash (own))
                return own;
        }

        const auto own = top.getChildFile (".Trash-" + uid);
        // An existing .Trash-uid that is not a folder, or belongs to another user, is not used at
        // all.
        if (::lstat (own.getFullPathName().toRawUTF8(), &info) == 0
            && (! S_ISDIR (info.st_mode) || info.st_uid != ::getuid()))
            return {};
        return ensureTrash (own) ? own : juce::File();
    }

    /** The path as a .trashinfo "Path" value: percent-escaped UTF-8 with the slashes kept. */
    juce::String escapePath (const juce::String& path)
    {
        static const char* hex = "0123456789ABCDEF";
        juce::String out;
        for (const char* p = path.toRawUTF8(); *p != 0; ++p)
        {
            const auto c = (unsigned char) *p;
            // isLetterOrDigit is only trusted for ASCII bytes; every byte above 0x7f is escaped,
            // e.g. a space becomes %20 and é becomes %C3%A9.
            if (juce::CharacterFunctions::isLetterOrDigit ((char) c) && c < 0x80)
                out << (char) c;
            else if (c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
                out << (char) c;
            else
                out << '%' << hex[c >> 4] << hex[c & 15];
        }
        return out;
    }

    juce::String deletionDate()
    {
        const std::time_t now = std::time (nullptr);
        std::tm local {};
        ::localtime_r (&now, &local);
        char text[32];
        std::strftime (text, sizeof (text), "%Y-%m-%dT%H:%M:%S", &local);
        return text;
    }

    /** Creates info/<name>.trashinfo exclusively for the first free name and gives that name. */
    juce::String reserveName (const juce::File& trash, const juce::String& fileName, const juce::String& infoText)
    {
        // A path under / is built only to split the name into stem and extension and is never
        // touched; "a.preset" is then tried as "a.2.preset", "a.3.preset" and so on.
        const auto base = juce::File::createFileWithoutCheckingPath ("/" + fileName);
        for (int n = 1; n < 10000; ++n)
        {
            const auto name = n == 1 ? fileName
                                     : base.getFileNameWithoutExtension() + "." + juce::String (n) + base.getFileExtension();
            const auto info = PresetFiles::childFile (trash.getChildFile ("info"), name + ".trashinfo");
            struct stat existing {};
            // A name already present in files/ is skipped even without a record, so an existing
            // trashed file is not replaced.
            if (::lstat (PresetFiles::childFile (trash.getChildFile ("files"), name).getFullPathName().toRawUTF8(), &existing) == 0)
                continue;

            // O_EXCL turns creating the record into the reservation: of two processes racing for a
            // name, only one gets it.
            const int fd = ::open (info.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0)
            {
                if (errno == EEXIST)
                    continue;
                return {};
            }
            const auto bytes = infoText.toStdString();
            const bool written = ::write (fd, bytes.data(), bytes.size()) == (ssize_t) bytes.size();
            // A short or failed write removes the record, so no record is left pointing at a file
            // that never arrives.
            if (::close (fd) != 0 || ! written)
            {
                ::unlink (info.getFullPathName().toRawUTF8());
                return {};
            }
            return name;
        }
        // After 9999 attempts no name is given.
        return {};
    }
} // namespace

juce::File homeTrash()
{
    auto dataHome = envValue ("XDG_DATA_HOME");
    // An unset, empty, relative or non-UTF-8 XDG_DATA_HOME falls back to $HOME/.local/share.
    if (! juce::File::isAbsolutePath (dataHome))
        dataHome = envValue ("HOME") + "/.local/share";
    return juce::File (dataHome).getChildFile ("Trash");
}

juce::String moveToTrash (const juce::File& file)
{
    dev_t fileDevice {}, homeDevice {};
    // The device is taken from the parent folder, where the directory entry to be renamed lives.
    if (! deviceOf (file.getParentDirectory(), fileDevice))
        return {};

    juce::File trash;
    juce::String recordedPath = file.getFullPathName();
    const auto home = homeTrash();

    // The home trash is used only with HOME set and on the same device, since rename cannot cross
    // file systems.
    if (envValue ("HOME").isNotEmpty() && deviceOf (existingAncestor (home), homeDevice) && homeDevice == fileDevice)
    {
        if (ensureTrash (home))
            trash = home;
    }
    else
    {
        const auto top = topFolderOf (file.getParentDirectory(), fileDevice);
        trash = volumeTrash (top);
        // A volume trash records paths relative to the volume's top folder.
        if (trash != juce::File())
            recordedPath = file.getRelativePathFrom (top);
    }

    if (trash == juce::File())
        return {};

    const auto infoText = "[Trash Info]\nPath=" + escapePath (recordedPath) + "\nDeletionDate=" + deletionDate() + "\n";
    const auto name = reserveName (trash, file.getFileName(), infoText);
    if (name.isEmpty())
        return {};

    const auto destination = PresetFiles::childFile (trash.getChildFile ("files"), name);
    // rename moves the entry within one file system; if it fails, the reserved record is removed.
    if (::rename (file.getFullPathName().toRawUTF8(), destination.getFullPathName().toRawUTF8()) != 0)
    {
        ::unlink (PresetFiles::childFile (trash.getChildFile ("info"), name + ".trashinfo").getFullPathName().toRawUTF8());
        return {};
    }
    // This path is the one removeFromTrash expects.
    return destination.getFullPathName();
}

bool removeFromTrash (const juce::String& trashedPath, const juce::MemoryBlock& expected)
{
    if (trashedPath.isEmpty())
        return false;

    const juce::File trashed (trashedPath);
    // files/<name> sits two levels below the trash folder, and its record is
    // info/<name>.trashinfo.
    const auto trash = trashed.getParentDirectory().getParentDirectory();
    const auto info = PresetFiles::childFile (trash.getChildFile ("info"), trashed.getFileName() + ".trashinfo");

    juce::MemoryBlock bytes;
    // A file that cannot be read, or whose bytes differ from expected, is left in place.
    if (readWholeFile (trashed, { expected.getSize() }, bytes) != FileRead::ok || bytes != expected)
        return false;

    if (! trashed.deleteFile())
        return false;
    // The record is removed after the file; failing to delete it does not change the result.
    info.deleteFile();
    return true;
}
} // namespace Kestrunel::DesktopTrash
