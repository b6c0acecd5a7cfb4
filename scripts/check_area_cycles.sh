#!/usr/bin/env bash
# Fails when the areas of src/ (a layer's folder and its first subfolder, e.g. store/records) include
# one another in a circle. The layer check keeps includes from running up between layers; this keeps
# the areas within a layer in one direction too, so each can be read, built and tested on its own.
# Usage: scripts/check_area_cycles.sh [project root]
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

find src -type f \( -name '*.h' -o -name '*.cpp' \) | sort | xargs grep -H -o '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/[^"]*"' |
awk '
function areaOf(path,    n, parts) {
    n = split(path, parts, "/")
    return n > 2 ? parts[1] "/" parts[2] : parts[1]
}
{
    file = substr($0, 1, index($0, ":") - 1)
    inc = $0; sub(/^[^"]*"/, "", inc); sub(/".*$/, "", inc)
    from = areaOf(substr(file, 5))
    to = areaOf(inc)
    if (from == to) { next }
    if (!((from, to) in edge)) { edge[from, to] = file " -> " inc }
    reach[from, to] = 1
    areas[from] = 1; areas[to] = 1
}
END {
    # Closure by relaxation: there are only a few dozen areas.
    do {
        changed = 0
        for (pair in reach) {
            split(pair, ab, SUBSEP)
            for (c in areas) {
                if (((ab[2], c) in edge) && !((ab[1], c) in reach)) { reach[ab[1], c] = 1; changed = 1 }
            }
        }
    } while (changed)
    for (pair in edge) {
        split(pair, ab, SUBSEP)
        if ((ab[2], ab[1]) in reach) {
            printf "%s -> %s closes a circle (%s)\n", ab[1], ab[2], edge[pair]
            bad++
        }
    }
    if (bad) { printf "check_area_cycles: %d include(s) in a circle of areas\n", bad > "/dev/stderr"; exit 1 }
}'
