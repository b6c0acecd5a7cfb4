#!/usr/bin/env bash
# The layer check passes on the tree as it is and fails once an upward include is planted.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$source_dir/src" "$source_dir/docs" "$source_dir/scripts" "$work/"

"$work/scripts/check_layers.sh" "$work" >/dev/null

# A store file that reaches up into a screen.
target="$(ls "$work"/src/store/repositories/*.cpp | head -1)"
echo '#include "widgets/screens/lock_screen.h"' >>"$target"
if output="$("$work/scripts/check_layers.sh" "$work" 2>&1)"; then
    echo "the planted upward include was not reported" >&2
    exit 1
fi
grep -q "includes widgets/screens/lock_screen.h (widgets)" <<<"$output" || { echo "$output" >&2; exit 1; }

# Two areas of one layer that include each other.
records="$(ls "$work"/src/store/records/*.cpp | head -1)"
echo '#include "store/repositories/settings_store.h"' >>"$records"
if output="$("$work/scripts/check_layers.sh" "$work" 2>&1)"; then
    echo "the planted circle of areas was not reported" >&2
    exit 1
fi
grep -q "store/records -> store/repositories closes a circle" <<<"$output" || { echo "$output" >&2; exit 1; }
sed -i '/store\/repositories\/settings_store.h/d' "$records"

# A file in a folder the table does not name is reported too.
mkdir -p "$work/src/nowhere" && echo '#include "foundation/utils/iso8601.h"' >"$work/src/nowhere/x.cpp"
sed -i '/widgets\/screens\/lock_screen.h/d' "$target"
if "$work/scripts/check_layers.sh" "$work" >/dev/null 2>&1; then
    echo "a file of no layer was not reported" >&2
    exit 1
fi
echo "layer check: ok"
