#!/bin/bash
# Builds and runs the command-execution tests on their own, with the
# stand-ins of exec_doubles.cpp made strong, for a tree whose console, file,
# heap and support routines are still placeholders (the unit-test program
# skips these tests there).  Usage: tests/unit/exec_standalone.sh [build dir]
set -euo pipefail
W=$(cd "$(dirname "$0")/../.." && pwd)
B=${1:-$W/build/linux64}
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
g++ -std=c++17 -O1 -g -Wall -Wextra -DTAVIT_EXEC_STANDALONE \
  -I"$W/src/common" -I"$W/src" -I"$W/tests/support" -I/usr/src/googletest/googletest/include \
  "$W/src/common/execute.cpp" "$W/src/common/devops.cpp" "$W/src/platform/pending_weak.cpp" \
  "$W/tests/unit/exec_doubles.cpp" "$W/tests/unit/exec_flash_test.cpp" "$W/tests/support/run_tool.cpp" \
  "$B/lib/libgtest_main.a" "$B/lib/libgtest.a" -lpthread -o "$OUT/exec_tests"
"$OUT/exec_tests"
