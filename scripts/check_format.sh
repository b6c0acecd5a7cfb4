#!/usr/bin/env bash
# Fails when a C++ file under version control differs from what clang-format (the repository's
# .clang-format) makes of it. Generated files (marked "Do not edit." at the top) are left out.
# Usage: scripts/check_format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
formatter="$(command -v clang-format-14 || command -v clang-format || true)"
[ -n "$formatter" ] || { echo "check_format: clang-format-14 is not installed (scripts/setup.sh)" >&2; exit 2; }

files=()
while IFS= read -r f; do
  head -n 2 "$f" | grep -q "Do not edit\." && continue
  files+=("$f")
done < <(git ls-files '*.cpp' '*.h')

if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P 4 "$formatter" -i
  exit 0
fi

bad=$(printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P 4 "$formatter" --dry-run 2>&1 | grep -o '^[^:]*\.\(cpp\|h\):' | sort -u | tr -d ':' || true)
if [ -n "$bad" ]; then
  echo "check_format: these files are not formatted (run scripts/check_format.sh --fix):" >&2
  echo "$bad" >&2
  exit 1
fi
echo "check_format: $(printf '%s\n' "${files[@]}" | wc -l) files formatted"
