#!/usr/bin/env bash
# The C++ sources follow the project's .clang-format. Skips when clang-format or git is
# missing (a source tree that is not a checkout).
set -u
cd "$1" || exit 1
if ! command -v clang-format >/dev/null || ! git rev-parse --git-dir >/dev/null 2>&1; then
  echo "SKIP: clang-format or git is not available"
  exit 0
fi
files=$(git ls-files '*.cpp' '*.h')
if ! clang-format --dry-run --Werror $files 2>/tmp/tavrel-format-$$.txt; then
  grep -E "^[^ ].*(warning|error):" /tmp/tavrel-format-$$.txt | cut -d: -f1 | sort -u |
    sed 's/^/not formatted: /'
  rm -f /tmp/tavrel-format-$$.txt
  echo "Run: clang-format -i \$(git ls-files '*.cpp' '*.h')"
  exit 1
fi
rm -f /tmp/tavrel-format-$$.txt
echo "all $(echo "$files" | wc -w) C++ files follow .clang-format"
