#!/bin/sh
# Fails when a C++ file of the tree is not formatted as .clang-format says. Checks the files git
# knows (tracked, plus new ones not ignored), never build folders; outside a git checkout, every
# *.cpp and *.h below the root except build*/. Fix with: clang-format -i <file>
set -eu
cd "$(dirname "$0")/.."
list() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h'
  else
    find . -path './build*' -prune -o -type f \( -name '*.cpp' -o -name '*.h' \) -print
  fi | grep -v '^\(\./\)\{0,1\}build[^/]*/' | while read -r f; do [ -f "$f" ] && echo "$f"; done
}
files=$(list)
[ -n "$files" ] || { echo "check_format: no C++ files found" >&2; exit 1; }
# shellcheck disable=SC2086  # one name per word: the tree has no blanks in file names
if clang-format --dry-run --Werror $files; then
  echo "check_format: $(echo "$files" | wc -l) files formatted as .clang-format says"
else
  echo "check_format: run clang-format -i on the files above" >&2
  exit 1
fi
