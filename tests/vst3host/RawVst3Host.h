#pragma once

// What the test hosts that drive the bundle through the VST3 interfaces alone (no JUCE on the host's
// side) share: their failure and the interface query.

#include "pluginterfaces/base/funknown.h"

#include <stdexcept>

namespace Kestrunel::RawVst3
{
/** A step of the host that did not work: the program reports it and fails. */
struct Failure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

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
