#include "processor/PresetFiles.h"
#include "services/FileReading.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace Kestrunel::PresetFiles
{
namespace
{
    bool writeAll (int fd, const void* data, size_t size)
    {
        auto* p = static_cast<const char*> (data);
        while (size > 0)
        {
            const auto n = ::write (fd, p, size);
            if (n < 0)
            {
                if (errno == EINTR)
                    continue;
                return false;
            }
            p += n;
            size -= (size_t) n;
        }
        return true;
    }

    /** Renames from onto to; with Replace::never it fails when anything lies at to. */
    bool renameInto (const char* from, const char* to, Replace replace)
    {
        if (replace == Replace::existing)
            return ::rename (from, to) == 0;

        if (::renameat2 (AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EINVAL && errno != ENOSYS)
            return false;

        // A file system without the no-replace rename: a hard link fails when the name is taken.
        if (::link (from, to) == 0)
        {
            ::unlink (from);
            return true;
        }
        return false;
    }

    /** The part of target's file name that names its temporary file: the whole name, or as much
        of it as leaves room, within the file system's 255 bytes of a name, for the dot before it
        and the random part and ".tmp" after it. */
    juce::String temporaryStem (const juce::File& target)
    {
        constexpr size_t maxNameBytes = 255, addedBytes = 1 + 1 + 16 + 4;
        const auto name = target.getFileName();
        if (name.getNumBytesAsUTF8() <= maxNameBytes - addedBytes)
            return name;
        auto end = name.getCharPointer();
        size_t bytes = 0;
        while (! end.isEmpty() && bytes + juce::CharPointer_UTF8::getBytesRequiredFor (*end) <= maxNameBytes - addedBytes)
            bytes += juce::CharPointer_UTF8::getBytesRequiredFor (end.getAndAdvance());
        return juce::String (name.getCharPointer(), end);
    }

    /** A tag for a temporary file's name that no other write of this process picks: a count
        shared by every thread (an atomic, so threads share no unguarded state), mixed with a seed
        drawn once from the system's entropy by a one-to-one mix, so two counts never give one tag
        and the tags of two processes differ. O_EXCL still guards against another process. No
        thread-local state: the plug-in is loaded with dlopen, where static TLS space is scarce. */
    juce::String temporaryTag()
    {
        static const uint64_t seed = [] {
            std::random_device entropy;
            return ((uint64_t) entropy() << 32) ^ (uint64_t) entropy();
        }();
        static std::atomic<uint64_t> count { 0 };
        // splitmix64's finaliser: a bijection of the 64-bit values.
        uint64_t z = seed + 0x9e3779b97f4a7c15ull * (count.fetch_add (1) + 1);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        return juce::String::toHexString ((juce::int64) z);
    }

    /** The body of writeWhole with the bytes supplied by fill, which writes to the open file. */
    bool writeThroughTemporary (const juce::File& target, Replace replace, const std::function<bool (int)>& fill)
    {
        const auto folder = target.getParentDirectory();
        const auto temporary = childFile (folder, "." + temporaryStem (target) + "." + temporaryTag() + ".tmp");
        const auto tempPath = temporary.getFullPathName();

        const int fd = ::open (tempPath.toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0)
            return false;

        bool ok = fill (fd) && ::fsync (fd) == 0;
        ok = (::close (fd) == 0) && ok;
        ok = ok && renameInto (tempPath.toRawUTF8(), target.getFullPathName().toRawUTF8(), replace);

        if (! ok)
            ::unlink (tempPath.toRawUTF8());
        return ok;
    }
} // namespace

juce::File childFile (const juce::File& folder, const juce::String& name)
{
    return juce::File::createFileWithoutCheckingPath (juce::File::addTrailingSeparator (folder.getFullPathName()) + name);
}

juce::File nonexistentChildFile (const juce::File& folder, const juce::String& prefix, const juce::String& suffix)
{
    auto file = childFile (folder, prefix + suffix);
    if (! file.exists())
        return file;

    // The framework's numbering (getNonexistentChildFile without brackets), by exact names.
    auto stem = prefix;
    int number = 1;
    bool brackets = false;
    if (stem.trim().endsWithChar (')'))
    {
        brackets = true;
        const auto open = stem.lastIndexOfChar ('('), close = stem.lastIndexOfChar (')');
        if (open > 0 && close > open && stem.substring (open + 1, close).containsOnly ("0123456789"))
        {
            number = stem.substring (open + 1, close).getIntValue();
            stem = stem.substring (0, open);
        }
    }

    do
    {
        auto name = stem;
        if (brackets)
            name << '(' << ++number << ')';
        else
        {
            if (juce::CharacterFunctions::isDigit (stem.getLastCharacter()))
                name << '_';
            name << ++number;
        }
        file = childFile (folder, name + suffix);
    } while (file.exists());
    return file;
}

bool samePath (const juce::File& a, const juce::File& b)
{
    return std::strcmp (a.getFullPathName().toRawUTF8(), b.getFullPathName().toRawUTF8()) == 0;
}

int64_t modificationTimeMs (const juce::File& file)
{
    struct stat info {};
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return 0;
    return (int64_t) info.st_mtim.tv_sec * 1000 + (int64_t) info.st_mtim.tv_nsec / 1000000;
}

bool setModificationTimeMs (const juce::File& file, int64_t timeMs)
{
    struct timespec times[2];
    const auto seconds = timeMs >= 0 ? timeMs / 1000 : -((-timeMs + 999) / 1000);
    times[0].tv_sec = (time_t) seconds;
    times[0].tv_nsec = (long) (timeMs - seconds * 1000) * 1000000L;
    times[1] = times[0];
    return ::utimensat (AT_FDCWD, file.getFullPathName().toRawUTF8(), times, 0) == 0;
}

juce::String withCrLfLineEnds (const juce::String& text)
{
    const char* utf8 = text.toRawUTF8();
    const auto length = text.getNumBytesAsUTF8();
    std::string out;
    out.reserve (length + length / 16 + 16);

    for (size_t i = 0; i < length; ++i)
    {
        if (utf8[i] == '\n' && (i == 0 || utf8[i - 1] != '\r'))
            out.push_back ('\r');
        out.push_back (utf8[i]);
    }
    return juce::String::fromUTF8 (out.data(), (int) out.size());
}

bool writeWhole (const juce::File& target, const void* data, size_t size, Replace replace)
{
    return writeThroughTemporary (target, replace, [&] (int fd) { return writeAll (fd, data, size); });
}

bool writePresetText (const juce::File& target, const juce::String& text, Replace replace)
{
    const auto converted = withCrLfLineEnds (text);
    return writeWhole (target, converted.toRawUTF8(), converted.getNumBytesAsUTF8(), replace);
}

bool makeFolder (const juce::File& folder)
{
    // Made a level at a time, each level made by another thread meanwhile counting as made: the
    // framework's createDirectory gives up when a thread beside it makes a parent first, and the
    // community client's threads make the same folders at once.
    if (folder.isDirectory())
        return true;
    const auto parent = folder.getParentDirectory();
    if (parent != folder && ! makeFolder (parent))
        return false;
    return ::mkdir (folder.getFullPathName().toRawUTF8(), 0777) == 0 || (errno == EEXIST && folder.isDirectory());
}

bool writeCopy (const juce::File& target, const juce::MemoryBlock& bytes, const struct stat& source)
{
    return writeThroughTemporary (target, Replace::never, [&] (int out)
    {
        const struct timespec times[2] { source.st_atim, source.st_mtim };
        return writeAll (out, bytes.getData(), bytes.getSize()) && ::futimens (out, times) == 0;
    });
}

bool copyKeepingTime (const juce::File& source, const juce::File& target)
{
    struct stat info {};
    FileRead status;
    const int in = openFileForReading (source, {}, status, &info);
    if (in < 0)
        return false;

    const bool copied = writeThroughTemporary (target, Replace::never, [in, &info] (int out)
    {
        char buffer[65536];
        for (;;)
        {
            const auto n = ::read (in, buffer, sizeof (buffer));
            if (n == 0)
            {
                // The copy takes the source's place in a newest-first list.
                const struct timespec times[2] { info.st_atim, info.st_mtim };
                return ::futimens (out, times) == 0;
            }
            if (n < 0)
            {
                if (errno == EINTR)
                    continue;
                return false;
            }
            if (! writeAll (out, buffer, (size_t) n))
                return false;
        }
    });
    ::close (in);
    return copied;
}
} // namespace Kestrunel::PresetFiles
