// The library's file operations on My Presets: Save As, copies of opened files, import, and
// removal to the Trash with Undo.
#include "LibraryTestSupport.h"
#include "processor/PresetFiles.h"
#include "processor/PresetValidator.h"
#include "../common/raw_files.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace Kestrunel;
using namespace KestrunelTest;
using namespace Kestrunel::Testing;
using Tab = PresetLibrary::Tab;

namespace
{
/** No line feed without a carriage return before it. */
bool allLineEndsAreCrLf (const std::string& bytes)
{
    for (size_t i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'))
            return false;
    return true;
}

/** A preset document that loads, told apart from others by its description. */
juce::String presetDescribedAs (const juce::String& description)
{
    auto parsed = juce::JSON::parse (makeStarterPresets().getFirst().data);
    parsed.getDynamicObject()->setProperty ("description", description);
    return juce::JSON::toString (parsed);
}

/** An opened file's preset as the editor holds it once loaded: its entry with its text. */
PresetInfo openedPreset (const juce::File& file)
{
    auto entry = PresetLibrary::entryForFile (file.getFullPathName());
    EXPECT_TRUE (entry.loadData());
    return entry.info;
}

juce::StringArray fileNamesIn (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
        names.add (f.getFileName());
    names.sort (false);
    return names;
}
} // namespace

TEST_F (LibraryTest, SaveAsWritesTheTrimmedNameAndOverwritesOnlyTheReplaceableFile)
{
    const auto library = makeLibrary();
    ChangeCounter changes (*library);

    const auto saved = library->saveAs ("{\"name\":\"old\",\"gain\":0.5,\"voices\":[1,2]}", "  Bright Lead  ", {});
    const auto file = preset ("Bright Lead.json");
    ASSERT_TRUE (file.existsAsFile()) << "the folder is created with the file";
    EXPECT_EQ (saved.filePath, file.getFullPathName());
    EXPECT_EQ (saved.info.id, "file/Bright Lead.json");
    EXPECT_EQ (saved.info.name, "Bright Lead");

    const auto bytes = bytesOf (file);
    EXPECT_TRUE (allLineEndsAreCrLf (bytes));
    EXPECT_NE (bytes.find ("\r\n  \"gain\": 0.5"), std::string::npos) << "multi-line form, two blanks a level:\n" << bytes;
    EXPECT_NE (bytes.substr (0, 3), "\xEF\xBB\xBF") << "no byte-order mark";
    const auto stored = juce::JSON::parse (juce::String::fromUTF8 (bytes.data(), (int) bytes.size()));
    EXPECT_EQ (stored["name"].toString(), "Bright Lead");
    EXPECT_EQ (stored.getDynamicObject()->getProperties().getName (0).toString(), "name") << "replaced in place";
    EXPECT_EQ (namesOf (library->entriesFor (Tab::my_presets, {})), (juce::StringArray { "Bright Lead" }));
    runPostedMessages();
    EXPECT_GE (changes.count, 1);

    // Again under its own name with the file as the replaceable one: overwritten.
    EXPECT_FALSE (library->saveAs ("{\"gain\":1}", "Bright Lead", file.getFullPathName()).filePath.isEmpty());
    EXPECT_EQ (juce::JSON::parse (file)["gain"].toString(), "1");
    EXPECT_EQ (juce::JSON::parse (file)["name"].toString(), "Bright Lead") << "appended when missing";

    // Without a replaceable file, or under another letter case, a taken name fails and writes nothing.
    const auto before = bytesOf (file);
    EXPECT_TRUE (library->saveAs ("{\"gain\":2}", "Bright Lead", {}).filePath.isEmpty());
    EXPECT_TRUE (library->saveAs ("{\"gain\":2}", "BRIGHT lead", {}).filePath.isEmpty());
    EXPECT_TRUE (library->saveAs ("{\"gain\":2}", "Bright Lead", preset ("Other.json").getFullPathName()).filePath.isEmpty());
    EXPECT_EQ (bytesOf (file), before);
    // The replaceable file found under another letter case is overwritten under its own file name.
    EXPECT_FALSE (library->saveAs ("{\"gain\":3}", "bright lead", file.getFullPathName()).filePath.isEmpty());
    EXPECT_EQ (juce::JSON::parse (file)["gain"].toString(), "3");
    EXPECT_EQ (juce::JSON::parse (file)["name"].toString(), "bright lead");
    EXPECT_EQ (fileNamesIn (myFolder()), (juce::StringArray { "Bright Lead.json" })) << "no temporary file left";
}

TEST_F (LibraryTest, SaveAsNamesAndTexts)
{
    const auto library = makeLibrary();

    // A colon cannot be in a file name but stays in the preset's name.
    auto e = library->saveAs ("{}", "Mix: Final", {});
    EXPECT_EQ (juce::File (e.filePath).getFileName(), "Mix Final.json");
    EXPECT_EQ (juce::JSON::parse (juce::File (e.filePath))["name"].toString(), "Mix: Final");
    EXPECT_EQ (e.info.name, "Mix Final");
    // findPresetFileOnDisk goes by the legal name, in any letter case.
    EXPECT_EQ (PresetLibrary::findPresetFileOnDisk ("  mix: final "), e.filePath);
    EXPECT_EQ (PresetLibrary::findPresetFileOnDisk ("Mix"), "");

    // Data that is not a JSON object is written as it is, line ends aside; no name is set.
    e = library->saveAs ("not json\nline two\r\nline three\rend\n", "Raw", {});
    EXPECT_EQ (bytesOf (juce::File (e.filePath)), "not json\r\nline two\r\nline three\rend\r\n");
    e = library->saveAs ("[1,2]", "List", {});
    EXPECT_EQ (bytesOf (juce::File (e.filePath)), "[1,2]");

    // Blank names, and names made only of characters a file name cannot hold (or of those and
    // blanks), save nothing.
    for (const char* name : { "", "   ", "\t\n", "???", "#@;", " :*/ ", "\\\\", "? ?" })
    {
        EXPECT_TRUE (PresetLibrary::isBlankName (name)) << name;
        EXPECT_TRUE (library->saveAs ("{}", name, {}).filePath.isEmpty()) << name;
    }
    EXPECT_FALSE (PresetLibrary::isBlankName ("?a?"));
    EXPECT_EQ (fileNamesIn (myFolder()), (juce::StringArray { "List.json", "Mix Final.json", "Raw.json" }));

    // A long name is shortened to 128 characters.
    e = library->saveAs ("{}", juce::String::repeatedString ("n", 200), {});
    EXPECT_EQ (juce::File (e.filePath).getFileNameWithoutExtension().length(), 128);

    // Names of three-byte characters whose file name fits the file system's 255 bytes are saved,
    // however little room that leaves for the hidden temporary file's longer name.
    const juce::String wide (juce::CharPointer_UTF8 ("\xe5\xa3\xb0")); // three bytes in UTF-8
    for (int count = 76; count <= 83; ++count)
    {
        const auto name = juce::String::repeatedString (wide, count);
        e = library->saveAs ("{}", name, {});
        ASSERT_FALSE (e.filePath.isEmpty()) << count << " characters, a file name of " << (3 * count + 5) << " bytes";
        EXPECT_EQ (juce::File (e.filePath).getFileName(), name + ".json");
        EXPECT_EQ (library->findListedPresetFile (name), e.filePath);
    }
    for (const auto& name : fileNamesIn (myFolder()))
        EXPECT_FALSE (name.startsWith (".")) << "no temporary file left: " << name;
}

TEST_F (LibraryTest, TheListedLookUpAnswersAsTheFolderDoesAfterARescan)
{
    const auto library = makeLibrary();
    writeFile (preset ("Warm Lead.json"), "{}", localTimeMs (9, 0));
    writeFile (preset ("Mix Final.json"), "{}", localTimeMs (9, 1));
    writeFile (preset ("notes.txt"), "", localTimeMs (9, 2));
    EXPECT_EQ (library->findListedPresetFile ("Warm Lead"), "") << "the list knows only what its last scan saw";
    library->rescan();
    for (const char* name : { "Warm Lead", "  wARM lEAD ", "Mix: Final", "mix final", "notes", "Warm", "", "???" })
        EXPECT_EQ (library->findListedPresetFile (name), PresetLibrary::findPresetFileOnDisk (name)) << name;
    EXPECT_EQ (library->findListedPresetFile ("warm lead"), preset ("Warm Lead.json").getFullPathName());
}

TEST_F (LibraryTest, AFileWhoseNameIsNotTextIsListedWithReplacementCharactersAndKeepsItsName)
{
    // Names a zip made on another system leaves: a lone continuation byte before more bytes, a
    // sequence cut short, an over-long form, continuation bytes only. Each is listed, its name
    // shown with U+FFFD for each byte that is not UTF-8, and its entry (path and id) names the
    // file itself.
    myFolder().createDirectory();
    const std::string folder = myFolder().getFullPathName().toStdString();
    const auto replaced = [] (int count) { std::string s; while (--count >= 0) s += "\xef\xbf\xbd"; return s; };
    const auto escaped = [] (int count) { std::string s; while (--count >= 0) s += "/BF"; return s; };
    const struct
    {
        std::string name, shown, id;
        int minute;
    } odd[] = {
        { "\x80" + std::string (200, 'x') + ".json", replaced (1) + std::string (200, 'x'), "file//80" + std::string (200, 'x') + ".json", 1 },
        { "Lead \xc3.json", "Lead " + replaced (1), "file/Lead /C3.json", 2 },
        { "\xc0\xaf.json", replaced (2), "file//C0/AF.json", 3 },
        { std::string (40, '\xbf') + ".json", replaced (40), "file/" + escaped (40) + ".json", 4 },
    };
    for (const auto& file : odd)
    {
        const int fd = ::open ((folder + "/" + file.name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE (fd, 0);
        const auto text = "{\"minute\":" + std::to_string (file.minute) + "}";
        ASSERT_EQ (::write (fd, text.data(), text.size()), (ssize_t) text.size());
        ::close (fd);
        PresetFiles::setModificationTimeMs (juce::File (juce::String (juce::CharPointer_UTF8 ((folder + "/" + file.name).c_str()))),
                                            localTimeMs (9, file.minute));
    }
    writeFile (preset ("Warm Lead.json"), "{}", localTimeMs (9, 0));

    const auto library = makeLibrary();
    const auto entries = library->entriesFor (Tab::my_presets, {});
    ASSERT_EQ (entries.size(), 5);
    EXPECT_EQ (entries.getLast().info.name, "Warm Lead");
    for (int i = 0; i < 4; ++i)
    {
        const auto& file = odd[3 - i];
        const auto& entry = entries[i];
        SCOPED_TRACE (file.shown);
        EXPECT_EQ (entry.info.name.toStdString(), file.shown) << "the name is text";
        EXPECT_EQ (entry.info.id.toStdString(), file.id) << "each byte that is not UTF-8 kept in the id";
        EXPECT_EQ (std::string (entry.filePath.toRawUTF8()), folder + "/" + file.name) << "the path names the file";
        EXPECT_EQ (entry.timeMs, localTimeMs (9, file.minute));

        // It loads.
        auto loaded = entry;
        ASSERT_TRUE (loaded.loadData());
        EXPECT_EQ (loaded.info.data.toStdString(), "{\"minute\":" + std::to_string (file.minute) + "}");
    }
    EXPECT_EQ (PresetLibrary::findPresetFileOnDisk ("Warm Lead"), preset ("Warm Lead.json").getFullPathName());
    EXPECT_EQ (PresetLibrary::findPresetFileOnDisk ("Lead"), "");
    const juce::String shownName (juce::CharPointer_UTF8 (odd[1].shown.c_str()));
    EXPECT_EQ (PresetLibrary::findPresetFileOnDisk (shownName).toStdString(), folder + "/" + odd[1].name) << "the shown name finds it";
    EXPECT_EQ (library->findListedPresetFile (shownName), PresetLibrary::findPresetFileOnDisk (shownName));

    // Saving beside them works, and they are still there as they were.
    EXPECT_EQ (library->saveAs ("{}", "Lead", {}).info.name, "Lead");
    EXPECT_EQ (library->entriesFor (Tab::my_presets, {}).size(), 6);
    for (const auto& file : odd)
    {
        struct stat info {};
        EXPECT_EQ (::stat ((folder + "/" + file.name).c_str(), &info), 0);
        ::unlink ((folder + "/" + file.name).c_str()); // the framework's own removal of the folder meets them otherwise
    }
}

TEST_F (LibraryTest, SaveAsUnderANewNameNeverReplacesAFileAnotherProgramPutsThereMeanwhile)
{
    // Another program watches My Presets and, as soon as the save's hidden temporary file
    // appears (after the save found the name free, before it renames), creates a file of the
    // name the save is about to take.
    const auto library = makeLibrary();
    ASSERT_TRUE (myFolder().createDirectory().wasOk());
    const int watch = ::inotify_init1 (IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE (watch, 0);
    ASSERT_GE (::inotify_add_watch (watch, myFolder().getFullPathName().toRawUTF8(), IN_CREATE), 0);

    int cameBetween = 0;
    for (int attempt = 0; attempt < 40 && cameBetween < 3; ++attempt)
    {
        const auto name = "Race " + juce::String (attempt);
        const auto target = preset (name + ".json");
        const auto temporaryPrefix = "." + name + ".json.";
        std::atomic<bool> created { false };
        std::thread other ([&] {
            alignas (inotify_event) char buffer[8192];
            const auto end = juce::Time::getMillisecondCounter() + 5000;
            while (juce::Time::getMillisecondCounter() < end)
            {
                pollfd p { watch, POLLIN, 0 };
                if (::poll (&p, 1, 50) <= 0)
                    continue;
                const auto n = ::read (watch, buffer, sizeof (buffer));
                for (ssize_t at = 0; at < n;)
                {
                    const auto* event = reinterpret_cast<const inotify_event*> (buffer + at);
                    at += (ssize_t) (sizeof (inotify_event) + event->len);
                    if (event->len == 0 || ! juce::String::fromUTF8 (event->name).startsWith (temporaryPrefix))
                        continue;
                    const int fd = ::open (target.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                    if (fd >= 0)
                    {
                        created = ::write (fd, "theirs", 6) == 6;
                        ::close (fd);
                    }
                    return;
                }
            }
        });
        const auto saved = library->saveAs ("{\"mine\":1}", name, {});
        other.join();
        if (! created)
        {
            // The save renamed first; the other program found the name taken.
            EXPECT_EQ (saved.filePath, target.getFullPathName());
            continue;
        }
        ++cameBetween;
        EXPECT_TRUE (saved.filePath.isEmpty()) << "the save fails instead of replacing the other program's file";
        EXPECT_EQ (bytesOf (target), "theirs");
    }
    ::close (watch);
    for (const auto& name : fileNamesIn (myFolder()))
        EXPECT_FALSE (name.startsWith (".")) << "no temporary file left: " << name;
    EXPECT_GT (cameBetween, 0) << "the other program never came between the check and the rename";
}

TEST_F (LibraryTest, SaveAsFailsAndLeavesTheTargetWhenTheFileCannotBeReplaced)
{
    const auto library = makeLibrary();
    // A folder stands where the file would go: the finished temporary file cannot replace it.
    preset ("Blocked.json").getChildFile ("inside").createDirectory();
    EXPECT_TRUE (library->saveAs ("{}", "Blocked", {}).filePath.isEmpty());
    EXPECT_TRUE (preset ("Blocked.json").isDirectory());
    EXPECT_EQ (fileNamesIn (myFolder()), (juce::StringArray { "Blocked.json" })) << "the temporary file is removed";

    // My Presets cannot be made: a file has its name.
    preset ("Blocked.json").deleteRecursively();
    myFolder().deleteRecursively();
    myFolder().replaceWithText ("not a folder");
    EXPECT_TRUE (library->saveAs ("{}", "Any", {}).filePath.isEmpty());
    PresetInfo info;
    info.name = "Any";
    info.data = presetDescribedAs ("any");
    EXPECT_TRUE (library->copyIntoMyPresets (info).filePath.isEmpty());
    juce::StringArray rejected;
    const auto source = writeFile (root.get().getChildFile ("in").getChildFile ("One.json"), "{}", 0);
    EXPECT_TRUE (library->importFiles ({ source.getFullPathName(), "/nowhere/Two.json" }, rejected).isEmpty());
    EXPECT_EQ (rejected, (juce::StringArray { "One.json", "Two.json" }));
}

TEST_F (LibraryTest, AProcessKilledWhileSavingLeavesAWholeFile)
{
    const int size = 8 << 20;
    const auto file = writeFile (preset ("Big.json"), juce::String::repeatedString ("a", size), localTimeMs (9, 0));
    const std::string wholeA (size, 'a'), wholeB (size, 'b');

    for (int attempt = 0; attempt < 3; ++attempt)
    {
        juce::ChildProcess child;
        ASSERT_TRUE (child.start (juce::StringArray { KESTRUNEL_LIBRARY_CHILD, settingsDir.getFullPathName(), "save-loop", "Big",
                                                      juce::String (size) }, 0));
        // Kill it while a hidden temporary file is part-written.
        bool caught = false;
        const auto deadline = juce::Time::getMillisecondCounter() + 20000;
        while (! caught && juce::Time::getMillisecondCounter() < deadline)
            for (const auto& f : myFolder().findChildFiles (juce::File::findFiles, false, ".Big.json.*.tmp"))
                if (const auto length = f.getSize(); length > 0 && length < size)
                {
                    caught = true;
                    break;
                }
        ASSERT_TRUE (caught);
        ASSERT_TRUE (child.kill());
        child.waitForProcessToFinish (10000);

        const auto bytes = bytesOf (file);
        EXPECT_TRUE (bytes == wholeA || bytes == wholeB) << "size " << bytes.size();
    }

    // A temporary file the killed program left behind is hidden and no preset row.
    const auto library = makeLibrary();
    EXPECT_EQ (namesOf (library->entriesFor (Tab::my_presets, {})), (juce::StringArray { "Big" }));
    EXPECT_EQ (PresetLibrary::findPresetFileOnDisk ("Big"), file.getFullPathName());
}

TEST_F (LibraryTest, CopyOfAnOpenedFileTakesAFreeNameAndKeepsTheModificationTime)
{
    const auto library = makeLibrary();
    writeFile (preset ("Lead.json"), "{}", localTimeMs (8, 0));
    writeFile (preset ("Take 1.json"), "{}", localTimeMs (7, 0));

    const auto lead = presetDescribedAs ("lead") + "\n";
    const auto opened = writeFile (root.get().getChildFile ("Downloads").getChildFile ("Lead.json"), lead, localTimeMs (10, 0) + 123);
    // Nanoseconds too, set by another program.
    runShell ("touch -d '2026-03-14 10:00:00.123456789' " + shellQuote (opened.getFullPathName()));

    const auto copy = library->copyIntoMyPresets (openedPreset (opened));
    EXPECT_EQ (copy.filePath, preset ("Lead2.json").getFullPathName());
    EXPECT_EQ (copy.info.id, "file/Lead2.json");
    EXPECT_EQ (bytesOf (preset ("Lead2.json")), lead.toStdString()) << "byte for byte";
    EXPECT_EQ (statModificationNs (preset ("Lead2.json")), statModificationNs (opened));
    EXPECT_EQ (statModificationNs (opened), "1773482400.123456789");
    // It takes the source's place in the newest-first list.
    EXPECT_EQ (namesOf (library->entriesFor (Tab::my_presets, {})), (juce::StringArray { "Lead2", "Lead", "Take 1" }));

    // A name that ends in a digit gets an underscore before the number.
    const auto take = writeFile (root.get().getChildFile ("Downloads").getChildFile ("Take 1.json"), presetDescribedAs ("take"), 0);
    EXPECT_EQ (juce::File (library->copyIntoMyPresets (openedPreset (take)).filePath).getFileName(), "Take 1_2.json");

    // An opened preset without a file on disk is written from its data.
    PresetInfo info;
    info.name = "From: Memory";
    info.data = presetDescribedAs ("whatever").replace ("\r\n", "\n") + "\n";
    const auto written = library->copyIntoMyPresets (info);
    EXPECT_EQ (juce::File (written.filePath).getFileName(), "From Memory.json");
    EXPECT_EQ (bytesOf (juce::File (written.filePath)), PresetFiles::withCrLfLineEnds (info.data).toStdString()) << "neither parsed nor renamed";

    info.name = "???";
    EXPECT_TRUE (library->copyIntoMyPresets (info).filePath.isEmpty()) << "no hidden \".json\"";
    EXPECT_FALSE (preset (".json").exists());
}

TEST_F (LibraryTest, CopyOfAnOpenedFileTakesTheFileOnlyWhileItHoldsThePresetThatPlays)
{
    // The kept path comes from a project: whatever lies there now is copied only when it still
    // holds the preset's data and nothing more, a final line break aside (the same text, or one
    // document that reads as the same preset); otherwise the data is written. A document that
    // does not load goes nowhere.
    const auto library = makeLibrary();
    const auto downloads = root.get().getChildFile ("Downloads");
    ASSERT_TRUE (downloads.createDirectory());
    const auto path = downloads.getChildFile ("Lead.json").getFullPathName().toStdString();
    const auto linked = downloads.getChildFile ("Elsewhere.json").getFullPathName().toStdString();

    const auto multiLine = presetDescribedAs ("playing");
    // The data as a project keeps it: the same document on one line.
    const auto oneLine = juce::JSON::toString (juce::JSON::parse (multiLine), true);
    const auto reference = juce::String (R"({"effect_uid": "chain_radio_voice", "name": "Radio"})");
    const auto expanded = expandEffectReference (reference);
    ASSERT_TRUE (expanded.isNotEmpty());
    auto withBadByte = oneLine.toStdString();
    withBadByte.insert (withBadByte.find ("playing"), "\xff");
    const auto trailer = oneLine.toStdString() + "\nPRIVATE-TRAILER: ssh-rsa AAAAB3NzaC1yc2E user@host\n";
    const auto blanks = oneLine.toStdString() + std::string (15 << 20, ' ');
    auto afterNul = oneLine.toStdString() + "\nPRIVATE-TRAILER\n";
    afterNul[oneLine.getNumBytesAsUTF8()] = '\0';

    enum class Lands { theFile, theData, nothing };
    const struct
    {
        const char* what;
        std::string file; // "" for none, "fifo" for a named pipe
        juce::String data;
        Lands lands;
        bool throughLink = false; // the path is a symbolic link to the file
    } cases[] = {
        { "its very text", oneLine.toStdString(), oneLine, Lands::theFile },
        { "its very text through a link", oneLine.toStdString(), oneLine, Lands::theFile, true },
        { "its very text and a final line break", oneLine.toStdString() + "\n", oneLine, Lands::theFile },
        { "its very text and a final CR LF", oneLine.toStdString() + "\r\n", oneLine, Lands::theFile },
        { "its very text, the data with a final line break", oneLine.toStdString(), oneLine + "\n", Lands::theFile },
        { "its very text and a line after it", trailer, oneLine, Lands::theData },
        { "its very text and a line after it, through a link", trailer, oneLine, Lands::theData, true },
        { "its very text and 15 MB of blanks", blanks, oneLine, Lands::theData },
        { "its very text and two line breaks", oneLine.toStdString() + "\n\n", oneLine, Lands::theData },
        { "its very text, a NUL and a line after it", afterNul, oneLine, Lands::theData },
        { "a blank and the same document", " " + multiLine.toStdString(), oneLine, Lands::theData },
        { "the same document spaced otherwise and a line after it", multiLine.toStdString() + "\n" + trailer, oneLine,
          Lands::theData },
        { "the same document spaced otherwise, with CRLF",
          PresetFiles::withCrLfLineEnds (multiLine).toStdString(), oneLine, Lands::theFile },
        { "an effect reference that expands to the data", reference.toStdString(), expanded, Lands::theFile },
        { "another preset", presetDescribedAs ("edited later").toStdString(), oneLine, Lands::theData },
        { "a text file", "studio-pc\n", oneLine, Lands::theData },
        { "the text with a byte that is not UTF-8", withBadByte, oneLine, Lands::theData },
        { "an empty file", "", oneLine, Lands::theData },
        { "a named pipe", "fifo", oneLine, Lands::theData },
        { "its very text, a document that does not load", R"({"voices":7})", R"({"voices":7})", Lands::nothing },
        { "a preset, the data a document that does not load", oneLine.toStdString(), "{}", Lands::nothing },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ASSERT_TRUE (myFolder().deleteRecursively());
        ::unlink (path.c_str());
        ::unlink (linked.c_str());
        if (c.file == "fifo")
            ASSERT_EQ (::mkfifo (path.c_str(), 0644), 0);
        else
            writeRaw (c.throughLink ? linked : path, c.file, localTimeMs (10, 0) + 123);
        if (c.throughLink)
            ASSERT_EQ (::symlink (linked.c_str(), path.c_str()), 0);

        PresetInfo info = PresetLibrary::entryForFile (juce::String (path)).info;
        info.data = c.data;
        const auto startedMs = juce::Time::currentTimeMillis();
        const auto copy = library->copyIntoMyPresets (info);

        if (c.lands == Lands::nothing)
        {
            EXPECT_TRUE (copy.filePath.isEmpty());
            EXPECT_TRUE (fileNamesIn (myFolder()).isEmpty()) << fileNamesIn (myFolder()).joinIntoString (", ");
            continue;
        }

        EXPECT_EQ (copy.filePath, preset ("Lead.json").getFullPathName());
        EXPECT_EQ (fileNamesIn (myFolder()), juce::StringArray ("Lead.json"));
        if (copy.filePath.isEmpty())
            continue;
        const auto bytes = bytesOf (preset ("Lead.json"));
        if (c.lands == Lands::theFile)
        {
            EXPECT_TRUE (bytes == c.file) << "byte for byte";
            EXPECT_EQ (statModificationNs (preset ("Lead.json")),
                       statModificationNs (juce::File (juce::String (c.throughLink ? linked : path))));
        }
        else
        {
            EXPECT_TRUE (bytes == PresetFiles::withCrLfLineEnds (c.data).toStdString())
                << bytes.size() << " bytes: " << bytes.substr (0, 400);
            EXPECT_GE (PresetFiles::modificationTimeMs (preset ("Lead.json")), startedMs - 2000) << "written now";
        }
        EXPECT_EQ (validatePreset (expandEffectReference (juce::String::fromUTF8 (bytes.data(), (int) bytes.size()))).status, 0);
    }
    ::unlink (path.c_str());
    ::unlink (linked.c_str());
}

TEST_F (LibraryTest, ImportCopiesPresetFilesAndRejectsTheRest)
{
    const auto library = makeLibrary();
    const auto already = writeFile (preset ("Kept.json"), "{\"k\":1}", localTimeMs (7, 0));
    const auto downloads = root.get().getChildFile ("Downloads");
    const auto first = writeFile (downloads.getChildFile ("Choir.JSON"), "{\"c\":1}", localTimeMs (9, 0));
    const auto text = writeFile (downloads.getChildFile ("readme.txt"), "hello", 0);
    const auto clash = writeFile (downloads.getChildFile ("Kept.json"), "{\"k\":2}", localTimeMs (6, 0));
    downloads.getChildFile ("folder.json").createDirectory();
    // A pipe with a preset's name is refused without waiting for a writer.
    ASSERT_EQ (0, ::mkfifo (downloads.getChildFile ("pipe.json").getFullPathName().toRawUTF8(), 0600));

    juce::StringArray rejected;
    const auto entries = library->importFiles ({ first.getFullPathName(), text.getFullPathName(), already.getFullPathName(),
                                                 downloads.getChildFile ("missing.json").getFullPathName(),
                                                 downloads.getChildFile ("folder.json").getFullPathName(),
                                                 downloads.getChildFile ("pipe.json").getFullPathName(), clash.getFullPathName() },
                                               rejected);
    EXPECT_EQ (rejected, (juce::StringArray { "readme.txt", "missing.json", "folder.json", "pipe.json" }));
    ASSERT_EQ (entries.size(), 3);
    EXPECT_EQ (entries[0].filePath, preset ("Choir.json").getFullPathName());
    EXPECT_EQ (entries[1].filePath, already.getFullPathName()) << "used in place";
    EXPECT_EQ (entries[2].filePath, preset ("Kept2.json").getFullPathName());
    EXPECT_EQ (bytesOf (already), "{\"k\":1}") << "unchanged";
    EXPECT_EQ (bytesOf (preset ("Kept2.json")), "{\"k\":2}");
    EXPECT_EQ (entries[0].timeMs, localTimeMs (9, 0)) << "the copy keeps the source's time";
    EXPECT_EQ (namesOf (library->entriesFor (Tab::my_presets, {})), (juce::StringArray { "Choir", "Kept", "Kept2" }));
    EXPECT_TRUE (first.existsAsFile()) << "the source stays";

    EXPECT_TRUE (PresetLibrary::isPresetFile (first.getFullPathName()));
    EXPECT_FALSE (PresetLibrary::isPresetFile ("relative/Choir.JSON"));
    EXPECT_FALSE (PresetLibrary::isPresetFile (""));
}

//==============================================================================
// Removal to the Trash

/** My Presets in the temporary home's Documents folder, where removal goes to the Trash. */
class TrashTest : public LibraryTest
{
protected:
    TrashTest() : noSettingsDir ("KESTRUNEL_SETTINGS_DIR", std::nullopt) {}

    juce::File documentsPresets() const { return home.getChildFile ("Documents/Zarmik/My Presets"); }

    /** trash-list's lines (date, time and original path) for files of this test; it also reads
        the trashes of every mounted volume, where other programs may keep files. */
    juce::StringArray trashList() const
    {
        juce::StringArray lines;
        for (const auto& line : juce::StringArray::fromLines (runShell ("trash-list 2>/dev/null")))
            if (line.contains (root.get().getFullPathName()))
                lines.add (line);
        return lines;
    }

    /** /dev/shm's Trash folders are shared by every process of the user, and the tests that use
        them run side by side in processes of their own, each removing at its end the folder it
        made: while this lives, no other of them runs. */
    struct VolumeTrashTurn
    {
        VolumeTrashTurn() : fd (::open ("/tmp/kestrunel-test-volume-trash.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600))
        {
            if (fd >= 0)
                ::flock (fd, LOCK_EX);
        }
        ~VolumeTrashTurn()
        {
            if (fd >= 0)
                ::close (fd);
        }
        VolumeTrashTurn (const VolumeTrashTurn&) = delete;
        VolumeTrashTurn& operator= (const VolumeTrashTurn&) = delete;
        const int fd;
    };

    Testing::ScopedEnv noSettingsDir;
};

TEST_F (TrashTest, RemovedFileGoesToTheHomeTrashAndUndoPutsItBack)
{
    const auto file = writeFile (documentsPresets().getChildFile ("Warm Pad.json"), "{\"pad\":true}\r\n", localTimeMs (10, 0) + 250);
    const auto older = writeFile (documentsPresets().getChildFile ("Older.json"), "{}", localTimeMs (9, 0));
    const auto library = makeLibrary();
    ASSERT_EQ (namesOf (library->entriesFor (Tab::my_presets, {})), (juce::StringArray { "Warm Pad", "Older" }));
    const auto entry = library->entriesFor (Tab::my_presets, {})[0];

    auto record = std::make_shared<PresetLibrary::TrashedFile>();
    record->contents.append ("stale", 5);
    EXPECT_EQ (library->moveToTrash (entry, *record), "");
    EXPECT_FALSE (file.exists());
    EXPECT_EQ (record->path, file.getFullPathName());
    EXPECT_EQ (record->modificationTimeMs, localTimeMs (10, 0) + 250);
    EXPECT_EQ (record->contents.toString(), "{\"pad\":true}\r\n");
    EXPECT_EQ (namesOf (library->entriesFor (Tab::my_presets, {})), (juce::StringArray { "Older" }));

    // Where the desktop keeps it, as the desktop's own tools read it.
    const auto trash = home.getChildFile (".local/share/Trash");
    EXPECT_EQ (record->trashPath, trash.getChildFile ("files/Warm Pad.json").getFullPathName());
    EXPECT_EQ (bytesOf (trash.getChildFile ("files/Warm Pad.json")), "{\"pad\":true}\r\n");
    const auto listed = trashList();
    ASSERT_EQ (listed.size(), 1) << listed.joinIntoString ("\n");
    EXPECT_TRUE (listed[0].endsWith (" " + file.getFullPathName())) << listed[0];
    const auto gio = runShell ("gio trash --list 2>/dev/null");
    if (gio.isNotEmpty())
        EXPECT_TRUE (gio.contains (file.getFullPathName())) << gio;

    // Another removal of the same name gets its own place in the Trash.
    writeFile (file, "{\"second\":1}", localTimeMs (11, 0));
    library->rescan();
    PresetLibrary::TrashedFile second;
    EXPECT_EQ (library->moveToTrash (library->entriesFor (Tab::my_presets, {})[0], second), "");
    EXPECT_NE (second.trashPath, record->trashPath);
    EXPECT_EQ (trashList().size(), 2);

    // Undo: former bytes and modification time, back in its place in the list, and out of the Trash.
    EXPECT_TRUE (library->restoreTrashedFile (*record));
    EXPECT_EQ (bytesOf (file), "{\"pad\":true}\r\n");
    EXPECT_EQ (PresetLibrary::entryForFile (file.getFullPathName()).timeMs, localTimeMs (10, 0) + 250);
    EXPECT_EQ (namesOf (library->entriesFor (Tab::my_presets, {})), (juce::StringArray { "Warm Pad", "Older" }));
    EXPECT_FALSE (juce::File (record->trashPath).exists());
    EXPECT_EQ (trashList().size(), 1) << "the other removal stays in the Trash";

    // Undo when the path is taken again: nothing is written.
    EXPECT_FALSE (library->restoreTrashedFile (second));
    EXPECT_EQ (bytesOf (file), "{\"pad\":true}\r\n");
    EXPECT_TRUE (juce::File (second.trashPath).existsAsFile());
}

TEST_F (TrashTest, AFileWhoseNameIsNotTextGoesToTheTrashAndComesBackByItsRealName)
{
    // An over-long slash: two bytes that are not UTF-8, shown as two U+FFFD.
    ASSERT_TRUE (documentsPresets().createDirectory().wasOk());
    const std::string name = "\xc0\xaf Pad.json";
    const std::string path = documentsPresets().getFullPathName().toStdString() + "/" + name;
    const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (::write (fd, "{\"pad\":2}", 9), 9);
    ::close (fd);
    const juce::File file (juce::String (juce::CharPointer_UTF8 (path.c_str())));
    ASSERT_TRUE (PresetFiles::setModificationTimeMs (file, localTimeMs (10, 0)));

    const auto library = makeLibrary();
    const auto entries = library->entriesFor (Tab::my_presets, {});
    ASSERT_EQ (entries.size(), 1);
    EXPECT_EQ (entries[0].info.name.toStdString(), "\xef\xbf\xbd\xef\xbf\xbd Pad");

    PresetLibrary::TrashedFile record;
    EXPECT_EQ (library->moveToTrash (entries[0], record), "");
    struct stat info {};
    EXPECT_NE (::lstat (path.c_str(), &info), 0) << "moved away";
    EXPECT_EQ (std::string (record.path.toRawUTF8()), path);
    EXPECT_EQ (record.contents.toString(), "{\"pad\":2}");
    EXPECT_TRUE (library->entriesFor (Tab::my_presets, {}).isEmpty());

    // In the Trash under its own name, its recorded path escaped byte by byte as the desktop's
    // tools read it.
    const auto trash = home.getChildFile (".local/share/Trash").getFullPathName().toStdString();
    EXPECT_EQ (std::string (record.trashPath.toRawUTF8()), trash + "/files/" + name);
    EXPECT_EQ (::lstat ((trash + "/files/" + name).c_str(), &info), 0);
    const auto infoText = bytesOf (juce::File (juce::String (juce::CharPointer_UTF8 ((trash + "/info/" + name + ".trashinfo").c_str()))));
    EXPECT_NE (infoText.find ("/My%20Presets/%C0%AF%20Pad.json\n"), std::string::npos) << infoText;

    // Undo puts it back by its real name, with its bytes and time.
    EXPECT_TRUE (library->restoreTrashedFile (record));
    EXPECT_EQ (bytesOf (file), "{\"pad\":2}");
    EXPECT_EQ (PresetFiles::modificationTimeMs (file), localTimeMs (10, 0));
    EXPECT_NE (::lstat ((trash + "/files/" + name).c_str(), &info), 0) << "out of the Trash";
    ASSERT_EQ (library->entriesFor (Tab::my_presets, {}).size(), 1);
    EXPECT_EQ (std::string (library->entriesFor (Tab::my_presets, {})[0].filePath.toRawUTF8()), path);
    ::unlink (path.c_str());
}

TEST_F (TrashTest, FilesWhoseNamesShowAlikeAreEachLoadedSavedTrashedAndRestoredByTheirOwnBytes)
{
    // Two names that are not UTF-8 (Latin-1 files copied from an older system) show alike, as
    // "Lead \uFFFD", and so does a real "Lead \uFFFD.json" beside them: every action on an entry
    // reaches that entry's own file, and the others keep their bytes.
    const std::string shown = "Lead \xef\xbf\xbd";
    const auto shownName = juce::String::fromUTF8 (shown.c_str());
    const auto folder = documentsPresets().getFullPathName().toStdString();
    const auto trash = home.getChildFile (".local/share/Trash").getFullPathName().toStdString();
    const struct
    {
        std::string name, id, recorded; // the file's name, its entry's id, its path as the Trash records it
    } files[] = {
        { "Lead \x80.json", "file/Lead /80.json", "/My%20Presets/Lead%20%80.json\n" },
        { "Lead \x81.json", "file/Lead /81.json", "/My%20Presets/Lead%20%81.json\n" },
        { shown + ".json", "file/" + shown + ".json", "/My%20Presets/Lead%20%EF%BF%BD.json\n" },
    };

    for (const size_t count : { 2, 3 })
    {
        SCOPED_TRACE (count == 2 ? "two names that are not UTF-8" : "with a real Lead \uFFFD.json beside them");
        ASSERT_TRUE (documentsPresets().createDirectory().wasOk());
        std::vector<std::string> onDisk;
        for (size_t i = 0; i < count; ++i)
        {
            onDisk.push_back ("{\"was\":" + std::to_string (i) + "}");
            writeRaw (folder + "/" + files[i].name, onDisk[i], localTimeMs (9, (int) i));
        }
        const auto unchangedExcept = [&] (size_t changed) {
            for (size_t j = 0; j < count; ++j)
                if (j != changed)
                    EXPECT_EQ (readRaw (folder + "/" + files[j].name), onDisk[j]) << "file " << j;
        };

        const auto library = makeLibrary();
        const auto entryOf = [&] (size_t i) {
            for (const auto& entry : library->entriesFor (Tab::my_presets, {}))
                if (entry.filePath.toStdString() == folder + "/" + files[i].name)
                    return entry;
            ADD_FAILURE() << "no entry for file " << i;
            return PresetLibrary::Entry {};
        };

        // One entry a file, each shown alike, with an id of its own, loading its own bytes; the real
        // name's id is the one it always had.
        ASSERT_EQ (library->entriesFor (Tab::my_presets, {}).size(), (int) count);
        for (size_t i = 0; i < count; ++i)
        {
            auto entry = entryOf (i);
            EXPECT_EQ (entry.info.name.toStdString(), shown);
            EXPECT_EQ (entry.info.id.toStdString(), files[i].id);
            ASSERT_TRUE (entry.loadData());
            EXPECT_EQ (entry.info.data.toStdString(), onDisk[i]);
        }

        // Saved over by its shown name with its own file as the replaceable one: that file alone
        // changes. Without a replaceable file the name is taken.
        for (size_t i = 0; i < count; ++i)
        {
            SCOPED_TRACE ("saving over file " + std::to_string (i));
            const auto saved = library->saveAs ("{\"saved\":" + std::to_string (i) + "}", shownName, entryOf (i).filePath);
            EXPECT_EQ (saved.filePath.toStdString(), folder + "/" + files[i].name);
            EXPECT_EQ (saved.info.id.toStdString(), files[i].id);
            const auto now = readRaw (folder + "/" + files[i].name);
            EXPECT_NE (now.find ("\"saved\": " + std::to_string (i)), std::string::npos) << now;
            onDisk[i] = now;
            unchangedExcept (i);
            EXPECT_EQ (library->findListedPresetFile (shownName, entryOf (i).filePath).toStdString(), folder + "/" + files[i].name);
        }
        EXPECT_TRUE (library->saveAs ("{}", shownName, {}).filePath.isEmpty());
        unchangedExcept (count);
        EXPECT_EQ (rawNamesIn (folder).size(), count);

        // Moved to the Trash under its own name and brought back from it.
        for (size_t i = 0; i < count; ++i)
        {
            SCOPED_TRACE ("trashing file " + std::to_string (i));
            PresetLibrary::TrashedFile record;
            EXPECT_EQ (library->moveToTrash (entryOf (i), record), "");
            EXPECT_EQ (readRaw (folder + "/" + files[i].name), "(none)");
            unchangedExcept (i);
            EXPECT_EQ (rawNamesIn (trash + "/files"), std::vector<std::string> { files[i].name });
            EXPECT_EQ (rawNamesIn (trash + "/info"), std::vector<std::string> { files[i].name + ".trashinfo" });
            EXPECT_EQ (readRaw (trash + "/files/" + files[i].name), onDisk[i]);
            const auto info = readRaw (trash + "/info/" + files[i].name + ".trashinfo");
            EXPECT_NE (info.find (files[i].recorded), std::string::npos) << info;
            EXPECT_EQ (library->entriesFor (Tab::my_presets, {}).size(), (int) count - 1);

            EXPECT_TRUE (library->restoreTrashedFile (record));
            EXPECT_EQ (readRaw (folder + "/" + files[i].name), onDisk[i]);
            unchangedExcept (i);
            EXPECT_TRUE (rawNamesIn (trash + "/files").empty());
            EXPECT_TRUE (rawNamesIn (trash + "/info").empty());
            EXPECT_EQ (entryOf (i).info.id.toStdString(), files[i].id);
        }

        // The framework's own removal of the folders meets these names otherwise.
        runShell ("rm -rf " + shellQuote (documentsPresets().getFullPathName()) + " " + shellQuote (juce::String (trash)));
    }
}

TEST_F (TrashTest, AFileWhoseNameBeginsWithATildeIsReachedInMyPresetsWhateverTheWorkingFolder)
{
    // The working folder holds a file of the same name, which no action may touch.
    const auto work = root.get().getFullPathName().toStdString() + "/work";
    const auto folder = documentsPresets().getFullPathName().toStdString();
    const auto trash = home.getChildFile (".local/share/Trash").getFullPathName().toStdString();
    ASSERT_TRUE (juce::File (work).createDirectory().wasOk());
    ASSERT_TRUE (documentsPresets().createDirectory().wasOk());
    writeRaw (work + "/~x.json", "{\"decoy\":1}", localTimeMs (7, 0));
    writeRaw (folder + "/~x.json", "{\"mine\":1}", localTimeMs (9, 0));
    const auto elsewhere = root.get().getFullPathName().toStdString() + "/elsewhere";
    ASSERT_TRUE (juce::File (elsewhere).createDirectory().wasOk());
    writeRaw (elsewhere + "/~w.json", "{\"imported\":1}", localTimeMs (8, 0));
    const auto decoyTime = PresetFiles::modificationTimeMs (juce::File (work + "/~x.json"));
    const ScopedWorkingFolder inWork (work);

    const auto library = makeLibrary();
    ASSERT_EQ (namesOf (library->entriesFor (Tab::my_presets, {})), (juce::StringArray { "~x" }));
    auto entry = library->entriesFor (Tab::my_presets, {})[0];
    EXPECT_EQ (entry.filePath.toStdString(), folder + "/~x.json");
    EXPECT_EQ (entry.info.id, "file/~x.json");
    ASSERT_TRUE (entry.loadData());
    EXPECT_EQ (entry.info.data, "{\"mine\":1}");
    EXPECT_EQ (PresetLibrary::findPresetFileOnDisk ("~x").toStdString(), folder + "/~x.json");

    // Saved over, and saved, copied and imported under new names beginning with "~".
    EXPECT_EQ (library->saveAs ("{\"saved\":1}", "~x", entry.filePath).filePath.toStdString(), folder + "/~x.json");
    EXPECT_NE (readRaw (folder + "/~x.json").find ("\"saved\": 1"), std::string::npos);
    EXPECT_EQ (library->saveAs ("{\"new\":1}", "~y", {}).filePath.toStdString(), folder + "/~y.json");
    EXPECT_NE (readRaw (folder + "/~y.json").find ("\"new\": 1"), std::string::npos);
    PresetInfo opened;
    opened.name = "~x";
    opened.data = juce::JSON::toString (juce::JSON::parse (presetDescribedAs ("copied")), true);
    EXPECT_EQ (library->copyIntoMyPresets (opened).filePath.toStdString(), folder + "/~x2.json");
    EXPECT_EQ (readRaw (folder + "/~x2.json"), opened.data.toStdString());
    juce::StringArray rejected;
    const auto imported = library->importFiles ({ juce::String (elsewhere + "/~w.json") }, rejected);
    ASSERT_EQ (imported.size(), 1);
    EXPECT_TRUE (rejected.isEmpty());
    EXPECT_EQ (imported[0].filePath.toStdString(), folder + "/~w.json");
    EXPECT_EQ (readRaw (folder + "/~w.json"), "{\"imported\":1}");

    // To the Trash and back.
    const auto saved = readRaw (folder + "/~x.json");
    PresetLibrary::TrashedFile record;
    EXPECT_EQ (library->moveToTrash (PresetLibrary::entryForFile (juce::String (folder + "/~x.json")), record), "");
    EXPECT_EQ (readRaw (folder + "/~x.json"), "(none)");
    EXPECT_EQ (rawNamesIn (trash + "/files"), std::vector<std::string> { "~x.json" });
    EXPECT_EQ (readRaw (trash + "/files/~x.json"), saved);
    EXPECT_NE (readRaw (trash + "/info/~x.json.trashinfo").find ("/My%20Presets/~x.json\n"), std::string::npos);
    EXPECT_TRUE (library->restoreTrashedFile (record));
    EXPECT_EQ (readRaw (folder + "/~x.json"), saved);
    EXPECT_TRUE (rawNamesIn (trash + "/files").empty());
    EXPECT_TRUE (rawNamesIn (trash + "/info").empty());

    // Nothing outside My Presets was touched.
    EXPECT_EQ (rawNamesIn (work), std::vector<std::string> { "~x.json" });
    EXPECT_EQ (readRaw (work + "/~x.json"), "{\"decoy\":1}");
    EXPECT_EQ (PresetFiles::modificationTimeMs (juce::File (work + "/~x.json")), decoyTime);
    EXPECT_EQ (rawNamesIn (elsewhere), std::vector<std::string> { "~w.json" });
    EXPECT_EQ (rawNamesIn (folder), (std::vector<std::string> { "~w.json", "~x.json", "~x2.json", "~y.json" }));
}

TEST_F (TrashTest, UndoAfterTheNameWasSavedAgainDoesNothing)
{
    const auto library = makeLibrary();
    const auto saved = library->saveAs ("{\"v\":1}", "Verse", {});
    ASSERT_FALSE (saved.filePath.isEmpty());
    EXPECT_TRUE (saved.filePath.startsWith (documentsPresets().getFullPathName()));

    PresetLibrary::TrashedFile record;
    EXPECT_EQ (library->moveToTrash (saved, record), "");
    const auto again = library->saveAs ("{\"v\":2}", "Verse", {});
    ASSERT_EQ (again.filePath, saved.filePath);

    EXPECT_FALSE (library->restoreTrashedFile (record));
    EXPECT_EQ (juce::JSON::parse (juce::File (saved.filePath))["v"].toString(), "2");
    EXPECT_TRUE (juce::File (record.trashPath).existsAsFile()) << "still in the Trash to restore from there";
}

TEST_F (TrashTest, UndoRefusesEmptyRecordsAndEmptyFiles)
{
    const auto library = makeLibrary();
    const auto empty = writeFile (documentsPresets().getChildFile ("Empty.json"), "", localTimeMs (8, 0));
    PresetLibrary::TrashedFile record;
    EXPECT_EQ (library->moveToTrash (PresetLibrary::entryForFile (empty.getFullPathName()), record), "");
    EXPECT_FALSE (empty.exists());
    EXPECT_FALSE (library->restoreTrashedFile (record));
    EXPECT_FALSE (empty.exists());
    EXPECT_FALSE (library->restoreTrashedFile (PresetLibrary::TrashedFile {}));

    // An entry without a file changes nothing.
    PresetLibrary::TrashedFile untouched;
    EXPECT_EQ (library->moveToTrash (PresetLibrary::Entry {}, untouched), "");
    EXPECT_EQ (library->moveToTrash (PresetLibrary::entryForFile (documentsPresets().getFullPathName()), untouched), "");
    EXPECT_TRUE (untouched.path.isEmpty());

    // Undo recreates a missing folder.
    const auto lone = writeFile (documentsPresets().getChildFile ("Lone.json"), "{}", localTimeMs (8, 0));
    PresetLibrary::TrashedFile loneRecord;
    EXPECT_EQ (library->moveToTrash (PresetLibrary::entryForFile (lone.getFullPathName()), loneRecord), "");
    documentsPresets().deleteRecursively();
    EXPECT_TRUE (library->restoreTrashedFile (loneRecord));
    EXPECT_EQ (bytesOf (lone), "{}");
}

TEST_F (TrashTest, AFileOnAnotherFileSystemGoesToThatVolumesTrash)
{
    // /dev/shm is a memory file system of its own; the home (and its Trash) stays on /tmp's.
    const juce::File shm ("/dev/shm");
    struct stat a {}, b {};
    if (::stat ("/dev/shm", &a) != 0 || ::stat (home.getFullPathName().toRawUTF8(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system";
    const VolumeTrashTurn turn;

    const auto volumeTrash = shm.getChildFile (".Trash-" + juce::String ((int) ::getuid()));
    const bool trashExisted = volumeTrash.exists();
    const auto place = shm.getChildFile ("kestrunel-test-" + juce::Uuid().toString());
    writeFile (home.getChildFile (".config/user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"" + place.getFullPathName() + "\"\n", 0);

    const auto file = writeFile (place.getChildFile ("Zarmik/My Presets/Far.json"), "{\"far\":1}", localTimeMs (10, 0));
    const auto library = makeLibrary();
    ASSERT_EQ (namesOf (library->entriesFor (Tab::my_presets, {})), (juce::StringArray { "Far" })) << "Documents from user-dirs.dirs";

    PresetLibrary::TrashedFile record;
    EXPECT_EQ (library->moveToTrash (library->entriesFor (Tab::my_presets, {})[0], record), "");
    EXPECT_FALSE (file.exists());
    EXPECT_TRUE (record.trashPath.startsWith (volumeTrash.getFullPathName() + "/files/")) << record.trashPath;
    const auto info = volumeTrash.getChildFile ("info").getChildFile (juce::File (record.trashPath).getFileName() + ".trashinfo");
    EXPECT_TRUE (info.loadFileAsString().contains ("\nPath=" + place.getFileName() + "/Zarmik/My%20Presets/Far.json\n"))
        << info.loadFileAsString();
    EXPECT_TRUE (runShell ("trash-list 2>/dev/null").contains (file.getFullPathName()));

    EXPECT_TRUE (library->restoreTrashedFile (record));
    EXPECT_EQ (bytesOf (file), "{\"far\":1}");
    EXPECT_FALSE (info.exists());

    place.deleteRecursively();
    if (! trashExisted)
        volumeTrash.deleteRecursively();
}

TEST_F (TrashTest, AVolumesSharedTrashIsUsedOnlyWhenItIsARealStickyFolder)
{
    // Someone plants /dev/shm/.Trash: a link to a sticky folder of theirs, or a folder without the
    // sticky bit. Neither is the shared Trash; the file goes to the user's own .Trash-$uid.
    const juce::File shm ("/dev/shm");
    struct stat a {}, b {};
    if (::stat ("/dev/shm", &a) != 0 || ::stat (home.getFullPathName().toRawUTF8(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system";
    const VolumeTrashTurn turn;
    const auto shared = shm.getChildFile (".Trash");
    struct stat existing {};
    if (::lstat (shared.getFullPathName().toRawUTF8(), &existing) == 0)
        GTEST_SKIP() << "/dev/shm/.Trash is there already";

    const auto uid = juce::String ((int) ::getuid());
    const auto ownTrash = shm.getChildFile (".Trash-" + uid);
    const bool ownTrashExisted = ownTrash.exists();
    const auto place = shm.getChildFile ("kestrunel-test-" + juce::Uuid().toString());
    const auto planted = place.getChildFile ("planted");
    ASSERT_TRUE (planted.createDirectory());
    ASSERT_EQ (::chmod (planted.getFullPathName().toRawUTF8(), 01777), 0);
    writeFile (home.getChildFile (".config/user-dirs.dirs"), "XDG_DOCUMENTS_DIR=\"" + place.getFullPathName() + "\"\n", 0);

    struct Case
    {
        const char* what;
        std::function<bool()> plant;
    };
    const Case cases[] = {
        { "a link to a sticky folder", [&] { return ::symlink (planted.getFullPathName().toRawUTF8(), shared.getFullPathName().toRawUTF8()) == 0; } },
        { "a folder without the sticky bit", [&] { return ::mkdir (shared.getFullPathName().toRawUTF8(), 0777) == 0 && ::chmod (shared.getFullPathName().toRawUTF8(), 0777) == 0; } },
    };
    for (const auto& c : cases)
    {
        ASSERT_TRUE (c.plant()) << c.what;
        const auto file = writeFile (place.getChildFile ("Zarmik/My Presets/Far.json"), "{\"far\":1}", localTimeMs (10, 0));
        const auto library = makeLibrary();
        PresetLibrary::TrashedFile record;
        EXPECT_EQ (library->moveToTrash (PresetLibrary::entryForFile (file.getFullPathName()), record), "") << c.what;
        EXPECT_TRUE (record.trashPath.startsWith (ownTrash.getFullPathName() + "/files/")) << c.what << ": " << record.trashPath;
        EXPECT_EQ (planted.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 0) << c.what;
        EXPECT_TRUE (library->restoreTrashedFile (record)) << c.what;
        ::unlink (shared.getFullPathName().toRawUTF8());
        ::rmdir (shared.getFullPathName().toRawUTF8());
    }

    place.deleteRecursively();
    if (! ownTrashExisted)
        ownTrash.deleteRecursively();
}

TEST_F (TrashTest, WhenTheTrashCannotTakeTheFileItIsDeletedAndTheRecordSaysSo)
{
    // The Trash's place is taken by a plain file.
    Testing::ScopedEnv dataHome ("XDG_DATA_HOME", home.getChildFile ("data").getFullPathName().toStdString());
    writeFile (home.getChildFile ("data/Trash"), "in the way", 0);
    const auto file = writeFile (documentsPresets().getChildFile ("Doomed.json"), "{\"d\":1}", localTimeMs (10, 0));
    const auto library = makeLibrary();

    PresetLibrary::TrashedFile record;
    EXPECT_EQ (library->moveToTrash (PresetLibrary::entryForFile (file.getFullPathName()), record), "");
    EXPECT_FALSE (file.exists());
    EXPECT_TRUE (record.trashPath.isEmpty()) << "deleted, not in any Trash";
    EXPECT_TRUE (library->restoreTrashedFile (record)) << "Undo still has the bytes";
    EXPECT_EQ (bytesOf (file), "{\"d\":1}");
}

TEST_F (LibraryTest, WithASettingsFolderSetRemovalDeletesTheFile)
{
    const auto file = writeFile (preset ("Test.json"), "{\"t\":1}", localTimeMs (10, 0));
    const auto library = makeLibrary();
    ChangeCounter changes (*library);
    runPostedMessages();
    changes.count = 0;

    PresetLibrary::TrashedFile record;
    EXPECT_EQ (library->moveToTrash (library->entriesFor (Tab::my_presets, {})[0], record), "");
    EXPECT_FALSE (file.exists());
    EXPECT_TRUE (record.trashPath.isEmpty());
    EXPECT_FALSE (home.getChildFile (".local/share/Trash").exists());
    EXPECT_TRUE (library->entriesFor (Tab::my_presets, {}).isEmpty());
    runPostedMessages();
    EXPECT_EQ (changes.count, 1);

    EXPECT_TRUE (library->restoreTrashedFile (record));
    EXPECT_EQ (PresetLibrary::entryForFile (file.getFullPathName()).timeMs, localTimeMs (10, 0));
}

namespace
{
// The community client's threads make the cover folder while the message thread makes the
// preset folder beside it: every one of them must find its folder made, whoever made which level.
TEST (PresetFolders, ThreadsMakingTheSameFoldersAtOnceAllFindThemMade)
{
    const auto root = juce::File::createTempFile ("folders");
    ASSERT_TRUE (root.createDirectory());
    constexpr int threads = 8, rounds = 40;
    int failures = 0;
    for (int round = 0; round < rounds; ++round)
    {
        const auto folder = root.getChildFile (juce::String (round)).getChildFile ("a/b/c/d");
        std::atomic<int> ready { 0 };
        std::atomic<int> failed { 0 };
        std::vector<std::thread> makers;
        for (int t = 0; t < threads; ++t)
            makers.emplace_back ([&] {
                // Everyone starts together, so that the levels are made side by side.
                ready.fetch_add (1);
                while (ready.load() < threads)
                    std::this_thread::yield();
                if (! PresetFiles::makeFolder (folder))
                    failed.fetch_add (1);
            });
        for (auto& m : makers)
            m.join();
        failures += failed.load();
        EXPECT_TRUE (folder.isDirectory());
    }
    EXPECT_EQ (failures, 0);
    root.deleteRecursively();
}
} // namespace
