#!/usr/bin/env bash
# Boots a platform image under QEMU: q35 with SMM and a secure flash, software emulation, a copy
# of the variable store and a FAT drive from which BDS starts \EFI\BOOT\BOOTX64.EFI. With --tag
# the run is judged by the verdict line the boot application prints on the serial console. It exits
# 0 only when the boot reached what the run waits for: the verdict, the --until text, or else the
# firmware powering off.
#
# usage: run-platform.sh [--image FD] [--fat DIR] [--timeout SECONDS] [--serial LOG] [--debugcon LOG]
#                        [--tag TAG | --until TEXT]
#   --image FD       the firmware image (default build/platform/Platform.fd)
#   --fat DIR        the directory QEMU shows as a FAT drive (default: an empty one)
#   --timeout S      limit for the QEMU run (default 300)
#   --serial LOG     keep the serial console there (default: a temporary file, shown at the end
#                    when the run fails or has no --tag)
#   --debugcon LOG   also write what the firmware sends to QEMU's debug console port 0x402 there
#   --tag TAG        pass on a line "TAG: PASS", fail on "TAG: FAIL ..." or when none appears
#   --until TEXT     pass as soon as TEXT appears on the serial console (QEMU is then stopped),
#                    fail when it does not; without --tag or --until the run passes when the
#                    firmware powers off and fails when the time is up first
# QEMU and OVMF_VARS in the environment override the emulator and the variable store template.
set -euo pipefail
# shellcheck source=qemu-verdict.sh
source "$(dirname "$0")/qemu-verdict.sh"

die() {
  echo "run-platform: $*" >&2
  exit 1
}

root=$(cd "$(dirname "$0")/.." && pwd)
image=$root/build/platform/Platform.fd
fat=""
limit=300
serial=""
debugcon=()
tag=""
until=""
while (($# > 0)); do
  case $1 in
    --image) image=${2:?--image needs a value}; shift 2 ;;
    --fat) fat=${2:?--fat needs a value}; shift 2 ;;
    --timeout) limit=${2:?--timeout needs a value}; shift 2 ;;
    --serial) serial=${2:?--serial needs a value}; shift 2 ;;
    --debugcon) debugcon=(-debugcon "file:${2:?--debugcon needs a value}" -global isa-debugcon.iobase=0x402); shift 2 ;;
    --tag) tag=${2:?--tag needs a value}; shift 2 ;;
    --until) until=${2:?--until needs a value}; shift 2 ;;
    *) die "unknown argument $1" ;;
  esac
done

qemu=${QEMU:-qemu-system-x86_64}
vars=${OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}
command -v "$qemu" >/dev/null || die "$qemu not found (install qemu-system-x86)"
[[ -f $image ]] || die "missing image $image (run ./build.sh)"
[[ -f $vars ]] || die "missing variable store $vars (install ovmf)"
[[ -z $fat || -d $fat ]] || die "missing FAT directory $fat"
[[ $limit =~ ^[0-9]+$ ]] || die "--timeout needs a number of seconds"
[[ -z $tag || -z $until ]] || die "--tag and --until exclude each other"

work=$(mktemp -d "${TMPDIR:-/tmp}/run-platform.XXXXXX")
qpid=""
# shellcheck disable=SC2317  # run from the EXIT trap
cleanup() {
  if [[ -n $qpid ]] && kill -0 "$qpid" 2>/dev/null; then
    kill "$qpid" 2>/dev/null || true
    wait "$qpid" 2>/dev/null || true
  fi
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM
trap '' PIPE

if [[ -z $fat ]]; then
  fat=$work/fat
  mkdir "$fat"
fi
[[ -n $serial ]] || serial=$work/serial.log
: >"$serial"
# The firmware writes its variables into the copy; the template stays as it is.
cp -- "$vars" "$work/vars.fd"
chmod u+w "$work/vars.fd"

start=$SECONDS
# Secure flash: only SMM code may write the variable store, as on the boards this image is for.
timeout --kill-after=10 "$limit" "$qemu" -machine q35,smm=on,accel=tcg -m 512 -net none \
  -global driver=cfi.pflash01,property=secure,value=on -global ICH9-LPC.disable_s3=1 \
  -drive if=pflash,format=raw,unit=0,readonly=on,file="$image" \
  -drive if=pflash,format=raw,unit=1,file="$work/vars.fd" \
  -drive format=raw,file=fat:rw:"$fat" \
  -serial file:"$serial" "${debugcon[@]}" -monitor none -display none \
  </dev/null >"$work/qemu.out" 2>&1 &
qpid=$!

if [[ -n $tag ]]; then
  watch_verdict "$qpid" "$serial" "$tag"
fi
reached=0
if [[ -n $until ]]; then
  while kill -0 "$qpid" 2>/dev/null; do
    sleep 1
    if plain_log "$serial" | grep -qaF -- "$until"; then
      reached=1
      kill "$qpid" 2>/dev/null || true
      break
    fi
  done
fi
status=0
wait "$qpid" || status=$?
qpid=""
elapsed=$((SECONDS - start))
if [[ -n $tag ]]; then
  judge_verdict run-platform "$tag" "$serial" "$status" "$elapsed" "$limit" "$work/qemu.out" 80
  exit
fi
# Without a verdict to judge, the run passes only when the boot reached what it waits for.
if [[ -n $until ]]; then
  # QEMU may have ended between a look at the console and the next.
  if ((!reached)) && plain_log "$serial" | grep -qaF -- "$until"; then reached=1; fi
  if ((reached)); then
    echo "run-platform: \"$until\" reached after ${elapsed}s; serial console:"
  elif ((status == 124 || status == 137)); then
    echo "run-platform: FAIL: \"$until\" did not appear within ${limit}s; serial console:"
  else
    echo "run-platform: FAIL: \"$until\" did not appear; QEMU ended with status $status after ${elapsed}s; serial console:"
  fi
elif ((status == 0)); then
  echo "run-platform: the firmware powered off after ${elapsed}s; serial console:"
elif ((status == 124 || status == 137)); then
  echo "run-platform: FAIL: the firmware did not power off within ${limit}s; serial console:"
else
  echo "run-platform: FAIL: QEMU ended with status $status after ${elapsed}s; serial console:"
fi
plain_log "$serial"
if ! ((reached)) && [[ -n $until || $status -ne 0 ]]; then
  if [[ -s $work/qemu.out ]]; then
    echo "---- QEMU output"
    tail -n 20 "$work/qemu.out"
  fi
  exit 1
fi
exit 0
