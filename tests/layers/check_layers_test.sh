#!/usr/bin/env bash
# The layer check passes on the tree as it is and fails once an upward include is planted.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$source_dir/src" "$source_dir/docs" "$source_dir/scripts" "$work/"

"$work/scripts/check_layers.sh" "$work" >/dev/null

# Appends an include to a file, expects the check to fail with a message naming it, then takes
# the include out again.
expect_reported() {
    local file="$1" include="$2" message="$3" output
    echo "#include \"$include\"" >>"$file"
    if output="$("$work/scripts/check_layers.sh" "$work" 2>&1)"; then
        echo "the planted include of $include was not reported" >&2
        exit 1
    fi
    grep -qF "$message" <<<"$output" || { echo "$output" >&2; exit 1; }
    sed -i '$d' "$file"
}

# A store file that reaches up into a screen.
expect_reported "$(ls "$work"/src/store/repositories/*.cpp | head -1)" widgets/account/lock_screen.h \
    "includes widgets/account/lock_screen.h (widgets)"
# Two areas of one layer that include each other.
expect_reported "$(ls "$work"/src/store/records/*.cpp | head -1)" store/repositories/settings_store.h \
    "store/records -> store/repositories closes a circle"
"$work/scripts/check_layers.sh" "$work" >/dev/null

# Work handed to Qt's global pool, which its painter shares, past the project's pools.
pool_file="$(ls "$work"/src/store/repositories/*.cpp | head -1)"
echo 'static auto* planted = QThreadPool::globalInstance();' >>"$pool_file"
if output="$("$work/scripts/check_layers.sh" "$work" 2>&1)"; then
    echo "work planted on the global pool was not reported" >&2
    exit 1
fi
grep -qF "QThreadPool::globalInstance (use offThread" <<<"$output" || { echo "$output" >&2; exit 1; }
sed -i '$d' "$pool_file"

# A file in a folder the table does not name is reported too.
mkdir -p "$work/src/nowhere" && echo '#include "foundation/utils/iso8601.h"' >"$work/src/nowhere/x.cpp"
if "$work/scripts/check_layers.sh" "$work" >/dev/null 2>&1; then
    echo "a file of no layer was not reported" >&2
    exit 1
fi
echo "layer check: ok"
