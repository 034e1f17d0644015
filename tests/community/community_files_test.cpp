// Files that are not what they should be, in every place the program reads one at start or on
// demand: a pipe, a link to /dev/zero, a folder, a file past its size cap, and a link to a good
// file. Each read ends at once with nothing read (or, for a link to a good file, with the file),
// and the thing in place is left as it was.
#include "CommunityTestSupport.h"

#include "services/DeviceSettings.h"
#include "services/TokenStore.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace KestrunelTest;
using Kestrunel::Testing::FakeReply;
using Kestrunel::Testing::ScopedEnv;
using DataResult = PresetCloud::DataResult;

namespace
{
/** Runs step on this thread and gives its result. A step still running long after it should have
    ended (a read blocked in open() on a pipe, or filling memory from a device) cannot be stopped:
    the program then says which step hung and ends, failing the test. */
bool promptly (const std::string& what, const std::function<bool()>& step)
{
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::thread watchdog ([&] {
        std::unique_lock<std::mutex> lock (mutex);
        if (! finished.wait_for (lock, std::chrono::seconds (30), [&] { return done; }))
        {
            std::fprintf (stderr, "FAILED: %s did not finish within 30 s\n", what.c_str());
            std::fflush (stderr);
            std::_Exit (1);
        }
    });
    const bool result = step();
    {
        const std::lock_guard<std::mutex> lock (mutex);
        done = true;
    }
    finished.notify_all();
    watchdog.join();
    return result;
}

enum class Thing
{
    pipe,
    linkToDevZero,
    folder,
    oversized,
    linkToGoodFile,
};

const char* nameOf (Thing t)
{
    switch (t)
    {
        case Thing::pipe:           return "a pipe";
        case Thing::linkToDevZero:  return "a link to /dev/zero";
        case Thing::folder:         return "a folder";
        case Thing::oversized:      return "a file past the cap";
        case Thing::linkToGoodFile: return "a link to a good file";
    }
    return "";
}

/** The file type and size of what lies at the path itself (links not followed). */
std::pair<mode_t, off_t> whatIsAt (const juce::File& f)
{
    struct stat info {};
    if (::lstat (f.getFullPathName().toRawUTF8(), &info) != 0)
        return { 0, 0 };
    return { info.st_mode & S_IFMT, S_ISREG (info.st_mode) ? info.st_size : 0 };
}

class CommunityFiles : public CommunityTest
{
protected:
    /** Puts the thing at path; a good file's content goes to a file beside the root. */
    bool place (Thing thing, const juce::File& path, const std::string& goodContent, size_t cap)
    {
        const auto p = path.getFullPathName();
        path.getParentDirectory().createDirectory();
        switch (thing)
        {
            case Thing::pipe:
                return ::mkfifo (p.toRawUTF8(), 0600) == 0;
            case Thing::linkToDevZero:
                return ::symlink ("/dev/zero", p.toRawUTF8()) == 0;
            case Thing::folder:
                return path.createDirectory().wasOk();
            case Thing::oversized:
                // Sparse: the size says too large before a byte is read.
                return path.replaceWithData (goodContent.data(), goodContent.size())
                    && ::truncate (p.toRawUTF8(), (off_t) cap + 1) == 0;
            case Thing::linkToGoodFile:
            {
                const auto good = root.get().getChildFile ("good-" + juce::Uuid().toString());
                return good.replaceWithData (goodContent.data(), goodContent.size())
                    && ::symlink (good.getFullPathName().toRawUTF8(), p.toRawUTF8()) == 0;
            }
        }
        return false;
    }

    static void clear (const juce::File& path)
    {
        if (! path.isSymbolicLink() && path.isDirectory())
            path.deleteRecursively();
        ::unlink (path.getFullPathName().toRawUTF8());
    }
};

constexpr size_t documentCap = 16 * 1024 * 1024;
constexpr size_t secretCap = 1024 * 1024;
} // namespace

TEST_F (CommunityFiles, EveryFileReadEndsPromptlyWithNothingReadFromAnythingButARegularFile)
{
    account->signIn ("42");
    community->setDownloadReply (FakeReply::json (404, "{}"));
    const Kestrunel::StoredSession session { "refresh-1", "token-1", "u1", "Ada", 1700000000000LL };

    // The credential files: one chunk, written by the file vault itself.
    auto vault = Kestrunel::CredentialVault::createFileVault (Kestrunel::CredentialVault::defaultFileVaultFolder());
    ASSERT_TRUE (Kestrunel::writeCredentialChunks (session.toJson(), *vault));
    const auto chunks = Kestrunel::CredentialVault::defaultFileVaultFolder().findChildFiles (juce::File::findFiles, false);
    ASSERT_EQ (chunks.size(), 1);

    auto* cachedObject = new juce::DynamicObject();
    cachedObject->setProperty ("content_version", "v1");
    cachedObject->setProperty ("data", validPresetJson());
    const auto cachedPreset = juce::JSON::toString (juce::var (cachedObject), true).toStdString();

    struct Target
    {
        const char* name;
        juce::File path;
        std::string goodContent;
        size_t cap;
        bool readsThroughALink;
        std::function<bool()> read; // true when the good content was read
    };

    const Target targets[] = {
        { "settings.xml", Kestrunel::DeviceSettings::settingsFile(),
          "<PROPERTIES><VALUE name=\"cloud_api_base\" val=\"https://api.example.com\"/></PROPERTIES>", documentCap, true,
          [] {
              Kestrunel::DeviceSettings settings;
              const bool read = settings.getString ("cloud_api_base", {}) == "https://api.example.com";
              settings.setInt (Kestrunel::SettingsKeys::zoomPercent, 150);
              return read;
          } },
        { "the list cache", PresetCloud::listCacheFile (Kind::featured),
          "{\"user_id\":\"42\",\"data\":[" + FakeCommunity::item ("f1", 5) + "]}", documentCap, true,
          [this] { return makeCloud()->getList (Kind::featured).fromCache; } },
        // A cached copy counts only when it is a preset this build can load.
        { "a cached community preset", PresetCloud::presetCacheFile ("p"), cachedPreset, documentCap, true,
          [this] {
              auto c = makeCloud();
              PresetCloud::Item item;
              item.id = "p";
              item.updatedAt = "v1";
              std::optional<DataResult> result;
              c->downloadPreset (item, [&] (const DataResult& r) { result = r; });
              EXPECT_TRUE (pumpUntil ([&] { return result.has_value(); }));
              return result.has_value() && result->status == DataResult::ok && result->data == validPresetJson();
          } },
        { "a credential file", chunks[0], session.toJson().toStdString(), secretCap, false,
          [&vault] {
              Kestrunel::CredentialVault::setSystemOverride (vault.get());
              const ScopedEnv noFile ("KESTRUNEL_TOKEN_STORE_FILE", std::nullopt);
              const bool read = Kestrunel::TokenStore::load().userId == "u1";
              Kestrunel::CredentialVault::setSystemOverride (nullptr);
              return read;
          } },
        { "the session file", Kestrunel::tokenStoreFile(), session.toJson().toStdString(), secretCap, true,
          [] { return Kestrunel::TokenStore::load().userId == "u1"; } },
        { "a preset file", root.get().getChildFile ("opened.json"), validPresetJson().toStdString(), documentCap, true,
          [this] {
              auto entry = PresetLibrary::entryForFile (root.get().getChildFile ("opened.json").getFullPathName());
              return entry.loadData();
          } },
    };

    for (const auto& target : targets)
    {
        for (auto thing : { Thing::pipe, Thing::linkToDevZero, Thing::folder, Thing::oversized, Thing::linkToGoodFile })
        {
            const auto what = std::string (target.name) + " as " + nameOf (thing);
            SCOPED_TRACE (what);
            clear (target.path);
            ASSERT_TRUE (place (thing, target.path, target.goodContent, target.cap));
            const auto before = whatIsAt (target.path);

            const bool read = promptly (what, target.read);

            EXPECT_EQ (read, thing == Thing::linkToGoodFile && target.readsThroughALink);
            if (thing != Thing::linkToGoodFile)
                EXPECT_EQ (whatIsAt (target.path), before) << "left as it was";
            clear (target.path);
        }

        // The same place holding the good content as a plain file is read.
        ASSERT_TRUE (juce::File (target.path).replaceWithData (target.goodContent.data(), target.goodContent.size()));
        EXPECT_TRUE (promptly (target.name, target.read)) << target.name << " as a regular file";
    }
}
