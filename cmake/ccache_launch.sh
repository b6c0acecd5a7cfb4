#!/bin/sh
# Compiler launcher: ccache <compiler> <args>, with paths inside the checkout keyed relative to it, so
# that another checkout of the same tree (a clean clone, a worktree) reuses what this one compiled.
# A precompiled header embeds absolute paths, so its users are keyed by a checksum of what went into
# it (the .sum file ccache reads beside it) instead of by its bytes.
# usage: ccache_launch.sh <source root> <ccache> <compiler> <args...>
root=$1
shift
export CCACHE_BASEDIR="$root"
export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
export CCACHE_PCH_EXTSUM=true
case " $* " in
  *" -emit-pch "*) ;;
  *) exec "$@" ;;
esac
"$@" || exit $?
out="" dep="" prev=""
for a in "$@"; do
  case "$prev" in
    -o) out=$a ;;
    -MF) dep=$a ;;
  esac
  prev=$a
done
[ -n "$out" ] && [ -n "$dep" ] && [ -f "$dep" ] || exit 0
{
  printf '%s\n' "$*"
  sed -e 's/\\$//' -e '1s/^[^:]*://' "$dep" | tr ' ' '\n' | grep -v '^$' | while read -r f; do
    printf '%s\n' "$f"
    cat "$f"
  done
} | awk -v root="$root" '{ while ((i = index($0, root)) > 0) $0 = substr($0, 1, i - 1) substr($0, i + length(root)); print }' |
  sha256sum >"$out.sum.tmp" && mv -f "$out.sum.tmp" "$out.sum"
