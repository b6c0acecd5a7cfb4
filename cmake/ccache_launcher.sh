#!/usr/bin/env bash
# Runs one compile through ccache so that another checkout of the same tree (a clean clone, a
# worktree) reuses what this one compiled.
# Usage: ccache_launcher.sh <ccache> <source dir> <build dir> <compiler> <arguments...>
#
# Paths inside the checkout reach the cache relative to it (base_dir); system headers stay
# absolute, so the clone's depth does not matter. A precompiled header holds the absolute paths of
# its inputs, so its bytes differ between checkouts and every file compiled over it would miss: the
# header is compiled here without the cache, and next to it goes a checksum of what it was built
# from (arguments and every file read, paths inside the checkout made relative), which ccache hashes
# in place of the header. Its users name it with the driver's -include-pch (CMakeLists.txt), whose
# path ccache makes relative too.
set -euo pipefail
ccache=$1
source_dir=$2
build_dir=$3
shift 3

export CCACHE_BASEDIR="$source_dir"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_PCH_EXTSUM=true

args=("$@")
output=""
depfile=""
header=false
for ((i = 0; i < ${#args[@]}; i++)); do
    case "${args[i]}" in
        -o) output=${args[i + 1]} ;;
        -MF) depfile=${args[i + 1]} ;;
        -x) [ "${args[i + 1]}" = c++-header ] && header=true ;;
    esac
done

if [ "$header" = false ]; then
    exec "$ccache" "${args[@]}"
fi

rm -f "$output.sum"
"${args[@]}"
# Without the list of inputs no checksum can stand for them; ccache then hashes the header itself.
[ -n "$depfile" ] && [ -f "$depfile" ] || exit 0
relative() { sed -e "s|$build_dir/||g" -e "s|$source_dir/||g"; }
# Make syntax: the target, then the inputs separated by blanks and escaped line ends.
mapfile -t inputs < <(sed -e '1s/^[^:]*://' -e 's/\\$//' "$depfile" | tr -s ' \t' '\n\n' | sed '/^$/d')
{
    printf '%s\n' "${args[@]}" | relative
    ls -lL "${args[0]}"
    printf '%s\n' "${inputs[@]}" | relative
    cat "${inputs[@]}"
} | sha256sum | cut -d' ' -f1 >"$output.sum"
