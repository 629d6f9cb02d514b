#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the benchmarks
# need; --bench adds the daemons of the benchmarks' peers.
set -euo pipefail

packages=(
    build-essential cmake ninja-build ccache pkg-config git
    clang libclang-rt-14-dev
    libgtest-dev libgmock-dev libbenchmark-dev libspdlog-dev libfmt-dev libpugixml-dev libexpat1-dev
    libssl-dev libcurl4-openssl-dev libdivsufsort-dev libbz2-dev libzstd-dev libudev-dev libusb-1.0-0-dev
    nlohmann-json3-dev rapidjson-dev
    libmnl-dev iproute2 libnm-dev
    libjpeg62-turbo-dev libpng-dev
    umockdev libumockdev-dev
)
# Daemons only the discovery benchmark runs as its peer: never installed
# for a build or a test run, since installing them may start them.
if [ "${1:-}" = "--bench" ]; then
    packages+=(avahi-daemon avahi-utils dbus-daemon)
fi

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
