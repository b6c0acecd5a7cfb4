#!/usr/bin/env bash
# Fails when a file under src/ includes a file of a higher layer (the layers and their folders
# are the table in docs/architecture.md), when SQL stands outside the database and store
# layers (scripts/check_sql_place.sh), when areas include one another in a circle
# (scripts/check_area_cycles.sh), when work goes to a thread pool other than through
# foundation/utils/thread_pools.h (scripts/check_pool_place.sh), or when a setter or hook only
# tests set is not marked as a test seam (scripts/check_seams.py).
# Usage: scripts/check_layers.sh [project root]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="${1:-$(dirname "$0")/..}"
cd "$root"
doc=docs/architecture.md
[ -f "$doc" ] || { echo "check_layers: $doc not found" >&2; exit 2; }

status=0
find src -type f \( -name '*.h' -o -name '*.cpp' \) | sort | xargs grep -H -o '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*"' |
awk -v doc="$doc" '
function layerOf(path,    i, best, bestLen) {
    best = -1; bestLen = 0
    for (i = 1; i <= nPrefixes; i++) {
        p = prefixes[i]
        if ((path == p || index(path, p "/") == 1 || index(path, p ".") == 1) && length(p) > bestLen) {
            best = prefixLayer[i]; bestLen = length(p)
        }
    }
    return best
}
BEGIN {
    section = ""
    while ((getline line < doc) > 0) {
        if (line ~ /<!-- layers: begin -->/) { section = "layers"; continue }
        if (line ~ /<!-- layer exceptions: begin -->/) { section = "exceptions"; continue }
        if (line ~ /<!-- layers?( exceptions)?: end -->/) { section = ""; continue }
        if (section == "layers" && line ~ /^\|/ && line !~ /^\| *(layer|---)/) {
            split(line, cells, "|")
            name = cells[2]; gsub(/^ +| +$/, "", name)
            layerName[nLayers] = name
            rest = cells[3]
            while (match(rest, /`[^`]+`/)) {
                prefixes[++nPrefixes] = substr(rest, RSTART + 1, RLENGTH - 2)
                prefixLayer[nPrefixes] = nLayers
                rest = substr(rest, RSTART + RLENGTH)
            }
            nLayers++
        }
        if (section == "exceptions" && match(line, /`[^`]+` -> `[^`]+`/)) {
            pair = substr(line, RSTART, RLENGTH); gsub(/`/, "", pair)
            allowed[pair] = 1
        }
    }
    if (nLayers == 0) { print "check_layers: no layer table in " doc > "/dev/stderr"; exit 2 }
}
{
    file = substr($0, 1, index($0, ":") - 1)
    inc = $0; sub(/^[^"]*"/, "", inc); sub(/".*$/, "", inc)
    from = layerOf(file)
    if (from < 0) { unmapped[file] = 1; next }
    to = layerOf("src/" inc)
    if (to > from && !((file " -> " inc) in allowed)) {
        printf "%s (%s) includes %s (%s), a higher layer\n", file, layerName[from], inc, layerName[to]
        bad++
    }
}
END {
    for (f in unmapped) { printf "%s belongs to no layer of %s\n", f, doc; bad++ }
    if (bad) { printf "check_layers: %d upward include(s)\n", bad > "/dev/stderr"; exit 1 }
}' || status=1

"$here"/check_sql_place.sh . || status=1
"$here"/check_pool_place.sh . || status=1
"$here"/check_area_cycles.sh . || status=1
python3 "$here"/check_seams.py . || status=1
exit "$status"
