#pragma once
// Reading files that anyone could have put in place. Every file the program reads goes through
// here: only a regular file is read, its size is checked against a cap before a byte is read, it
// is opened without waiting (a pipe or a device with the file's name cannot hold the caller up)
// and the checks are made on the opened descriptor, so that what was checked is what is read.

#include <juce_core/juce_core.h>

#include <cstddef>
#include <sys/stat.h>

namespace Kestrunel
{
/** The most bytes of a document the program writes itself and reads back: the settings file, the
    community lists and presets kept in the cache, preset files. The largest real one (the stored
    remote configuration, a list of a hundred presets) is a small fraction of this. */
inline constexpr size_t maxStoredDocumentBytes = 16 * 1024 * 1024;

/** What reading a file found. */
enum class FileRead
{
    ok,       // the whole file was read
    missing,  // nothing lies at the path
    refused,  // not a regular file, larger than the cap, a link where none may be, another user's
    failed    // the file could not be opened or read (permissions, an input/output error)
};

/** What a file must be to be read. */
struct FileReadRules
{
    size_t maxBytes = maxStoredDocumentBytes; // a longer file is refused
    bool followLinks = true;                  // false: a symbolic link at the path is refused
    bool ownUserOnly = false;                 // true: a file of another user is refused
};

/** Opens the file for reading when it passes the rules, as described at the top of this header:
    the descriptor (blocking reads, close-on-exec), or -1 with the reason in status. info, when
    given, receives the opened file's attributes. */
int openFileForReading (const juce::File& file, const FileReadRules& rules, FileRead& status, struct stat* info = nullptr);

/** The whole file through openFileForReading, read from start to end; a file that grows past the
    cap while it is read is refused. out is replaced only when the result is ok; attributes, when
    given, then receives those of the file that was read. */
FileRead readWholeFile (const juce::File& file, const FileReadRules& rules, juce::MemoryBlock& out,
                        struct stat* attributes = nullptr);

/** readWholeFile as text, decoded as the framework decodes a file (UTF-8, or UTF-16 after its
    byte-order mark); empty when the file could not be read. */
juce::String readTextFile (const juce::File& file, size_t maxBytes = maxStoredDocumentBytes);
} // namespace Kestrunel
