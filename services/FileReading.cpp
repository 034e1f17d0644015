/*
 * Opens a file only after checking the opened descriptor itself, then reads it whole or decodes it
 * as text. openFileForReading opens without blocking, checks type, size cap and owner with fstat
 * on that descriptor, and only then clears the non-blocking flag. readWholeFile sizes its buffer
 * from that same fstat and reads to end of file, and readTextFile decodes the bytes.
 */
#include "services/FileReading.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace Kestrunel
{
int openFileForReading (const juce::File& file, const FileReadRules& rules, FileRead& status, struct stat* info)
{
    const auto path = file.getFullPathName();

    // An empty path never reaches open; it is reported as missing.
    if (path.isEmpty())
    {
        status = FileRead::missing;
        return -1;
    }

    // O_NONBLOCK keeps open from waiting on a FIFO or device; the F_SETFL call below clears it
    // once the file is known to be regular, so later reads block.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

    if (! rules.followLinks)
        flags |= O_NOFOLLOW;

    int fd = -1;

    // Retried only while a signal interrupts the open; errno is read right afterwards, before
    // another call can change it.
    do
        fd = ::open (path.toRawUTF8(), flags);
    while (fd < 0 && errno == EINTR);

    if (fd < 0)
    {
        // ELOOP: a link where none may be; ENXIO: a socket or a device without a driver.
        status = (errno == ENOENT || errno == ENOTDIR) ? FileRead::missing
               : (errno == ELOOP || errno == ENXIO || errno == ENODEV) ? FileRead::refused
                                                                         : FileRead::failed;
        return -1;
    }

    struct stat attributes {};

    // The cap is compared as an unsigned 64-bit number, so a file of exactly maxBytes passes; a
    // negative size is refused.
    if (::fstat (fd, &attributes) != 0)
        status = FileRead::failed;
    else if (! S_ISREG (attributes.st_mode) || attributes.st_size < 0 || (juce::uint64) attributes.st_size > rules.maxBytes
             || (rules.ownUserOnly && attributes.st_uid != ::geteuid()))
        status = FileRead::refused;
    else if (::fcntl (fd, F_SETFL, 0) != 0)
        status = FileRead::failed;
    else
        status = FileRead::ok;

    // Every refusal or failure closes the descriptor here, so a caller that gets -1 has nothing to
    // close.
    if (status != FileRead::ok)
    {
        ::close (fd);
        return -1;
    }

    if (info != nullptr)
        *info = attributes;

    return fd;
}

FileRead readWholeFile (const juce::File& file, const FileReadRules& rules, juce::MemoryBlock& out, struct stat* attributes)
{
    // openFileForReading always sets status, and it is ok whenever a descriptor comes back, so the
    // loop below changes it only on failure.
    FileRead status;
    struct stat info {};
    const int fd = openFileForReading (file, rules, status, &info);

    if (fd < 0)
        return status;

    // One byte more than the cap shows a file that has grown past it since it was checked.
    juce::MemoryBlock bytes ((size_t) info.st_size + 1);
    size_t done = 0;

    for (;;)
    {
        // With a cap of 100 and st_size 100 the buffer holds 101 bytes; filling all 101 makes done
        // exceed the cap and the file is refused. Below the cap, growth doubles with a 64 KiB
        // minimum and never passes maxBytes + 1.
        if (done == bytes.getSize())
        {
            if (done > rules.maxBytes)
            {
                status = FileRead::refused;
                break;
            }

            bytes.setSize (juce::jmin (rules.maxBytes + 1, done + juce::jmax (done, (size_t) 65536)));
        }

        const auto n = ::read (fd, static_cast<char*> (bytes.getData()) + done, bytes.getSize() - done);

        if (n < 0 && errno == EINTR)
            continue;

        if (n < 0)
        {
            status = FileRead::failed;
            break;
        }

        // A read of zero bytes is end of file.
        if (n == 0)
            break;

        done += (size_t) n;
    }

    ::close (fd);

    if (status == FileRead::ok)
    {
        // Trims the spare byte and growth room; out is left untouched on any other status.
        bytes.setSize (done);
        out = std::move (bytes);
        if (attributes != nullptr)
            *attributes = info;
    }

    return status;
}

juce::String readTextFile (const juce::File& file, size_t maxBytes)
{
    juce::MemoryBlock bytes;

    // An empty file gives an empty string, the same as a failure.
    if (readWholeFile (file, { maxBytes }, bytes) != FileRead::ok || bytes.isEmpty())
        return {};

    return juce::String::createStringFromData (bytes.getData(), (int) bytes.getSize());
}
} // namespace Kestrunel
