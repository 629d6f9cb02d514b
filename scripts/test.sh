#!/usr/bin/env bash
# The whole test run: installs what is missing, builds three configurations
# side by side (plain g++; clang with AddressSanitizer and
# UndefinedBehaviorSanitizer; clang with ThreadSanitizer for the suites that
# run threads), runs the tests of each, then runs every fuzz target, one a
# core, for a short while (FUZZ_SECONDS, default 10). Exits non-zero when
# anything fails.
# Nothing here reads full debug information: the plain build has none and
# the sanitizer builds keep only the line tables their reports need, which
# spares the compilers and linkers much of their work on a cold cache. The
# build's CPU time is printed after the builds and at the end.
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh || exit 1

jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-10}
mkdir -p build

configure() {
    local dir=$1; shift
    cmake -S . -B "$dir" -G Ninja "$@" > "$dir.configure.log" 2>&1 \
        || { echo "configure of $dir failed:"; tail -n 40 "$dir.configure.log"; return 1; }
}
# The CPU time, user and system, of this shell's finished children, in
# seconds (a builtin like times would answer for the substitution's subshell).
children_cpu() {
    awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f\n", ($16 + $17) / hz }' "/proc/$$/stat"
}
cpu_start=$(children_cpu)

plain_flags="-O2 -DNDEBUG"
line_tables="-gline-tables-only"
configure build/plain -DCMAKE_BUILD_TYPE=Release -DZVS_WERROR=ON \
    -DCMAKE_C_FLAGS_RELEASE="$plain_flags" -DCMAKE_CXX_FLAGS_RELEASE="$plain_flags" || exit 1
CC=clang CXX=clang++ configure build/sanitize -DCMAKE_BUILD_TYPE=Debug -DZVS_WERROR=ON \
    -DCMAKE_C_FLAGS_DEBUG="$line_tables" -DCMAKE_CXX_FLAGS_DEBUG="$line_tables" \
    -DZVS_SANITIZE=ON -DZVS_FUZZ=ON -DZVS_BENCH=OFF || exit 1
CC=clang CXX=clang++ configure build/tsan -DCMAKE_BUILD_TYPE=Debug -DZVS_WERROR=ON \
    -DCMAKE_C_FLAGS_DEBUG="$line_tables" -DCMAKE_CXX_FLAGS_DEBUG="$line_tables" \
    -DZVS_TSAN=ON -DZVS_BENCH=OFF || exit 1

declare -A build_pid
cmake --build build/plain -j "$jobs" > build/plain.build.log 2>&1 & build_pid[plain]=$!
cmake --build build/sanitize -j "$jobs" > build/sanitize.build.log 2>&1 & build_pid[sanitize]=$!
cmake --build build/tsan -j "$jobs" --target zvs_tsan_tests > build/tsan.build.log 2>&1 & build_pid[tsan]=$!
built=0
for cfg in plain sanitize tsan; do
    wait "${build_pid[$cfg]}" || { echo "$cfg build failed:"; grep -B2 -A12 -m5 -E 'error|Error' "build/$cfg.build.log" | head -n 80; built=1; }
done
build_cpu=$(children_cpu)
echo "build CPU time: $((build_cpu - cpu_start)) s (user+system, all three configurations)"
[ $built -eq 0 ] || exit 1

status=0
passed=0
failed=0
# Runs one configuration's suites, a process each, and adds up their cases
# from the reports each suite writes; a suite that left no report (it
# crashed or timed out) counts as one failed case.
skipped=0
run_ctest() {
    local name=$1 dir=$2; shift 2
    echo "== tests: $name"
    rm -rf "$dir/test-results"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure "$@" > "build/$name.ctest.log" 2>&1
    local rc=$?
    grep -v -E '^ *Start +[0-9]+:|^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed|^Internal ctest' "build/$name.ctest.log"
    [ $rc -eq 0 ] || status=1
    local line suites bad cases skips fails
    line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "build/$name.ctest.log" | tail -n 1)
    if [ -z "$line" ]; then
        failed=$((failed + 1)); status=1
        return
    fi
    suites=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<< "$line")
    bad=$(sed -E 's/.*passed, ([0-9]+) tests failed.*/\1/' <<< "$line")
    cases=$(cat "$dir"/test-results/*.json 2>/dev/null | grep -c '"result": ')
    skips=$(cat "$dir"/test-results/*.json 2>/dev/null | grep -c '"result": "SKIPPED"')
    fails=$(cat "$dir"/test-results/*.json 2>/dev/null | grep -c '"failures": \[')
    local reports
    reports=$(find "$dir/test-results" -name '*.json' 2>/dev/null | wc -l)
    fails=$((fails + suites - reports))
    [ "$fails" -gt 0 ] || [ "$bad" -eq 0 ] || fails=$bad
    echo "$name: $suites suites, $((cases - skips - fails)) cases passed, $fails failed, $skips skipped"
    passed=$((passed + cases - skips - fails)); failed=$((failed + fails)); skipped=$((skipped + skips))
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
run_ctest plain build/plain
run_ctest sanitize build/sanitize
run_ctest tsan build/tsan -L tsan

# One fuzz target; its verdict goes to build/fuzz-NAME.result.
fuzz_one() {
    local target=$1 name corpus
    name=$(basename "$target" _fuzz)
    corpus=$(mktemp -d)
    [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$corpus/"
    if "$target" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$PWD/build/$name-" "$corpus" > "build/fuzz-$name.log" 2>&1; then
        echo "ok, $(grep -o -E 'stat::number_of_executed_units: [0-9]+' "build/fuzz-$name.log" | grep -o -E '[0-9]+$' || echo '?') runs" > "build/fuzz-$name.result"
    else
        echo "FAILED" > "build/fuzz-$name.result"
    fi
    rm -rf "$corpus"
}

# Targets run side by side, one a core: each is single-threaded.
echo "== fuzz: ${fuzz_seconds}s per target, $jobs at a time"
rm -f build/fuzz-*.result
targets=()
for target in build/sanitize/fuzz/*_fuzz; do
    [ -x "$target" ] && targets+=("$target")
done
running=0
for target in "${targets[@]}"; do
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
    fuzz_one "$target" &
    running=$((running + 1))
done
wait
for target in "${targets[@]}"; do
    name=$(basename "$target" _fuzz)
    result=$(cat "build/fuzz-$name.result" 2>/dev/null || echo "FAILED")
    echo "fuzz $name: $result"
    if [ "$result" = "FAILED" ]; then
        tail -n 40 "build/fuzz-$name.log"
        failed=$((failed + 1)); status=1
    else
        passed=$((passed + 1))
    fi
done

echo "== summary"
grep -h -E 'tests passed, [0-9]+ tests failed' build/plain.ctest.log build/sanitize.ctest.log build/tsan.ctest.log
echo "total: $passed passed, $failed failed, $skipped skipped"
echo "CPU time: $((build_cpu - cpu_start)) s building, $(($(children_cpu) - build_cpu)) s testing (user+system)"
exit $status
