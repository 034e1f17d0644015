#include "AccountTestSupport.h"

#include "services/ServiceSupport.h"
#include "services/TokenStore.h"

#include <gio/gio.h>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
// Uses the vault in place of the system's for this object's lifetime, with no override file.
struct VaultInUse
{
    explicit VaultInUse (CredentialVault& v) { CredentialVault::setSystemOverride (&v); }
    ~VaultInUse() { CredentialVault::setSystemOverride (nullptr); }

    ScopedEnv noFile { "KESTRUNEL_TOKEN_STORE_FILE", std::nullopt };
};

// A session whose JSON text is exactly the given number of bytes, its user name filled with fill.
StoredSession sessionOfSize (size_t bytes, juce::juce_wchar fill = 'x')
{
    StoredSession s { "refresh-token", "service-token", "user-7", "", 1734567890123 };
    const auto base = (size_t) s.toJson().getNumBytesAsUTF8();
    EXPECT_GE (bytes, base);
    s.userName = juce::String::repeatedString (juce::String::charToString (fill), (int) (bytes - base));
    EXPECT_EQ ((size_t) s.toJson().getNumBytesAsUTF8(), bytes);
    return s;
}

juce::MemoryBlock blobOf (const juce::String& text)
{
    return juce::MemoryBlock (text.toRawUTF8(), text.getNumBytesAsUTF8());
}

int modeOf (const juce::File& f)
{
    struct stat info {};
    return ::stat (f.getFullPathName().toRawUTF8(), &info) == 0 ? (int) (info.st_mode & 0777) : -1;
}

juce::String executableName()
{
    char path[4096] = {};
    auto n = ::readlink ("/proc/self/exe", path, sizeof (path) - 1);
    return juce::File (juce::String::fromUTF8 (path, (int) n)).getFileNameWithoutExtension();
}

//==============================================================================
TEST (StoredSessionJson, WritesTheMembersInOrderAndReadsThemByName)
{
    StoredSession s { "fr", "zt", "42", "Ana \"A\" Lee", 1734567890123 };
    EXPECT_EQ (s.toJson(), R"({"firebase_refresh_token": "fr", "zarmik_token": "zt", "user_id": "42", "user_name": "Ana \"A\" Lee", "signed_in_at": 1734567890123})");
    EXPECT_EQ (StoredSession::fromJson (s.toJson()), s);

    EXPECT_EQ (StoredSession::fromJson (R"({"signed_in_at":5,"user_id":42,"extra":[1],"zarmik_token":"z"})"),
               (StoredSession { "", "z", "42", "", 5 }));
    EXPECT_EQ (StoredSession().toJson(),
               R"({"firebase_refresh_token": "", "zarmik_token": "", "user_id": "", "user_name": "", "signed_in_at": 0})");

    for (auto* text : { "", "[]", "null", "{", "\"x\"", "{\"user_id\":" })
        EXPECT_TRUE (StoredSession::fromJson (text).isEmpty()) << text;
}

// The time of the sign-in a stored session holds (a damaged or hostile one, as a number or as
// text) is read into range: the session loads with the nearest time from 1970 to the latest a
// stored time may name.
TEST (StoredSessionJson, ASignInTimeOutOfRangeIsReadInRange)
{
    MemoryVault vault;
    VaultInUse use (vault);
    const struct
    {
        const char* stored;
        juce::int64 signedInAtMs;
    } cases[] = {
        { "1734567890123", 1734567890123 },           { "\"1734567890123\"", 1734567890123 },
        { "-9223372036854775808", 0 },                { "\"-9223372036854775808\"", 0 },
        { "\"-9223372036854775807\"", 0 },            { "-1e300", 0 },
        { "\"soon\"", 0 },                            { "9223372036854775807", latestStoredTimeMs },
        { "\"9223372036854775807\"", latestStoredTimeMs }, { "1e300", latestStoredTimeMs },
        { "\"98765432109876543210987654321\"", latestStoredTimeMs },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.stored);
        vault.secrets[TokenStore::credentialTargetName (0)]
            = blobOf (R"({"zarmik_token": "zt", "user_id": "42", "signed_in_at": )" + juce::String (c.stored) + "}");
        const auto loaded = TokenStore::load();
        EXPECT_EQ (loaded.serviceToken, "zt");
        EXPECT_EQ (loaded.signedInAtMs, c.signedInAtMs);
    }
}

TEST (TokenStoreNames, TargetNamesHoldTheExecutableAndTheEnvironment)
{
    // The test programs run in the mock environment.
    EXPECT_EQ (TokenStore::sessionQualifier(), "session/" + executableName() + "/mock");
    EXPECT_EQ (TokenStore::credentialTargetName (0),
               "com.morvathplenn.ZarmikKestrunel/session/" + executableName() + "/mock/0");
    EXPECT_EQ (TokenStore::credentialTargetName (12),
               "com.morvathplenn.ZarmikKestrunel/session/" + executableName() + "/mock/12");
    EXPECT_EQ (TokenStore::hostExecutableName(), executableName());
}

TEST (TokenStoreNames, AnExecutableNameIsAlwaysOneWholeLevel)
{
    const std::pair<std::string, std::string> cases[] = {
        { "/opt/host/H.exe", "H" },
        { "/usr/bin/Zarmik Kestrunel", "Zarmik Kestrunel" },
        { "/usr/bin/reaper.bin.x86_64", "reaper.bin" },
        { "/a.b/host", "host" },
        { "/x/100%.exe", "100%25" },
        { "/x/evil\\..\\mock\\9.exe", "evil%5C..%5Cmock%5C9" },
        { "/x/new\nline\tname", "new%0Aline%09name" },
        { "/x/del\x7f", "del%7F" },
        { "/x/Überhost.exe", "Überhost" },
        { "/x/.hidden", "" },
    };

    for (auto& [path, expected] : cases)
    {
        auto encoded = TokenStore::encodedExecutableName (juce::String::fromUTF8 (path.data(), (int) path.size()));
        EXPECT_EQ (encoded.toStdString(), expected) << path;
        EXPECT_FALSE (encoded.containsAnyOf ("/\\\n\t")) << path;
    }
}

// The names as a program computes them whose executable file has the given name: this test
// program, linked under that name, prints them from the child test below.
juce::String childOutput (const std::string& executableFileName)
{
    char self[4096] = {};

    if (::readlink ("/proc/self/exe", self, sizeof (self) - 1) <= 0)
        return "no executable path";

    // A hard link beside the test program (same file system) stands for the host's executable.
    auto linkFolder = juce::File (juce::String (self)).getParentDirectory().getChildFile ("host-" + juce::Uuid().toString());
    linkFolder.createDirectory();
    auto host = linkFolder.getFullPathName().toStdString() + "/" + executableFileName;

    if (::link (self, host.c_str()) != 0)
    {
        linkFolder.deleteRecursively();
        return "cannot link";
    }

    juce::String output;
    {
        ScopedEnv child ("KESTRUNEL_PRINT_TARGET_NAMES", std::string ("1"));
        juce::ChildProcess process;

        if (process.start (juce::StringArray { juce::String::fromUTF8 (host.c_str()),
                                               "--gtest_filter=TokenStoreChild.PrintTargetNames" }))
        {
            output = process.readAllProcessOutput();
            process.waitForProcessToFinish (30000);
        }
    }

    linkFolder.deleteRecursively();
    return output;
}

TEST (TokenStoreNames, AHostExecutableHExeInTheMockEnvironment)
{
    auto output = childOutput ("H.exe");
    EXPECT_TRUE (output.contains ("[target0] com.morvathplenn.ZarmikKestrunel/session/H/mock/0\n")) << output;
    EXPECT_TRUE (output.contains ("[target1] com.morvathplenn.ZarmikKestrunel/session/H/mock/1\n")) << output;
    EXPECT_TRUE (output.contains ("[host] H\n")) << output;

    // A name that could pose as further levels stays one level.
    output = childOutput ("a%2F..\\mock\n1.exe");
    EXPECT_TRUE (output.contains ("[target1] com.morvathplenn.ZarmikKestrunel/session/a%252F..%5Cmock%0A1/mock/1\n")) << output;

    // Bytes that are not UTF-8, and an over-long form of "/", are kept as bytes, never decoded.
    output = childOutput ("\xff\xfe" "a\xc0\xaf" "b.exe");
    EXPECT_TRUE (output.contains ("[target0] com.morvathplenn.ZarmikKestrunel/session/%FF%FEa%C0%AFb/mock/0\n")) << output;
}

TEST (TokenStoreChild, PrintTargetNames)
{
    if (std::getenv ("KESTRUNEL_PRINT_TARGET_NAMES") == nullptr)
        GTEST_SKIP() << "run by AHostExecutableHExeInTheMockEnvironment";

    std::printf ("[target0] %s\n[target1] %s\n[host] %s\n", TokenStore::credentialTargetName (0).toRawUTF8(),
                 TokenStore::credentialTargetName (1).toRawUTF8(), TokenStore::hostExecutableName().toRawUTF8());
}

//==============================================================================
TEST (TokenStoreText, OnlyUtf8InItsShortestFormIsText)
{
    const std::pair<std::string, bool> cases[] = {
        { "plain", true },
        { "\xc3\xa9t\xc3\xa9", true },                     // été
        { "\xe2\x82\xac \xf0\x9f\x8e\xa4", true },        // euro sign, microphone
        { "\xf4\x8f\xbf\xbf", true },                      // U+10FFFF
        { "\xc0\xaf", false },                               // over-long "/"
        { "\xe0\x80\x8a", false },                          // over-long line feed
        { "\xf0\x80\x80\xaf", false },                     // over-long "/"
        { "\xed\xa0\x80", false },                          // a surrogate
        { "\xf4\x90\x80\x80", false },                     // beyond U+10FFFF
        { "\xc3", false },                                    // cut short
        { "\xe2\x82", false },
        { "\x80", false },                                    // a lone continuation byte
        { "\xff", false },
    };

    for (auto& [bytes, valid] : cases)
    {
        juce::String text ("unchanged");
        EXPECT_EQ (textFromUtf8 (juce::MemoryBlock (bytes.data(), bytes.size()), text), valid) << bytes;
        EXPECT_EQ (text == "unchanged", ! valid) << bytes;
    }
}

TEST (TokenStoreChunks, ExactlyOneChunkHolds2560BytesAnd2561NeedTwo)
{
    MemoryVault vault;
    VaultInUse use (vault);

    auto exact = sessionOfSize (2560);
    ASSERT_TRUE (TokenStore::save (exact));
    EXPECT_EQ (vault.chunkSizes(), (std::vector<size_t> { 2560 }));
    EXPECT_EQ (TokenStore::load(), exact);

    auto over = sessionOfSize (2561);
    ASSERT_TRUE (TokenStore::save (over));
    EXPECT_EQ (vault.chunkSizes(), (std::vector<size_t> { 2560, 1 }));
    EXPECT_EQ (vault.secrets[TokenStore::credentialTargetName (1)].toString(), "}");
    EXPECT_EQ (TokenStore::load(), over);

    // The chunks joined are the text's bytes, cut at byte boundaries even inside a character.
    auto wide = sessionOfSize (2561 + 2560 + 100);
    wide.userName = juce::String::repeatedString (juce::String::fromUTF8 ("é"), 2600);
    ASSERT_TRUE (TokenStore::save (wide));
    juce::MemoryBlock joined;

    for (int i = 0; i < (int) vault.chunkSizes().size(); ++i)
        joined.append (vault.secrets[TokenStore::credentialTargetName (i)].getData(),
                       vault.secrets[TokenStore::credentialTargetName (i)].getSize());

    EXPECT_EQ (joined, blobOf (wide.toJson()));
    EXPECT_EQ (TokenStore::load(), wide);
}

TEST (TokenStoreChunks, AShortSaveAfterALongOneLeavesChunkZeroAlone)
{
    MemoryVault vault;
    VaultInUse use (vault);

    ASSERT_TRUE (TokenStore::save (sessionOfSize (3 * 2560 - 10)));
    EXPECT_EQ (vault.chunkSizes().size(), 3u);

    StoredSession signedOut;
    ASSERT_TRUE (TokenStore::save (signedOut));
    EXPECT_EQ (vault.secrets.size(), 1u);
    EXPECT_EQ (vault.secrets[TokenStore::credentialTargetName (0)], blobOf (signedOut.toJson()));
    EXPECT_EQ (TokenStore::load(), signedOut);
}

TEST (TokenStoreChunks, ReadingStopsAtTheFirstMissingChunk)
{
    MemoryVault vault;
    VaultInUse use (vault);
    auto text = sessionOfSize (2 * 2560 + 5).toJson();
    auto bytes = blobOf (text);

    auto chunk = [&] (int i) {
        const size_t from = (size_t) i * 2560;
        return juce::MemoryBlock (static_cast<const char*> (bytes.getData()) + from, juce::jmin<size_t> (2560, bytes.getSize() - from));
    };

    // Chunk 0 missing, 1 and 2 present: nothing is read.
    vault.secrets[TokenStore::credentialTargetName (1)] = chunk (1);
    vault.secrets[TokenStore::credentialTargetName (2)] = chunk (2);
    EXPECT_TRUE (TokenStore::load().isEmpty());
    EXPECT_EQ (readCredentialChunks (vault), "");

    // A gap at chunk 1: chunk 0 alone is a cut-off text.
    vault.secrets[TokenStore::credentialTargetName (0)] = chunk (0);
    vault.secrets.erase (TokenStore::credentialTargetName (1));
    EXPECT_TRUE (TokenStore::load().isEmpty());

    vault.secrets[TokenStore::credentialTargetName (1)] = chunk (1);
    EXPECT_EQ (TokenStore::load(), StoredSession::fromJson (text));
    EXPECT_FALSE (TokenStore::load().isEmpty());

    // Bytes that are not UTF-8 load as no session.
    vault.secrets[TokenStore::credentialTargetName (2)] = juce::MemoryBlock ("\xff\xfe", 2);
    EXPECT_TRUE (TokenStore::load().isEmpty());
}

TEST (TokenStoreChunks, AWriteThatFailsPartWayNeverJoinsTwoSessions)
{
    // Two sessions of the same length whose names fill every chunk: chunk 0 of one followed by the
    // other's later chunks would read as a valid session with a mixed name.
    auto first = sessionOfSize (3 * 2560 - 40, 'a');
    auto second = sessionOfSize (3 * 2560 - 40, 'b');
    auto mixed = first.toJson().replaceSection (0, 2560, second.toJson().substring (0, 2560));
    ASSERT_FALSE (StoredSession::fromJson (mixed).isEmpty()); // the danger is real

    for (int failing = 1; failing <= 4; ++failing)
    {
        SCOPED_TRACE ("write " + std::to_string (failing) + " fails");
        MemoryVault vault;
        VaultInUse use (vault);
        ASSERT_TRUE (TokenStore::save (first));

        vault.writes = 0;
        vault.failOnWrite = failing;
        EXPECT_EQ (TokenStore::save (second), failing > 3);

        auto loaded = TokenStore::load();
        EXPECT_TRUE (loaded == first || loaded == second || loaded.isEmpty());
        EXPECT_EQ (loaded == second, failing > 3);
    }

    // A failing single-chunk write keeps the old single-chunk session.
    MemoryVault vault;
    VaultInUse use (vault);
    StoredSession old { "r", "s", "u", "n", 1 };
    ASSERT_TRUE (TokenStore::save (old));
    vault.failOnWrite = vault.writes + 1;
    EXPECT_FALSE (TokenStore::save (StoredSession()));
    EXPECT_EQ (TokenStore::load(), old);
}

//==============================================================================
TEST (TokenStoreFile, TheOverrideFileIsPrivateAndHoldsExactlyTheText)
{
    MemoryVault vault;
    CredentialVault::setSystemOverride (&vault);
    TempFolder folder;
    auto file = folder.get().getChildFile ("session.json");
    ScopedEnv env ("KESTRUNEL_TOKEN_STORE_FILE", file.getFullPathName().toStdString());

    // A missing file loads as no session.
    EXPECT_TRUE (TokenStore::load().isEmpty());

    // An older file readable by others is replaced by a private one.
    ASSERT_TRUE (file.replaceWithText ("old"));
    ::chmod (file.getFullPathName().toRawUTF8(), 0644);

    StoredSession s { "fr-1", "zt", "u", juce::String::fromUTF8 ("N\xc3\xa4me"), 99 };
    ASSERT_TRUE (TokenStore::save (s));
    EXPECT_EQ (modeOf (file), 0600);

    juce::MemoryBlock bytes;
    ASSERT_TRUE (file.loadFileAsData (bytes));
    EXPECT_EQ (bytes, blobOf (s.toJson())); // no byte-order mark, no line end
    EXPECT_EQ (TokenStore::load(), s);

    // No temporary file is left behind, and the vault is neither read nor written.
    EXPECT_EQ (folder.get().getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 1);
    EXPECT_EQ (folder.get().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
    EXPECT_EQ (vault.writes + vault.reads + vault.removals, 0);

    // A file in a missing folder is not stored, and nothing is created.
    auto missing = folder.get().getChildFile ("absent").getChildFile ("session.json");
    ScopedEnv elsewhere ("KESTRUNEL_TOKEN_STORE_FILE", missing.getFullPathName().toStdString());
    EXPECT_FALSE (TokenStore::save (s));
    EXPECT_FALSE (missing.getParentDirectory().exists());
    EXPECT_TRUE (TokenStore::load().isEmpty());

    // A folder in the file's place loads as no session and is left alone.
    ScopedEnv folderInstead ("KESTRUNEL_TOKEN_STORE_FILE", folder.get().getFullPathName().toStdString());
    EXPECT_TRUE (TokenStore::load().isEmpty());
    EXPECT_FALSE (TokenStore::save (s));
    EXPECT_TRUE (folder.get().isDirectory());

    CredentialVault::setSystemOverride (nullptr);
}

TEST (TokenStoreFile, TheFileVaultKeepsSecretsInPrivateFiles)
{
    TempFolder folder;
    auto vaultFolder = folder.get().getChildFile ("data").getChildFile ("credentials");
    auto vault = CredentialVault::createFileVault (vaultFolder);

    ASSERT_TRUE (writeCredentialChunks (sessionOfSize (2561).toJson(), *vault));
    EXPECT_EQ (modeOf (vaultFolder), 0700);

    auto files = vaultFolder.findChildFiles (juce::File::findFilesAndDirectories, false, "*");
    EXPECT_EQ (files.size(), 2);

    for (auto& f : files)
    {
        EXPECT_TRUE (f.existsAsFile()) << f.getFullPathName();
        EXPECT_EQ (modeOf (f), 0600) << f.getFullPathName();
        EXPECT_FALSE (f.getFileName().containsChar ('/'));
    }

    EXPECT_EQ (StoredSession::fromJson (readCredentialChunks (*vault)), sessionOfSize (2561));

    ASSERT_TRUE (writeCredentialChunks ("{}", *vault));
    EXPECT_EQ (vaultFolder.findChildFiles (juce::File::findFiles, false, "*").size(), 1);
    EXPECT_EQ (readCredentialChunks (*vault), "{}");

    // A folder that others can enter is closed again before the next write.
    ::chmod (vaultFolder.getFullPathName().toRawUTF8(), 0755);
    ASSERT_TRUE (writeCredentialChunks ("{\"a\":1}", *vault));
    EXPECT_EQ (modeOf (vaultFolder), 0700);

    juce::MemoryBlock secret;
    EXPECT_TRUE (vault->remove (TokenStore::credentialTargetName (0)));
    EXPECT_FALSE (vault->remove (TokenStore::credentialTargetName (0)));
    EXPECT_FALSE (vault->read (TokenStore::credentialTargetName (0), secret));
}

TEST (TokenStoreFile, WithoutASessionBusThereIsNoSecretService)
{
    TempFolder runtime;
    ScopedEnv noRuntime ("XDG_RUNTIME_DIR", runtime.get().getFullPathName().toStdString());
    ScopedEnv noBus ("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EXPECT_EQ (CredentialVault::createSecretService(), nullptr);

    // A bus that does not answer is no better.
    ScopedEnv deadBus ("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime.get().getChildFile ("absent").getFullPathName().toStdString());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ (CredentialVault::createSecretService(), nullptr);
    EXPECT_LT (elapsedMs (start), 5000);

    // The file vault then lives beside the settings in the tests.
    EXPECT_EQ (CredentialVault::defaultFileVaultFolder(),
               juce::File (juce::String (std::getenv ("KESTRUNEL_SETTINGS_DIR"))).getChildFile ("credentials"));
}

//==============================================================================
// The Secret Service, read back by Debian's secret-tool. Runs only inside the private session bus
// with an unlocked keyring that run_keyring_test.sh sets up.
class KeyringVault : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (std::getenv ("KESTRUNEL_KEYRING_TEST") == nullptr)
            GTEST_SKIP() << "runs under run_keyring_test.sh";
    }

    // The secret stored under the target as secret-tool prints it; nullopt when it finds none.
    static std::optional<juce::String> lookup (const juce::String& target)
    {
        juce::ChildProcess process;

        if (! process.start (juce::StringArray { "secret-tool", "lookup", "target", target }, juce::ChildProcess::wantStdOut))
            return juce::String ("secret-tool did not start");

        auto out = process.readAllProcessOutput();
        process.waitForProcessToFinish (10000);

        if (process.getExitCode() != 0)
            return std::nullopt;

        return out;
    }
};

TEST_F (KeyringVault, ChunksAreSecretServiceItemsThatSecretToolReads)
{
    auto vault = CredentialVault::createSecretService();
    ASSERT_NE (vault, nullptr);

    auto text = sessionOfSize (2 * 2560 + 300).toJson();
    ASSERT_TRUE (writeCredentialChunks (text, *vault));

    juce::String joined;

    for (int i = 0; i < 3; ++i)
    {
        auto chunk = lookup (TokenStore::credentialTargetName (i));
        ASSERT_TRUE (chunk.has_value()) << i;
        EXPECT_EQ (chunk->getNumBytesAsUTF8(), i < 2 ? 2560u : 300u);
        joined << *chunk;
    }

    EXPECT_EQ (joined, text);
    EXPECT_FALSE (lookup (TokenStore::credentialTargetName (3)).has_value());
    EXPECT_EQ (readCredentialChunks (*vault), text);

    // An item replaced keeps one item per target.
    ASSERT_TRUE (writeCredentialChunks (text, *vault));
    EXPECT_EQ (readCredentialChunks (*vault), text);
}

TEST_F (KeyringVault, TheProgramsVaultIsTheSecretServiceWhenTheBusOffersIt)
{
    ScopedEnv noFile ("KESTRUNEL_TOKEN_STORE_FILE", std::nullopt);
    auto longSession = sessionOfSize (3 * 2560 - 1);
    StoredSession signedOut;

    ASSERT_TRUE (TokenStore::save (longSession));
    EXPECT_TRUE (lookup (TokenStore::credentialTargetName (2)).has_value());
    EXPECT_EQ (TokenStore::load(), longSession);

    ASSERT_TRUE (TokenStore::save (signedOut));
    EXPECT_EQ (lookup (TokenStore::credentialTargetName (0)), std::optional<juce::String> (signedOut.toJson()));
    EXPECT_FALSE (lookup (TokenStore::credentialTargetName (1)).has_value());
    EXPECT_FALSE (lookup (TokenStore::credentialTargetName (2)).has_value());
    EXPECT_EQ (TokenStore::load(), signedOut);

    // Nothing went to the file vault.
    EXPECT_FALSE (CredentialVault::defaultFileVaultFolder().exists());
}
} // namespace

//==============================================================================
// A locked login keyring, as an auto-login desktop leaves it: nothing but a sign-in may ask the
// desktop to unlock it. Runs inside run_keyring_test.sh's private session bus; dbus-monitor sees
// every call to the Secret Service.
namespace
{
bool runQuietly (const juce::String& command);

/** dbus-monitor on the session bus for this object's lifetime, writing to a file. */
class SecretServiceMonitor
{
public:
    SecretServiceMonitor()
    {
        const auto command = "exec dbus-monitor --session \"type='method_call',interface='org.freedesktop.Secret.Service'\" "
                             "\"type='method_call',interface='org.freedesktop.Secret.Prompt'\" > '"
                             + log.getFullPathName() + "' 2>&1";
        started = process.start (juce::StringArray { "sh", "-c", command }, 0);
        // The monitor is listening once it has printed its own first message.
        eventually ([this] { return log.getSize() > 0; }, 10000);
    }

    ~SecretServiceMonitor() { process.kill(); }

    juce::String text() const { return log.loadFileAsString(); }

    /** Calls in the log of a Secret Service method ("Unlock") or of any prompt ("Prompt"). Every
        call made before caughtUp() returned is there. */
    int calls (const juce::String& member) const
    {
        int n = 0;
        for (auto& line : juce::StringArray::fromLines (log.loadFileAsString()))
            n += line.contains ("method call") && line.contains ("member=" + member) ? 1 : 0;
        return n;
    }

    /** Waits until every call made so far is in the log: the monitor prints calls in the order
        the bus passes them on, so once a call made now appears, all earlier ones have. */
    bool caughtUp()
    {
        const auto member = "KestrunelTestMarker" + juce::String (++markers);
        runQuietly ("dbus-send --session --type=method_call --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                    "org.freedesktop.Secret.Service." + member + " >/dev/null 2>&1; true");
        return eventually ([&] { return calls (member) > 0; }, 20000);
    }

    bool started = false;

private:
    int markers = 0;
    TempFolder folder;
    juce::File log = folder.get().getChildFile ("monitor.log");
    juce::ChildProcess process;
};

bool runQuietly (const juce::String& command)
{
    juce::ChildProcess process;
    return process.start (juce::StringArray { "sh", "-c", command }, 0) && process.waitForProcessToFinish (20000)
        && process.getExitCode() == 0;
}

/** Locks the login collection as a desktop does (locking never asks anything). */
bool lockLoginKeyring()
{
    return runQuietly ("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                       "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null");
}

/** Unlocks it with its password, as the user does at the desktop's prompt: through the keyring
    daemon's own password call, over a plain session of one bus connection. */
bool unlockLoginKeyring()
{
    GError* error = nullptr;
    auto* bus = g_bus_get_sync (G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error (&error);

    if (bus == nullptr)
        return false;

    auto* opened = g_dbus_connection_call_sync (bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                "org.freedesktop.Secret.Service", "OpenSession",
                                                g_variant_new ("(sv)", "plain", g_variant_new_string ("")),
                                                G_VARIANT_TYPE ("(vo)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_clear_error (&error);
    bool unlocked = false;

    if (opened != nullptr)
    {
        GVariant* output = nullptr;
        const char* session = nullptr;
        g_variant_get (opened, "(v&o)", &output, &session);
        const char password[] = "keyring-test";
        auto* secret = g_variant_new ("(o@ay@ays)", session, g_variant_new_fixed_array (G_VARIANT_TYPE_BYTE, "", 0, 1),
                                      g_variant_new_fixed_array (G_VARIANT_TYPE_BYTE, password, sizeof (password) - 1, 1),
                                      "text/plain");
        auto* reply = g_dbus_connection_call_sync (bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                   "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                                   "UnlockWithMasterPassword",
                                                   g_variant_new ("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret),
                                                   nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        unlocked = reply != nullptr;
        if (error != nullptr)
            std::cout << "unlock: " << error->message << "\n";
        g_clear_error (&error);

        if (reply != nullptr)
            g_variant_unref (reply);

        g_variant_unref (output);
        g_variant_unref (opened);
    }

    g_object_unref (bus);
    return unlocked;
}

// The account against the Secret Service itself, whose items other processes change too.
class KeyringAccount : public AccountTest
{
protected:
    void SetUp() override
    {
        if (std::getenv ("KESTRUNEL_KEYRING_TEST") == nullptr)
            GTEST_SKIP() << "runs under run_keyring_test.sh";
        AccountTest::SetUp();
        CredentialVault::setSystemOverride (nullptr); // the Secret Service itself
        account->addUser ({ "u1", "Ada", "fb-refresh-1", false });
    }

    void TearDown() override
    {
        service.reset();
        clearItems();
        AccountTest::TearDown();
    }

    /** Deletes the session's items from another process, as a keyring manager does (secret-tool
        fails on a target that holds nothing, which is no failure here). */
    static void clearItems()
    {
        juce::String command;
        for (int i = 0; i < 4; ++i)
            command << "secret-tool clear target '" << TokenStore::credentialTargetName (i) << "'; ";
        runQuietly (command + "true");
    }

    /** Whether the keyring holds a first item of the session, as secret-tool finds it. */
    static bool itemStored()
    {
        return runQuietly ("secret-tool lookup target '" + TokenStore::credentialTargetName (0) + "' >/dev/null");
    }
};

// The same with the login collection locked by the test, and unlocked again at its end.
class LockedKeyring : public KeyringAccount
{
protected:
    void TearDown() override
    {
        unlockLoginKeyring();
        KeyringAccount::TearDown();
    }
};
} // namespace

TEST_F (LockedKeyring, ReadsAndRefreshesNeverAskToUnlockAndASignInStillStoresTheSession)
{
    auto stored = makeSession ("", juce::String (account->issueServiceToken ("u1", 4102444800)), "u1", "Ada");
    ASSERT_TRUE (TokenStore::save (stored));
    ASSERT_TRUE (lockLoginKeyring());
    SecretServiceMonitor monitor;
    ASSERT_TRUE (monitor.started);

    // Reads find the items locked: unreadable, not unlocked; a save that is no sign-in fails.
    juce::String text;
    EXPECT_EQ (TokenStore::readText (text), TokenStore::Read::unreadable);
    EXPECT_EQ (TokenStore::load(), StoredSession{});
    EXPECT_FALSE (TokenStore::save (makeSession ("", "other-token")));

    // The account: its construction touches no bus, and its thread rereads the store (every 3 s)
    // without asking either. The locked session counts as unreadable: nothing is adopted.
    ASSERT_TRUE (monitor.caughtUp());
    const int searchesBefore = monitor.calls ("SearchItems");
    auto& s = start (true, false);
    EXPECT_EQ (s.getStatus(), AccountService::signedOut);
    EXPECT_TRUE (eventually ([&] { return monitor.calls ("SearchItems") > searchesBefore + 2; }, 60000))
        << "the monitor sees the thread's reads";
    EXPECT_EQ (s.getStatus(), AccountService::signedOut);
    ASSERT_TRUE (monitor.caughtUp());
    EXPECT_EQ (monitor.calls ("Unlock"), 0);
    EXPECT_EQ (monitor.calls ("Prompt"), 0);

    // A sign-in is the one save that may ask the desktop to unlock.
    auto token = juce::String (account->issueServiceToken ("u1", 4102444800));
    const auto address = s.beginBrowserSignIn();
    ASSERT_TRUE (address.isNotEmpty());
    EXPECT_EQ (handBack (address, "zarmik_token=" + token), 200);
    ASSERT_TRUE (eventually ([&] { return s.getStatus() == AccountService::signedIn; }, 20000));
    EXPECT_TRUE (eventually ([&] { return monitor.calls ("Unlock") > 0; }, 20000)) << "the sign-in asks to unlock\n" << monitor.text();

    // Once the user has unlocked the keyring, the session is stored.
    ASSERT_TRUE (unlockLoginKeyring());
    EXPECT_TRUE (eventually ([&] { return TokenStore::load().serviceToken == token; }, 20000));
}

// With the desktop's own prompter (gcr-prompter) on a screen, where the unlock prompt stays open
// until someone answers it. Each test leaves the keyring daemon of its run unable to store until
// it restarts, so each runs alone (CTest's account_store_keyring_prompt_*):
//   xvfb-run -a bash tests/services/run_keyring_test.sh account_store_tests 'PromptedKeyring.<test>'
class PromptedKeyring : public LockedKeyring
{
protected:
    /** Starts a sign-in whose save then waits for someone to answer the keyring's unlock prompt. */
    AccountService& signInWaitingOnThePrompt()
    {
        EXPECT_TRUE (lockLoginKeyring());
        auto& monitor = monitors.emplace();
        EXPECT_TRUE (monitor.started);
        auto& s = start (true, false);
        auto token = juce::String (account->issueServiceToken ("u1", 4102444800));
        const auto address = s.beginBrowserSignIn();
        EXPECT_TRUE (address.isNotEmpty());
        EXPECT_EQ (handBack (address, "zarmik_token=" + token), 200);
        EXPECT_TRUE (eventually ([&] { return monitor.calls ("Prompt") > 0; }, 20000)) << "the save waits on a prompt\n"
                                                                                        << monitor.text();
        return s;
    }

    /** Expects the action to end without anyone answering the prompt, and the cancelled save to
        end with it (none left behind to the library, no task returned without an error). Should
        the action wait after all, the keyring is unlocked after a while (which answers the
        prompt); should even that not end it, the program ends with a message instead of hanging. */
    static void expectEndsWithoutAnAnswer (const std::function<void()>& action, const char* what)
    {
        std::mutex m;
        std::condition_variable cv;
        bool ended = false, unlockedToEndIt = false;
        std::thread watchdog ([&]
        {
            std::unique_lock<std::mutex> l (m);
            if (cv.wait_for (l, std::chrono::seconds (30), [&] { return ended; }))
                return;

            unlockedToEndIt = true;
            l.unlock();
            unlockLoginKeyring();
            l.lock();

            if (! cv.wait_for (l, std::chrono::seconds (60), [&] { return ended; }))
            {
                std::fprintf (stderr, "FAILED: %s still waits on the unlock prompt 90 s on, after the keyring was unlocked\n", what);
                std::_Exit (1);
            }
        });

        std::string output;

        {
            OutputCapture capture;
            action();
            output = capture.text();
        }

        {
            const std::lock_guard<std::mutex> l (m);
            ended = true;
        }
        cv.notify_all();
        watchdog.join();

        EXPECT_FALSE (unlockedToEndIt) << what << " waited until the keyring was unlocked";
        EXPECT_EQ (output.find ("left behind"), std::string::npos) << "the cancelled save did not end:\n" << output;
        EXPECT_EQ (output.find ("g_task_return_error"), std::string::npos) << output;
    }

    std::optional<SecretServiceMonitor> monitors;
};

TEST_F (PromptedKeyring, QuittingWhileASignInWaitsOnTheUnlockPromptNeverWaitsForTheUser)
{
    signInWaitingOnThePrompt();
    expectEndsWithoutAnAnswer ([&] { service.reset(); }, "the account's end");
}

TEST_F (PromptedKeyring, SigningOutWhileASignInWaitsOnTheUnlockPromptNeverWaitsForTheUser)
{
    auto& s = signInWaitingOnThePrompt();
    expectEndsWithoutAnAnswer ([&] { s.signOut(); }, "the sign-out");
    EXPECT_EQ (s.getStatus(), AccountService::signedOut);
    expectEndsWithoutAnAnswer ([&] { service.reset(); }, "the account's end");
}

TEST_F (KeyringVault, ASessionInThePrivateFilesMovesIntoTheSecretService)
{
    ScopedEnv noFile ("KESTRUNEL_TOKEN_STORE_FILE", std::nullopt);
    auto session = sessionOfSize (2560 + 100);

    // Saved by a run that found no Secret Service.
    auto files = CredentialVault::createFileVault (CredentialVault::defaultFileVaultFolder());
    ASSERT_TRUE (writeCredentialChunks (session.toJson(), *files));
    for (int i = 0; i < 4; ++i)
        runQuietly ("secret-tool clear target '" + TokenStore::credentialTargetName (i) + "'"); // nothing in the keyring yet
    ASSERT_FALSE (lookup (TokenStore::credentialTargetName (0)).has_value());

    // A run with one reads it, moves it there and deletes the files.
    EXPECT_EQ (TokenStore::load(), session);
    EXPECT_EQ (lookup (TokenStore::credentialTargetName (0)), std::optional<juce::String> (session.toJson().substring (0, 2560)));
    EXPECT_EQ (readCredentialChunks (*files), juce::String());
    EXPECT_EQ (CredentialVault::defaultFileVaultFolder().getNumberOfChildFiles (juce::File::findFiles), 0);
    EXPECT_EQ (TokenStore::load(), session);
}

TEST_F (KeyringAccount, ASessionDeletedFromTheKeyringByAnotherProcessIsASignOutNeverWrittenBack)
{
    ASSERT_TRUE (TokenStore::save (makeSession ("", juce::String (account->issueServiceToken ("u1", 4102444800)), "u1", "Ada")));
    ASSERT_TRUE (itemStored());
    // The account reads the Secret Service on its own thread, never while it is made.
    auto& s = start (true, false);
    ASSERT_TRUE (eventually ([&] { return s.isSignedIn(); }, 20000));

    // Another process deletes the items, as a keyring manager does.
    clearItems();
    ASSERT_FALSE (itemStored());

    // Long enough for one reload of the store (every 3 s) with room for a slow sanitizer build.
    expectRemovalAdoptedAndNeverWrittenBack (itemStored, 4500);
}
