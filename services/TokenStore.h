#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace Kestrunel
{
/** The signed-in session kept between runs. */
struct StoredSession
{
    juce::String firebaseRefreshToken; // "firebase_refresh_token"
    juce::String serviceToken;         // "zarmik_token"
    juce::String userId;               // "user_id"
    juce::String userName;             // "user_name"
    juce::int64 signedInAtMs = 0;      // "signed_in_at"

    /** One line of JSON with the members in the order above. */
    juce::String toJson() const;

    /** Takes each key by name, in any order; text that is not a JSON object gives the empty session. */
    static StoredSession fromJson (const juce::String& text);

    bool isEmpty() const;
    bool operator== (const StoredSession& other) const;
    bool operator!= (const StoredSession& other) const { return ! operator== (other); }
};

/** Bounds one access to the credential store (a read or a save, each made of several Secret
    Service calls). Its owner may end it from any thread: the call under way then gives up at once
    (an unlock prompt it waits on is dismissed) and every later call through it fails without
    asking the service. Each request a call makes of the service has answerLimitMs for its answer
    (the clock starts again only when the call goes on to its next request, which it makes once
    the previous one is answered: a signal of the service's objects is no answer), and the whole
    access has accessLimitMs. A call past either limit is given up, and so is the rest of the
    access: the keyring counts as absent for it (serviceDidNotAnswer()). The wait on the user at
    an unlock prompt has no limit but the owner's cancel. */
class KeyringCancel
{
public:
    /** The limits on the account's thread: a keyring that is still starting may take a moment. */
    static constexpr int threadAnswerLimitMs = 5000;
    static constexpr int threadAccessLimitMs = 120000;
    /** The limit where a person waits (a sign-out from the window), on each answer and on the whole. */
    static constexpr int waitingAnswerLimitMs = 1000;

    explicit KeyringCancel (int answerLimitMs = threadAnswerLimitMs, int accessLimitMs = threadAccessLimitMs);
    ~KeyringCancel();

    /** Any thread. */
    void cancel();
    bool isCancelled() const noexcept { return cancelled; }
    int getAnswerLimitMs() const noexcept { return answerLimitMs; }
    /** What is left of the whole access's limit (0 once it has passed). */
    int getRemainingMs() const noexcept;
    /** Adds time the access spent waiting on the user (at an unlock prompt) to its limit. */
    void excuseWaitOnUser (int ms) noexcept { excusedMs += ms; }

    /** Set by a call that the service left unanswered; later calls through this fail at once. */
    void markNoAnswer() noexcept { noAnswer = true; }
    bool serviceDidNotAnswer() const noexcept { return noAnswer; }

    /** The main context the access's calls run on (a GMainContext, made on first use and woken by
        cancel), and the service they share once one of them has opened it (a libsecret
        SecretService). Both are the access's thread's, and are released with this. */
    void* callContext();
    void* heldService = nullptr;
    /** The session bus connection the access's calls go through (a GDBusConnection), once found. */
    void* heldBus = nullptr;

    KeyringCancel (const KeyringCancel&) = delete;
    KeyringCancel& operator= (const KeyringCancel&) = delete;

private:
    const int answerLimitMs;
    const juce::uint32 startMs;
    const int accessLimitMs;
    std::atomic<int> excusedMs { 0 };
    std::atomic<bool> cancelled { false }, noAnswer { false };
    std::mutex contextLock;
    void* context = nullptr;
};

/** Where credentials are kept: named secrets of the current user. The Secret Service (through
    libsecret) when a session bus offers it, else files readable by the user alone. */
class CredentialVault
{
public:
    virtual ~CredentialVault() = default;

    /** Creates or replaces the secret under target. Never asks the desktop to unlock anything: a
        locked store fails the write. */
    virtual bool write (const juce::String& target, const juce::MemoryBlock& secret) = 0;
    /** False when there is no such secret or it cannot be read. */
    virtual bool read (const juce::String& target, juce::MemoryBlock& secret) = 0;
    /** False when there was no such secret or it could not be removed. */
    virtual bool remove (const juce::String& target) = 0;

    /** What a look-up found. */
    enum class Found
    {
        secret,    // the secret, read
        none,      // no secret under that name
        unreadable // there may be one, but it cannot be read now (a locked keyring, a failing service)
    };

    /** Reads the secret under target without ever asking the desktop to unlock anything. */
    virtual Found lookup (const juce::String& target, juce::MemoryBlock& secret)
    {
        return read (target, secret) ? Found::secret : Found::none;
    }

    /** Like write, but a locked store may ask the user to unlock it. Only for a session the user has
        just signed in to. The wait for the user's answer ends when the access's cancel (see
        KeyringCancelScope) is cancelled. */
    virtual bool writeAskingToUnlock (const juce::String& target, const juce::MemoryBlock& secret)
    {
        return write (target, secret);
    }

    /** The vault this process uses: the Secret Service when the session bus offers one, else the
        file vault. The choice is made by the first access that gets an answer: while a service
        owns the name but does not answer, each access finds the store unreadable and cannot write
        (the files are never used in its place). Tests may put their own in its place (nullptr
        restores it). */
    static CredentialVault& system();
    static void setSystemOverride (CredentialVault* vault);

    /** The Secret Service through libsecret; nullptr when no session bus or service answers (within
        the limit of the scope's cancel, if any). */
    static std::unique_ptr<CredentialVault> createSecretService();

    /** Files created 0600 in the 0700 folder given. */
    static std::unique_ptr<CredentialVault> createFileVault (const juce::File& folder);

    /** The file vault's folder: "credentials" in the application data folder. */
    static juce::File defaultFileVaultFolder();
};

/** Keeps the session in the credential vault, cut into chunks of chunkBytes, one secret per chunk,
    under names that hold the host program and the cloud environment; or, when
    KESTRUNEL_TOKEN_STORE_FILE is set, in that file instead. Stateless. */
class TokenStore
{
public:
    static constexpr int chunkBytes = 2560;

    /** Writes the session's JSON text to the override file or the vault; true when stored. Only a
        save with mayAskToUnlock (a new sign-in) may ask the desktop to unlock a locked keyring. The
        save is one access to the keyring: cancel (one of its own when none is given) ends it. */
    static bool save (const StoredSession& session, bool mayAskToUnlock = false, KeyringCancel* cancel = nullptr);

    /** What readText found. */
    enum class Read
    {
        text,          // the stored text (possibly a store caught half-way through a save)
        nothingStored, // no session at all: never saved, or removed by the user
        unreadable     // a store that cannot be read now (for example a locked keyring)
    };

    /** The session text exactly as the store holds it (the override file or the chunks), without
        ever asking the desktop to unlock anything. One access to the keyring, as for save. */
    static Read readText (juce::String& text, KeyringCancel* cancel = nullptr);

    /** Where this process keeps the session. */
    enum class Vault
    {
        store,         // the store a later start reads too: the Secret Service, the override file, a test's vault
        fallbackFiles, // the credential files, chosen when the Secret Service was absent or failed: a
                       // later start that finds it reads it first
        undecided      // not chosen yet: the Secret Service does not answer
    };

    /** Where this process keeps the session; asks the Secret Service (one access, as for a read)
        when it has not chosen yet. */
    static Vault chooseVault (KeyringCancel* cancel = nullptr);

    /** Where the store is not the credential files (the process uses the Secret Service, or has
        not chosen yet), the files hold what a run that fell back to them did last, a sign-in or a
        sign-out, or a sign-out that the store did not take: every save the store takes empties
        them. So what they hold is newer than what the store holds, and is carried into it before
        it is read. Never asks the Secret Service; nothingStored where the files are the store. */
    static Read readFilesRecord (juce::String& text);
    static bool writeFilesRecord (const StoredSession& session);
    static void removeFilesRecord();

    /** True once this process has chosen the fallback files; never asks. */
    static bool fellBackToFiles();

    /** True when reading the store cannot wait on the session bus: the override file, a vault a
        test put in place, or the file vault once this process has chosen it. */
    static bool readsWithoutWaiting();

    /** The stored session; the empty session on any failure. */
    static StoredSession load();

    /** "com.morvathplenn.ZarmikKestrunel/" + sessionQualifier() + "/" + chunk. */
    static juce::String credentialTargetName (juce::int32 chunk);

    /** "session/" + the host executable's encoded name, then "/" + the environment key outside
        production. */
    static juce::String sessionQualifier();

    /** The base name of this process's executable without its extension. */
    static juce::String hostExecutableName();

    /** The name of an executable path as it goes into target names: the base name without its
        extension, with "%", "/", "\" and control characters percent-encoded so that the name
        cannot add or hide a level of the target name. */
    static juce::String encodedExecutableName (const juce::String& executablePath);
};

/** Stores the text as chunks in the vault (the system vault when none is given). */
bool writeCredentialChunks (const juce::String& text);
bool writeCredentialChunks (const juce::String& text, CredentialVault& vault, bool mayAskToUnlock = false);

/** Joins the chunks, from chunk 0 up to the first missing one. */
juce::String readCredentialChunks();
juce::String readCredentialChunks (CredentialVault& vault);

/** Joins the chunks as readCredentialChunks does and says what was found: nothingStored when chunk
    0 does not exist, unreadable when a chunk exists but cannot be read. */
TokenStore::Read readCredentialChunks (CredentialVault& vault, juce::String& text);

/** While it lives, the Secret Service calls this thread makes belong to the given access (without
    one, each vault operation is an access of its own, with the account thread's limit). Scopes
    nest. */
class KeyringCancelScope
{
public:
    explicit KeyringCancelScope (KeyringCancel* cancel);
    ~KeyringCancelScope();

    static KeyringCancel* current() noexcept;

    KeyringCancelScope (const KeyringCancelScope&) = delete;
    KeyringCancelScope& operator= (const KeyringCancelScope&) = delete;

private:
    KeyringCancel* const previous;
};

/** The file named by KESTRUNEL_TOKEN_STORE_FILE; a default File when it is not set. */
juce::File tokenStoreFile();
} // namespace Kestrunel
