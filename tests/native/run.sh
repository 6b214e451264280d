#!/usr/bin/env bash
# Configures, builds and runs the native GoogleTest suites: a normal build, ASan+UBSan, then TSan. Each
# suite runs even when one before it failed; the script fails when any did.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${VOZID_NATIVE_BUILD_DIR:-$root/build-native}"
jobs="$(nproc 2>/dev/null || echo 2)"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)
# A suite's binary still running after this many seconds is ended, and the test it was in is named as
# failed: a hang never holds the run. A whole suite takes well under a minute even under a sanitizer on
# a loaded two-core machine, so this fails no healthy run.
limit="${VOZID_NATIVE_TIME_LIMIT:-300}"
failed=0

run_suite() {
    local name="$1"; shift
    echo "== native tests: $name"
    cmake -S "$here" -B "$out/$name" "${generator[@]}" "$@" >/dev/null || { failed=1; return; }
    cmake --build "$out/$name" -j "$jobs" || { failed=1; return; }
    # Run in a network namespace with only loopback, as every suite is: what the tests send stays here.
    # Every test's start and end go to the log, so a test that never ends can be named; what is shown
    # is what a brief run shows.
    local log="$out/$name/run.log" rc
    set +e
    timeout -k 10 "$limit" "$root/.ci/isolated" "$out/$name/vozid_native_tests" "${GTEST_EXTRA_ARGS[@]}" 2>&1 |
        tee "$log" | grep -Ev '^$|^\[ RUN      \]|^\[       OK \]|^\[-{10}\]'
    rc=${PIPESTATUS[0]}
    set -e
    if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
        local hung
        hung=$(awk '$1 == "[" && $2 == "RUN" { t = $4 } $2 == "OK" || $2 == "FAILED" { if ($4 == t) t = "" }
                    END { print t }' "$log")
        echo "[  FAILED  ] ${hung:-a test} did not end within ${limit} s: the suite was stopped there"
        echo "[  PASSED  ] $(grep -c '^\[       OK \]' "$log") tests."
        echo "[  FAILED  ] 1 test, listed below:"
        echo "[  FAILED  ] ${hung:-?}"
    fi
    [ "$rc" = 0 ] || failed=1
}

GTEST_EXTRA_ARGS=("$@")
run_suite plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DVOZID_SANITIZE=ON
# Optimised, so the threaded tests still race at full speed under the sanitizer's slow-down.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOZID_TSAN=ON
[ "$failed" = 0 ] || exit 1
echo "== native tests: all passed"
