#pragma once

#include <juce_core/juce_core.h>

namespace Kestrunel
{
/** The program's version text and build number as the services send them. */
inline constexpr const char* programVersion = "1.0.0";
inline constexpr int programBuildNumber = 6;

/** The value of an environment variable, or an empty text when it is missing. A variable counts
    as set when it exists and is not empty; the value is used unchanged (no trimming). */
juce::String environmentValue (const char* name);

/** The ISO 639 language of the user's locale for the Accept-Language header, from LC_ALL,
    LC_MESSAGES or LANG (the first that is set): "de_DE.UTF-8" gives "de"; "C", "POSIX" or
    anything that does not start with a language code gives "en". Never changes the process locale. */
juce::String requestLanguage();

/** The ISO 3166 region of the same locale variable ("de_DE.UTF-8" gives "DE"), "US" when there is
    none. */
juce::String requestRegion();

/** Parses JSON text with juce::JSON::parse, guarded against replies that would break it: text
    nested deeper than maxDepth levels (arrays and objects; brackets inside strings of either
    quote style do not count) gives void; an integer of more than 18 digits is read as a
    floating-point number instead of overflowing, and a number too large for a double gives void.
    Gives void for text that is not valid JSON. */
juce::var parseJson (const juce::String& text, int maxDepth = 256);

/** A member of a JSON object as text: empty when it is missing or void, other values converted
    (a number becomes its decimal text). Any value that is not an object has no members. */
juce::String memberText (const juce::var& object, const char* name);

/** Decodes bytes as UTF-8 text; false (and text untouched) when they are not valid UTF-8. */
bool textFromUtf8 (const juce::MemoryBlock& bytes, juce::String& text);

/** Single-line JSON text of a value, as every request body and stored JSON setting is written. */
juce::String toJsonText (const juce::var& value);
} // namespace Kestrunel

namespace Kestrunel
{
/** Replaces the file's content with the bytes so that only the owner can read it: they go to a
    new temporary file created 0600 beside the target, which is flushed and then renamed over the
    target. The folder must exist; nothing else is created. False (and the old file untouched)
    when any step fails. */
bool replaceFilePrivately (const juce::File& target, const void* data, size_t size);
} // namespace Kestrunel
