#pragma once

#include <memory>
#include <mutex>

namespace Kestrunel
{
/** One process-wide instance of T, shared by whoever holds it.

    The first caller of get() constructs the instance (with T's default constructor, on its own
    thread, while the holder's mutex is held, so it is constructed exactly once however many threads
    race for it); later callers share it while any holder keeps its shared_ptr; the last holder's
    release destroys it outside the mutex, and a later get() constructs a fresh one.

    This stands in for juce::SharedResourcePointer, which destroys its object inside a spin lock and
    hands out no shared_ptr. */
template <typename T>
class SharedInstance
{
public:
    static std::shared_ptr<T> get()
    {
        auto& h = holder();
        const std::lock_guard<std::mutex> guard (h.mutex);

        if (auto live = h.instance.lock())
            return live;

        auto fresh = std::make_shared<T>();
        h.instance = fresh;
        return fresh;
    }

    /** The live instance, or nullptr when nobody holds one; never constructs. */
    static std::shared_ptr<T> getIfAlive()
    {
        auto& h = holder();
        const std::lock_guard<std::mutex> guard (h.mutex);
        return h.instance.lock();
    }

private:
    struct Holder
    {
        std::mutex mutex;
        std::weak_ptr<T> instance;
    };

    static Holder& holder()
    {
        static Holder h;
        return h;
    }
};
} // namespace Kestrunel
