#!/usr/bin/env bash
# Packs the platform images from the firmware builds' FFS files into Debian's SMM-enabled OVMF
# image (OVMF_CODE_4M.secboot.fd: 32-bit PEI, 64-bit DXE and SMM):
#   build/platform/Platform.fd      the seven modules and the PCD shim
#   build/platform/PlatformTest.fd  the same, the doubles and the controller's firmware file
#   build/platform/PlatformDebug.fd the test image with the modules' debug variants, which report
#                                   what they did on the serial console (and QEMU's debug console)
# PEI modules go into the PEI volume and are rebased there; DXE and SMM drivers into the DXE
# volume. Both volumes sit in the LZMA-compressed section of the main firmware volume. Within a
# volume the files keep the order given here, which is the order the dispatchers meet them in.
#
# The base (OVMF_CODE in the environment, else Debian's image) is checked first: it must hold the
# two volumes, a 32-bit PEI core, a 64-bit DXE core (our DXE and SMM drivers are X64), an SMM core,
# the PEIM that installs permanent memory, and room for the files. Each packed image is checked after: PcdShimPei must sit after that PEIM (see
# pei/pcd-shim/PcdShimPei.cpp). Each image's base is written to IMAGE.base for the tests.
#
# usage: make-platform.sh                  check the base, pack and check every image
#        make-platform.sh --check-base IMAGE   only check IMAGE as a base
#        make-platform.sh --check-order IMAGE  only check where the shim sits in IMAGE
set -euo pipefail
cd "$(dirname "$0")/.."

fwvol=${FWVOL:-build/host/tools/fwvol/fwvol}
base=${OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.secboot.fd}
# The base's PEIM that installs permanent memory: the PCD module re-installs its PPI from memory
# only after it, and the shim must come later still.
memory_peim=${MEMORY_PEIM:-PlatformPei}
out=build/platform
# Name GUIDs of the base image's volumes (UEFIExtract shows them under the compressed section).
pei_volume=6938079B-B503-4E3D-9D24-B28337A25806
dxe_volume=7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1

img=build/images
test=build/test-images
dbg=build/images-debug

# The shim ahead of SetupOptionsPei; the doubles ahead of everything they serve or watch.
pei_shipped=("$img/IA32/PcdShimPei.ffs" "$img/IA32/StatusClearPei.ffs" "$img/IA32/SetupOptionsPei.ffs"
             "$img/IA32/RootPortMulticastPei.ffs")
pei_test=("$test/IA32/PlatformPeiDoubles.ffs" "$test/IA32/PcdShimPeiReporting.ffs" "${pei_shipped[@]:1}"
          "$test/IA32/XipStartWitness.ffs")
# The test image runs RootPortMulticastPei in place before memory (its dependency is TRUE): the a
# priori file takes, after what it lists, the base's status-code router and handler (the two PEIMs
# the volume has next, so the base keeps its order), the witness that logs the core's module
# starts, then the module. Everything else runs after memory.
apriori_base="ReportStatusCodeRouterPei StatusCodeHandlerPei"
apriori_test=("$test/IA32/XipStartWitness.ffs" "$img/IA32/RootPortMulticastPei.ffs")
dxe_shipped=("$img/X64/RecordRelayDxe.ffs" "$img/X64/Vantrel.ffs" "$img/X64/SmmProviderMux.ffs"
             "$img/X64/ApmSwSmiSmm.ffs")
# DXE: the record source and the mux publisher ahead of the relay, so that the relay finds both at
# entry; the controller double after Vantrel (it makes its controller arrive at its entry), with
# the controller's firmware file. SMM: the software-SMI dispatcher first, providers A and B ahead
# of the mux, C and D after it (their dependency waits for the mux), the mux test driver, then
# ApmSwSmiSmm.
dxe_test=("$test/X64/RecordSourceDouble.ffs" "$test/X64/RecordMuxPublisherEarly.ffs" "$img/X64/RecordRelayDxe.ffs"
          "$img/X64/Vantrel.ffs" "$test/X64/BtControllerDoublePlatform.ffs"
          build/host/tests/platform/image/VantrelFirmware.ffs
          "$test/X64/SmmSwDispatchDouble.ffs" "$test/X64/SmmProviderEarlyA.ffs" "$test/X64/SmmProviderEarlyB.ffs"
          "$img/X64/SmmProviderMux.ffs" "$test/X64/SmmProviderLateC.ffs" "$test/X64/SmmProviderLateD.ffs"
          "$test/X64/SmmMuxTestDriver.ffs" "$img/X64/ApmSwSmiSmm.ffs")

# The debug image: the test image's files, each module in its debug variant, and the handlers that
# write status-code reports to the consoles (the base image's routers print none of them).
pei_debug=()
for f in "${pei_test[@]}"; do
  case $f in "$img"/*) pei_debug+=("$dbg/${f#"$img"/}") ;; *) pei_debug+=("$f") ;; esac
done
pei_debug=("$test/IA32/DebugConsolePei.ffs" "${pei_debug[@]}")
dxe_debug=("$test/X64/DebugConsoleDxe.ffs" "$test/X64/DebugConsoleSmm.ffs")
for f in "${dxe_test[@]}"; do
  case $f in "$img"/*) dxe_debug+=("$dbg/${f#"$img"/}") ;; *) dxe_debug+=("$f") ;; esac
done


die() {
  echo "make-platform: $*" >&2
  exit 1
}

[[ -x $fwvol ]] || die "$fwvol missing (build the host preset)"
command -v jq >/dev/null || die "jq missing (scripts/install-deps.sh)"

# The files of the volume named $2 in fwvol's JSON listing $1, as "TYPE NAME GUID SIZE" lines.
volume_files() {
  jq -r --arg v "$2" '.. | objects | select(has("files") and .name == $v) | .files[]
                      | "\(.type) \(.name // "-") \(.guid) \(.size)"' "$1"
}
# Free bytes of the volume named $2 (0 when its free space is not erased).
volume_free() {
  jq -r --arg v "$2" '[.. | objects | select(has("files") and .name == $v)
                      | if .freeErased then .length - .freeOffset else 0 end] | first // 0' "$1"
}
# The machine field of the PE32 or TE image in the file $2 of image $1, in hex; empty if none.
image_machine() {
  local tmp m
  tmp=$(mktemp)
  if "$fwvol" extract "$1" --file "$2" --section pe32 -o "$tmp" >/dev/null 2>&1; then
    m=$(od -An -tu4 -j60 -N4 "$tmp" | tr -d ' ')
    od -An -tx2 -j$((m + 4)) -N2 "$tmp" | tr -d ' '
  elif "$fwvol" extract "$1" --file "$2" --section te -o "$tmp" >/dev/null 2>&1; then
    od -An -tx2 -j2 -N2 "$tmp" | tr -d ' '
  fi
  rm -f -- "$tmp"
}
machine_name() {
  case $1 in 014c) echo "IA32 (0x014C)" ;; 8664) echo "X64 (0x8664)" ;; "") echo "no image we can read" ;; *) echo "0x$1" ;; esac
}
# What the files given would take in a volume: their sizes, each rounded up to 8 bytes, and room
# for a pad file before each (alignment of the image inside).
room_needed() {
  local total=0 f
  for f in "$@"; do total=$((total + ($(stat -c %s "$f") + 7) / 8 * 8 + 0x18 + 0x20)); done
  echo "$total"
}

# check_base IMAGE PEI_FILES... -- DXE_FILES...: refuses, naming everything missing.
check_base() {
  local image=$1 json missing=() pei=() dxe=() into=pei f type name guid size core_machine="" dxe_machine="" smm_machine=""
  shift
  for f in "$@"; do
    if [[ $f == -- ]]; then into=dxe; continue; fi
    if [[ $into == pei ]]; then pei+=("$f"); else dxe+=("$f"); fi
  done
  [[ -f $image ]] || die "base $image missing (install ovmf, or set OVMF_CODE)"
  json=$(mktemp)
  if ! "$fwvol" list --json "$image" >"$json" 2>/dev/null; then
    rm -f -- "$json"
    die "base $image is not a clean flash image (fwvol list $image says why)"
  fi
  local pei_listing dxe_listing
  pei_listing=$(volume_files "$json" "$pei_volume")
  dxe_listing=$(volume_files "$json" "$dxe_volume")
  if [[ -z $pei_listing ]]; then
    missing+=("the PEI volume {$pei_volume}")
  else
    while read -r type name guid size; do
      [[ $type == 4 ]] && core_machine=$(image_machine "$image" "$guid")
    done <<<"$pei_listing"
    [[ $core_machine == 014c ]] || missing+=("a 32-bit PEI core in the PEI volume")
    grep -q "^6 $memory_peim " <<<"$pei_listing" || missing+=("the PEIM that installs permanent memory ($memory_peim)")
    local free need
    free=$(volume_free "$json" "$pei_volume")
    need=$(room_needed "${pei[@]}")
    ((free >= need)) || missing+=("room in the PEI volume ($free bytes free, $need needed)")
  fi
  if [[ -z $dxe_listing ]]; then
    missing+=("the DXE volume {$dxe_volume}")
  else
    # The DXE core's machine is the DXE phase's: an IA32 one would run our X64 drivers as 32-bit code.
    while read -r type name guid size; do
      [[ $type == 5 ]] && dxe_machine=$(image_machine "$image" "$guid")
      [[ $type == 13 ]] && smm_machine=$(image_machine "$image" "$guid")
    done <<<"$dxe_listing"
    grep -q "^5 " <<<"$dxe_listing" || missing+=("a DXE core in the DXE volume")
    if grep -q "^5 " <<<"$dxe_listing" && [[ $dxe_machine != 8664 ]]; then
      local smm_said=""
      grep -q "^13 " <<<"$dxe_listing" && smm_said=", its SMM core $(machine_name "$smm_machine")"
      missing+=("a 64-bit DXE phase for our X64 drivers (its DXE core is $(machine_name "$dxe_machine")$smm_said)")
    fi
    grep -q "^13 " <<<"$dxe_listing" || missing+=("an SMM core in the DXE volume")
    local free need
    free=$(volume_free "$json" "$dxe_volume")
    need=$(room_needed "${dxe[@]}")
    ((free >= need)) || missing+=("room in the DXE volume ($free bytes free, $need needed)")
  fi
  rm -f -- "$json"
  # The a priori lists name base PEIMs from this listing rather than listing the base again.
  base_pei_listing=$pei_listing
  if ((${#missing[@]} > 0)); then
    local list
    list=$(printf '%s; ' "${missing[@]}")
    die "base $image lacks: ${list%; }"
  fi
  echo "base $image: PEI core $(machine_name "$core_machine"), DXE core $(machine_name "$dxe_machine"), SMM core $(machine_name "$smm_machine")"
}

# check_order IMAGE: PcdShimPei (either build) must sit after the PEIM that installs memory.
check_order() {
  local image=$1 json listing shim_at mem_at
  json=$(mktemp)
  "$fwvol" list --json "$image" >"$json" || { rm -f -- "$json"; die "$image is not a clean flash image"; }
  listing=$(volume_files "$json" "$pei_volume")
  rm -f -- "$json"
  shim_at=$(awk '$2 ~ /^PcdShimPei/ { print NR; exit }' <<<"$listing")
  mem_at=$(awk -v m="$memory_peim" '$2 == m { print NR; exit }' <<<"$listing")
  [[ -n $shim_at ]] || return 0
  [[ -n $mem_at ]] || die "$image: no $memory_peim in the PEI volume to place PcdShimPei after"
  ((shim_at > mem_at)) || die "$image: PcdShimPei sits before $memory_peim in the PEI volume; it would take over the PCD PPI before the base's PCD module re-installs it from memory, and lose it"
}

case ${1:-} in
  --check-base) check_base "${2:?--check-base needs an image}" "${pei_test[@]}" -- "${dxe_test[@]}"; exit 0 ;;
  --check-order) check_order "${2:?--check-order needs an image}"; exit 0 ;;
  "") ;;
  *) die "unknown argument $1" ;;
esac

for f in "${pei_test[@]}" "${dxe_test[@]}" "${pei_debug[@]}" "${dxe_debug[@]}" "$img/IA32/PcdShimPei.ffs"; do
  [[ -f $f ]] || die "$f missing (build the firmware presets)"
done
check_base "$base" "${pei_test[@]}" -- "${dxe_test[@]}"
mkdir -p "$out"

# The file GUID in an FFS file's header, in registry form.
file_guid() {
  local b
  read -r -a b < <(od -An -tx1 -N16 -v "$1")
  echo "${b[3]}${b[2]}${b[1]}${b[0]}-${b[5]}${b[4]}-${b[7]}${b[6]}-${b[8]}${b[9]}-${b[10]}${b[11]}${b[12]}${b[13]}${b[14]}${b[15]}" |
    tr 'a-f' 'A-F'
}

# apriori_args BASE_PEIMS FFS_FILES...: the --apriori arguments that append the base's PEIMs named
# in BASE_PEIMS (space-separated), then the FFS files given, to the PEI a priori file.
apriori_args() {
  local names=$1 guid name f
  shift
  for name in $names; do
    guid=$(awk -v n="$name" '$2 == n { print $3; exit }' <<<"$base_pei_listing")
    [[ -n $guid ]] || die "base $base has no $name in its PEI volume"
    echo "--apriori $guid"
  done
  for f in "$@"; do echo "--apriori $(file_guid "$f")"; done
}

# pack OUT [--apriori GUID]... PEI_FILES... -- DXE_FILES...
# Also writes OUT.files: "VOLUME_GUID FILE_GUID FFS_PATH" for each file put in, and OUT.apriori,
# the GUIDs appended to the PEI a priori file, for the checks.
pack() {
  local target=$1 pei=() dxe=() first=() into=pei
  shift
  while [[ ${1:-} == --apriori ]]; do first+=("$1" "$2"); shift 2; done
  for f in "$@"; do
    if [[ $f == -- ]]; then into=dxe; continue; fi
    if [[ $into == pei ]]; then pei+=("$f"); else dxe+=("$f"); fi
  done
  "$fwvol" insert "$base" --volume "$pei_volume" "${first[@]}" -o "$target.pei" "${pei[@]}" >"$target.log"
  "$fwvol" insert "$target.pei" --volume "$dxe_volume" -o "$target" "${dxe[@]}" >>"$target.log"
  rm -f -- "$target.pei"
  for ((i = 1; i < ${#first[@]}; i += 2)); do echo "${first[i]}"; done >"$target.apriori"
  {
    for f in "${pei[@]}"; do echo "$pei_volume $(file_guid "$f") $PWD/$f"; done
    for f in "${dxe[@]}"; do echo "$dxe_volume $(file_guid "$f") $PWD/$f"; done
  } >"$target.files"
  realpath -- "$base" >"$target.base"
  check_order "$target"
  echo "  $target ($(stat -c %s "$target") bytes)"
}

echo "Platform images:"
pack "$out/Platform.fd" "${pei_shipped[@]}" -- "${dxe_shipped[@]}"
first=$(apriori_args "$apriori_base" "${apriori_test[@]}") || exit 1
read -r -a first <<<"$(tr '\n' ' ' <<<"$first")"
pack "$out/PlatformTest.fd" "${first[@]}" "${pei_test[@]}" -- "${dxe_test[@]}"
# The debug image runs the same modules in place, with its console handler listed ahead of them so
# that their reports before memory reach the consoles; the base's own handler keeps its place.
first=$(apriori_args ReportStatusCodeRouterPei "$test/IA32/DebugConsolePei.ffs" "${apriori_test[0]}" \
          "$dbg/IA32/RootPortMulticastPei.ffs") || exit 1
read -r -a first <<<"$(tr '\n' ' ' <<<"$first")"
pack "$out/PlatformDebug.fd" "${first[@]}" "${pei_debug[@]}" -- "${dxe_debug[@]}"
