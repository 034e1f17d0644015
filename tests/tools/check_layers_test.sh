#!/usr/bin/env bash
# The layer check passes on this tree, and fails, naming the file and line, on a small tree with
# one include pointing up (a kit header including a view) and on one where the processor
# includes the editor; includes of the own folder, of a lower one and of files outside the tree
# pass.
set -euo pipefail
script="$1"
root="$2"

python3 "$script" "$root"

fixture=$(mktemp -d)
trap 'rm -rf "$fixture"' EXIT
for folder in editor views kit processor services engine; do mkdir -p "$fixture/$folder"; done
printf '#include "views/Row.h"\n#include "kit/Theme.h"\n' > "$fixture/editor/Window.h"
printf '#include "Row.h"\n#include "kit/Theme.h"\n#include "processor/Model.h"\n' > "$fixture/views/Row.cpp"
printf '#pragma once\n#include <juce_gui_basics/juce_gui_basics.h>\n' > "$fixture/views/Row.h"
printf '#pragma once\n#include "BinaryData.h"\n#include "dsp.h"\n' > "$fixture/kit/Theme.h"
printf '#pragma once\n#include "services/Settings.h"\n' > "$fixture/processor/Model.h"
printf '#pragma once\n' > "$fixture/services/Settings.h"
printf '#pragma once\n' > "$fixture/engine/dsp.h"

python3 "$script" "$fixture"

expect_refused() {
    local file="$1" line="$2" text="$3"
    printf '%s' "$text" > "$fixture/$file"
    if python3 "$script" "$fixture" 2> "$fixture/err"; then
        echo "FAIL: an upward include in $file passed"; exit 1
    fi
    grep -q "^$file:$line: " "$fixture/err" || { echo "FAIL: $file:$line not named:"; cat "$fixture/err"; exit 1; }
    rm "$fixture/$file"
}
expect_refused kit/Button.h 2 $'#pragma once\n#include "views/Row.h"\n'
expect_refused processor/Factory.cpp 3 $'#include "processor/Model.h"\n\n#include "editor/Window.h"\n'
expect_refused engine/bad.c 1 $'#include "../services/Settings.h"\n'
echo "check_layers: all cases as expected"
