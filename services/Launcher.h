#pragma once

#include <juce_core/juce_core.h>

namespace Kestrunel
{
/** Opens web addresses and folders in the desktop's own programs without a shell: the opener
    (xdg-open) is started with posix_spawnp and the address or folder as its one argument.

    Only absolute https addresses are opened, and http ones only to 127.0.0.1 or localhost; an
    address with white space or control characters is refused. Folders must exist. */
namespace Launcher
{
    /** Whether the address may be handed to the opener. */
    bool isOpenableAddress (const juce::String& address);

    /** Starts the opener with the address; false when it is refused or cannot be started. The
        opener's exit is collected on a small thread of its own. */
    bool openAddress (const juce::String& address, const char* opener = "xdg-open");

    /** Starts the opener with an existing folder's absolute path; false otherwise. */
    bool openFolder (const juce::File& folder, const char* opener = "xdg-open");
} // namespace Launcher
} // namespace Kestrunel
