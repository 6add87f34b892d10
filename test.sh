#!/usr/bin/env bash
# Builds what is missing, then runs every test: host tests under ASan and UBSan, image checks,
# the reference boot, and the real-firmware runs in OVMF under QEMU.
set -euo pipefail
cd "$(dirname "$0")"

./build.sh
echo
ctest --test-dir build/host --output-on-failure -j "$(nproc)" "$@"
