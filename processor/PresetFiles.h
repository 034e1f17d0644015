#pragma once
// File primitives of the preset library: nanosecond modification times, whole-or-nothing writes
// through a hidden temporary file, and copies that keep the source's modification time.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <sys/stat.h>

namespace Kestrunel::PresetFiles
{
/** The entry of folder called name, exactly as it stands: a name beginning with "~" or "." is
    a name like any other (the framework's getChildFile reads "~x" as a home folder or a path
    relative to the working folder). name is one file name, without slashes. */
juce::File childFile (const juce::File& folder, const juce::String& name);

/** The first free entry of folder for prefix + suffix, reached through childFile: the name itself,
    else the prefix followed by 2, 3 and so on (with an underscore before the number when the
    prefix ends in a digit, and the number in brackets, counting on from one already there, when
    it ends in a closing bracket). */
juce::File nonexistentChildFile (const juce::File& folder, const juce::String& prefix, const juce::String& suffix);

/** Whether two files are named by the same bytes. Names that are not UTF-8 read alike as text
    (each byte of them as U+FFFD), so text comparison would take two files for one. */
bool samePath (const juce::File& a, const juce::File& b);

/** The file's last modification time in milliseconds since 1970 (from the nanosecond stat), or 0
    when its attributes cannot be read. */
int64_t modificationTimeMs (const juce::File& file);

/** Sets the file's last modification (and access) time; false on failure. */
bool setModificationTimeMs (const juce::File& file, int64_t timeMs);

/** text with every line feed that does not follow a carriage return written as carriage return
    and line feed; pairs and lone carriage returns are kept as they are. */
juce::String withCrLfLineEnds (const juce::String& text);

/** How a finished temporary file takes the target's place. */
enum class Replace
{
    existing,  // an existing target is replaced
    never,     // fails when anything lies at the target
};

/** Writes the bytes to a hidden temporary file beside target ("." + name + ".<random>.tmp", with
    the name cut so that the whole fits in 255 bytes; no preset list shows it), flushes it to disk
    and renames it onto target. On any failure the
    temporary file is removed and the target is left exactly as it was. */
bool writeWhole (const juce::File& target, const void* data, size_t size, Replace replace);

/** The text as UTF-8 without a byte-order mark, with CRLF line ends, written through writeWhole. */
bool writePresetText (const juce::File& target, const juce::String& text, Replace replace);

/** Makes the folder and its parents; true when it is a folder afterwards, also when another thread
    or program made it at the same moment (the framework's own call fails on that race). */
bool makeFolder (const juce::File& folder);

/** Copies source to target byte for byte through writeWhole (never replacing), then gives target
    the source's modification time to the nanosecond. */
bool copyKeepingTime (const juce::File& source, const juce::File& target);

/** The copy of a file already read: its bytes written to target through writeWhole (never
    replacing), with the access and modification times of source, the attributes of the file they
    were read from. */
bool writeCopy (const juce::File& target, const juce::MemoryBlock& bytes, const struct stat& source);
} // namespace Kestrunel::PresetFiles
