#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace Kestrunel
{
/** One control's change gesture on one parameter. A press that is still down owns the gesture,
    and a wheel step or double-click that arrives meanwhile writes inside it instead of opening a
    second one, so a host never sees begin, begin, end, end. Message thread only. */
class ParameterGesture
{
public:
    explicit ParameterGesture (juce::RangedAudioParameter* p) : parameter (p) {}
    ~ParameterGesture() { end(); }

    /** Opens the gesture unless one is open; true when this call opened it. */
    bool begin()
    {
        if (open || parameter == nullptr)
            return false;
        open = true;
        parameter->beginChangeGesture();
        return true;
    }

    void end()
    {
        if (! open)
            return;
        open = false;
        parameter->endChangeGesture();
    }

    bool isOpen() const noexcept { return open; }

    /** Runs a change as a gesture of its own, or inside the one already open. */
    template <typename Fn>
    void single (Fn&& change)
    {
        const bool opened = begin();
        change();
        if (opened)
            end();
    }

private:
    juce::RangedAudioParameter* parameter;
    bool open = false;
};

/** The flag a parameter listener raises from any thread (the audio thread included) and the
    editor's timer takes on the message thread: no message is posted, nothing is allocated. */
class DirtyFlag
{
public:
    void raise() noexcept { flag.store (true, std::memory_order_release); }
    bool take() noexcept { return flag.exchange (false, std::memory_order_acq_rel); }

private:
    std::atomic<bool> flag { false };
};
} // namespace Kestrunel
