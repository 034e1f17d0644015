#!/usr/bin/env python3
"""Checks that the source folders of the deliverables include one another in one direction only.

The folders form layers, highest first:

    editor     the window shell: wires the views and overlays together
    views      the controls column, output strip and preset browser
    kit        the design kit (theme, buttons, menu rows) and the UIHost interface
    processor  the processor, engine host, parameters and presets
    services   settings, cloud requests, account, analytics, update check
    engine     the voice engine

A file may include files of its own folder and of any folder below it. An include that points
up (a view including an editor header, the processor including the editor) is reported with its
file and line, and the check fails; so no two folders can lean on each other. Includes that name
no file of the tree (the framework, system headers, generated BinaryData.h) are not layers.

    python3 tools/check_layers.py [source root]
"""

import os
import re
import sys

LAYERS = ["editor", "views", "kit", "processor", "services", "engine"]
# Folders whose headers the build puts on the include path by their bare name.
BARE_INCLUDE_FOLDERS = ["engine"]
SOURCE_EXTENSIONS = (".h", ".hpp", ".c", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]([^">]+)[">]')


def resolve(root, including_file, name):
    """The file of the tree an include names, relative to root, or None."""
    candidates = [os.path.join(os.path.dirname(including_file), name), os.path.join(root, name)]
    candidates += [os.path.join(root, folder, name) for folder in BARE_INCLUDE_FOLDERS]
    for candidate in candidates:
        if os.path.isfile(candidate):
            return os.path.relpath(os.path.realpath(candidate), os.path.realpath(root))
    return None


def layer_of(relative_path):
    top = relative_path.split(os.sep, 1)[0]
    return top if top in LAYERS else None


def violations(root):
    found = []
    for layer in LAYERS:
        folder = os.path.join(root, layer)
        for directory, _, files in os.walk(folder):
            for file_name in sorted(files):
                if not file_name.endswith(SOURCE_EXTENSIONS):
                    continue
                path = os.path.join(directory, file_name)
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE.match(line)
                        if match is None:
                            continue
                        target = resolve(root, path, match.group(1))
                        target_layer = layer_of(target) if target is not None else None
                        if target_layer is not None and LAYERS.index(target_layer) < LAYERS.index(layer):
                            found.append("%s:%d: includes %s: %s/ sits above %s/"
                                         % (os.path.relpath(path, root), number, target, target_layer, layer))
    return found


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    if not all(os.path.isdir(os.path.join(root, layer)) for layer in LAYERS):
        print("check_layers: %s does not hold the folders %s" % (root, ", ".join(LAYERS)), file=sys.stderr)
        return 2
    found = violations(root)
    for line in found:
        print(line, file=sys.stderr)
    if found:
        print("check_layers: %d include(s) point from a lower folder to a higher one (order: %s)"
              % (len(found), " > ".join(LAYERS)), file=sys.stderr)
        return 1
    print("check_layers: includes point down only (%s)" % " > ".join(LAYERS))
    return 0


if __name__ == "__main__":
    sys.exit(main())
