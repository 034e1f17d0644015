#pragma once

#include <juce_core/juce_core.h>

#include <cerrno>
#include <initializer_list>

namespace Kestrunel
{
/** The program's version text and build number as the services send them. */
inline constexpr const char* programVersion = "1.0.0";
inline constexpr int programBuildNumber = 6;

/** The value of an environment variable, or an empty text when it is missing. A variable counts
    as set when it exists and is not empty; the value is used unchanged (no trimming), except that
    bytes that are not UTF-8 read as U+FFFD. */
juce::String environmentValue (const char* name);

/** The ISO 639 language of the user's locale for the Accept-Language header, from LC_ALL,
    LC_MESSAGES or LANG (the first that is set): "de_DE.UTF-8" gives "de"; "C", "POSIX" or
    anything that does not start with a language code gives "en". Never changes the process locale. */
juce::String requestLanguage();

/** The ISO 3166 region of the same locale variable ("de_DE.UTF-8" gives "DE"), "US" when there is
    none. */
juce::String requestRegion();

/** The most distinct member names one document may use. Every name becomes one of the
    framework's identifiers, which live in one process-wide sorted pool: each new name costs time
    growing with the names before it, and the pool keeps them. The largest real document (a
    preset, a cloud reply, a remote configuration of a few thousand parameters) uses far fewer. */
inline constexpr int maxJsonMemberNames = 10000;

/** An object may hold as many members as its document has names, but the framework's objects find
    a member by walking the members before it, so each member of a wide object costs time growing
    with its object. The first jsonNarrowObjectMembers members of every object are free; past them
    a document may hold maxJsonWideMembers members in all (two objects of 10,000 members, or seven
    remote configurations of 3,000), which keeps ten megabytes of the widest objects to a fraction
    of a second. */
inline constexpr int jsonNarrowObjectMembers = 256;
inline constexpr int maxJsonWideMembers = 20000;

/** The most arrays and objects one JSON document may hold: each costs the framework two
    allocations, and ten megabytes of "[[[[…" would hold five million. A list reply of a hundred
    items holds a few hundred. */
inline constexpr int maxJsonContainers = 1000000;

/** Reads JSON text into the framework's values (the framework's own dialect: strings in either
    quote style and its escapes, numbers such as "1." and "1.e5") with a reader of our own, in time
    proportional to the text's length. Gives void for text that is not valid JSON, for text nested
    deeper than maxDepth levels (arrays and objects), for a document of more than
    maxJsonMemberNames distinct names, maxJsonWideMembers members past the
    jsonNarrowObjectMembers of their objects or maxJsonContainers arrays and objects. An integer written without fraction or exponent reads as
    int (when it fits 31 bits) or int64 (when it fits 63), as the framework gives it; every other
    number reads as the nearest double, one beyond the double range as the largest double of its
    sign. */
juce::var parseJson (const juce::String& text, int maxDepth = 256);

/** parseJson of text that is one JSON document and nothing else: void when anything comes before
    or after the document, a blank included. */
juce::var parseWholeJson (const juce::String& text, int maxDepth = 256);

/** The same reader for text that may be damaged part-way (a cut-short or corrupted file): what
    comes before the damage is kept, except the member or item of the document that the damage falls
    in, which is left out whole; a member without a name is left out alone and reading goes on.
    Nesting deeper than maxDepth is damage where it begins. damaged is set when the text stopped
    being JSON before the document's end. The size limits refuse the whole text, as in parseJson. */
juce::var parseJsonSalvaging (const juce::String& text, int maxDepth, bool& damaged);

/** A JSON value as text: a string as it stands, a number as its decimal text (a whole double
    without fraction or exponent); an object, an array, a boolean, null or void give the empty
    text, so that a reply's wrong-typed member reads as absent. */
juce::String textOf (const juce::var& value);

/** A member of a JSON object as textOf reads it. Any value that is not an object has no members. */
juce::String memberText (const juce::var& object, const char* name);

/** The longest token, id or key taken from a reply, the browser or the store. */
inline constexpr int maxTokenLength = 8192;

/** Whether a token, id or key from outside (a reply, the browser's hand-back, the store) can go
    into a request header or address as it stands: 1 to maxTokenLength characters, each printable
    ASCII other than the space (no line break, NUL or other control character). */
bool isWellFormedToken (const juce::String& text);

/** Whether each text is empty or a well-formed token. */
bool areEmptyOrWellFormedTokens (std::initializer_list<juce::String> texts);

/** A member of a JSON object as a token: its text when that is well-formed, else the empty text,
    as for a reply without the member. */
juce::String memberToken (const juce::var& object, const char* name);

/** The latest time a stored value may name, in ms since 1970 (about the year 33,600). A stored time
    beyond it reads as it: no sum or difference of stored times and the clock can overflow. */
inline constexpr juce::int64 latestStoredTimeMs = 1000000000000000LL;

/** A whole number stored as text (blanks, an optional sign, then the digits; whatever follows them
    is ignored), brought into [lowest, highest]: a number beyond either end, however many digits it
    has, reads as that end, and text that does not start with a number reads as 0 brought into the
    range. Every count, size or time read from a file goes through here before any arithmetic. */
juce::int64 storedWholeNumber (const juce::String& text, juce::int64 lowest, juce::int64 highest);

/** The same for a stored JSON value: a number's whole part (a double beyond either end reads as
    that end, NaN as 0), a string's leading number as above, anything else 0; each brought into
    [lowest, highest]. */
juce::int64 storedWholeNumber (const juce::var& value, juce::int64 lowest, juce::int64 highest);

/** A stored time in ms since 1970, as text or a JSON value, in [0, latestStoredTimeMs]: one before
    1970 or no number at all reads as 0, the "no time" of every stored time. */
juce::int64 storedTimeMs (const juce::var& value);

/** Whether the bytes are UTF-8 as the standard defines it (shortest forms, no surrogates, nothing
    above U+10FFFF). */
bool isValidUtf8 (const char* bytes, size_t size);

/** The one way bytes from outside the program that are not a whole document (a file name, a
    header, an environment value, a path a library hands back) become text: each byte that begins
    no valid UTF-8 sequence, and each NUL, becomes U+FFFD, and a log line says that the source
    (e.g. "a file name in My Presets") held such bytes. The framework's own conversions size their
    copy by decoding and copy up to the NUL, so invalid bytes would overflow it. */
juce::String textFromOutsideBytes (const char* bytes, size_t size, const char* source);

/** The same for NUL-terminated bytes; null gives the empty text. */
juce::String textFromOutsideBytes (const char* text, const char* source);

/** A name a folder listing gives (NUL-terminated) as a path keeps it: its bytes as they are, so
    that the file is opened, moved or trashed again by its real name even where they are not UTF-8
    (the framework reads each byte that is not part of a UTF-8 character as U+FFFD, and copies
    keep it as it is). For naming the file only: the text shown for the name comes from
    textFromOutsideBytes. */
juce::String fileNameAsItIs (const char* name);

/** Text that names a file name (NUL-terminated bytes) exactly and tells it from every other name:
    a name that is UTF-8 as it stands, and each byte of another name that begins no valid UTF-8
    sequence written as a slash and its two hexadecimal digits ("Lead \x80.json" gives
    "Lead /80.json"). A file name never holds a slash, so the key of a name that is not UTF-8
    never equals the key of any other name, and it can be read back into the bytes. */
juce::String fileNameKey (const char* name);

/** Decodes bytes as UTF-8 text; false (and text untouched) when they are not valid UTF-8. */
bool textFromUtf8 (const juce::MemoryBlock& bytes, juce::String& text);

/** 3 when the bytes begin with a UTF-8 byte order mark, else 0. */
size_t byteOrderMarkLength (const juce::MemoryBlock& bytes);

/** Decodes a document's bytes (a reply body, a file) as UTF-8 text without the byte order mark
    some writers put first, as the framework leaves it out of a file it reads as text; false when
    they are not valid UTF-8. */
bool documentTextFromUtf8 (const juce::MemoryBlock& bytes, juce::String& text);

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

/** Moves size bytes through a file descriptor call that may move fewer at a time: step (done)
    moves from offset done and returns what the call returned. Retries after EINTR; false at the
    end of the stream (0) or on another error. */
template <typename Step>
bool transferWhole (size_t size, Step&& step)
{
    for (size_t done = 0; done < size;)
    {
        const auto n = step (done);

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            return false;

        done += (size_t) n;
    }

    return true;
}
} // namespace Kestrunel
