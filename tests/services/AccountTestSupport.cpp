#include "AccountTestSupport.h"

#include "services/CloudConfig.h"
#include "services/CloudHttp.h"
#include "services/DeviceSettings.h"
#include "services/SharedInstance.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace Kestrunel::Testing
{
bool MemoryVault::write (const juce::String& target, const juce::MemoryBlock& secret)
{
    if (beforeWrite)
        beforeWrite (target);

    if (++writes == failOnWrite.load() || failWrites.load())
        return false;

    const std::lock_guard<std::mutex> l (mutex);
    secrets[target] = secret;
    return true;
}

bool MemoryVault::read (const juce::String& target, juce::MemoryBlock& secret)
{
    ++reads;
    const std::lock_guard<std::mutex> l (mutex);
    auto it = secrets.find (target);

    if (it == secrets.end())
        return false;

    secret = it->second;
    return true;
}

CredentialVault::Found MemoryVault::lookup (const juce::String& target, juce::MemoryBlock& secret)
{
    {
        const std::lock_guard<std::mutex> l (mutex);

        if (lockedTargets.count (target) > 0 && secrets.count (target) > 0)
            return Found::unreadable;
    }

    return read (target, secret) ? Found::secret : Found::none;
}

bool MemoryVault::remove (const juce::String& target)
{
    ++removals;
    const std::lock_guard<std::mutex> l (mutex);
    return secrets.erase (target) > 0;
}

std::vector<size_t> MemoryVault::chunkSizes()
{
    const std::lock_guard<std::mutex> l (mutex);
    std::vector<size_t> sizes;

    for (int i = 0; secrets.count (TokenStore::credentialTargetName (i)) > 0; ++i)
        sizes.push_back (secrets.at (TokenStore::credentialTargetName (i)).getSize());

    return sizes;
}

void Gate::pass (int timeoutMs)
{
    std::unique_lock<std::mutex> l (mutex);
    reached = true;
    changed.notify_all();
    changed.wait_for (l, std::chrono::milliseconds (timeoutMs), [this] { return opened; });
}

bool Gate::waitReached (int timeoutMs)
{
    std::unique_lock<std::mutex> l (mutex);
    return changed.wait_for (l, std::chrono::milliseconds (timeoutMs), [this] { return reached; });
}

void Gate::open()
{
    const std::lock_guard<std::mutex> l (mutex);
    opened = true;
    changed.notify_all();
}

struct NoFreeDescriptors::Saved
{
    rlimit previous {};
    std::vector<std::pair<dev_t, ino_t>> files; // what each descriptor below the limit is
};

static std::vector<std::pair<dev_t, ino_t>> filesBelow (rlim_t limit)
{
    std::vector<std::pair<dev_t, ino_t>> files;

    for (int fd = 0; fd < (int) limit; ++fd)
    {
        struct stat st {};
        files.emplace_back (fstat (fd, &st) == 0 ? std::make_pair (st.st_dev, st.st_ino) : std::make_pair (dev_t {}, ino_t {}));
    }

    return files;
}

NoFreeDescriptors::NoFreeDescriptors() : saved (std::make_unique<Saved>())
{
    // A JUCE thread lets go of the framework's shared record of the current thread as its very
    // last step, after whoever stopped it has stopped waiting, so a thread stopped just before
    // this may end in the middle of it. The undefined-behaviour sanitizer type-checks the first
    // such release in a process through a pipe, and without descriptors it would report the
    // record as an object with an invalid vptr. Releasing the record once here, while
    // descriptors are free, settles that check for the rest of the process.
    juce::Thread::getCurrentThread();

    // The limit stays at the descriptors in use, not below: poll() refuses to watch more
    // descriptors than the limit allows.
    getrlimit (RLIMIT_NOFILE, &saved->previous);
    int highest = 0;

    if (auto* dir = opendir ("/proc/self/fd"))
    {
        while (auto* entry = readdir (dir))
            highest = std::max (highest, std::atoi (entry->d_name));

        closedir (dir);
    }

    auto lowered = saved->previous;
    lowered.rlim_cur = (rlim_t) highest + 1;
    setrlimit (RLIMIT_NOFILE, &lowered);

    for (;;)
    {
        const int fd = ::open ("/dev/null", O_RDONLY | O_CLOEXEC);

        if (fd < 0)
            break;

        held.push_back (fd);
    }

    saved->files = filesBelow (lowered.rlim_cur);
}

bool NoFreeDescriptors::keptEveryOne() const
{
    return filesBelow ((rlim_t) saved->files.size()) == saved->files;
}

NoFreeDescriptors::~NoFreeDescriptors()
{
    for (auto fd : held)
        ::close (fd);

    setrlimit (RLIMIT_NOFILE, &saved->previous);
}

HeadlessChromium::HeadlessChromium (const juce::String& url)
{
    std::vector<std::string> args { "chromium", "--headless=new", "--disable-gpu", "--no-first-run",
                                    "--disable-background-networking", "--disable-component-update",
                                    "--disable-sync", "--no-proxy-server",
                                    "--user-data-dir=" + profile.get().getFullPathName().toStdString() };

    if (geteuid() == 0)
        args.push_back ("--no-sandbox");

    args.push_back (url.toStdString());

    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup (&attributes, 0);

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init (&files);
    posix_spawn_file_actions_addopen (&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&files, 2, "/dev/null", O_WRONLY, 0);

    pid_t child = -1;
    if (posix_spawnp (&child, "chromium", &files, &attributes, argv.data(), environ) == 0)
        pid = child;

    posix_spawn_file_actions_destroy (&files);
    posix_spawnattr_destroy (&attributes);
}

HeadlessChromium::~HeadlessChromium()
{
    if (pid <= 0)
        return;

    ::kill (-pid, SIGTERM);
    int status = 0;

    for (int i = 0; i < 100; ++i)
    {
        if (waitpid (pid, &status, WNOHANG) == pid)
        {
            ::kill (-pid, SIGKILL); // helpers that outlive the browser process
            return;
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }

    ::kill (-pid, SIGKILL);
    waitpid (pid, &status, 0);
}

bool HeadlessChromium::installed()
{
    return juce::File ("/usr/bin/chromium").existsAsFile();
}

bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;

        // Deliver what is queued for the message thread (this thread), then give other threads a moment.
        while (juce::dispatchNextMessageOnSystemQueue (true)) {}
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    return true;
}

StoredSession makeSession (const juce::String& firebaseRefreshToken, const juce::String& serviceToken,
                           const juce::String& userId, const juce::String& userName)
{
    StoredSession s;
    s.firebaseRefreshToken = firebaseRefreshToken;
    s.serviceToken = serviceToken;
    s.userId = userId;
    s.userName = userName;
    s.signedInAtMs = 1700000000000LL;
    return s;
}

void AccountTest::expectRemovalAdoptedAndNeverWrittenBack (const std::function<bool()>& stored, int adoptionMs)
{
    ASSERT_NE (service, nullptr);
    auto& s = *service;
    // The reload's pace is checked on the test's clock elsewhere: here a loaded machine may only
    // make the wait for it longer.
    EXPECT_TRUE (eventually ([&] { return ! s.isSignedIn(); }, std::max (adoptionMs, 30000)));
    EXPECT_TRUE (s.getServiceToken().isEmpty());

    // Nothing writes the session back: not the reloads, not a refresh asked for.
    s.requestRefresh();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (adoptionMs);

    while (std::chrono::steady_clock::now() < end)
    {
        ASSERT_FALSE (s.isSignedIn());
        ASSERT_FALSE (stored());
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
    }

    service.reset();
    EXPECT_FALSE (stored());
}

void AccountTest::scriptOnly()
{
    cloud().clearReplies();
    cloud().setReply ("POST", "/mixpanel/track", FakeReply::json (200, R"({"status":1})"));
    cloud().setReply ("POST", "/mixpanel/engage", FakeReply::json (200, R"({"status":1})"));
}

void AccountTest::restartFakes()
{
    cloud().clearReplies();
    account.reset();
    firebase.reset();
    scriptOnly();
    const auto& config = CloudConfig::get();
    firebase = std::make_unique<FakeFirebase> (cloud(), config.projectId.toStdString(), config.apiKey.toStdString());
    account = std::make_unique<FakeAccount> (cloud(), *firebase);
}

void AccountTest::SetUp()
{
    CloudTest::SetUp();
    noTokenFile = std::make_unique<ScopedEnv> ("KESTRUNEL_TOKEN_STORE_FILE", std::nullopt);
    CredentialVault::setSystemOverride (&vault);
    // A sign-out an earlier test's store did not take is not carried into this one, from the
    // settings or from the credential files beside the store.
    SharedInstance<DeviceSettings>::get()->setString (SettingsKeys::pendingSignOuts, {});
    CredentialVault::defaultFileVaultFolder().deleteRecursively();
    restartFakes();

    Analytics::Options analyticsOptions;
    analyticsOptions.startThread = false;
    analytics = std::make_shared<Analytics> (analyticsOptions);

    // A minute per request: a loaded machine never turns a reply into a time-out. A test whose
    // requests go unanswered asks for short ones (unansweredRequestsEndSoon).
    limits.connectTimeoutMs = 60000;
    limits.totalTimeoutMs = 60000;
}

void AccountTest::unansweredRequestsEndSoon()
{
    limits.connectTimeoutMs = 2000;
    limits.totalTimeoutMs = 1500;
}

void AccountTest::TearDown()
{
    service.reset();
    analytics.reset();
    cloud().releaseStalled();
    cloud().clearReplies();
    account.reset();
    firebase.reset();
    CredentialVault::setSystemOverride (nullptr);
    noTokenFile.reset();
}

std::unique_ptr<AccountService> AccountTest::makeService (bool withThread, bool testClock)
{
    AccountService::Options options;
    options.startThread = withThread;
    options.passMs = withThread ? 20 : 250;
    options.limits = limits;
    options.analytics = analytics;

    if (testClock)
        options.clock = [this] { return clockMs.load(); };

    return std::make_unique<AccountService> (options);
}

AccountService& AccountTest::start (bool withThread, bool testClock)
{
    service = makeService (withThread, testClock);
    return *service;
}

bool AccountTest::passUntil (const std::function<bool()>& condition, int passes)
{
    for (int i = 0; i < passes; ++i)
    {
        if (condition())
            return true;

        service->runPass();
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    return condition();
}

std::vector<std::string> AccountTest::sentEvents()
{
    analytics->runCycle();
    std::vector<std::string> names;
    auto batches = cloud().requestsTo ("POST", "/mixpanel/track");

    for (size_t i = eventsSeen; i < batches.size(); ++i)
    {
        auto parsed = juce::JSON::parse (juce::String::fromUTF8 (batches[i].body.data(), (int) batches[i].body.size()));

        if (auto* events = parsed.getArray())
        {
            for (auto& e : *events)
            {
                auto name = e["event"].toString();
                auto props = e["properties"];

                for (auto* detail : { "reason", "method", "from" })
                    if (props.hasProperty (detail))
                        name << ":" << props[detail].toString();

                names.push_back (name.toStdString());
            }
        }
    }

    eventsSeen = batches.size();
    return names;
}

int AccountTest::handBack (const juce::String& signInAddress, const juce::String& parameters)
{
    // The redirect address and the state are in the sign-in address's query.
    juce::URL url (signInAddress);
    auto names = url.getParameterNames();
    auto values = url.getParameterValues();
    auto redirect = values[names.indexOf ("redirect_uri")];
    auto stateValue = values[names.indexOf ("state")];
    auto target = redirect + "?state=" + stateValue + (parameters.isEmpty() ? "" : "&" + parameters);
    return CloudHttp::get (target, {}).statusCode;
}
} // namespace Kestrunel::Testing
