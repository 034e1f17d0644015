// The account and the token store with scripted keyrings that own the Secret Service's name on the
// session bus. Each fixture runs only inside the private session bus that
//   bash tests/services/run_keyring_test.sh --fake <name> account_store_tests '<Fixture>.*'
// sets up with tests/services/<name>_keyring.py:
//   silent        never answers (a hung daemon)
//   prompt_race   ends its unlock prompt by itself just as the caller dismisses it
//   scripted      keeps items in memory and answers at once, slowly, never (with or without
//                 signals meanwhile) or with errors, as the test says
// The bounds of a second that the program keeps where a person waits (a sign-out, the program's
// end) are checked with a margin no loaded machine eats: a wait on the keyring itself (GDBus's 25 s
// or longer, or a second per answer) is far past it.
#include "AccountTestSupport.h"

#include "services/DeviceSettings.h"
#include "services/TokenStore.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <unistd.h>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
constexpr long long aSecondWithAMarginMs = 5000;

/** The account and the store against the scripted keyring of the given name, with the program's
    own choice of vault. */
class FakeKeyringTest : public AccountTest
{
protected:
    explicit FakeKeyringTest (const char* keyringName) : name (keyringName) {}

    void SetUp() override
    {
        if (juce::String (std::getenv ("KESTRUNEL_FAKE_KEYRING")) != name)
            GTEST_SKIP() << "runs under run_keyring_test.sh --fake " << name;

        AccountTest::SetUp();
        CredentialVault::setSystemOverride (nullptr);
        account->addUser ({ "u1", "Ada", "fb-refresh-1", false });
    }

    /** How many calls the keyring has received so far, of the given member or of any. */
    static int callsReceived (const juce::String& member = {})
    {
        auto lines = juce::StringArray::fromLines (juce::File (std::getenv ("KESTRUNEL_FAKE_KEYRING_LOG")).loadFileAsString());
        lines.removeEmptyStrings();
        int n = 0;

        for (auto& line : lines)
            n += ! line.startsWith ("answered ") && (member.isEmpty() || line.endsWith (" " + member)) ? 1 : 0;

        return n;
    }

    /** How many answers the keyring has sent since its last answer to the given member (-1 when it
        has sent none to it yet). */
    static int answersSince (const juce::String& member)
    {
        auto lines = juce::StringArray::fromLines (juce::File (std::getenv ("KESTRUNEL_FAKE_KEYRING_LOG")).loadFileAsString());
        int n = -1;

        for (auto& line : lines)
        {
            if (line == "answered " + member)
                n = 0;
            else if (n >= 0 && line.startsWith ("answered "))
                ++n;
        }

        return n;
    }

    /** Milliseconds the action takes. */
    static long long timed (const std::function<void()>& action)
    {
        const auto begin = std::chrono::steady_clock::now();
        action();
        return elapsedMs (begin);
    }

private:
    const char* name;
};

class SilentKeyring : public FakeKeyringTest
{
protected:
    SilentKeyring() : FakeKeyringTest ("silent") {}

    /** Starts the account with its thread and waits until that thread waits on the keyring. */
    AccountService& startWaitingOnTheKeyring()
    {
        const int before = callsReceived();
        auto& s = start (true, false);
        EXPECT_TRUE (eventually ([&] { return callsReceived() > before; }, 60000)) << "the account thread asks the keyring";
        return s;
    }

    static bool credentialFilesExist()
    {
        return CredentialVault::defaultFileVaultFolder().getNumberOfChildFiles (juce::File::findFiles) > 0;
    }
};
} // namespace

// Quitting (the account's end) and signing out each end the thread's wait on the keyring and give
// the keyring at most about a second of their own.
TEST_F (SilentKeyring, QuittingEndsWithinASecond)
{
    startWaitingOnTheKeyring();
    EXPECT_LT (timed ([&] { service.reset(); }), aSecondWithAMarginMs) << "the account's end waited on the keyring";
}

TEST_F (SilentKeyring, SigningOutEndsWithinASecond)
{
    auto& s = startWaitingOnTheKeyring();
    EXPECT_LT (timed ([&] { s.signOut(); }), aSecondWithAMarginMs) << "the sign-out waited on the keyring";
    EXPECT_EQ (s.getStatus(), AccountService::signedOut);
    EXPECT_LT (timed ([&] { service.reset(); }), aSecondWithAMarginMs);
}

// The keyring counts as absent for the access: the store reads as unreadable and takes no save,
// and the credential files are not used in its place.
TEST_F (SilentKeyring, ReadsFindTheStoreUnreadableAndSavesFailWithoutTheFiles)
{
    juce::String text;
    EXPECT_EQ (TokenStore::readText (text), TokenStore::Read::unreadable);
    EXPECT_FALSE (TokenStore::save (makeSession ("", "token-1", "u1", "Ada")));
    EXPECT_FALSE (credentialFilesExist());
    EXPECT_EQ (TokenStore::readText (text), TokenStore::Read::unreadable);
}

// A session the files already hold (saved by a run without a keyring) is read from them meanwhile,
// and stays there: it moves into the keyring only once one answers.
TEST_F (SilentKeyring, ASessionTheFilesAlreadyHoldIsReadFromThem)
{
    auto session = makeSession ("", "token-1", "u1", "Ada");
    auto files = CredentialVault::createFileVault (CredentialVault::defaultFileVaultFolder());
    ASSERT_TRUE (writeCredentialChunks (session.toJson(), *files));

    EXPECT_EQ (TokenStore::load(), session);
    EXPECT_EQ (readCredentialChunks (*files), session.toJson());
    CredentialVault::defaultFileVaultFolder().deleteRecursively();
}

// A sign-in whose session the keyring does not take in time signs the user in for this run: the
// account keeps its session in memory and says that it is not kept (the welcome tells the user).
// It is kept nowhere else.
TEST_F (SilentKeyring, ASignInThatCannotBeKeptLastsForTheRun)
{
    auto& s = start (true, false);
    const auto address = s.beginBrowserSignIn();
    ASSERT_TRUE (address.isNotEmpty());
    EXPECT_EQ (handBack (address, "zarmik_token=" + juce::String (account->issueServiceToken ("u1", 4102444800))), 200);

    ASSERT_TRUE (eventually ([&] { return s.isSignedIn(); }, 60000)) << s.getSignInStatus().message;
    EXPECT_EQ (s.getUserId(), "u1");
    EXPECT_FALSE (s.isSessionKept());
    EXPECT_NE (s.getSignInStatus().state, AccountService::failed) << s.getSignInStatus().message;
    EXPECT_FALSE (credentialFilesExist());
    EXPECT_LT (timed ([&] { service.reset(); }), aSecondWithAMarginMs) << "the account's end waited on the keyring";
}

namespace
{
class ScriptedKeyring : public FakeKeyringTest
{
protected:
    ScriptedKeyring() : FakeKeyringTest ("scripted") {}

    void TearDown() override
    {
        answer ("");
        FakeKeyringTest::TearDown();
    }

    /** How the keyring answers from now on: "" at once, "delay <ms>", or "silent". */
    static void answer (const juce::String& pace)
    {
        juce::File (juce::String (std::getenv ("KESTRUNEL_FAKE_KEYRING_LOG")) + ".mode").replaceWithText (pace);
    }

    /** Lets the keyring answer at once again: the account thread carries the sign-out out, and no
        longer lists it. Ends the account. */
    void expectSignOutCarriedOutOnceTheKeyringAnswers (AccountService& s)
    {
        answer ("");
        EXPECT_TRUE (eventually ([&] { return held() == StoredSession().toJson(); }, 60000)) << "the sign-out is carried out";
        EXPECT_TRUE (eventually ([&] { return ! DeviceSettings().getNameList (SettingsKeys::pendingSignOuts).contains (TokenStore::sessionQualifier()); }, 60000))
            << "the carried-out sign-out is no longer listed";
        EXPECT_FALSE (s.isSignedIn());
        service.reset();
    }

    /** The session text the keyring holds now, read at once. */
    static juce::String held()
    {
        juce::String text;
        return TokenStore::readText (text) == TokenStore::Read::text ? text : juce::String ("(none)");
    }
};
} // namespace

// Each request to the keyring has the whole limit: a keyring that answers each one in half the
// limit is read, though the read (finding the service, opening a session, searching, reading the
// secrets: one request after another) takes several limits in all.
TEST_F (ScriptedKeyring, AKeyringThatAnswersEachRequestWithinTheLimitIsReadHoweverLongTheReadTakes)
{
    const auto session = makeSession ("", "token-1", "u1", "Ada");
    ASSERT_TRUE (TokenStore::save (session));

    answer ("delay " + juce::String (KeyringCancel::threadAnswerLimitMs / 2));
    juce::String text;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ (TokenStore::readText (text), TokenStore::Read::text);
    EXPECT_EQ (text, session.toJson());
    EXPECT_GT (elapsedMs (begin), 2 * KeyringCancel::threadAnswerLimitMs) << "the keyring answered slowly";
}

// A keyring that never answers but signals on its objects all the while is no keyring that
// answers: the read ends within its limit, and as a store that cannot be read now (never as one
// that holds nothing, which would sign the user out or choose the credential files).
TEST_F (ScriptedKeyring, ARequestThatSignalsWithoutAnsweringEndsTheReadWithinItsLimit)
{
    ASSERT_TRUE (TokenStore::save (makeSession ("", "token-1", "u1", "Ada")));

    answer ("signal 300");
    juce::String text;
    TokenStore::Read read;
    const auto took = timed ([&] { read = TokenStore::readText (text); });
    EXPECT_EQ (read, TokenStore::Read::unreadable);
    EXPECT_LT (took, KeyringCancel::threadAnswerLimitMs + aSecondWithAMarginMs);
}

// Signing out from the window gives the keyring a second in all, however it answers: slowly at
// each request, or never while it signals. The sign-out is carried out once the keyring answers
// again, by the account's thread.
TEST_F (ScriptedKeyring, SigningOutReturnsWithinASecondAndIsCarriedOutOnceTheKeyringAnswers)
{
    const auto token = juce::String (account->issueServiceToken ("u1", 4102444800));

    for (const auto* pace : { "delay 900", "signal 300" })
    {
        SCOPED_TRACE (pace);
        answer ("");
        ASSERT_TRUE (TokenStore::save (makeSession ("", token, "u1", "Ada")));
        auto& s = start (true, false);
        ASSERT_TRUE (eventually ([&] { return s.isSignedIn(); }, 60000)) << "the session is read";

        answer (pace);
        EXPECT_LT (timed ([&] { s.signOut(); }), aSecondWithAMarginMs) << "the sign-out waited on the keyring";
        EXPECT_FALSE (s.isSignedIn());

        expectSignOutCarriedOutOnceTheKeyringAnswers (s);
    }
}

// A sign-out that the keyring does not take (here it is silent) is remembered, and carried out
// before the next start reads the session from a keyring that answers again: the user stays signed
// out, and the keyring then holds the empty session.
TEST_F (ScriptedKeyring, ASignOutTheKeyringDidNotTakeIsCarriedOutAtTheNextStart)
{
    const auto token = juce::String (account->issueServiceToken ("u1", 4102444800));
    ASSERT_TRUE (TokenStore::save (makeSession ("", token, "u1", "Ada")));

    {
        auto& s = start (true, false);
        ASSERT_TRUE (eventually ([&] { return s.isSignedIn(); }, 60000)) << "the session is read";

        answer ("silent");
        s.signOut();
        EXPECT_FALSE (s.isSignedIn());
        service.reset();
    }

    answer ("");
    EXPECT_NE (held(), StoredSession().toJson()) << "the silent keyring took the sign-out";
    EXPECT_TRUE (DeviceSettings().getString (SettingsKeys::pendingSignOuts, {}).contains (TokenStore::sessionQualifier()))
        << "the settings file remembers the sign-out for the next process";

    // The account carries the sign-out out just before it reads the store.
    auto& s = start (true, false);
    EXPECT_TRUE (eventually ([&] { return held() == StoredSession().toJson(); }, 60000)) << "the sign-out is carried out";
    EXPECT_FALSE (s.isSignedIn());
}

// Signing out while a sign-in's save waits at an unlock prompt that nobody answers, beside a
// keyring that answers each request in 0.9 s: the window waits its second in all, the cancelled
// prompt call (whose dismissal the keyring answers late) and the settings included; it never waits
// for a second answer of the keyring's. What is left the account thread carries out once the keyring
// is unlocked and answers again.
TEST_F (ScriptedKeyring, SigningOutBesideAnUnansweredUnlockPromptWaitsOneAnswerAtMost)
{
    const auto token = juce::String (account->issueServiceToken ("u1", 4102444800));
    answer ("locked");
    auto& s = start (true, false);
    const auto address = s.beginBrowserSignIn();
    ASSERT_TRUE (address.isNotEmpty());
    EXPECT_EQ (handBack (address, "zarmik_token=" + token), 200);
    ASSERT_TRUE (eventually ([&] { return callsReceived ("Prompt") > 0; }, 60000)) << "the sign-in's save waits on a prompt";

    answer ("locked delay 900");
    const auto took = timed ([&] { s.signOut(); });
    const auto answersAfterTheDismissal = answersSince ("Dismiss");
    std::printf ("Sign Out beside an unanswered unlock prompt took %lld ms\n", took);
    EXPECT_LE (answersAfterTheDismissal, 0) << "the sign-out waited for a request of its own after the dismissal (" << took << " ms)";
    EXPECT_LT (took, aSecondWithAMarginMs);
    EXPECT_FALSE (s.isSignedIn());

    expectSignOutCarriedOutOnceTheKeyringAnswers (s);
}

namespace
{
/** The scripted keyring in a process of its own (the process chooses its vault at its first access
    to the store, once): it fails every call from the process's first. */
class FailingKeyring : public ScriptedKeyring
{
protected:
    void SetUp() override
    {
        ScriptedKeyring::SetUp();
        answer ("error");
    }
};
} // namespace

// A run whose keyring fails from its first call keeps the session in the credential files; the
// next start beside a keyring that works reads the keyring first. A sign-out in that run stays
// listed until the keyring holds the empty session too: the next start signs nobody back in.
TEST_F (FailingKeyring, ASignOutInARunThatFellBackToTheFilesStaysDoneBesideAKeyringThatWorks)
{
    const auto token = juce::String (account->issueServiceToken ("u1", 4102444800));
    const auto session = makeSession ("", token, "u1", "Ada");

    // A session an earlier run kept in the keyring, and one the files hold (a run without it).
    answer ("");
    auto keyring = CredentialVault::createSecretService();
    ASSERT_NE (keyring, nullptr);
    ASSERT_TRUE (writeCredentialChunks (session.toJson(), *keyring));
    auto files = CredentialVault::createFileVault (CredentialVault::defaultFileVaultFolder());
    ASSERT_TRUE (writeCredentialChunks (session.toJson(), *files));
    answer ("error");

    {
        auto& s = start (true, false);
        ASSERT_TRUE (eventually ([&] { return s.isSignedIn(); }, 60000)) << "the session is read from the files";
        ASSERT_TRUE (TokenStore::fellBackToFiles());
        s.signOut();
        EXPECT_FALSE (s.isSignedIn());
        EXPECT_EQ (readCredentialChunks (*files), StoredSession().toJson()) << "the files took the sign-out";
        service.reset();
    }

    // The next start, beside the keyring that works again.
    answer ("");
    CredentialVault::setSystemOverride (keyring.get());
    auto& s = start (true, false);
    EXPECT_TRUE (eventually ([&] { return s.isSignedIn() || readCredentialChunks (*keyring) == StoredSession().toJson(); }, 60000));
    EXPECT_EQ (readCredentialChunks (*keyring), StoredSession().toJson()) << "the keyring kept the session signed out of";
    EXPECT_FALSE (s.isSignedIn());
    service.reset();
    CredentialVault::setSystemOverride (nullptr);
    CredentialVault::defaultFileVaultFolder().deleteRecursively();
}

// The user who signed in last is signed in at the next start: a sign-in in a run that fell back to
// the files, after a sign-out there that is still listed, wins over that sign-out. It moves into the
// keyring, and no token stays in the files.
TEST_F (FailingKeyring, ASignInAfterASignOutInTheFilesIsSignedInBesideAKeyringThatWorks)
{
    const auto first = juce::String (account->issueServiceToken ("u1", 4102444800));
    const auto again = juce::String (account->issueServiceToken ("u1", 4102444801));
    auto files = CredentialVault::createFileVault (CredentialVault::defaultFileVaultFolder());
    ASSERT_TRUE (writeCredentialChunks (makeSession ("", first, "u1", "Ada").toJson(), *files));

    {
        auto& s = start (true, false);
        ASSERT_TRUE (eventually ([&] { return s.isSignedIn(); }, 60000)) << "the session is read from the files";
        ASSERT_TRUE (TokenStore::fellBackToFiles());
        s.signOut();
        service.reset();
    }

    {
        auto& s = start (true, false);
        const auto address = s.beginBrowserSignIn();
        ASSERT_TRUE (address.isNotEmpty());
        EXPECT_EQ (handBack (address, "zarmik_token=" + again), 200);
        ASSERT_TRUE (eventually ([&] { return s.getServiceToken() == again; }, 60000)) << s.getSignInStatus().message;
        ASSERT_TRUE (eventually ([&] { return readCredentialChunks (*files).contains (again); }, 60000)) << "the files took the sign-in";
        service.reset();
    }

    answer ("");
    auto keyring = CredentialVault::createSecretService();
    ASSERT_NE (keyring, nullptr);
    CredentialVault::setSystemOverride (keyring.get());
    auto& s = start (true, false);
    EXPECT_TRUE (eventually ([&] { return s.getServiceToken() == again; }, 60000)) << "signed in: " << (int) s.isSignedIn();
    EXPECT_TRUE (eventually ([&] { return StoredSession::fromJson (readCredentialChunks (*keyring)).serviceToken == again; }, 60000))
        << "the keyring holds the last sign-in";
    EXPECT_EQ (CredentialVault::defaultFileVaultFolder().getNumberOfChildFiles (juce::File::findFiles), 0) << "a token stayed in the files";
    service.reset();
    CredentialVault::setSystemOverride (nullptr);
    CredentialVault::defaultFileVaultFolder().deleteRecursively();
}

// A sign-out while another process holds the settings lock until this run has ended stays done:
// the next start, reading the settings file that never listed it, signs nobody back in to the
// session the keyring kept from an earlier run.
TEST_F (FailingKeyring, ASignOutWhileAnotherProcessHoldsTheSettingsStaysDoneAtTheNextStart)
{
    const auto token = juce::String (account->issueServiceToken ("u1", 4102444800));
    answer ("");
    auto keyring = CredentialVault::createSecretService();
    ASSERT_NE (keyring, nullptr);
    ASSERT_TRUE (writeCredentialChunks (makeSession ("", token, "u1", "Seeded User").toJson(), *keyring));
    auto files = CredentialVault::createFileVault (CredentialVault::defaultFileVaultFolder());
    ASSERT_TRUE (writeCredentialChunks (makeSession ("", token, "u1", "Ada").toJson(), *files));
    answer ("error");

    // Each run reads the settings file afresh, as a process of its own would.
    const auto startReadingTheSettings = [this] {
        auto options = AccountService::Options{};
        options.passMs = 20;
        options.limits = limits;
        options.analytics = analytics;
        options.settings = std::make_shared<DeviceSettings>();
        service = std::make_unique<AccountService> (options);
        return service.get();
    };

    {
        auto* s = startReadingTheSettings();
        ASSERT_TRUE (eventually ([&] { return s->isSignedIn(); }, 60000)) << "the session is read from the files";

        const auto lockFile = DeviceSettings::settingsFile().getSiblingFile ("ZarmikKestrunelSettings.lock");
        const int held = ::open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE (held, 0);
        ASSERT_EQ (::flock (held, LOCK_EX), 0);
        s->signOut();
        EXPECT_FALSE (s->isSignedIn());
        service.reset();
        ::close (held);
    }

    answer ("");
    CredentialVault::setSystemOverride (keyring.get());
    auto* s = startReadingTheSettings();
    EXPECT_TRUE (eventually ([&] { return readCredentialChunks (*keyring) == StoredSession().toJson(); }, 60000))
        << "the keyring kept the session signed out of";
    EXPECT_FALSE (s->isSignedIn()) << s->getUserName();
    service.reset();
    CredentialVault::setSystemOverride (nullptr);
    CredentialVault::defaultFileVaultFolder().deleteRecursively();
}

namespace
{
class PromptRaceKeyring : public FakeKeyringTest
{
protected:
    PromptRaceKeyring() : FakeKeyringTest ("prompt_race") {}

    /** Returns once every reply the keyring sent before now has reached this program: the library
        talks to it over the program's shared session-bus connection, whose messages arrive in the
        order they were sent, so the answer to a call of our own on that connection comes after
        them (and each of them is by then queued for the thread that made its call). */
    static void roundTripToTheKeyring()
    {
        GError* error = nullptr;
        auto* bus = g_bus_get_sync (G_BUS_TYPE_SESSION, nullptr, &error);
        ASSERT_NE (bus, nullptr) << (error != nullptr ? error->message : "");
        auto* reply = g_dbus_connection_call_sync (bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                   "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                   G_DBUS_CALL_FLAGS_NO_AUTO_START, 60000, nullptr, &error);
        // Any answer will do, an error too; only one that never came is a failure.
        EXPECT_FALSE (reply == nullptr && g_error_matches (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT));
        if (reply != nullptr)
            g_variant_unref (reply);
        g_clear_error (&error);
        g_object_unref (bus);
    }
};
} // namespace

// The daemon ends the unlock prompt itself (its "Completed" goes out first) as the cancelled save
// dismisses it, and answers the dismissal as a call to a prompt that is gone. The save ends once,
// at once, unsaved, and nothing of the library complains about a task ended twice.
TEST_F (PromptRaceKeyring, ASaveWhosePromptEndsAsItIsDismissedEndsOnce)
{
    std::optional<KeyringCancel> cancel;
    cancel.emplace();
    std::atomic<bool> saved { true }, ended { false };
    OutputCapture capture;

    std::thread saver ([&] {
        saved = TokenStore::save (makeSession ("", "token-1", "u1", "Ada"), true, &*cancel);
        ended = true;
    });

    const bool prompted = eventually ([] { return callsReceived ("Prompt") > 0; }, 60000);
    cancel->cancel();
    const bool endedSoon = eventually ([&] { return ended.load(); }, 60000);
    saver.join();

    // The output is read once nothing is left that could still print: the answer to the dismissal
    // has arrived, and the access's own context, whose end runs what waited on that answer, is gone.
    roundTripToTheKeyring();
    cancel.reset();
    const auto output = capture.text();

    ASSERT_TRUE (prompted) << "the save asks to unlock\n" << output;
    EXPECT_TRUE (endedSoon);
    EXPECT_FALSE (saved);
    EXPECT_EQ (callsReceived ("Dismiss"), 1);
    EXPECT_EQ (output.find ("g_task_return"), std::string::npos) << output;
    EXPECT_EQ (output.find ("left behind"), std::string::npos) << "the cancelled save did not end:\n" << output;
}
