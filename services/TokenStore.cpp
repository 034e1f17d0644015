#include "services/TokenStore.h"
#include "services/CloudConfig.h"
#include "services/DeviceSettings.h"
#include "services/FileReading.h"
#include "services/ServiceSupport.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include <libsecret/secret.h>

namespace Kestrunel
{
namespace
{
    constexpr const char* targetPrefix = "com.morvathplenn.ZarmikKestrunel";
    constexpr const char* credentialUser = "Zarmik Kestrunel";

    // No session is anywhere near this long; a longer chain is damaged and read no further.
    constexpr int maxChunks = 1024;
    constexpr size_t maxSecretFileBytes = 1024 * 1024;

    bool isPlainNameByte (unsigned char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    }

    // The bytes with every byte that keep() refuses written as "%" and two upper-case hex digits.
    template <typename Keep>
    juce::String percentEncoded (const std::string& bytes, Keep keep)
    {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;

        for (auto ch : bytes)
        {
            const auto c = (unsigned char) ch;

            if (keep (c))
            {
                out += ch;
            }
            else
            {
                out += '%';
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }

        return juce::String::fromUTF8 (out.data(), (int) out.size());
    }

    //==============================================================================
    // The Secret Service: one item per target, found by our schema's "target" attribute.
    const SecretSchema& credentialSchema()
    {
        static const SecretSchema schema = [] {
            SecretSchema s {};
            s.name = "com.morvathplenn.ZarmikKestrunel.Credential";
            s.flags = SECRET_SCHEMA_NONE;
            s.attributes[0] = { "target", SECRET_SCHEMA_ATTRIBUTE_STRING };
            s.attributes[1] = { "user", SECRET_SCHEMA_ATTRIBUTE_STRING };
            return s;
        }();
        return schema;
    }

    // Every call here leaves the keyring as it is: libsecret's password functions unlock a locked
    // collection, which makes the desktop show its password prompt. Only writeAskingToUnlock may.
    class SecretServiceVault final : public CredentialVault
    {
    public:
        bool write (const juce::String& target, const juce::MemoryBlock& secret) override
        {
            return isDefaultCollectionUnlocked() && store (target, secret, nullptr);
        }

        bool writeAskingToUnlock (const juce::String& target, const juce::MemoryBlock& secret,
                                  const UnlockCancel* cancel) override
        {
            if (cancel != nullptr && cancel->isCancelled())
                return write (target, secret);
            return store (target, secret, cancel != nullptr ? static_cast<GCancellable*> (cancel->getNativeHandle()) : nullptr);
        }

        bool read (const juce::String& target, juce::MemoryBlock& secret) override
        {
            return lookup (target, secret) == Found::secret;
        }

        Found lookup (const juce::String& target, juce::MemoryBlock& secret) override
        {
            auto* service = connect();

            if (service == nullptr)
                return Found::unreadable;

            auto* attributes = secret_attributes_build (&credentialSchema(), "target", target.toRawUTF8(), nullptr);
            GError* error = nullptr;

            // Without SECRET_SEARCH_UNLOCK a locked item is found but left locked, its secret unread.
            auto* items = secret_service_search_sync (service, &credentialSchema(), attributes,
                                                      SECRET_SEARCH_LOAD_SECRETS, nullptr, &error);
            auto found = error != nullptr ? Found::unreadable : Found::none;
            g_clear_error (&error);

            for (auto* entry = items; entry != nullptr && found != Found::secret; entry = entry->next)
            {
                auto* item = static_cast<SecretItem*> (entry->data);
                auto* value = secret_item_get_locked (item) ? nullptr : secret_item_get_secret (item);
                found = Found::unreadable;

                if (value != nullptr)
                {
                    gsize length = 0;
                    auto* data = secret_value_get (value, &length);
                    secret.replaceAll (data, length);
                    secret_value_unref (value);
                    found = Found::secret;
                }
            }

            g_list_free_full (items, g_object_unref);
            g_hash_table_unref (attributes);
            g_object_unref (service);
            return found;
        }

        bool remove (const juce::String& target) override
        {
            if (! isDefaultCollectionUnlocked())
                return false;

            GError* error = nullptr;
            const bool removed = secret_password_clear_sync (&credentialSchema(), nullptr, &error,
                                                             "target", target.toRawUTF8(), nullptr);
            g_clear_error (&error);
            return removed;
        }

    private:
        static SecretService* connect()
        {
            GError* error = nullptr;
            auto* service = secret_service_get_sync (SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
            g_clear_error (&error);
            return service;
        }

        static bool isDefaultCollectionUnlocked()
        {
            auto* service = connect();

            if (service == nullptr)
                return false;

            GError* error = nullptr;
            auto* collection = secret_collection_for_alias_sync (service, SECRET_COLLECTION_DEFAULT,
                                                                 SECRET_COLLECTION_NONE, nullptr, &error);
            g_clear_error (&error);
            g_object_unref (service);

            const bool unlocked = collection != nullptr && ! secret_collection_get_locked (collection);

            if (collection != nullptr)
                g_object_unref (collection);

            return unlocked;
        }

        // May wait for as long as the desktop's unlock prompt stays open, unless cancelled.
        static bool store (const juce::String& target, const juce::MemoryBlock& secret, GCancellable* cancellable)
        {
            auto* value = secret_value_new (secret.isEmpty() ? "" : static_cast<const char*> (secret.getData()),
                                            (gssize) secret.getSize(), "application/octet-stream");
            const bool ok = cancellable != nullptr ? storeUntilCancelled (target, value, cancellable)
                                                   : storeNow (target, value);
            secret_value_unref (value);
            return ok;
        }

        static bool storeNow (const juce::String& target, SecretValue* value)
        {
            GError* error = nullptr;
            const bool ok = secret_password_store_binary_sync (&credentialSchema(), SECRET_COLLECTION_DEFAULT,
                                                               target.toRawUTF8(), value, nullptr, &error,
                                                               "target", target.toRawUTF8(),
                                                               "user", credentialUser, nullptr);
            g_clear_error (&error);
            return ok;
        }

        // The library's own waiting store can miss a cancel that comes while the unlock prompt is
        // still being set up, and then waits for the prompt's answer whatever happens. Here the
        // store runs on a main context of this call's own, which stops turning when the cancel
        // comes; the library then gets a moment to end the store it was told to cancel, and a store
        // that does not end by then is left behind: its reply, should one ever come, lands on a
        // context that nobody turns, so none of our code runs for it.
        struct PendingStore
        {
            bool done = false, ok = false;
        };

        static bool storeUntilCancelled (const juce::String& target, SecretValue* value, GCancellable* cancellable)
        {
            auto* context = g_main_context_new();
            g_main_context_push_thread_default (context);

            // The store's callback runs only while this call turns the context: freed here once the
            // store has ended, left with a store that does not end.
            auto* pending = new PendingStore();
            secret_password_store_binary (&credentialSchema(), SECRET_COLLECTION_DEFAULT, target.toRawUTF8(), value,
                                          cancellable, onStored, pending,
                                          "target", target.toRawUTF8(), "user", credentialUser, nullptr);

            // Wakes the context when the cancel comes, from whichever thread it comes.
            auto* wake = g_cancellable_source_new (cancellable);
            g_source_set_callback (wake, G_SOURCE_FUNC (+[] (GCancellable*, gpointer) -> gboolean { return G_SOURCE_CONTINUE; }),
                                   nullptr, nullptr);
            g_source_attach (wake, context);

            while (! pending->done && ! g_cancellable_is_cancelled (cancellable))
                g_main_context_iteration (context, TRUE);

            g_source_destroy (wake);
            g_source_unref (wake);

            if (! pending->done)
            {
                auto* timeout = g_timeout_source_new (cancelledStoreGraceMs);
                bool late = false;
                g_source_set_callback (timeout, +[] (gpointer flag) -> gboolean { *static_cast<bool*> (flag) = true; return G_SOURCE_REMOVE; },
                                       &late, nullptr);
                g_source_attach (timeout, context);

                while (! pending->done && ! late)
                    g_main_context_iteration (context, TRUE);

                g_source_destroy (timeout);
                g_source_unref (timeout);
            }

            const bool ok = pending->done && pending->ok;

            if (pending->done)
                delete pending;
            else
                juce::Logger::writeToLog ("Zarmik Kestrunel: a keyring store cancelled while it waited on the unlock prompt did not end; it is left behind.");

            g_main_context_pop_thread_default (context);
            g_main_context_unref (context);
            return ok;
        }

        static void onStored (GObject*, GAsyncResult* result, gpointer data)
        {
            auto* pending = static_cast<PendingStore*> (data);
            GError* error = nullptr;
            pending->ok = secret_password_store_finish (result, &error);
            g_clear_error (&error);
            pending->done = true;
        }

        static constexpr guint cancelledStoreGraceMs = 1000;
    };

    //==============================================================================
    // Files readable by the user alone: one per target, its name the target with every byte but
    // letters, digits, ".", "-" and "_" percent-encoded.
    class FileVault final : public CredentialVault
    {
    public:
        explicit FileVault (juce::File f) : folder (std::move (f)) {}

        bool write (const juce::String& target, const juce::MemoryBlock& secret) override
        {
            return ensureFolder() && replaceFilePrivately (fileFor (target), secret.getData(), secret.getSize());
        }

        bool read (const juce::String& target, juce::MemoryBlock& secret) override
        {
            // Only a file of ours, never through a link.
            return readWholeFile (fileFor (target), { maxSecretFileBytes, false, true }, secret) == FileRead::ok;
        }

        bool remove (const juce::String& target) override
        {
            return ::unlink (fileFor (target).getFullPathName().toRawUTF8()) == 0;
        }

    private:
        juce::File fileFor (const juce::String& target) const
        {
            auto name = percentEncoded (target.toStdString(), isPlainNameByte);

            // A file name holds at most 255 bytes: a longer one keeps its start and a hash of the whole.
            if (name.length() > 200)
                name = name.substring (0, 160) + "~" + juce::String::toHexString ((juce::int64) target.hashCode64());

            return folder.getChildFile (name);
        }

        // The folder is made 0700; an existing one must be a real folder of ours and is tightened.
        bool ensureFolder() const
        {
            auto path = folder.getFullPathName();

            if (! folder.getParentDirectory().createDirectory())
                return false;

            if (::mkdir (path.toRawUTF8(), S_IRWXU) != 0 && errno != EEXIST)
                return false;

            struct stat info {};

            if (::lstat (path.toRawUTF8(), &info) != 0 || ! S_ISDIR (info.st_mode) || info.st_uid != ::geteuid())
                return false;

            return (info.st_mode & 0777) == S_IRWXU || ::chmod (path.toRawUTF8(), S_IRWXU) == 0;
        }

        juce::File folder;
    };

    // The executable's path as the system gives it, bytes unchanged.
    std::string executablePathBytes()
    {
        char path[PATH_MAX + 1] = {};
        const auto n = ::readlink ("/proc/self/exe", path, PATH_MAX);
        return n > 0 ? std::string (path, (size_t) n) : std::string();
    }

    // The file name after the last "/", without the part from its last "." on.
    std::string baseNameBytes (const std::string& path)
    {
        auto slash = path.find_last_of ('/');
        auto name = slash == std::string::npos ? path : path.substr (slash + 1);
        auto dot = name.find_last_of ('.');
        return dot == std::string::npos ? name : name.substr (0, dot);
    }

    // The name as it goes into a target name: "%", "/", "\", control characters and (when the name
    // is not valid UTF-8) every byte above 0x7F become %XX, so the name is always one whole level.
    juce::String encodedNameBytes (const std::string& path)
    {
        auto name = baseNameBytes (path);
        juce::String decoded;
        const bool validText = textFromUtf8 (juce::MemoryBlock (name.data(), name.size()), decoded);

        return percentEncoded (name, [validText] (unsigned char c) {
            return c >= 0x20 && c != 0x7f && c != '%' && c != '/' && c != '\\' && (c < 0x80 || validText);
        });
    }

    std::atomic<CredentialVault*> vaultOverride { nullptr };
    std::atomic<bool> fileVaultChosen { false };

    juce::File absoluteFile (const juce::String& path)
    {
        return juce::File::getCurrentWorkingDirectory().getChildFile (path);
    }
} // namespace

//==============================================================================
juce::String StoredSession::toJson() const
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("firebase_refresh_token", firebaseRefreshToken);
    object->setProperty ("zarmik_token", serviceToken);
    object->setProperty ("user_id", userId);
    object->setProperty ("user_name", userName);
    object->setProperty ("signed_in_at", signedInAtMs);
    return toJsonText (juce::var (object));
}

StoredSession StoredSession::fromJson (const juce::String& text)
{
    auto json = parseJson (text);
    const bool isObject = json.getDynamicObject() != nullptr;

    StoredSession session { memberText (json, "firebase_refresh_token"), memberText (json, "zarmik_token"),
                            memberText (json, "user_id"), memberText (json, "user_name"),
                            isObject ? (juce::int64) json.getProperty ("signed_in_at", 0) : 0 };

    // A token or id that no request could carry is no session: kept, it would make every request
    // fail as if the network were down.
    if (! areEmptyOrWellFormedTokens ({ session.firebaseRefreshToken, session.serviceToken, session.userId }))
        return {};

    return session;
}

bool StoredSession::isEmpty() const
{
    return *this == StoredSession();
}

bool StoredSession::operator== (const StoredSession& other) const
{
    return firebaseRefreshToken == other.firebaseRefreshToken && serviceToken == other.serviceToken
        && userId == other.userId && userName == other.userName && signedInAtMs == other.signedInAtMs;
}

//==============================================================================
std::unique_ptr<CredentialVault> CredentialVault::createSecretService()
{
    // Only a session bus can offer the service: one named in the environment, or the user's bus
    // socket in the runtime folder. Without one, asking would only wait and fail.
    auto runtimeDir = environmentValue ("XDG_RUNTIME_DIR");
    struct stat bus {};
    const bool userBus = juce::File::isAbsolutePath (runtimeDir)
                      && ::stat ((runtimeDir + "/bus").toRawUTF8(), &bus) == 0 && S_ISSOCK (bus.st_mode);

    if (environmentValue ("DBUS_SESSION_BUS_ADDRESS").isEmpty() && ! userBus)
        return nullptr;

    GError* error = nullptr;
    auto* service = secret_service_get_sync (SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    g_clear_error (&error);

    if (service == nullptr)
        return nullptr;

    // Items go to the default collection: without one, every write would fail.
    auto* collection = secret_collection_for_alias_sync (service, SECRET_COLLECTION_DEFAULT,
                                                         SECRET_COLLECTION_NONE, nullptr, &error);
    g_clear_error (&error);
    g_object_unref (service);

    if (collection == nullptr)
        return nullptr;

    g_object_unref (collection);
    return std::make_unique<SecretServiceVault>();
}

std::unique_ptr<CredentialVault> CredentialVault::createFileVault (const juce::File& folder)
{
    return std::make_unique<FileVault> (folder);
}

juce::File CredentialVault::defaultFileVaultFolder()
{
    if (const auto settingsDir = settingsFolderFromEnvironment(); settingsDir != juce::File())
        return settingsDir.getChildFile ("credentials");

    // The user's data folder: XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
    auto dataHome = environmentValue ("XDG_DATA_HOME");
    auto base = juce::File::isAbsolutePath (dataHome)
                    ? juce::File (dataHome)
                    : juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".local/share");

    return base.getChildFile ("Zarmik Kestrunel").getChildFile ("credentials");
}

CredentialVault& CredentialVault::system()
{
    if (auto* v = vaultOverride.load())
        return *v;

    static const std::unique_ptr<CredentialVault> vault = [] {
        auto secretService = createSecretService();

        if (secretService != nullptr)
            return secretService;

        fileVaultChosen = true;
        return createFileVault (defaultFileVaultFolder());
    }();

    return *vault;
}

void CredentialVault::setSystemOverride (CredentialVault* vault)
{
    vaultOverride = vault;
}

//==============================================================================
juce::File tokenStoreFile()
{
    auto path = environmentValue ("KESTRUNEL_TOKEN_STORE_FILE");
    return path.isEmpty() ? juce::File() : absoluteFile (path);
}

UnlockCancel::UnlockCancel() : handle (g_cancellable_new()) {}
UnlockCancel::~UnlockCancel() { g_object_unref (static_cast<GCancellable*> (handle)); }
void UnlockCancel::cancel() { g_cancellable_cancel (static_cast<GCancellable*> (handle)); }
bool UnlockCancel::isCancelled() const { return g_cancellable_is_cancelled (static_cast<GCancellable*> (handle)); }

//==============================================================================
bool writeCredentialChunks (const juce::String& text)
{
    return writeCredentialChunks (text, CredentialVault::system());
}

bool writeCredentialChunks (const juce::String& text, CredentialVault& vault, bool mayAskToUnlock,
                            const UnlockCancel* cancel)
{
    const auto* bytes = text.toRawUTF8();
    const size_t n = text.getNumBytesAsUTF8();
    const size_t chunk = (size_t) TokenStore::chunkBytes;
    const int count = (int) juce::jmax<size_t> (1, (n + chunk - 1) / chunk);

    // The old chain loses its tail before anything new is written: a reader then finds the old
    // session, a cut-off text (read as no session) or, once every chunk is written, the new one,
    // never the start of one session joined to the rest of another.
    for (int i = 1; i < maxChunks && vault.remove (TokenStore::credentialTargetName (i)); ++i) {}

    for (int i = 0; i < count; ++i)
    {
        const auto offset = (size_t) i * chunk;
        juce::MemoryBlock blob (bytes + offset, juce::jmin (chunk, n - offset));

        const auto target = TokenStore::credentialTargetName (i);

        if (! (mayAskToUnlock ? vault.writeAskingToUnlock (target, blob, cancel) : vault.write (target, blob)))
            return false;
    }

    for (int i = count; i < maxChunks && vault.remove (TokenStore::credentialTargetName (i)); ++i) {}

    return true;
}

juce::String readCredentialChunks()
{
    return readCredentialChunks (CredentialVault::system());
}

juce::String readCredentialChunks (CredentialVault& vault)
{
    juce::String text;
    readCredentialChunks (vault, text);
    return text;
}

TokenStore::Read readCredentialChunks (CredentialVault& vault, juce::String& result)
{
    juce::MemoryBlock text;
    auto outcome = TokenStore::Read::text;

    for (int i = 0; i < maxChunks; ++i)
    {
        juce::MemoryBlock chunk;
        const auto found = vault.lookup (TokenStore::credentialTargetName (i), chunk);

        if (found != CredentialVault::Found::secret)
        {
            if (found == CredentialVault::Found::unreadable)
                outcome = TokenStore::Read::unreadable;
            else if (i == 0)
                outcome = TokenStore::Read::nothingStored;

            break;
        }

        text.append (chunk.getData(), chunk.getSize());
    }

    result = {};

    if (outcome == TokenStore::Read::text)
        textFromUtf8 (text, result);

    return outcome;
}

//==============================================================================
bool TokenStore::save (const StoredSession& session, bool mayAskToUnlock, const UnlockCancel* cancel)
{
    auto text = session.toJson();
    auto file = tokenStoreFile();

    if (file != juce::File())
        return replaceFilePrivately (file, text.toRawUTF8(), text.getNumBytesAsUTF8());

    return writeCredentialChunks (text, CredentialVault::system(), mayAskToUnlock, cancel);
}

TokenStore::Read TokenStore::readText (juce::String& text)
{
    text = {};
    auto file = tokenStoreFile();

    if (file == juce::File())
    {
        auto& vault = CredentialVault::system();
        auto read = readCredentialChunks (vault, text);

        // A session saved to the private files by a run that found no Secret Service is moved
        // into the Secret Service, and the files are deleted once it holds the session.
        if (read == Read::nothingStored && vaultOverride.load() == nullptr && ! fileVaultChosen.load())
        {
            auto files = CredentialVault::createFileVault (CredentialVault::defaultFileVaultFolder());
            juce::String fileText;

            if (readCredentialChunks (*files, fileText) == Read::text)
            {
                text = fileText;
                read = Read::text;

                if (writeCredentialChunks (fileText, vault))
                    for (int i = 0; i < maxChunks && files->remove (TokenStore::credentialTargetName (i)); ++i) {}
            }
        }

        return read;
    }

    juce::MemoryBlock bytes;
    const auto read = readWholeFile (file, { maxSecretFileBytes }, bytes);

    if (read == FileRead::missing)
        return Read::nothingStored;

    if (read != FileRead::ok)
        return Read::unreadable;

    textFromUtf8 (bytes, text);
    return Read::text;
}

bool TokenStore::readsWithoutWaiting()
{
    return tokenStoreFile() != juce::File() || vaultOverride.load() != nullptr || fileVaultChosen.load();
}

StoredSession TokenStore::load()
{
    juce::String text;
    readText (text);
    return StoredSession::fromJson (text);
}

juce::String TokenStore::credentialTargetName (juce::int32 chunk)
{
    return juce::String (targetPrefix) + "/" + sessionQualifier() + "/" + juce::String (chunk);
}

juce::String TokenStore::sessionQualifier()
{
    auto qualifier = "session/" + encodedNameBytes (executablePathBytes());
    auto key = CloudConfig::environmentKey (CloudConfig::get().environment);

    if (key.isNotEmpty())
        qualifier << "/" << key;

    return qualifier;
}

juce::String TokenStore::hostExecutableName()
{
    return textFromOutsideBytes (baseNameBytes (executablePathBytes()).c_str(), "the program's file name");
}

juce::String TokenStore::encodedExecutableName (const juce::String& executablePath)
{
    return encodedNameBytes (executablePath.toStdString());
}
} // namespace Kestrunel
