// The library's lists: the five tabs, local search, the My Presets scan, file entries, the
// source-filter setting and analytics properties.
#include "LibraryTestSupport.h"

#include "processor/BuiltInPresets.h"
#include "services/CloudConfig.h"
#include "services/DeviceSettings.h"
#include "services/SharedInstance.h"
#include "services/TokenStore.h"

#include <cctype>

using namespace Kestrunel;
using namespace KestrunelTest;
using Tab = PresetLibrary::Tab;

namespace
{
// Copies the text to a std::string and lowers it byte by byte; each byte goes to std::tolower as
// unsigned char, because a byte above 127 held in a plain char would be negative, and std::tolower
// does not accept negative values. In the default C locale only ASCII letters change.
std::string lowerAscii (const juce::String& text)
{
    std::string s = text.toStdString();
    for (auto& c : s)
        c = (char) std::tolower ((unsigned char) c);
    return s;
}

// The test's own model of search: true when the word is a substring of the lowered name, author or
// description. Only the fields are lowered, so the word must already be lower case.
bool containsWord (const PresetInfo& info, const std::string& word)
{
    for (const auto* field : { &info.name, &info.author, &info.description })
        if (lowerAscii (*field).find (word) != std::string::npos)
            return true;
    return false;
}
} // namespace

// Each row pairs a tab with its name, its scope and its cloud list kind. Only the three community
// tabs carry a list kind; the factory and my_presets tabs expect std::nullopt.
TEST (PresetLibraryNames, TabsScopesAndListKinds)
{
    struct Row { Tab tab; const char* name; PresetLibrary::Scope scope; std::optional<PresetCloud::ListKind> kind; };
    const Row rows[] {
        { Tab::factory, "factory", PresetLibrary::Scope::factory, std::nullopt },
        { Tab::my_presets, "my_presets", PresetLibrary::Scope::my_presets, std::nullopt },
        { Tab::favorited, "favorited", PresetLibrary::Scope::community, PresetCloud::ListKind::favorited },
        { Tab::featured, "featured", PresetLibrary::Scope::community, PresetCloud::ListKind::featured },
        { Tab::new_, "new", PresetLibrary::Scope::community, PresetCloud::ListKind::new_ },
    };
    for (const auto& row : rows)
    {
        EXPECT_EQ (PresetLibrary::tabName (row.tab), row.name);
        EXPECT_EQ (PresetLibrary::scopeOf (row.tab), row.scope);
        EXPECT_EQ (PresetLibrary::listKindOf (row.tab), row.kind);
    }
    // Tab 5 is one past the five tabs, so this checks that an unknown tab gets an empty name.
    EXPECT_EQ (PresetLibrary::tabName ((Tab) 5), "");
    EXPECT_EQ (PresetLibrary::scopeName (PresetLibrary::Scope::factory), "factory");
    EXPECT_EQ (PresetLibrary::scopeName (PresetLibrary::Scope::my_presets), "my_presets");
    EXPECT_EQ (PresetLibrary::scopeName (PresetLibrary::Scope::community), "community");
    // Scope 3 is one past the three scopes and likewise gets an empty name.
    EXPECT_EQ (PresetLibrary::scopeName ((PresetLibrary::Scope) 3), "");
}

TEST_F (LibraryTest, FactoryTabListsTheBuiltInPresetsAndSearchesNameAuthorAndDescription)
{
    const auto library = makeLibrary();
    const auto all = library->entriesFor (Tab::factory, {});
    // 62 is the 5 starter presets followed by the 57 factory presets.
    ASSERT_EQ (all.size(), 62);
    for (int i = 0; i < all.size(); ++i)
    {
        // The first five indices map into the starter list and the rest into the factory list
        // shifted by five. For example, i = 7 is compared with factoryPresets()[2].
        const auto& expected = i < 5 ? makeStarterPresets()[i] : factoryPresets()[i - 5];
        EXPECT_EQ (all[i].info.id, expected.id);
        EXPECT_EQ (all[i].kind, PresetLibrary::EntryKind::builtIn);
        EXPECT_TRUE (all[i].filePath.isEmpty());
        EXPECT_EQ (all[i].timeMs, 0);
        EXPECT_EQ (all[i].likeCount, 0);
        EXPECT_TRUE (all[i].cloud.id.isEmpty());
    }
    // The factory tab is local, so its status is loaded whatever the search text is.
    EXPECT_EQ (library->listStatus (Tab::factory, "anything"), PresetCloud::LoadState::loaded);

    // The author matches every built-in preset.
    EXPECT_EQ (library->entriesFor (Tab::factory, "zarmik").size(), 62);

    // Blanks around, mixed case: every preset with the word in one of its three fields, in order.
    for (const char* word : { "tuning", "vocoder", "chorus", "lead" })
    {
        // Built with containsWord over the unfiltered list, so the expected ids keep factory
        // order. The comparison then checks both the filter and the order.
        juce::StringArray expected;
        for (const auto& e : all)
            if (containsWord (e.info, word))
                expected.add (e.info.id);
        // Each word must match some presets but not all 62. Otherwise an empty result or an
        // unfiltered one could pass.
        ASSERT_FALSE (expected.isEmpty()) << word;
        ASSERT_LT (expected.size(), 62) << word;

        // Builds text with two leading blanks, upper case at even indices and a trailing blank and
        // tab. For example, "lead" becomes "  LeAd \t", which search must trim and compare without
        // case.
        juce::String mixed ("  ");
        for (int i = 0; word[i] != 0; ++i)
            mixed << (char) (i % 2 == 0 ? std::toupper (word[i]) : word[i]);
        mixed << " \t";
        juce::StringArray found;
        for (const auto& e : library->entriesFor (Tab::factory, mixed))
            found.add (e.info.id);
        EXPECT_EQ (found, expected) << word;
    }
    EXPECT_TRUE (library->entriesFor (Tab::factory, "no such preset anywhere").isEmpty());
}

TEST_F (LibraryTest, MissingOrEmptyFolderListsNothingAndStillSendsAChangeMessage)
{
    const auto library = makeLibrary();
    ChangeCounter changes (*library);
    // Messages posted while the library was built are drained and the counter reset, so only the
    // rescans are counted.
    runPostedMessages();
    changes.count = 0;

    EXPECT_TRUE (library->entriesFor (Tab::my_presets, {}).isEmpty());
    // A rescan with no folder present still broadcasts exactly one change.
    library->rescan();
    runPostedMessages();
    EXPECT_EQ (changes.count, 1);
    EXPECT_FALSE (myFolder().exists()) << "a scan never creates the folder";

    myFolder().createDirectory();
    library->rescan();
    runPostedMessages();
    EXPECT_EQ (changes.count, 2);
    EXPECT_TRUE (library->entriesFor (Tab::my_presets, {}).isEmpty());
}

TEST_F (LibraryTest, MyPresetsListsJsonFilesDirectlyInTheFolderNewestFirst)
{
    // Each file gets its own modification time, so the list order can only come from sorting by
    // time.
    writeFile (preset ("Ten.json"), "{}", localTimeMs (10, 0));
    writeFile (preset ("TenFive.json"), "{}", localTimeMs (10, 5));
    writeFile (preset ("NineFiftyFive.json"), "{}", localTimeMs (9, 55));
    // The upper-case extension is still listed, so the .json test ignores case.
    writeFile (preset ("Capitals.JSON"), "{}", localTimeMs (8, 0));
    // A name starting with a dot is listed too; hidden names are not skipped.
    writeFile (preset (".Hidden.json"), "{}", localTimeMs (7, 0));
    writeFile (preset ("two.dots.json"), "{}", localTimeMs (6, 0));
    // The .txt file, the nested file and the directory named Folder.json are all left out, even
    // though two of them carry the latest time.
    writeFile (preset ("Notes.txt"), "{}", localTimeMs (11, 0));
    writeFile (preset ("sub").getChildFile ("Nested.json"), "{}", localTimeMs (11, 0));
    preset ("Folder.json").createDirectory();

    const auto library = makeLibrary();
    const auto entries = library->entriesFor (Tab::my_presets, {});
    // Newest first: 10:05, 10:00, 9:55, 8:00, 7:00, 6:00. Only the last extension is stripped from
    // the name, so "two.dots.json" shows as "two.dots".
    EXPECT_EQ (namesOf (entries), (juce::StringArray { "TenFive", "Ten", "NineFiftyFive", "Capitals", ".Hidden", "two.dots" }));

    const auto& first = entries.getReference (0);
    EXPECT_EQ (first.kind, PresetLibrary::EntryKind::file);
    // A file in the folder gets "file/" plus its file name, extension included, as its id.
    EXPECT_EQ (first.info.id, "file/TenFive.json");
    EXPECT_EQ (first.info.source, PresetSource::file);
    EXPECT_EQ (first.filePath, preset ("TenFive.json").getFullPathName());
    EXPECT_EQ (first.info.file_path, first.filePath);
    EXPECT_EQ (first.timeMs, localTimeMs (10, 5));
    EXPECT_TRUE (first.info.data.isEmpty()) << "the scan reads no contents";
    EXPECT_TRUE (first.info.author.isEmpty());

    // Search looks at the name only (author and description of a file are empty), any case.
    EXPECT_EQ (namesOf (library->entriesFor (Tab::my_presets, " ten ")), (juce::StringArray { "TenFive", "Ten" }));
    // Upper-case "DOTS" finds "two.dots", so name search ignores case.
    EXPECT_EQ (namesOf (library->entriesFor (Tab::my_presets, "DOTS")), (juce::StringArray { "two.dots" }));
    EXPECT_TRUE (library->entriesFor (Tab::my_presets, "My Presets").isEmpty()) << "the folder path is not searched";
    EXPECT_TRUE (library->entriesFor (Tab::my_presets, "json").isEmpty()) << "nor the extension";
}

TEST_F (LibraryTest, ScanFollowsFilesAddedChangedAndRemovedByAnotherProgram)
{
    writeFile (preset ("Old.json"), "{}", localTimeMs (9, 0));
    writeFile (preset ("Gone.json"), "{}", localTimeMs (9, 30));
    const auto library = makeLibrary();
    EXPECT_EQ (namesOf (library->entriesFor (Tab::my_presets, {})), (juce::StringArray { "Gone", "Old" }));

    // Another program (a shell, as a file manager or the other product would) changes the folder.
    const auto dir = shellQuote (myFolder().getFullPathName());
    // Starts at -1 so that a runShell which never sets the exit code fails the assertion.
    int code = -1;
    // In one command, New.json is created, Old.json's time is moved past New.json's, and Gone.json
    // is deleted, all without going through the library.
    runShell ("cd " + dir + " && printf '{}' > New.json && touch -d '2026-03-14 10:30:00' New.json"
              " && touch -d '2026-03-14 11:00:00' Old.json && rm Gone.json", &code);
    ASSERT_EQ (code, 0);

    // Not watched: the list changes at the next scan.
    EXPECT_EQ (library->entriesFor (Tab::my_presets, {}).size(), 2);
    library->rescan();
    const auto entries = library->entriesFor (Tab::my_presets, {});
    // Old.json now carries 11:00, later than New.json's 10:30, so it moves to the front.
    EXPECT_EQ (namesOf (entries), (juce::StringArray { "Old", "New" }));
    EXPECT_EQ (entries[0].timeMs, localTimeMs (11, 0));
    EXPECT_EQ (entries[1].timeMs, localTimeMs (10, 30));
}

TEST_F (LibraryTest, EntryForFileTellsMyPresetsFromOpenedFiles)
{
    // The extra 345 ms checks that the entry keeps sub-second precision.
    const auto inside = writeFile (preset ("Warm.Lead.json"), "{}", localTimeMs (12, 0) + 345);
    const auto outside = writeFile (root.get().getChildFile ("elsewhere").getChildFile ("Warm.Lead.json"), "{}", localTimeMs (12, 1));

    // This file sits directly in the My Presets folder, so its id is "file/" plus the file name.
    const auto a = PresetLibrary::entryForFile (inside.getFullPathName());
    EXPECT_EQ (a.info.id, "file/Warm.Lead.json");
    EXPECT_EQ (a.info.name, "Warm.Lead");
    EXPECT_EQ (a.timeMs, localTimeMs (12, 0) + 345) << "milliseconds kept";
    EXPECT_EQ (a.kind, PresetLibrary::EntryKind::file);

    // The same file name outside the folder gets "opened/" plus the full path, so the two files
    // keep distinct ids.
    const auto b = PresetLibrary::entryForFile (outside.getFullPathName());
    EXPECT_EQ (b.info.id, "opened/" + outside.getFullPathName());
    EXPECT_EQ (b.info.name, "Warm.Lead");
    EXPECT_EQ (b.info.source, PresetSource::file);
    EXPECT_TRUE (b.info.isOpenedFile());

    // Folder names differ in letter case here: a folder "my presets" beside "My Presets" is another folder.
    const auto otherCase = writeFile (settingsDir.getChildFile ("my presets").getChildFile ("X.json"), "{}", 0);
    EXPECT_EQ (PresetLibrary::entryForFile (otherCase.getFullPathName()).info.id, "opened/" + otherCase.getFullPathName());

    // A path with a backslash is one name on this platform.
    const auto backslash = writeFile (root.get().getChildFile ("a\\b.json"), "{}", 0);
    // Only the ".json" suffix is removed: "a\\b.json" gives the name "a\\b".
    EXPECT_EQ (PresetLibrary::entryForFile (backslash.getFullPathName()).info.name, "a\\b");

    // Missing file: time 0; no dot: the whole name.
    const auto missing = PresetLibrary::entryForFile (myFolder().getChildFile ("NoDot").getFullPathName());
    // A missing file yields time 0 rather than a failure.
    EXPECT_EQ (missing.timeMs, 0);
    EXPECT_EQ (missing.info.name, "NoDot");
}

TEST_F (LibraryTest, LoadDataReadsAFileEntryOnlyOnce)
{
    const auto file = writeFile (preset ("A.json"), "{\"name\":\"A\"}", 0);
    auto entry = PresetLibrary::entryForFile (file.getFullPathName());
    // The first call reads the file text into info.data.
    EXPECT_TRUE (entry.loadData());
    EXPECT_EQ (entry.info.data, "{\"name\":\"A\"}");
    file.deleteFile();
    // The file is gone, yet the call still succeeds: loadData checks the data it already carries
    // before it looks at the disk.
    EXPECT_TRUE (entry.loadData()) << "data already carried";

    PresetLibrary::Entry missing = PresetLibrary::entryForFile (file.getFullPathName());
    // A fresh entry for the deleted path has no data and no file, so loading fails.
    EXPECT_FALSE (missing.loadData());
    PresetLibrary::Entry folder = PresetLibrary::entryForFile (myFolder().getFullPathName());
    // A directory path cannot be read as a preset.
    EXPECT_FALSE (folder.loadData());
    PresetLibrary::Entry none;
    // A default entry has no path at all.
    EXPECT_FALSE (none.loadData());
    const auto empty = writeFile (preset ("Empty.json"), "", 0);
    auto emptyEntry = PresetLibrary::entryForFile (empty.getFullPathName());
    // An empty file also fails, so empty data never counts as loaded.
    EXPECT_FALSE (emptyEntry.loadData());
}

TEST_F (LibraryTest, CommunityTabsWaitForTheSearchOfTheirOwnText)
{
    const auto library = makeLibrary();
    for (auto tab : { Tab::favorited, Tab::featured, Tab::new_ })
    {
        // For non-blank text, a community tab lists nothing and reports loading until its own
        // search has come back.
        EXPECT_TRUE (library->entriesFor (tab, "  vox ").isEmpty());
        EXPECT_EQ (library->listStatus (tab, "  vox "), PresetCloud::LoadState::loading);
        // Text that is blank after trimming asks for no list, so the status is idle.
        EXPECT_EQ (library->listStatus (tab, "   "), PresetCloud::LoadState::idle);
        EXPECT_TRUE (library->entriesFor (tab, {}).isEmpty());
        library->refresh (tab, "vox");
    }
}

TEST_F (LibraryTest, CloudItemsBecomeEntries)
{
    const auto library = makeLibrary();
    PresetCloud::Item item;
    item.id = "p42";
    item.name = "Shimmer";
    item.description = "Airy";
    item.userId = 7;
    item.username = "ana";
    item.imageUrl = "https://img/200.png";
    item.source = "plugin";
    item.likeCount = 12;
    item.updatedAt = "2026-01-02T03:04:05Z";
    item.timeMs = 1234567;

    // All the cloud fields are set, so each mapping below can be checked.
    const auto e = library->entryForCloudItem (item);
    EXPECT_EQ (e.info.id, "cloud/p42");
    EXPECT_EQ (e.info.name, "Shimmer");
    EXPECT_EQ (e.info.author, "ana");
    EXPECT_EQ (e.info.description, "Airy");
    EXPECT_EQ (e.info.source, PresetSource::community) << "nobody is signed in";
    EXPECT_EQ (e.info.content_version, "2026-01-02T03:04:05Z");
    // The author link is the configured API base plus a creator query carrying the numeric user
    // id, 7 here.
    EXPECT_EQ (e.info.author_url, CloudConfig::get().apiBase + "/applinks/creator?id=7");
    EXPECT_EQ (e.info.artwork_url, "https://img/200.png");
    EXPECT_TRUE (e.info.data.isEmpty());
    EXPECT_EQ (e.kind, PresetLibrary::EntryKind::cloud);
    EXPECT_EQ (e.cloud.id, "p42");
    EXPECT_EQ (e.likeCount, 12);
    EXPECT_FALSE (e.liked);
    EXPECT_EQ (e.timeMs, 1234567);

    // A community entry gives exactly two properties, with the name first. The id is the bare
    // cloud id "p42", without the "cloud/" prefix.
    const auto props = PresetLibrary::analyticsProperties (e);
    ASSERT_EQ (props.size(), 2);
    EXPECT_EQ (props.getName (0).toString(), "preset_name");
    EXPECT_EQ (props["preset_name"].toString(), "Shimmer");
    EXPECT_EQ (props["preset_id"].toString(), "p42");
}

TEST_F (LibraryTest, AnalyticsPropertiesNameOnlyBuiltInAndCommunityPresets)
{
    const auto library = makeLibrary();
    // Index 7 lies past the five starters, so this is a factory preset; its full info.id is sent
    // unchanged.
    const auto factory = library->entriesFor (Tab::factory, {})[7];
    const auto props = PresetLibrary::analyticsProperties (factory);
    EXPECT_EQ (props["preset_name"].toString(), factory.info.name);
    EXPECT_EQ (props["preset_id"].toString(), factory.info.id);

    const auto file = writeFile (preset ("Mine.json"), "{}", 0);
    // A file entry yields no properties.
    EXPECT_EQ (PresetLibrary::analyticsProperties (PresetLibrary::entryForFile (file.getFullPathName())).size(), 0);
    PresetLibrary::Entry mine;
    mine.info.source = PresetSource::mine;
    mine.info.name = "x";
    // A source of mine also yields none, even though a name is set.
    EXPECT_EQ (PresetLibrary::analyticsProperties (mine).size(), 0);
}

TEST_F (LibraryTest, LoomstedOnlySettingDefaultsOnAndAnnouncesOnlyChanges)
{
    const auto library = makeLibrary();
    ChangeCounter changes (*library);
    runPostedMessages();
    changes.count = 0;

    // The setting is on by default.
    EXPECT_TRUE (library->loomstedPresetsOnly());
    // Setting the value it already has announces nothing.
    library->setLoomstedPresetsOnly (true);
    runPostedMessages();
    EXPECT_EQ (changes.count, 0);

    library->setLoomstedPresetsOnly (false);
    runPostedMessages();
    // A real change sends exactly one change message.
    EXPECT_EQ (changes.count, 1);
    EXPECT_FALSE (library->loomstedPresetsOnly());

    // Stored in settings.xml at once.
    const auto xml = juce::parseXML (settingsDir.getChildFile ("settings.xml"));
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->toString().contains ("loomsted_presets_only"));
}

TEST_F (LibraryTest, OneLibraryPerProcessWhileItIsHeld)
{
    // Both calls return the same object, which lives while any holder keeps it.
    auto a = SharedInstance<PresetLibrary>::get();
    auto b = SharedInstance<PresetLibrary>::get();
    EXPECT_EQ (a.get(), b.get());
    juce::WeakReference<PresetLibrary> weak (a.get());
    a.reset();
    // After one reset the other holder still keeps the library alive.
    EXPECT_NE (weak.get(), nullptr);
    b.reset();
    // Releasing the last holder destroys it, and the weak reference clears.
    EXPECT_EQ (weak.get(), nullptr);
}

TEST_F (LibraryTest, CommunityChangeMessagesArePassedOnAsTheLibrarysOwn)
{
    const auto library = makeLibrary();
    const auto cloud = SharedInstance<PresetCloud>::get();
    ChangeCounter changes (*library);
    runPostedMessages();
    changes.count = 0;

    // A change message from the cloud is passed on as one change of the library.
    cloud->sendChangeMessage();
    runPostedMessages();
    EXPECT_EQ (changes.count, 1);

    // The art broadcaster is not the library's business.
    cloud->artBroadcaster.sendChangeMessage();
    runPostedMessages();
    // The count stays at 1 after the art broadcaster's message.
    EXPECT_EQ (changes.count, 1);
}

TEST_F (LibraryTest, ACloudItemIsMineWhenItsUserIdIsTheSignedInUsers)
{
    // Saving a session with user id "7" makes the library treat user 7 as signed in.
    StoredSession session;
    session.serviceToken = "service-token";
    session.firebaseRefreshToken = "refresh-token";
    session.userId = "7";
    session.userName = "Ana";
    session.signedInAtMs = juce::Time::currentTimeMillis();
    // The save must succeed, or the library would see nobody signed in and every case would be
    // community.
    ASSERT_TRUE (TokenStore::save (session));

    const auto library = makeLibrary();
    PresetCloud::Item item;
    item.id = "p1";
    // Only 7 matches the stored "7". 70, which begins with 7, and 0 both stay community, so the
    // comparison is on the whole id value.
    for (const auto& [userId, source] : { std::pair { 7, PresetSource::mine }, std::pair { 70, PresetSource::community },
                                          std::pair { 0, PresetSource::community } })
    {
        item.userId = userId;
        EXPECT_EQ (library->entryForCloudItem (item).info.source, source) << userId;
    }
}
