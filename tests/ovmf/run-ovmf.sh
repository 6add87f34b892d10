#!/usr/bin/env bash
# Boots OVMF under QEMU (software emulation) with a FAT drive holding the given files, lets the
# UEFI shell run startup.nsh from it and judges the run by the verdict line a check image prints.
#
# usage: run-ovmf.sh --tag TAG (--run CMD... | --startup FILE) [--timeout SECONDS] [--keep] FILE...
#   --tag TAG        the run passes on a line ending in "TAG: PASS" and fails on "TAG: FAIL ..."
#                    or when no verdict appears
#   --run CMD        one shell command line; the script made from them starts with fs0: and ends
#                    with reset -s (repeat for more lines)
#   --startup FILE   a complete startup.nsh instead of --run lines
#   --timeout S      limit for the QEMU run (default 240)
#   --keep           keep the work directory (serial.log, the FAT tree) and say where it is
#   FILE...          copied into the root of the FAT drive
# QEMU, OVMF_CODE and OVMF_VARS in the environment override the emulator and firmware files.
set -euo pipefail
# shellcheck source=../../scripts/qemu-verdict.sh
source "$(dirname "$0")/../../scripts/qemu-verdict.sh"

die() {
  echo "run-ovmf: $*" >&2
  exit 1
}

tag=""
startup=""
limit=240
keep=0
runs=()
files=()
while (($# > 0)); do
  case $1 in
    --tag) tag=${2:?--tag needs a value}; shift 2 ;;
    --run) runs+=("${2:?--run needs a value}"); shift 2 ;;
    --startup) startup=${2:?--startup needs a value}; shift 2 ;;
    --timeout) limit=${2:?--timeout needs a value}; shift 2 ;;
    --keep) keep=1; shift ;;
    --) shift; files+=("$@"); break ;;
    -*) die "unknown option $1" ;;
    *) files+=("$1"); shift ;;
  esac
done

[[ -n $tag ]] || die "--tag is required"
if [[ -n $startup && ${#runs[@]} -gt 0 ]] || [[ -z $startup && ${#runs[@]} -eq 0 ]]; then
  die "give either --startup or --run lines"
fi
((${#files[@]} > 0)) || die "no files for the FAT drive"

qemu=${QEMU:-qemu-system-x86_64}
code=${OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.fd}
vars=${OVMF_VARS:-/usr/share/OVMF/OVMF_VARS_4M.fd}
command -v "$qemu" >/dev/null || die "$qemu not found (install qemu-system-x86)"
command -v timeout >/dev/null || die "timeout not found"
[[ -f $code && -f $vars ]] || die "OVMF firmware missing: $code, $vars (install ovmf)"
[[ -z $startup || -f $startup ]] || die "missing startup script $startup"
declare -A seen=()
for f in "${files[@]}"; do
  [[ -f $f ]] || die "missing $f (build the firmware preset that makes it first)"
  name=$(basename -- "$f")
  [[ -z ${seen[$name]:-} ]] || die "two files named $name"
  seen[$name]=1
done

work=$(mktemp -d "${TMPDIR:-/tmp}/run-ovmf.XXXXXX")
qpid=""
# shellcheck disable=SC2317  # run from the EXIT trap
cleanup() {
  if [[ -n $qpid ]] && kill -0 "$qpid" 2>/dev/null; then
    kill "$qpid" 2>/dev/null || true
    wait "$qpid" 2>/dev/null || true
  fi
  if ((keep)); then echo "run-ovmf: kept $work" >&2; else rm -rf -- "$work"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM
# A reader that goes away (| head) must not kill the script before its clean-up.
trap '' PIPE

mkdir "$work/fat"
cp -- "${files[@]}" "$work/fat/"
# The shell reads startup.nsh with CRLF line ends.
if [[ -n $startup ]]; then
  sed 's/\r*$/\r/' "$startup" >"$work/fat/startup.nsh"
else
  {
    printf 'fs0:\r\n'
    printf '%s\r\n' "${runs[@]}"
    printf 'reset -s\r\n'
  } >"$work/fat/startup.nsh"
fi
cp -- "$vars" "$work/vars.fd"
chmod u+w "$work/vars.fd"
log=$work/serial.log
: >"$log"


start=$SECONDS
timeout --kill-after=10 "$limit" "$qemu" -machine q35 -accel tcg -m 256 -nographic -no-reboot -net none \
  -drive if=pflash,format=raw,readonly=on,file="$code" \
  -drive if=pflash,format=raw,file="$work/vars.fd" \
  -drive format=raw,file=fat:rw:"$work/fat" \
  -serial file:"$log" -monitor none -display none \
  </dev/null >"$work/qemu.out" 2>&1 &
qpid=$!

# reset -s ends QEMU once the script is done.
watch_verdict "$qpid" "$log" "$tag"
status=0
wait "$qpid" || status=$?
qpid=""
judge_verdict run-ovmf "$tag" "$log" "$status" $((SECONDS - start)) "$limit" "$work/qemu.out" 60
