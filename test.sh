#!/usr/bin/env bash
# Builds what is missing, then runs every test: host tests under ASan and UBSan, image checks,
# the reference boot, and the real-firmware runs in OVMF under QEMU.
set -euo pipefail
cd "$(dirname "$0")"

./build.sh
echo
# Image mode records which blocks of the shipped images ran (scripts/image-coverage.sh reads them);
# the default directory holds this run's records only. EMU_IMAGE_COVERAGE= (empty) records nothing.
if [ -z "${EMU_IMAGE_COVERAGE+set}" ]; then
  export EMU_IMAGE_COVERAGE=$PWD/build/image-coverage
  rm -rf "$EMU_IMAGE_COVERAGE"
fi
ctest --test-dir build/host --output-on-failure -j "$(nproc)" "$@"
