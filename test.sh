#!/usr/bin/env bash
# Builds what is missing, then runs every test: host tests under ASan and UBSan, image checks,
# the reference boot, and the real-firmware runs in OVMF under QEMU.
set -euo pipefail
cd "$(dirname "$0")"

./build.sh
echo
# The full OVMF build with the kit (label edk2-ovmf, minutes of both cores) runs only when asked:
# ./test.sh -L edk2-ovmf. Any label selection given is passed on as it is.
select=(-LE edk2-ovmf)
for arg in "$@"; do
  case $arg in -L|-LE|--label-regex|--label-exclude|-L*|-LE*) select=() ;; esac
done
ctest --test-dir build/host --output-on-failure -j "$(nproc)" "${select[@]}" "$@"
