#include "services/TokenStore.h"
#include "services/CloudConfig.h"
#include "services/DeviceSettings.h"
#include "services/FileReading.h"
#include "services/ServiceSupport.h"

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <utility>
#include <climits>
#include <cstdint>
#include <sys/stat.h>
#include <string>
#include <dlfcn.h>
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
    // GObject never forgets a type once registered, while a host may unload this module and load
    // it again. GLib and GObject never leave the process, but libsecret would go with the module:
    // loaded again, it would register its types a second time, which GObject refuses, and the next
    // look-up of such a type would wait for ever. The first keyring call of the process keeps the
    // libraries whose types the calls register, libsecret and GIO, for the process's life.
    void keepKeyringLibrariesLoaded()
    {
        static const bool kept = [] {
            for (auto* symbol : { reinterpret_cast<void*> (&secret_service_get_type),
                                  reinterpret_cast<void*> (&g_dbus_connection_get_type) })
            {
                Dl_info library {};

                if (::dladdr (symbol, &library) != 0 && library.dli_fname != nullptr)
                    ::dlopen (library.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            }

            return true;
        }();
        juce::ignoreUnused (kept);
    }

    //==============================================================================
    // Every Secret Service call runs on a main context of its own, turned by the calling thread
    // until the call ends. The access's cancel (KeyringCancelScope) ends it at once from any
    // thread, and so does a service that leaves it unanswered past the access's limits: the call
    // then fails, and the rest of the access fails without asking. One limit is on each answer:
    // one call of the library may be several requests to the service (finding it, then opening a
    // session, say), made one after the other on this thread as each answer comes, and its clock
    // starts again when the call makes its next request. Nothing else the context runs starts it
    // again: the service's objects may signal as often as they like while a request waits. The
    // other limit is on the whole access. Once its cancellable is
    // cancelled, the library gets a moment to end the call; one that does not end by then (a
    // prompt's dismissal the service never answers) is left behind: its reply, should one ever
    // come, lands on a context that nobody turns, so none of our code runs for it.
    constexpr guint cancelledCallGraceMs = 1000;

    // The call this thread runs now: the prompt handling below stops its clock (the service has
    // answered; from there the user's answer is awaited) or refuses to prompt.
    struct RunningCall
    {
        bool mayPrompt = false;
        bool clockStopped = false;
    };

    thread_local RunningCall* runningCall = nullptr;
    thread_local KeyringCancel* scopedCancel = nullptr;

    struct CallRecord
    {
        GAsyncResult* result = nullptr;
    };

    void onCallEnded (GObject*, GAsyncResult* result, gpointer data)
    {
        static_cast<CallRecord*> (data)->result = G_ASYNC_RESULT (g_object_ref (result));
    }

    gboolean setFlag (gpointer flag)
    {
        *static_cast<bool*> (flag) = true;
        return G_SOURCE_REMOVE;
    }

    GSource* attachTimeout (GMainContext* context, guint ms, GSourceFunc callback, gpointer data)
    {
        auto* source = g_timeout_source_new (ms);
        g_source_set_callback (source, callback, data, nullptr);
        g_source_attach (source, context);
        return source;
    }

    void dropSource (GSource*& source)
    {
        if (source != nullptr)
        {
            g_source_destroy (source);
            g_source_unref (source);
            source = nullptr;
        }
    }

    using StartCall = std::function<void (GCancellable*, GAsyncReadyCallback, gpointer)>;

    /** Runs one asynchronous call: start begins it with the cancellable, callback and data to pass.
        Returns its result for the call's finish function (unref it after), or nullptr when the
        call did not end. interrupted says whether it was cancelled (its result, if any, is then an
        error that tells nothing about the store). */
    GAsyncResult* runCall (const StartCall& start, bool& interrupted, bool mayPrompt = false)
    {
        auto* owner = scopedCancel;
        jassert (owner != nullptr); // every call belongs to an access (AccessScope)
        interrupted = true;
        keepKeyringLibrariesLoaded();

        if (owner->isCancelled() || owner->serviceDidNotAnswer())
            return nullptr;

        if (owner->getRemainingMs() <= 0)
        {
            owner->markNoAnswer();
            return nullptr;
        }

        // The requests this thread sends on the access's connection are numbered: a new number is
        // a new request of the call, made once the one before it was answered.
        auto* bus = static_cast<GDBusConnection*> (owner->heldBus);
        const auto lastRequest = [bus] { return bus != nullptr ? g_dbus_connection_get_last_serial (bus) : 0u; };

        // The access's calls share its context: the objects a call makes (the service, items,
        // collections) hand back their signal subscriptions on it when they go.
        auto* context = static_cast<GMainContext*> (owner->callContext());
        g_main_context_push_thread_default (context);

        auto* cancellable = g_cancellable_new();
        auto* record = new CallRecord();
        RunningCall running { mayPrompt, false };
        auto* const outerCall = std::exchange (runningCall, &running);
        bool late = false, graceOver = false;

        struct Clock
        {
            RunningCall* running;
            GCancellable* cancellable;
            bool* late;
        } clock { &running, cancellable, &late };

        const auto startClock = [&] {
            return attachTimeout (context, (guint) juce::jmax (1, juce::jmin (owner->getAnswerLimitMs(), owner->getRemainingMs())),
                                  +[] (gpointer data) -> gboolean {
                                      auto* c = static_cast<Clock*> (data);
                                      if (! c->running->clockStopped)
                                      {
                                          *c->late = true;
                                          g_cancellable_cancel (c->cancellable);
                                      }
                                      return G_SOURCE_REMOVE;
                                  }, &clock);
        };

        // The clock runs before the call starts: whatever starting it does is bounded as well.
        const auto callStartMs = juce::Time::getMillisecondCounter();
        auto* deadline = startClock();
        start (cancellable, onCallEnded, record);
        auto requestSeen = lastRequest();

        GSource* grace = nullptr;

        while (record->result == nullptr && ! graceOver)
        {
            // The owner's cancel, from whichever thread it comes (it wakes this context), is passed
            // on here, on this thread, so that whatever the library does about it (a prompt's
            // dismissal) answers on this context.
            if (owner->isCancelled() && ! g_cancellable_is_cancelled (cancellable))
                g_cancellable_cancel (cancellable);

            if (grace == nullptr && g_cancellable_is_cancelled (cancellable))
                grace = attachTimeout (context, cancelledCallGraceMs, setFlag, &graceOver);

            // A request the call made since is its next one, made on an answer: it has the whole
            // limit (what remains of the access's).
            if (g_main_context_iteration (context, TRUE) && ! late && ! g_cancellable_is_cancelled (cancellable)
                && lastRequest() != requestSeen)
            {
                requestSeen = lastRequest();
                dropSource (deadline);
                deadline = startClock();
            }
        }

        dropSource (deadline);
        dropSource (grace);
        runningCall = outerCall;

        // A call that waited on the user at an unlock prompt waited on no keyring: the access's
        // limit does not count it.
        if (running.clockStopped)
            owner->excuseWaitOnUser ((int) (juce::Time::getMillisecondCounter() - callStartMs));

        auto* result = record->result;
        interrupted = g_cancellable_is_cancelled (cancellable);

        // The record is the call's until it ends: freed here once it has, left with a call that has not.
        if (result != nullptr)
            delete record;
        else
            juce::Logger::writeToLog ("Zarmik Kestrunel: a keyring call that was ended did not end; it is left behind.");

        if (late)
            owner->markNoAnswer();

        g_object_unref (cancellable);
        g_main_context_pop_thread_default (context);
        return result;
    }

    /** Every vault operation belongs to an access: the caller's (KeyringCancelScope), else one of
        its own. */
    class AccessScope
    {
    public:
        AccessScope() : scope (KeyringCancelScope::current() != nullptr ? KeyringCancelScope::current() : &own) {}

    private:
        KeyringCancel own;
        KeyringCancelScope scope;
    };

    //==============================================================================
    // The service the calls go through. libsecret's own prompt handling hands back a dismissed
    // prompt (the way a cancelled one ends) as a failure without an error, which GLib refuses
    // ("g_task_return_error: assertion 'error != NULL' failed"): the call that waited on the
    // prompt then never ends. This one reports a dismissed prompt as cancelled, stops the call's
    // clock while the user is asked, and refuses to ask at all where the call may not.
    //
    // A cancel dismisses the prompt here, not through the library: the library's own dismissal
    // ends its prompt's task a second time when the service has already ended the prompt (a
    // prompter that could not start) and so answers the dismissal with an error, and GLib
    // complains ("g_task_return_error: assertion '!task->ever_returned' failed"). The prompt
    // ends by the service's "Completed" signal, or by the service going; the dismissal's own
    // answer tells nothing more.
    struct PromptTask
    {
        GVariantType* returnType = nullptr;
        GCancellable* cancellable = nullptr;
        gulong cancelHandler = 0;
    };

    void freePromptTask (gpointer data)
    {
        auto* task = static_cast<PromptTask*> (data);
        if (task->returnType != nullptr)
            g_variant_type_free (task->returnType);
        if (task->cancellable != nullptr)
            g_object_unref (task->cancellable);
        delete task;
    }

    void dismissPrompt (GCancellable*, gpointer prompt)
    {
        g_dbus_proxy_call (G_DBUS_PROXY (prompt), "Dismiss", g_variant_new ("()"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           nullptr, nullptr, nullptr);
    }

    void onPromptEnded (GObject* source, GAsyncResult* result, gpointer data)
    {
        auto* task = G_TASK (data);
        auto* promptTask = static_cast<PromptTask*> (g_task_get_task_data (task));
        GError* error = nullptr;
        auto* value = secret_prompt_perform_finish (SECRET_PROMPT (source), result, &error);

        if (promptTask->cancellable != nullptr)
            g_cancellable_disconnect (promptTask->cancellable, std::exchange (promptTask->cancelHandler, 0));

        // A dismissed prompt completes with an empty text in place of the result.
        if (value != nullptr && (promptTask->returnType == nullptr || g_variant_is_of_type (value, promptTask->returnType)))
        {
            g_task_return_pointer (task, value, reinterpret_cast<GDestroyNotify> (g_variant_unref));
        }
        else
        {
            if (value != nullptr)
                g_variant_unref (value);

            if (error != nullptr)
                g_task_return_error (task, error);
            else
                g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_CANCELLED, "the prompt was dismissed");
        }

        g_object_unref (task);
    }

    void promptAsync (SecretService* self, SecretPrompt* prompt, const GVariantType* returnType,
                      GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data)
    {
        auto* task = g_task_new (self, cancellable, callback, data);
        auto* promptTask = new PromptTask { returnType != nullptr ? g_variant_type_copy (returnType) : nullptr };
        g_task_set_task_data (task, promptTask, freePromptTask);

        if (runningCall == nullptr || ! runningCall->mayPrompt)
        {
            g_task_return_new_error (task, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "this call may not ask to unlock");
            g_object_unref (task);
            return;
        }

        runningCall->clockStopped = true;
        secret_prompt_perform (prompt, nullptr, nullptr, nullptr, onPromptEnded, task);

        // Connected once the prompt is asked for, so that a dismissal never reaches the service
        // before the prompt does. A cancellable cancelled already dismisses at once.
        if (cancellable != nullptr)
        {
            promptTask->cancellable = G_CANCELLABLE (g_object_ref (cancellable));
            promptTask->cancelHandler = g_cancellable_connect (cancellable, G_CALLBACK (dismissPrompt),
                                                               g_object_ref (prompt), g_object_unref);
        }
    }

    GVariant* promptFinish (SecretService*, GAsyncResult* result, GError** error)
    {
        return static_cast<GVariant*> (g_task_propagate_pointer (G_TASK (result), error));
    }

    GType serviceType()
    {
        // A type name is for the whole process, where another copy of this code (another build of
        // the plug-in in the same host) may have registered its own: each copy names its own.
        // The type outlives the copy that registered it, and a copy loaded again at the same
        // place finds it under its name: it takes the type over and points its class at its own
        // functions.
        static const GType type = [] {
            const auto name = "KestrunelSecretService" + std::to_string (reinterpret_cast<std::uintptr_t> (&promptAsync));
            auto t = g_type_from_name (name.c_str());

            if (t == 0)
                t = g_type_register_static_simple (SECRET_TYPE_SERVICE, name.c_str(), sizeof (SecretServiceClass), nullptr,
                                                   sizeof (SecretService), nullptr, GTypeFlags (0));

            // The class is made here and kept: nothing of a copy that has gone is ever called to
            // make it later.
            auto* c = static_cast<SecretServiceClass*> (g_type_class_ref (t));
            c->prompt_async = promptAsync;
            c->prompt_finish = promptFinish;
            return t;
        }();
        return type;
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

    /** What asking for the service found. */
    enum class Reach
    {
        answered,
        absent,  // no such service, or it failed
        noAnswer // it did not answer in time, or the access was ended
    };

    /** Runs a call whose finish function gives an object (nullptr when it fails), and says how far
        the service got with it. */
    template <typename Finish>
    auto callForObject (const StartCall& start, Finish finish, Reach& reach)
    {
        bool interrupted = false;
        auto* result = runCall (start, interrupted);
        decltype (finish (result, nullptr)) object = nullptr;

        bool timedOut = false;

        if (result != nullptr)
        {
            GError* error = nullptr;
            object = finish (result, &error);
            // The bus's own time-out on a request: a service that does not answer, not one that
            // is absent.
            timedOut = object == nullptr && g_error_matches (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
            g_clear_error (&error);
            g_object_unref (result);
        }

        if (timedOut)
            scopedCancel->markNoAnswer();

        reach = object != nullptr ? Reach::answered : interrupted || timedOut ? Reach::noAnswer : Reach::absent;
        return object;
    }

    /** The service with its session open, shared by the calls of one access (the access's cancel
        holds it); nullptr with reach saying why not. */
    SecretService* openService (Reach& reach)
    {
        auto* owner = scopedCancel;

        if (owner->heldService != nullptr)
        {
            reach = Reach::answered;
            return static_cast<SecretService*> (g_object_ref (owner->heldService));
        }

        // The connection first: its requests are the ones whose answers the calls' clocks follow.
        if (owner->heldBus == nullptr)
        {
            owner->heldBus = callForObject ([] (GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                g_bus_get (G_BUS_TYPE_SESSION, c, cb, d);
            }, [] (GAsyncResult* r, GError** e) { return g_bus_get_finish (r, e); }, reach);

            if (owner->heldBus == nullptr)
                return nullptr;
        }

        auto* service = callForObject ([] (GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_service_open (serviceType(), nullptr, SECRET_SERVICE_OPEN_SESSION, c, cb, d);
        }, [] (GAsyncResult* r, GError** e) { return secret_service_open_finish (r, e); }, reach);

        if (service != nullptr)
            owner->heldService = g_object_ref (service);

        return service;
    }

    // Every call here leaves the keyring as it is: a locked collection makes the desktop show its
    // password prompt when it is unlocked. Only writeAskingToUnlock may.
    class SecretServiceVault final : public CredentialVault
    {
    public:
        bool write (const juce::String& target, const juce::MemoryBlock& secret) override
        {
            const AccessScope access;
            return isDefaultCollectionUnlocked() && store (target, secret, false);
        }

        bool writeAskingToUnlock (const juce::String& target, const juce::MemoryBlock& secret) override
        {
            const AccessScope access;
            return store (target, secret, true);
        }

        bool read (const juce::String& target, juce::MemoryBlock& secret) override
        {
            return lookup (target, secret) == Found::secret;
        }

        Found lookup (const juce::String& target, juce::MemoryBlock& secret) override
        {
            const AccessScope access;
            Reach reach;
            auto* service = openService (reach);

            if (service == nullptr)
                return Found::unreadable;

            auto* attributes = secret_attributes_build (&credentialSchema(), "target", target.toRawUTF8(), nullptr);
            bool interrupted = false;

            // Without SECRET_SEARCH_UNLOCK a locked item is found but left locked, its secret unread.
            auto* result = runCall ([&] (GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                secret_service_search (service, &credentialSchema(), attributes, SECRET_SEARCH_LOAD_SECRETS, c, cb, d);
            }, interrupted);

            GError* error = nullptr;
            auto* items = result != nullptr ? secret_service_search_finish (service, result, &error) : nullptr;
            auto found = result == nullptr || error != nullptr ? Found::unreadable : Found::none;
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

            if (result != nullptr)
                g_object_unref (result);

            g_hash_table_unref (attributes);
            g_object_unref (service);
            return found;
        }

        bool remove (const juce::String& target) override
        {
            const AccessScope access;

            if (! isDefaultCollectionUnlocked())
                return false;

            Reach reach;
            auto* service = openService (reach);

            if (service == nullptr)
                return false;

            auto* attributes = secret_attributes_build (&credentialSchema(), "target", target.toRawUTF8(), nullptr);
            bool interrupted = false;
            auto* result = runCall ([&] (GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                secret_service_clear (service, &credentialSchema(), attributes, c, cb, d);
            }, interrupted);

            const bool removed = finishes (result, [service] (GAsyncResult* r, GError** e) { return secret_service_clear_finish (service, r, e); });
            g_hash_table_unref (attributes);
            g_object_unref (service);
            return removed;
        }

        /** Whether the service answers and has a default collection: the one items go to. */
        static Reach probe()
        {
            const AccessScope access;
            bool unlocked = false;
            return reachDefaultCollection (unlocked);
        }

    private:
        template <typename Finish>
        static bool finishes (GAsyncResult* result, Finish finish)
        {
            if (result == nullptr)
                return false;

            GError* error = nullptr;
            const bool ok = finish (result, &error);
            g_clear_error (&error);
            g_object_unref (result);
            return ok;
        }

        static SecretCollection* defaultCollection (SecretService* service, Reach& reach)
        {
            return callForObject ([service] (GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                secret_collection_for_alias (service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, d);
            }, [] (GAsyncResult* r, GError** e) { return secret_collection_for_alias_finish (r, e); }, reach);
        }

        // How far the service got in finding the default collection, and whether that is unlocked.
        static Reach reachDefaultCollection (bool& unlocked)
        {
            unlocked = false;
            Reach reach;
            auto* service = openService (reach);

            if (service == nullptr)
                return reach;

            auto* collection = defaultCollection (service, reach);
            g_object_unref (service);

            if (collection == nullptr)
                return reach;

            unlocked = ! secret_collection_get_locked (collection);
            g_object_unref (collection);
            return Reach::answered;
        }

        static bool isDefaultCollectionUnlocked()
        {
            bool unlocked = false;
            reachDefaultCollection (unlocked);
            return unlocked;
        }

        // With mayPrompt, waits for as long as the desktop's unlock prompt stays open, unless the
        // access is ended.
        static bool store (const juce::String& target, const juce::MemoryBlock& secret, bool mayPrompt)
        {
            Reach reach;
            auto* service = openService (reach);

            if (service == nullptr)
                return false;

            auto* value = secret_value_new (secret.isEmpty() ? "" : static_cast<const char*> (secret.getData()),
                                            (gssize) secret.getSize(), "application/octet-stream");
            auto* attributes = secret_attributes_build (&credentialSchema(), "target", target.toRawUTF8(),
                                                        "user", credentialUser, nullptr);
            bool interrupted = false;
            auto* result = runCall ([&] (GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                secret_service_store (service, &credentialSchema(), attributes, SECRET_COLLECTION_DEFAULT,
                                      target.toRawUTF8(), value, c, cb, d);
            }, interrupted, mayPrompt);

            const bool ok = finishes (result, [service] (GAsyncResult* r, GError** e) { return secret_service_store_finish (service, r, e); });
            g_hash_table_unref (attributes);
            secret_value_unref (value);
            g_object_unref (service);
            return ok;
        }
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
                            isObject ? storedTimeMs (json.getProperty ("signed_in_at", 0)) : 0 };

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
namespace
{
    // Only a session bus can offer the service: one named in the environment, or the user's bus
    // socket in the runtime folder. Without one, asking would only wait and fail.
    bool sessionBusOffered()
    {
        auto runtimeDir = environmentValue ("XDG_RUNTIME_DIR");
        struct stat bus {};
        const bool userBus = juce::File::isAbsolutePath (runtimeDir)
                          && ::stat ((runtimeDir + "/bus").toRawUTF8(), &bus) == 0 && S_ISSOCK (bus.st_mode);

        return environmentValue ("DBUS_SESSION_BUS_ADDRESS").isNotEmpty() || userBus;
    }

    // Items go to the default collection: without one, every write would fail.
    Reach reachSecretService()
    {
        return sessionBusOffered() ? SecretServiceVault::probe() : Reach::absent;
    }

    // The program's vault: the Secret Service or the files, chosen by the first access that gets
    // an answer (or finds no service at all). Until then every access finds the store unreadable
    // and cannot write to it.
    class SystemVault final : public CredentialVault
    {
    public:
        bool write (const juce::String& target, const juce::MemoryBlock& secret) override
        {
            auto* vault = chosen();
            return vault != nullptr && vault->write (target, secret);
        }

        bool writeAskingToUnlock (const juce::String& target, const juce::MemoryBlock& secret) override
        {
            auto* vault = chosen();
            return vault != nullptr && vault->writeAskingToUnlock (target, secret);
        }

        bool read (const juce::String& target, juce::MemoryBlock& secret) override
        {
            return lookup (target, secret) == Found::secret;
        }

        Found lookup (const juce::String& target, juce::MemoryBlock& secret) override
        {
            auto* vault = chosen();
            return vault != nullptr ? vault->lookup (target, secret) : Found::unreadable;
        }

        bool remove (const juce::String& target) override
        {
            auto* vault = chosen();
            return vault != nullptr && vault->remove (target);
        }

        /** Makes the choice when none is made yet; false while the service does not answer. */
        bool choose() { return chosen() != nullptr; }

    private:
        CredentialVault* chosen()
        {
            if (auto* vault = choice.load())
                return vault;

            // No lock is held while the service is asked: each access asks until one gets an answer.
            const auto reach = reachSecretService();

            if (reach == Reach::noAnswer)
                return nullptr;

            const std::lock_guard<std::mutex> l (choosing);

            if (choice.load() == nullptr)
            {
                if (reach == Reach::answered)
                {
                    choice = &keyring;
                }
                else
                {
                    files = createFileVault (defaultFileVaultFolder());
                    fileVaultChosen = true;
                    choice = files.get();
                }
            }

            return choice.load();
        }

        std::mutex choosing;
        std::atomic<CredentialVault*> choice { nullptr };
        SecretServiceVault keyring;
        std::unique_ptr<CredentialVault> files;
    };
} // namespace

std::unique_ptr<CredentialVault> CredentialVault::createSecretService()
{
    if (reachSecretService() != Reach::answered)
        return nullptr;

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

    static SystemVault vault;
    return vault;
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

KeyringCancel::KeyringCancel (int limitMs, int wholeLimitMs)
    : answerLimitMs (limitMs), startMs (juce::Time::getMillisecondCounter()), accessLimitMs (wholeLimitMs)
{
}

int KeyringCancel::getRemainingMs() const noexcept
{
    const auto elapsed = (juce::int64) (juce::uint32) (juce::Time::getMillisecondCounter() - startMs);
    return (int) juce::jmax<juce::int64> (0, (juce::int64) accessLimitMs + excusedMs.load() - elapsed);
}

KeyringCancel::~KeyringCancel()
{
    if (heldService != nullptr)
        g_object_unref (static_cast<SecretService*> (heldService));

    if (heldBus != nullptr)
        g_object_unref (static_cast<GDBusConnection*> (heldBus));

    // What the access's objects left to do on its context (their subscriptions' ends) runs now.
    if (auto* c = static_cast<GMainContext*> (context))
    {
        while (g_main_context_iteration (c, FALSE)) {}
        g_main_context_unref (c);
    }
}

void KeyringCancel::cancel()
{
    const std::lock_guard<std::mutex> l (contextLock);
    cancelled = true;

    if (context != nullptr)
        g_main_context_wakeup (static_cast<GMainContext*> (context));
}

void* KeyringCancel::callContext()
{
    const std::lock_guard<std::mutex> l (contextLock);

    if (context == nullptr)
        context = g_main_context_new();

    return context;
}

KeyringCancelScope::KeyringCancelScope (KeyringCancel* cancel) : previous (std::exchange (scopedCancel, cancel)) {}
KeyringCancelScope::~KeyringCancelScope() { scopedCancel = previous; }
KeyringCancel* KeyringCancelScope::current() noexcept { return scopedCancel; }

//==============================================================================
bool writeCredentialChunks (const juce::String& text)
{
    return writeCredentialChunks (text, CredentialVault::system());
}

bool writeCredentialChunks (const juce::String& text, CredentialVault& vault, bool mayAskToUnlock)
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

        if (! (mayAskToUnlock ? vault.writeAskingToUnlock (target, blob) : vault.write (target, blob)))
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
bool TokenStore::save (const StoredSession& session, bool mayAskToUnlock, KeyringCancel* cancel)
{
    // One cancel for the whole save, as for a read.
    KeyringCancel own;
    const KeyringCancelScope scope (cancel != nullptr ? cancel : &own);
    auto text = session.toJson();
    auto file = tokenStoreFile();

    if (file != juce::File())
        return replaceFilePrivately (file, text.toRawUTF8(), text.getNumBytesAsUTF8());

    if (! writeCredentialChunks (text, CredentialVault::system(), mayAskToUnlock))
        return false;

    // What the files recorded beside the store is older than what it holds now.
    removeFilesRecord();
    return true;
}

TokenStore::Read TokenStore::readText (juce::String& text, KeyringCancel* cancel)
{
    text = {};
    auto file = tokenStoreFile();

    if (file == juce::File())
    {
        // One cancel for the whole read: once the keyring has left a call unanswered, the read
        // asks it nothing more.
        KeyringCancel own;
        auto* access = cancel != nullptr ? cancel : &own;
        const KeyringCancelScope scope (access);

        auto& vault = CredentialVault::system();
        auto read = readCredentialChunks (vault, text);
        const bool noAnswer = read == Read::unreadable && access->serviceDidNotAnswer();

        // A session saved to the private files by a run that found no Secret Service is moved
        // into the Secret Service, and the files are deleted once it holds the session. While the
        // Secret Service does not answer, a session the files still hold is read from them.
        if ((read == Read::nothingStored || noAnswer) && vaultOverride.load() == nullptr && ! fileVaultChosen.load())
        {
            auto files = CredentialVault::createFileVault (CredentialVault::defaultFileVaultFolder());
            juce::String fileText;

            if (readCredentialChunks (*files, fileText) == Read::text)
            {
                text = fileText;
                read = Read::text;

                if (! noAnswer && writeCredentialChunks (fileText, vault))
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

TokenStore::Vault TokenStore::chooseVault (KeyringCancel* cancel)
{
    if (tokenStoreFile() != juce::File() || vaultOverride.load() != nullptr)
        return Vault::store;

    if (! fileVaultChosen.load())
    {
        KeyringCancel own;
        const KeyringCancelScope scope (cancel != nullptr ? cancel : &own);

        if (auto* vault = dynamic_cast<SystemVault*> (&CredentialVault::system()); vault != nullptr && ! vault->choose())
            return Vault::undecided;
    }

    return fellBackToFiles() ? Vault::fallbackFiles : Vault::store;
}

namespace
{
    // The credential files hold a record for the store only where they are not the store itself.
    std::unique_ptr<CredentialVault> recordFiles()
    {
        if (tokenStoreFile() != juce::File() || TokenStore::fellBackToFiles())
            return nullptr;

        return CredentialVault::createFileVault (CredentialVault::defaultFileVaultFolder());
    }
} // namespace

TokenStore::Read TokenStore::readFilesRecord (juce::String& text)
{
    text = {};
    auto files = recordFiles();
    return files != nullptr ? readCredentialChunks (*files, text) : Read::nothingStored;
}

bool TokenStore::writeFilesRecord (const StoredSession& session)
{
    auto files = recordFiles();
    return files != nullptr && writeCredentialChunks (session.toJson(), *files);
}

void TokenStore::removeFilesRecord()
{
    if (auto files = recordFiles())
        for (int i = 0; i < maxChunks && files->remove (TokenStore::credentialTargetName (i)); ++i) {}
}

bool TokenStore::fellBackToFiles()
{
    return fileVaultChosen.load() && vaultOverride.load() == nullptr && tokenStoreFile() == juce::File();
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
