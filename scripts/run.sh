#!/usr/bin/env bash
# Runs flashtender as a user would, against the simulated scanner: installs
# what is missing, builds the program, the resource command and the two
# simulated libraries, lays the libraries out under a system root of its own
# (ZVS_SYSROOT, where the configuration's SystemDirectory then points), and
# installs a sample package twice: once as a .fwpkg file in the current
# folder, once embedded in a copy of the program with its manifest. Each
# confirmation is answered yes. Everything the runs write stays in
# build/run-demo/, which each run starts afresh.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh

build=build/run
demo=$PWD/build/run-demo
mkdir -p build
echo "== building flashtender, zvsresource and the simulated scanner in $build"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVS_BENCH=OFF > "$build.configure.log" 2>&1 \
    || { tail -n 40 "$build.configure.log"; exit 1; }
cmake --build "$build" --target flashtender zvsresource simdriver simdevice > "$build.build.log" 2>&1 \
    || { grep -B2 -A12 -m5 -E 'error|Error' "$build.build.log" | head -n 80; exit 1; }

program=$PWD/$build/installer/flashtender
tool=$PWD/$build/installer/tools/zvsresource
rm -rf "$demo"
root=$demo/sysroot
lib=$root/usr/lib/zorva/zvs_t7300/lib
mkdir -p "$root/var/lib" "$root/usr/share" "$lib" "$demo/home" "$demo/bin" "$demo/external" "$demo/embedded"
cp "$build/simscanner/driver.so" "$build/simscanner/device.so" "$lib/"

# The user's own folders stay untouched: every folder the services use lies
# below the demo folder.
export ZVS_SYSROOT=$root
export HOME=$demo/home XDG_CONFIG_HOME=$demo/home/.config XDG_DATA_HOME=$demo/home/.local/share
export TMPDIR=$demo/home LC_ALL=C
unset LANG LANGUAGE LC_MESSAGES
export SIMSCANNER_SCENARIO=$demo/scenario.txt

package=t7300_221203.fwpkg
head -c 1048576 /dev/urandom > "$demo/$package"

# show_run <title> <tag> <command...>: one run with its own transcript and
# received-package file, named by the tag.
show_run() {
    local title=$1 tag=$2; shift 2
    local transcript=$demo/$tag-transcript.txt received=$demo/$tag-received.bin
    printf 'transcript=%s\nreceived=%s\n' "$transcript" "$received" > "$SIMSCANNER_SCENARIO"
    echo
    echo "== $title"
    echo "\$ $*  (confirmation answered: y)"
    echo "--- dialog texts and message boxes (standard error)"
    set +e
    printf 'y\n' | "$@"
    local rc=$?
    set -e
    echo "---"
    case $rc in
        0) echo "outcome: the download succeeded (exit code 0)";;
        255) echo "outcome: the download failed (exit code 255, that is -1)";;
        254) echo "outcome: the user declined (exit code 254, that is -2)";;
        *) echo "outcome: exit code $rc";;
    esac
    if [ -f "$received" ] && cmp -s "$received" "$demo/$package"; then
        echo "the simulated scanner holds the package, byte for byte"
    else
        echo "the simulated scanner does not hold the package"
    fi
    grep -q 'event restart' "$transcript" 2>/dev/null && echo "the simulated scanner was restarted"
    echo "driver tasks: $(grep -o -E 'task [a-z]+ id=[0-9]+' "$transcript" | cut -d' ' -f2 | paste -sd' ')"
    echo "device command blocks: $(grep -c ' block ' "$transcript" || true)"
    grep '^VIOLATION' "$transcript" || true
    echo "transcript: $transcript"
    echo "log: $(find "$demo" -name flashtender.log -newer "$SIMSCANNER_SCENARIO" | tail -n 1)"
    return 0
}

# 1. An external package: the only .fwpkg file in the current folder, sent
#    by the driver library.
cp "$demo/$package" "$demo/external/"
(cd "$demo/external" && show_run "external package: $package in the current folder" external "$program")

# 2. An embedded package: the manifest and the package written into a copy
#    of the program with the resource command, sent through the device
#    library; then the scanner is restarted.
cp "$program" "$demo/bin/flashtender"
printf "<FirmwareManifest>\n\t<firmwarepackage file='%s'/>\n</FirmwareManifest>\n" "$package" > "$demo/manifest.xml"
"$tool" write "$demo/bin/flashtender" FIRMWARE_MANIFEST "$demo/manifest.xml"
"$tool" write "$demo/bin/flashtender" "$package" "$demo/$package"
echo
echo "== resources of $demo/bin/flashtender"
"$tool" list "$demo/bin/flashtender"
(cd "$demo/embedded" && show_run "embedded package, with restart" embedded "$demo/bin/flashtender" --reboot)
