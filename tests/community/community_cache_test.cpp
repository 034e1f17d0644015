// The community cache on disk: where it lies per cloud environment, which list copies are trusted
// for which user, the item and file formats, file names that never collide or escape their
// folder, and files that are replaced whole.
#include "CommunityTestSupport.h"

#include "services/CloudConfig.h"
#include "services/DeviceSettings.h"
#include "services/TokenStore.h"

#include <sys/stat.h>

using namespace KestrunelTest;
using Kestrunel::CloudEnvironment;

namespace
{
// Gives the inode number of what lies at f, following links, or 0 when stat fails. The rename
// check compares two of these to tell a file that was replaced from one rewritten in place.
ino_t inodeOf (const juce::File& f)
{
    struct stat st {};
    return ::stat (f.getFullPathName().toRawUTF8(), &st) == 0 ? st.st_ino : 0;
}

// Writes a list cache file for kind by hand, in the shape the cloud reads back: a user_id string
// and a data array of FakeCommunity items, each with 5 likes.
void writeListFile (Kind kind, const juce::String& userId, const juce::StringArray& ids)
{
    juce::String items;
    // The comma goes before every item but the first, so { "f1", "f2" } gives two items and one
    // comma, and an empty list gives "data":[].
    for (const auto& id : ids)
        items << (items.isEmpty() ? "" : ",") << FakeCommunity::item (id.toStdString(), 5);
    const auto file = PresetCloud::listCacheFile (kind);
    // The lists folder may be gone after a test deletes the cache folder, so it is created before
    // the write.
    file.getParentDirectory().createDirectory();
    file.replaceWithText ("{\"user_id\":\"" + userId + "\",\"data\":[" + items + "]}");
}

class CommunityCache : public CommunityTest
{
};

TEST_F (CommunityCache, OneFolderPerEnvironmentInTheSettingsFolder)
{
    const juce::File base ("/tmp/some settings");
    // Production takes the bare name; every other environment adds its name in parentheses, so the
    // caches of two environments never share a folder.
    EXPECT_EQ (base.getChildFile ("Cache"), PresetCloud::cacheFolderFor (base, CloudEnvironment::production));
    EXPECT_EQ (base.getChildFile ("Cache (qa)"), PresetCloud::cacheFolderFor (base, CloudEnvironment::qa));
    EXPECT_EQ (base.getChildFile ("Cache (mock)"), PresetCloud::cacheFolderFor (base, CloudEnvironment::mock));

    // This run talks to the fake cloud, the mock environment, with KESTRUNEL_SETTINGS_DIR set.
    EXPECT_EQ (settingsDir.getChildFile ("Cache (mock)"), PresetCloud::cacheFolder());
    // List files lie under lists/ and are named by kind; Kind::new_ maps to new.json.
    EXPECT_EQ (settingsDir.getChildFile ("Cache (mock)/lists/featured.json"), PresetCloud::listCacheFile (Kind::featured));
    EXPECT_EQ (settingsDir.getChildFile ("Cache (mock)/lists/new.json"), PresetCloud::listCacheFile (Kind::new_));
    EXPECT_EQ (settingsDir.getChildFile ("Cache (mock)/lists/favorited.json"), PresetCloud::listCacheFile (Kind::favorited));
}

TEST_F (CommunityCache, ARelativeSettingsFolderIsOneFolderForEverything)
{
    // KESTRUNEL_SETTINGS_DIR relative to the working folder: the settings file, My Presets, the
    // cache and the credential files all lie in the one folder it names there, also after the
    // working folder changes.
    const auto work = root.get().getChildFile ("work");
    const auto elsewhere = root.get().getChildFile ("elsewhere");
    ASSERT_TRUE (work.createDirectory() && elsewhere.createDirectory());
    const auto previous = juce::File::getCurrentWorkingDirectory();
    // The relative setting is resolved against work, the folder in place when the paths are first
    // asked for.
    ASSERT_TRUE (work.setAsCurrentWorkingDirectory());
    const Kestrunel::Testing::ScopedEnv relative ("KESTRUNEL_SETTINGS_DIR", "relative settings");
    const auto expected = work.getChildFile ("relative settings");

    // The second pass runs after the working folder has moved to elsewhere. Equal results on both
    // passes show that the paths stayed tied to work.
    for (int pass = 0; pass < 2; ++pass)
    {
        EXPECT_EQ (Kestrunel::DeviceSettings::settingsFile(), expected.getChildFile ("settings.xml")) << pass;
        EXPECT_EQ (Kestrunel::myPresetsFolder(), expected.getChildFile ("My Presets")) << pass;
        EXPECT_EQ (PresetCloud::cacheFolder(), expected.getChildFile ("Cache (mock)")) << pass;
        EXPECT_EQ (Kestrunel::CredentialVault::defaultFileVaultFolder(), expected.getChildFile ("credentials")) << pass;
        // The switch comes after the checks, so pass 0 sees work and pass 1 sees elsewhere.
        ASSERT_TRUE (elsewhere.setAsCurrentWorkingDirectory());
    }
    // Restores the working folder so that later tests resolve relative paths as before.
    previous.setAsCurrentWorkingDirectory();
}

TEST_F (CommunityCache, AListCopyIsTrustedOnlyForTheUserWhoWroteIt)
{
    struct Case
    {
        const char* fileUser;
        const char* signedInAs; // empty: nobody
        bool adopted;
    };
    // A copy is adopted only when its user_id is non-empty and equals the signed-in user. The
    // empty-user rows show that an empty id never matches, not even another empty one.
    const Case cases[] = {
        { "42", "42", true },
        { "42", "7", false },
        { "42", "", false },
        { "", "", false }, // written while signed out: never trusted
        { "", "42", false },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (juce::String ("file of \"") + k.fileUser + "\", signed in as \"" + k.signedInAs + "\"");
        // Each case starts with no cache, so files from the previous case cannot be adopted.
        PresetCloud::cacheFolder().deleteRecursively();
        writeListFile (Kind::featured, k.fileUser, { "f1", "f2" });
        // The favorited copy feeds the liked set, so isLiked ("l1") shows whether that copy was
        // adopted as well.
        writeListFile (Kind::favorited, k.fileUser, { "l1" });
        if (juce::String (k.signedInAs).isNotEmpty())
            account->signIn (k.signedInAs);
        else
            account->signOut();

        // The cloud is made after the files and the sign-in state are set, so what it reports
        // reflects this case only.
        auto c = makeCloud();
        const auto featured = c->getList (Kind::featured);
        EXPECT_EQ (Load::idle, featured.state);
        EXPECT_EQ (k.adopted, featured.fromCache);
        EXPECT_EQ (k.adopted ? juce::StringArray ({ "f1", "f2" }) : juce::StringArray(), idsOf (featured.items));
        EXPECT_EQ (k.adopted, c->isLiked ("l1"));
        // The new list has no file, so it never reports fromCache.
        EXPECT_FALSE (c->getList (Kind::new_).fromCache); // no file
    }
}

TEST_F (CommunityCache, ItemsWrittenAndReadBackKeepTheirFields)
{
    // "images" with only "100", an empty "updated_at", numbers given as text and ids as numbers.
    const auto reply = juce::JSON::parse (R"({"data":[
        {"id":12,"name":"N","description":"D","user_id":"77abc","username":"u","images":{"100":"https://img/x.png"},
         "source":"s","engine_version":"9","like_count":4.0,"created_at":"2026-02-01T09:00:00.000Z","updated_at":""},
        {"id":"","name":"no id"},
        {"name":"no id either"},
        {"id":"big","user_id":1e300,"like_count":-5e20,"engine_version":"-3"}]})");
    // false selects the plain form; the nested favourites form passes true. Elements with a
    // missing or empty id are dropped, so two of the four remain.
    const auto items = PresetCloud::parseItems (reply, false);
    ASSERT_EQ (2, items.size());
    const auto& item = items.getReference (0);
    EXPECT_EQ (juce::String ("12"), item.id);
    // "77abc" yields 77, taken from its leading digits.
    EXPECT_EQ (77, item.userId);
    EXPECT_EQ (9, item.engineVersion);
    EXPECT_EQ (4, item.likeCount);
    // With only a "100" image present, that address becomes imageUrl.
    EXPECT_EQ (juce::String ("https://img/x.png"), item.imageUrl);
    EXPECT_EQ (juce::Time::fromISO8601 ("2026-02-01T09:00:00.000Z").toMilliseconds(), item.timeMs);
    // Out-of-range numbers clamp to the int range: 1e300 gives the int maximum and -5e20 the
    // minimum. The text "-3" parses to -3.
    EXPECT_EQ (2147483647, items[1].userId);
    EXPECT_EQ (-2147483647 - 1, items[1].likeCount);
    EXPECT_EQ (-3, items[1].engineVersion);

    const auto written = item.toVar();
    // On write, the image goes under "200" and the empty updated_at is filled from created_at. The
    // read-back item therefore has updatedAt equal to the created_at text.
    EXPECT_EQ (juce::String ("https://img/x.png"), written["images"]["200"].toString());
    EXPECT_EQ (written["created_at"].toString(), written["updated_at"].toString());
    const auto back = PresetCloud::Item::fromVar (written);
    EXPECT_EQ (item.id, back.id);
    EXPECT_EQ (item.name, back.name);
    EXPECT_EQ (item.description, back.description);
    EXPECT_EQ (item.userId, back.userId);
    EXPECT_EQ (item.username, back.username);
    EXPECT_EQ (item.imageUrl, back.imageUrl);
    EXPECT_EQ (item.source, back.source);
    EXPECT_EQ (item.engineVersion, back.engineVersion);
    EXPECT_EQ (item.likeCount, back.likeCount);
    EXPECT_EQ (item.timeMs, back.timeMs);
    EXPECT_EQ (written["created_at"].toString(), back.updatedAt);

    // The nested form of the favourites: elements without "preset" give nothing.
    const auto nested = juce::JSON::parse (R"({"data":[{"preset":{"id":"a"}},{"id":"b"}]})");
    // In nested mode only the object under "preset" is read, so {"id":"b"} gives no item.
    EXPECT_EQ (juce::StringArray ({ "a" }), idsOf (PresetCloud::parseItems (nested, true)));
}

TEST_F (CommunityCache, ListFilesAreWholeJsonWithCrLfLineEnds)
{
    account->signIn ("42");
    community->setFeatured ({ FakeCommunity::item ("f1", 2) });
    auto c = makeCloud();
    // A successful fetch writes the list file that the checks below inspect.
    fetch (*c, Kind::featured);
    const auto file = PresetCloud::listCacheFile (Kind::featured);
    const auto text = bytesOf (file);
    // At least one CRLF must be present, and every LF must come right after a CR.
    EXPECT_NE (std::string::npos, text.find ("\r\n"));
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n')
            ASSERT_TRUE (i > 0 && text[i - 1] == '\r') << "bare line feed at " << i;
    const auto parsed = juce::JSON::parse (file);
    EXPECT_EQ (juce::String ("42"), parsed["user_id"].toString());
    EXPECT_EQ (juce::String ("f1"), parsed["data"][0]["id"].toString());

    // A later fetch replaces the file by another (a rename), never rewriting it in place, and
    // leaves no temporary file behind.
    const auto inode = inodeOf (file);
    // Moves the fake clock ahead by a minute; the inode check below expects the second fetch to
    // have written the file again.
    clockMs += 60000;
    fetch (*c, Kind::featured);
    EXPECT_NE (inode, inodeOf (file));
    // Exactly one file may remain in lists/: the list itself, with no temporary file left beside
    // it.
    EXPECT_EQ (1, file.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles, "*"));
}

TEST_F (CommunityCache, PresetFileNamesNeverCollideNorLeaveTheirFolder)
{
    const auto folder = PresetCloud::cacheFolder().getChildFile ("presets");
    // These ids differ only by a path or wildcard character, by case, or are dot names. Each must
    // still get its own file name.
    const juce::StringArray ids { "a:b", "ab", "a/b", "a\\b", "..", ".", "a*b", "a?b", "Ab" };
    std::set<juce::String> names;
    for (const auto& id : ids)
    {
        const auto f = PresetCloud::presetCacheFile (id);
        // Every name stays directly in presets/, so ids like "..", "." and "a/b" can neither climb
        // out of the folder nor nest inside it.
        EXPECT_EQ (folder, f.getParentDirectory()) << id;
        EXPECT_FALSE (f.getFileName().containsAnyOf ("/\\:*?")) << id;
        EXPECT_TRUE (f.getFileName().endsWith (".json"));
        names.insert (f.getFileName());
    }
    // The set reaches the id count only if no two ids share a file name.
    EXPECT_EQ ((size_t) ids.size(), names.size());
    // The mapping is stable: the same id gives the same file on every call.
    EXPECT_EQ (PresetCloud::presetCacheFile ("a:b"), PresetCloud::presetCacheFile ("a:b"));
}

TEST_F (CommunityCache, ArtFilesAreNamedByTheHashOfTheAddressWithoutItsQuery)
{
    // The hash of a given address is a fixed value, pinned here. An address with no query is its
    // own key.
    EXPECT_EQ (juce::String ("f4046"), PresetCloud::artHash ("abc"));
    EXPECT_EQ (juce::String ("abc"), PresetCloud::artKey ("abc"));
    const auto folder = PresetCloud::cacheFolder().getChildFile ("art");
    // The part from "?" onward is dropped before hashing, so this address shares the file of
    // "abc": the hash plus .png, under art/.
    EXPECT_EQ (folder.getChildFile ("f4046.png"), PresetCloud::artCacheFile ("abc?size=200&v=2"));
    // Addresses that differ only in their query share one file; different paths get different
    // files.
    EXPECT_EQ (PresetCloud::artCacheFile ("https://img/a.png?x=1"), PresetCloud::artCacheFile ("https://img/a.png?x=2"));
    EXPECT_NE (PresetCloud::artCacheFile ("https://img/a.png"), PresetCloud::artCacheFile ("https://img/b.png"));
}

TEST_F (CommunityCache, ANewUserLosesTheListCopiesButNotPresetsOrArt)
{
    account->signIn ("42");
    community->setFeatured ({ FakeCommunity::item ("f1") });
    auto c = makeCloud();
    fetch (*c, Kind::featured);
    const auto folder = PresetCloud::cacheFolder();
    const auto preset = PresetCloud::presetCacheFile ("p");
    const auto art = PresetCloud::artCacheFile ("https://img/a.png");
    // Creates empty preset and art files so the user change below can show whether they are kept.
    preset.create();
    art.create();
    ASSERT_TRUE (folder.getChildFile ("lists/featured.json").existsAsFile());

    // Signing in as another user removes the whole lists folder, which held user 42's copies.
    // Presets and art stay in place.
    account->signIn ("7");
    EXPECT_FALSE (folder.getChildFile ("lists").exists());
    EXPECT_TRUE (preset.existsAsFile());
    EXPECT_TRUE (art.existsAsFile());
}
} // namespace
