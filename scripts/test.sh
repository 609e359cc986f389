#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the normal configuration (build/) and
# the one with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), and runs the
# whole suite in both. TAVREL_JOBS sets how many build and test jobs run at once.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
tavrel_install_missing openmpt123

jobs=$(tavrel_jobs)
cmake -S . -B build -G Ninja -DTAVREL_WERROR=ON >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build-asan -G Ninja -DTAVREL_WERROR=ON -DTAVREL_SANITIZE=ON -DTAVREL_BENCH=OFF \
  >/dev/null
cmake --build build-asan -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
echo "== tests (build)"
ctest --test-dir build -j "$jobs" --output-on-failure || status=1
echo "== tests (build-asan: AddressSanitizer + UndefinedBehaviorSanitizer)"
ctest --test-dir build-asan -j "$jobs" --output-on-failure || status=1
exit $status
