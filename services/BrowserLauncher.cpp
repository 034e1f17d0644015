#include "services/BrowserLauncher.h"
#include "services/CloudHttp.h"

#include <mutex>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace Kestrunel
{
namespace
{
    std::mutex openerLock;
    BrowserOpener customOpener;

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
    std::vector<std::string> texts;
    texts.push_back (program.toStdString());

    for (auto& a : arguments)
        texts.push_back (a.toStdString());

    std::vector<char*> argv;

    for (auto& t : texts)
        argv.push_back (t.data());

    argv.push_back (nullptr);

    pid_t pid = -1;

    if (posix_spawnp (&pid, texts.front().c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;

    std::thread ([pid]
    {
        int status = 0;

        while (waitpid (pid, &status, 0) < 0 && errno == EINTR) {}
    }).detach();

    return (int) pid;
}
} // namespace Kestrunel
