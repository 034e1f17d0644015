#pragma once

// Headless Chromium as the reference for editing a line of text: each case's text is put into an
// editable line, the same keys are done by the editing commands Chromium binds to them on Linux,
// and what the line holds is read back.

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace Kestrunel::Testing
{
/** One edit of a line of text: the text typed, then the keys pressed, separated by blanks: home,
    end, left, right, delete, backspace, selectall (Ctrl+A), each of the arrows, Delete and
    Backspace with ctrl+ and the arrows with shift+ or ctrl+shift+ before them, and type:TEXT
    (TEXT typed; "_" stands for a blank). */
struct EditCase
{
    const char* name;
    const char* text;
    const char* keys;
    const char* expected;
};

/** The case's keys, in order. */
std::vector<juce::String> keysOf (const EditCase&);

/** The text that a type: key types. */
juce::String typedText (const juce::String& key);

/** The key press that a key of a case names (not type:). */
juce::KeyPress keyPressOf (const juce::String& key);

/** What Chromium's editing holds after each case's keys; empty when the browser gave no answer
    (within two minutes). */
std::vector<juce::String> chromiumEdits (const std::vector<EditCase>& cases);

/** True when a chromium program is on the PATH. */
bool haveChromium();
} // namespace Kestrunel::Testing
