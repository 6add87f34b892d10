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
# The full OVMF build with the kit (label edk2-ovmf, minutes of both cores) runs only when asked:
# ./test.sh -L edk2-ovmf. Any label selection given is passed on as it is.
select=(-LE edk2-ovmf)
for arg in "$@"; do
  case $arg in -L|-LE|--label-regex|--label-exclude|-L*|-LE*) select=() ;; esac
done
ctest --test-dir build/host --output-on-failure -j "$(nproc)" "${select[@]}" "$@"
