#pragma once
// The desktop's Trash as file managers share it: the home trash ($XDG_DATA_HOME/Trash, else
// ~/.local/share/Trash) for files on the home file system, and the volume's own trash
// ($topdir/.Trash/$uid under a sticky .Trash, else $topdir/.Trash-$uid) for files on another.
// Each trashed file goes into files/ with a .trashinfo record in info/ naming its former path and
// the time of deletion, so that any file manager can list and restore it.

#include <juce_core/juce_core.h>

namespace Kestrunel::DesktopTrash
{
/** The home trash folder (it may not exist yet). */
juce::File homeTrash();

/** Moves the file into the Trash of its own file system and gives its new path (in the trash's
    files/ folder); on failure gives the empty text and the file stays where it was. */
juce::String moveToTrash (const juce::File& file);

/** Removes a trashed item (its file and its .trashinfo) when the file still holds exactly
    expected; true when it was removed. */
bool removeFromTrash (const juce::String& trashedPath, const juce::MemoryBlock& expected);
} // namespace Kestrunel::DesktopTrash
