#!/usr/bin/env bash
# The seam check passes on the tree as it is and reports each shape of a hook or setter that only
# tests could reach, once planted in a copy of the tree.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -r "$source_dir/src" "$source_dir/scripts" "$work/"
python3 "$work/scripts/check_seams.py" "$work" >/dev/null

mkdir -p "$work/src/foundation/probe"
cat >"$work/src/foundation/probe/probe.h" <<'CODE'
#pragma once
#include <functional>
namespace quorvan {
// Filled positionally with too few values: the second hook stays empty.
struct ProbeWiring {
    std::function<void()> early;
    std::function<void()> late;
};
// A struct of no particular name whose hook nothing sets.
struct Gadget {
    std::function<void()> onPing;
};
// Another struct with a hook of the same name, which src/ sets.
struct Contraption {
    std::function<void()> onPing;
};
// A method that takes a function, not named set...
class Bell {
  public:
    void whenRung(std::function<void()> ring);
};
// A public setter that only tests call, hidden by a private one of the same name elsewhere.
class Store {
  public:
    void setLevel(int level);
};
class Panel {
  public:
    void refresh();
  private:
    void setLevel(int level);
};
struct Marked {
    // Test seam: a recording hook; the application uses none.
    std::function<void()> onRecord;
};
} // namespace quorvan
CODE
cat >"$work/src/foundation/probe/probe.cpp" <<'CODE'
#include "foundation/probe/probe.h"
namespace quorvan {
void wire()
{
    ProbeWiring wiring{[] {}};
    Contraption contraption;
    contraption.onPing = [] {};
}
void Panel::refresh()
{
    setLevel(1);
}
} // namespace quorvan
CODE

if output="$(python3 "$work/scripts/check_seams.py" "$work" 2>&1)"; then
    echo "the planted seams were not reported" >&2
    exit 1
fi
for message in \
    "probe.cpp:5: fills ProbeWiring with 1 positional value(s) and leaves its hook(s) late empty" \
    "hook ProbeWiring::late is set only by tests" \
    "hook Gadget::onPing is set only by tests" \
    "installer Bell::whenRung is set only by tests" \
    "setter Store::setLevel is set only by tests"; do
    grep -qF "$message" <<<"$output" || { echo "not reported: $message" >&2; echo "$output" >&2; exit 1; }
done
for quiet in "ProbeWiring::early" "Contraption::onPing" "Panel::setLevel" "Marked::onRecord"; do
    if grep -qF "$quiet" <<<"$output"; then
        echo "reported although set or marked: $quiet" >&2
        echo "$output" >&2
        exit 1
    fi
done
echo "seam check: ok"
