// The account and the token store with a keyring that owns the Secret Service's name on the session
// bus and never answers (a hung daemon). Runs only inside the private session bus that
//   bash tests/services/run_keyring_test.sh --silent account_store_tests 'SilentKeyring.*'
// sets up with tests/services/silent_keyring.py.
#include "AccountTestSupport.h"

#include "services/TokenStore.h"

#include <cstdlib>

using namespace Kestrunel;
using namespace Kestrunel::Testing;

namespace
{
class SilentKeyring : public AccountTest
{
protected:
    void SetUp() override
    {
        if (std::getenv ("KESTRUNEL_SILENT_KEYRING_LOG") == nullptr)
            GTEST_SKIP() << "runs under run_keyring_test.sh --silent";

        AccountTest::SetUp();
        CredentialVault::setSystemOverride (nullptr); // the program's own choice of vault
        account->addUser ({ "u1", "Ada", "fb-refresh-1", false });
    }

    /** How many calls the silent keyring has received (and left unanswered) so far. */
    static int callsReceived()
    {
        auto lines = juce::StringArray::fromLines (juce::File (std::getenv ("KESTRUNEL_SILENT_KEYRING_LOG")).loadFileAsString());
        lines.removeEmptyStrings();
        return lines.size();
    }

    /** Starts the account with its thread and waits until that thread waits on the keyring. */
    AccountService& startWaitingOnTheKeyring()
    {
        const int before = callsReceived();
        auto& s = start (true, false);
        EXPECT_TRUE (eventually ([&] { return callsReceived() > before; }, 60000)) << "the account thread asks the keyring";
        return s;
    }

    /** Milliseconds the action takes. */
    static long long timed (const std::function<void()>& action)
    {
        const auto begin = std::chrono::steady_clock::now();
        action();
        return elapsedMs (begin);
    }

    static bool credentialFilesExist()
    {
        return CredentialVault::defaultFileVaultFolder().getNumberOfChildFiles (juce::File::findFiles) > 0;
    }
};
} // namespace

// Quitting (the account's end) and signing out each end the thread's wait on the keyring and give
// the keyring at most about a second of their own.
TEST_F (SilentKeyring, QuittingEndsWithinTwoSeconds)
{
    startWaitingOnTheKeyring();
    EXPECT_LT (timed ([&] { service.reset(); }), 2000) << "the account's end waited on the keyring";
}

TEST_F (SilentKeyring, SigningOutEndsWithinTwoSeconds)
{
    auto& s = startWaitingOnTheKeyring();
    EXPECT_LT (timed ([&] { s.signOut(); }), 2000) << "the sign-out waited on the keyring";
    EXPECT_EQ (s.getStatus(), AccountService::signedOut);
    EXPECT_LT (timed ([&] { service.reset(); }), 2000);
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

// A sign-in whose session the keyring does not take in time is not kept anywhere: it fails, and
// the panel's error line says why.
TEST_F (SilentKeyring, ASignInThatCannotBeKeptSaysSo)
{
    auto& s = start (true, false);
    const auto address = s.beginBrowserSignIn();
    ASSERT_TRUE (address.isNotEmpty());
    EXPECT_EQ (handBack (address, "zarmik_token=" + juce::String (account->issueServiceToken ("u1", 4102444800))), 200);

    ASSERT_TRUE (eventually ([&] { return s.getSignInStatus().state == AccountService::failed; }, 60000));
    EXPECT_EQ (s.getSignInStatus().message, "The keyring didn't answer, so your sign-in wasn't kept. Try again.");
    EXPECT_EQ (s.getStatus(), AccountService::signedOut);
    EXPECT_FALSE (credentialFilesExist());
    EXPECT_LT (timed ([&] { service.reset(); }), 2000);
}
