#pragma once

// A host installs its own X error handler; JUCE installs one only inside a standalone program.
// Without one, Xlib's default handler ends the process at the first harmless error (a window
// property with an atom that the missing window manager never created), so test programs that
// open windows install one that ignores them, as a DAW does.

#include <dlfcn.h>

namespace KestrunelTest
{
inline void ignoreXErrors()
{
    static const bool installed = [] {
        using Handler = int (*) (void*, void*);
        using SetHandler = Handler (*) (Handler);
        if (auto* x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_NOLOAD))
            if (auto set = (SetHandler) dlsym (x11, "XSetErrorHandler"))
                set ([] (void*, void*) { return 0; });
        return true;
    }();
    (void) installed;
}
} // namespace KestrunelTest
