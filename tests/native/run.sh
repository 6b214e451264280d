#!/usr/bin/env bash
# Configures, builds and runs the native GoogleTest suites: a normal build, ASan+UBSan, then TSan.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
out="${VOZID_NATIVE_BUILD_DIR:-$root/build-native}"
jobs="$(nproc 2>/dev/null || echo 2)"
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

run_suite() {
    local name="$1"; shift
    echo "== native tests: $name"
    cmake -S "$here" -B "$out/$name" "${generator[@]}" "$@" >/dev/null
    cmake --build "$out/$name" -j "$jobs"
    # Run in a network namespace with only loopback, as every suite is: what the tests send stays here.
    "$root/.ci/isolated" "$out/$name/vozid_native_tests" --gtest_brief=1 "${GTEST_EXTRA_ARGS[@]}"
}

GTEST_EXTRA_ARGS=("$@")
run_suite plain -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DVOZID_SANITIZE=ON
# Optimised, so the threaded tests still race at full speed under the sanitizer's slow-down.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1" \
    run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOZID_TSAN=ON
echo "== native tests: all passed"
