#!/usr/bin/env bash
# The whole test run: installs what is missing, builds the plain and the
# sanitizer configurations side by side, runs every test in both, then runs
# each fuzz target for a short while (FUZZ_SECONDS, default 10).
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh || exit 1

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-10}
plain=build/plain
sanitize=build/sanitize

cmake -S . -B "$plain" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVS_WERROR=ON >/dev/null || exit 1
CC=clang CXX=clang++ cmake -S . -B "$sanitize" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DZVS_WERROR=ON -DZVS_SANITIZE=ON -DZVS_FUZZ=ON -DZVS_BENCH=OFF >/dev/null || exit 1

cmake --build "$plain" -j "$jobs" > build/plain.log 2>&1 &
plain_pid=$!
cmake --build "$sanitize" -j "$jobs" > build/sanitize.log 2>&1 &
sanitize_pid=$!
built=0
wait $plain_pid || { echo "plain build failed:"; tail -n 60 build/plain.log; built=1; }
wait $sanitize_pid || { echo "sanitizer build failed:"; tail -n 60 build/sanitize.log; built=1; }
[ $built -eq 0 ] || exit 1

status=0
summary=()
run_ctest() {
    local name=$1 dir=$2
    echo "== tests: $name"
    local out
    out=$(ctest --test-dir "$dir" -j "$jobs" --output-on-failure 2>&1)
    local rc=$?
    echo "$out" | grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' 
    [ $rc -eq 0 ] || status=1
    summary+=("$(echo "$out" | grep -E 'tests passed' | tail -n 1)")
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_ctest plain "$plain"
run_ctest sanitize "$sanitize"

echo "== fuzz: ${fuzz_seconds}s per target"
fuzz_passed=0
fuzz_failed=0
for target in "$sanitize"/fuzz/*_fuzz; do
    [ -x "$target" ] || continue
    name=$(basename "$target" _fuzz)
    corpus=$(mktemp -d)
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
    if "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="build/" "$corpus" > "build/fuzz-$name.log" 2>&1; then
        echo "fuzz $name: ok ($(grep -c . "build/fuzz-$name.log") log lines)"
        fuzz_passed=$((fuzz_passed + 1))
    else
        echo "fuzz $name: FAILED"; tail -n 40 "build/fuzz-$name.log"
        fuzz_failed=$((fuzz_failed + 1))
        status=1
    fi
    rm -rf "$corpus"
done

echo "== summary"
echo "plain:    ${summary[0]:-no ctest summary}"
echo "sanitize: ${summary[1]:-no ctest summary}"
echo "fuzz:     $fuzz_passed passed, $fuzz_failed failed"
[ $status -eq 0 ] && echo "all: passed" || echo "all: FAILED"
exit $status
