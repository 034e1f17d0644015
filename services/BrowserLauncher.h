#pragma once

#include <juce_core/juce_core.h>

#include <functional>

namespace Kestrunel
{
/** Whether an address may be handed to the browser: an absolute https address with a host, or plain
    http to 127.0.0.1 or localhost; never one with user-info, white space, control characters or
    backslashes. */
bool isBrowsableUrl (const juce::String& url);

/** Opens an address in the user's default browser: xdg-open with the address as its one argument,
    started without a shell and not waited for. False (and nothing started) for an address that
    isBrowsableUrl refuses, or when the opener could not be started. */
bool openInBrowser (const juce::String& url);

/** Opens an address that no other user of this computer may see (the sign-in page, whose address
    carries the sign-in's state): a page readable by this user alone that forwards the browser to
    the address is written to a private folder, and the opener is handed that page's path, so the
    address never stands on a command line (which every local user can read). The previous such
    page of this process is deleted. False as openInBrowser. */
bool openInBrowserPrivately (const juce::String& url);

/** Deletes the page the last openInBrowserPrivately wrote, with its folder, once the browser has
    no more use for it (the sign-in it served has ended). Nothing when there is none. */
void deletePrivatePage();

/** The address a page written by openInBrowserPrivately forwards to; empty for any other file. */
juce::String forwardingPageAddress (const juce::File& page);

/** Shows an existing folder in the file manager (xdg-open with the folder's absolute path). */
bool openFolder (const juce::File& folder);

/** What openInBrowser and openFolder hand their checked target to. */
using BrowserOpener = std::function<bool (const juce::String& target)>;

/** Puts an opener in place of xdg-open (an empty one restores it) and returns the previous one.
    Tests hand the address to a browser of their own this way. */
BrowserOpener setBrowserOpener (BrowserOpener opener);

/** Starts a program found on PATH with the given arguments, each passed as one argument with no
    shell in between; does not wait for it: it runs as a grandchild that the system reaps, so no
    thread or child of this process is left waiting for it. Returns its process id, or -1 when it
    could not be started. */
int spawnDetached (const juce::String& program, const juce::StringArray& arguments);
} // namespace Kestrunel
