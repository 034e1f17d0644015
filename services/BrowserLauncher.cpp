#include "services/BrowserLauncher.h"
#include "services/CloudHttp.h"
#include "services/FileReading.h"
#include "services/ServiceSupport.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace Kestrunel
{
namespace
{
    std::mutex openerLock;
    BrowserOpener customOpener;

    /** The executable that execvp would run for name: a name with a "/" as it is, else the first
        executable file of that name in PATH. Empty when there is none. */
    std::string findOnPath (const juce::String& name)
    {
        if (name.isEmpty())
            return {};

        if (name.containsChar ('/'))
            return ::access (name.toRawUTF8(), X_OK) == 0 ? name.toStdString() : std::string();

        auto path = environmentValue ("PATH");
        if (path.isEmpty())
            path = "/usr/local/bin:/usr/bin:/bin";

        for (auto& folder : juce::StringArray::fromTokens (path, ":", {}))
        {
            const auto candidate = (folder.isEmpty() ? juce::String (".") : folder) + "/" + name;
            struct stat info {};

            if (::stat (candidate.toRawUTF8(), &info) == 0 && S_ISREG (info.st_mode) && ::access (candidate.toRawUTF8(), X_OK) == 0)
                return candidate.toStdString();
        }

        return {};
    }

    /** Reads exactly size bytes; false at the end of the stream or on an error. */
    bool readWhole (int fd, void* data, size_t size)
    {
        auto* bytes = static_cast<char*> (data);
        return transferWhole (size, [&] (size_t done) { return ::read (fd, bytes + done, size - done); });
    }

    bool open (const juce::String& target)
    {
        BrowserOpener opener;

        {
            const std::lock_guard<std::mutex> guard (openerLock);
            opener = customOpener;
        }

        if (opener)
            return opener (target);

        return spawnDetached ("xdg-open", { target }) > 0;
    }
} // namespace

bool isBrowsableUrl (const juce::String& url)
{
    return CloudHttp::isAllowedUrl (url) && CloudHttp::hostOf (url).isNotEmpty();
}

bool openInBrowser (const juce::String& url)
{
    return isBrowsableUrl (url) && open (url);
}

namespace
{
    constexpr const char* forwardingPageName = "sign-in.html";
    constexpr const char* forwardMarker = "<a id=\"forward\" href=\"";

    juce::String escapedForHtml (const juce::String& text)
    {
        return text.replace ("&", "&amp;").replace ("\"", "&quot;").replace ("'", "&#39;").replace ("<", "&lt;").replace (">", "&gt;");
    }

    juce::String unescapedFromHtml (const juce::String& text)
    {
        return text.replace ("&quot;", "\"").replace ("&#39;", "'").replace ("&lt;", "<").replace ("&gt;", ">").replace ("&amp;", "&");
    }

    std::mutex pageLock;
    juce::File lastPageFolder;

    /** Deletes the last page's folder; pageLock is held. */
    void deleteLastPage()
    {
        if (lastPageFolder != juce::File())
            lastPageFolder.deleteRecursively();

        lastPageFolder = juce::File();
    }

    /** A new folder only this user can enter: in the user's runtime folder when there is one, else
        in the temporary folder. */
    juce::File makePrivateFolder()
    {
        auto runtime = environmentValue ("XDG_RUNTIME_DIR");
        struct stat info {};
        const bool runtimeUsable = juce::File::isAbsolutePath (runtime) && ::stat (runtime.toRawUTF8(), &info) == 0
                                && S_ISDIR (info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
        auto base = runtimeUsable ? juce::File (runtime) : juce::File::getSpecialLocation (juce::File::tempDirectory);
        auto pattern = base.getChildFile ("kestrunel-XXXXXX").getFullPathName().toStdString();

        // mkdtemp makes the folder 0700 under a name nobody can take first.
        if (::mkdtemp (pattern.data()) == nullptr)
            return {};

        return juce::File (textFromOutsideBytes (pattern.c_str(), "a temporary folder's name"));
    }
} // namespace

bool openInBrowserPrivately (const juce::String& url)
{
    if (! isBrowsableUrl (url))
        return false;

    const auto escaped = escapedForHtml (url);
    const auto page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
                      "<meta http-equiv=\"refresh\" content=\"0;url=" + escaped + "\"><title>Zarmik Kestrunel</title></head>\n"
                      "<body>" + juce::String (forwardMarker) + escaped + "\">Continue in the browser</a></body></html>\n";
    juce::File folder;

    {
        const std::lock_guard<std::mutex> guard (pageLock);

        // One page at a time: the previous one has served its browser (or never will).
        deleteLastPage();
        lastPageFolder = folder = makePrivateFolder();
    }

    if (folder == juce::File())
        return false;

    const auto file = folder.getChildFile (forwardingPageName);
    return replaceFilePrivately (file, page.toRawUTF8(), page.getNumBytesAsUTF8()) && open (file.getFullPathName());
}

void deletePrivatePage()
{
    const std::lock_guard<std::mutex> guard (pageLock);
    deleteLastPage();
}

juce::String forwardingPageAddress (const juce::File& page)
{
    if (page.getFileName() != forwardingPageName)
        return {};

    const auto text = readTextFile (page, 65536);
    const auto start = text.indexOf (forwardMarker);

    if (start < 0)
        return {};

    const auto rest = text.substring (start + (int) strlen (forwardMarker));
    return unescapedFromHtml (rest.upToFirstOccurrenceOf ("\"", false, false));
}

bool openFolder (const juce::File& folder)
{
    const auto path = folder.getFullPathName();

    // An absolute path cannot be mistaken for an option of the opener.
    return path.startsWithChar ('/') && folder.isDirectory() && open (path);
}

BrowserOpener setBrowserOpener (BrowserOpener opener)
{
    const std::lock_guard<std::mutex> guard (openerLock);
    std::swap (customOpener, opener);
    return opener;
}

int spawnDetached (const juce::String& program, const juce::StringArray& arguments)
{
    // Everything the children need is made here: between fork and exec only calls that are safe in
    // a copy of a process with other threads are used (no allocation, no locks).
    const auto path = findOnPath (program);

    if (path.empty())
        return -1;

    std::vector<std::string> texts;
    texts.push_back (program.toStdString());

    for (auto& a : arguments)
        texts.push_back (a.toStdString());

    std::vector<char*> argv;

    for (auto& t : texts)
        argv.push_back (t.data());

    argv.push_back (nullptr);

    // The program runs as a grandchild: its parent ends at once and is reaped here, and the
    // program itself belongs to the system's reaper from then on. So nothing of ours waits for it
    // (an opener may run as long as the browser it starts), and nothing is left behind in a
    // module that the host may unload. The pipe carries the program's pid and, when exec fails,
    // its error; it closes on a successful exec.
    int channel[2];

    if (::pipe2 (channel, O_CLOEXEC) != 0)
        return -1;

    const pid_t middle = ::fork();

    if (middle < 0)
    {
        ::close (channel[0]);
        ::close (channel[1]);
        return -1;
    }

    if (middle == 0)
    {
        ::close (channel[0]);
        const pid_t grandchild = ::fork();

        if (grandchild == 0)
        {
            ::execve (path.c_str(), argv.data(), environ);
            const int error = errno;
            [[maybe_unused]] auto n = ::write (channel[1], &error, sizeof (error));
            ::_exit (127);
        }

        [[maybe_unused]] auto n = ::write (channel[1], &grandchild, sizeof (grandchild));
        ::_exit (grandchild > 0 ? 0 : 1);
    }

    ::close (channel[1]);

    pid_t pid = -1;
    int execError = 0;
    const bool gotPid = readWhole (channel[0], &pid, sizeof (pid));
    const bool execFailed = gotPid && readWhole (channel[0], &execError, sizeof (execError));
    ::close (channel[0]);

    int status = 0;

    while (::waitpid (middle, &status, 0) < 0 && errno == EINTR) {}

    if (! gotPid || pid <= 0 || execFailed)
        return -1;

    return (int) pid;
}
} // namespace Kestrunel
