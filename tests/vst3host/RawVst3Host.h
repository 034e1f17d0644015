#pragma once

// What the test hosts that drive the bundle through the VST3 interfaces alone (no JUCE on the host's
// side) share: their failure, the module's loading and the interface query.

#include "pluginterfaces/base/funknown.h"
#include "pluginterfaces/base/ipluginbase.h"

#include <dlfcn.h>
#include <stdexcept>
#include <string>

namespace Kestrunel::RawVst3
{
/** A step of the host that did not work: the program reports it and fails. */
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

/** The bundle's library, opened and entered as a host loads a module. */
struct EnteredModule
{
    void* handle = nullptr;
    bool (*exit)() = nullptr;
    Steinberg::IPluginFactory* factory = nullptr; // with a reference the caller releases
};

/** Opens the library file itself (no cache of module handles in between), calls its ModuleEntry
    and takes its factory. A module that fails on the way is left and closed again. */
inline EnteredModule enterModule (const std::string& path)
{
    EnteredModule m;
    m.handle = ::dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m.handle == nullptr)
        throw Failure (std::string ("dlopen: ") + ::dlerror());

    auto entry = reinterpret_cast<bool (*) (void*)> (::dlsym (m.handle, "ModuleEntry"));
    m.exit = reinterpret_cast<bool (*)()> (::dlsym (m.handle, "ModuleExit"));
    auto getFactory = reinterpret_cast<Steinberg::IPluginFactory* (*)()> (::dlsym (m.handle, "GetPluginFactory"));
    const char* failure = nullptr;

    if (entry == nullptr || m.exit == nullptr || getFactory == nullptr)
        failure = "the module lacks a VST3 entry point";
    else if (! entry (m.handle))
        failure = "ModuleEntry failed";
    else if ((m.factory = getFactory()) == nullptr)
    {
        m.exit();
        failure = "no factory";
    }

    if (failure != nullptr)
    {
        ::dlclose (m.handle);
        throw Failure (failure);
    }

    return m;
}

/** The object's interface of that id, with a reference the caller releases, or null. */
template <typename Interface>
Interface* query (Steinberg::FUnknown* object, const Steinberg::TUID iid)
{
    void* result = nullptr;
    if (object == nullptr || object->queryInterface (iid, &result) != Steinberg::kResultOk)
        return nullptr;
    return static_cast<Interface*> (result);
}
} // namespace Kestrunel::RawVst3
