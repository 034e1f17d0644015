/*
 * Hands web addresses and folders to an external opener program started with posix_spawnp, never
 * through a shell. isOpenableAddress screens the address first; openAddress and openFolder both go
 * through spawnWithOneArgument, which passes exactly one argument and the current environment,
 * then reaps the child on a detached thread so the caller does not wait.
 */
#include "Launcher.h"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

// The process environment, passed unchanged to the spawned opener.
extern char** environ;

namespace Kestrunel
{
namespace Launcher
{
namespace
{
    bool spawnWithOneArgument (const char* opener, const juce::String& argument)
    {
        if (opener == nullptr || *opener == 0)
            return false;

        const std::string arg = argument.toStdString();
        char* const argv[] = { const_cast<char*> (opener), const_cast<char*> (arg.c_str()), nullptr };
        pid_t pid = 0;
        // posix_spawnp searches PATH for the opener, which is also argv[0].
        if (posix_spawnp (&pid, opener, nullptr, nullptr, argv, environ) != 0)
            return false;

        // Collects the opener's exit so that it does not linger as a zombie.
        std::thread ([pid] {
            int status = 0;
            while (waitpid (pid, &status, 0) < 0 && errno == EINTR)
            {
            }
        }).detach();
        return true;
    }

    // The port after the last colon must be one to five digits: "localhost:8080" passes,
    // "localhost:" and "localhost:123456" do not. A bracketed address such as "[::1]" is never
    // matched.
    bool isLoopbackHost (const juce::String& hostAndPort)
    {
        auto host = hostAndPort;
        const int colon = host.lastIndexOfChar (':');
        if (colon >= 0)
        {
            const auto port = host.substring (colon + 1);
            if (port.isEmpty() || ! port.containsOnly ("0123456789") || port.length() > 5)
                return false;
            host = host.substring (0, colon);
        }
        return host == "127.0.0.1" || host.equalsIgnoreCase ("localhost");
    }
} // namespace

bool isOpenableAddress (const juce::String& address)
{
    if (address.isEmpty() || address.length() > 8192)
        return false;
    for (auto p = address.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        // Refuses space and all C0 controls, DEL, C1 controls, and characters that are unsafe
        // inside a URL or could break quoting.
        if (c <= 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0) || c == '\\' || c == '"' || c == '<' || c == '>'
            || c == '`')
            return false;
    }

    const bool https = address.startsWithIgnoreCase ("https://");
    const bool http = ! https && address.startsWithIgnoreCase ("http://");
    if (! https && ! http)
        return false;

    // The authority ends at the first '/', '?' or '#'; any '@' refuses it, so no user part can
    // hide the host. An https authority that is only a port, such as ":443", is refused.
    const auto rest = address.fromFirstOccurrenceOf ("://", false, false);
    const int end = rest.indexOfAnyOf ("/?#");
    const auto authority = end < 0 ? rest : rest.substring (0, end);
    if (authority.isEmpty() || authority.containsChar ('@'))
        return false;
    if (http)
        return isLoopbackHost (authority);
    return ! authority.startsWithChar (':');
}

bool openAddress (const juce::String& address, const char* opener)
{
    return isOpenableAddress (address) && spawnWithOneArgument (opener, address);
}

bool openFolder (const juce::File& folder, const char* opener)
{
    const auto path = folder.getFullPathName();
    // Only an absolute path naming an existing directory is handed on.
    if (! juce::File::isAbsolutePath (path) || ! folder.isDirectory())
        return false;
    // A path that begins with '-' would read as an option; absolute paths never do.
    return spawnWithOneArgument (opener, path);
}
} // namespace Launcher
} // namespace Kestrunel
