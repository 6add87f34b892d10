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
set -euo pipefail
cd "$(dirname "$0")/.."

fwvol=${FWVOL:-build/host/tools/fwvol/fwvol}
base=${OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.secboot.fd}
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
pei_test=("$test/IA32/PlatformPeiDoubles.ffs" "${pei_shipped[@]}")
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
  case $f in "$img"/*/PcdShimPei.ffs | "$test"/*) pei_debug+=("$f") ;; "$img"/*) pei_debug+=("$dbg/${f#"$img"/}") ;; *) pei_debug+=("$f") ;; esac
done
pei_debug=("$test/IA32/DebugConsolePei.ffs" "${pei_debug[@]}")
dxe_debug=("$test/X64/DebugConsoleDxe.ffs" "$test/X64/DebugConsoleSmm.ffs")
for f in "${dxe_test[@]}"; do
  case $f in "$img"/*) dxe_debug+=("$dbg/${f#"$img"/}") ;; *) dxe_debug+=("$f") ;; esac
done

[[ -x $fwvol ]] || { echo "make-platform: $fwvol missing (build the host preset)" >&2; exit 1; }
[[ -f $base ]] || { echo "make-platform: $base missing (install ovmf)" >&2; exit 1; }
for f in "${pei_test[@]}" "${dxe_test[@]}" "${pei_debug[@]}" "${dxe_debug[@]}"; do
  [[ -f $f ]] || { echo "make-platform: $f missing (build the firmware presets)" >&2; exit 1; }
done
mkdir -p "$out"

# The file GUID in an FFS file's header, in registry form.
file_guid() {
  local b
  read -r -a b < <(od -An -tx1 -N16 -v "$1")
  echo "${b[3]}${b[2]}${b[1]}${b[0]}-${b[5]}${b[4]}-${b[7]}${b[6]}-${b[8]}${b[9]}-${b[10]}${b[11]}${b[12]}${b[13]}${b[14]}${b[15]}" |
    tr 'a-f' 'A-F'
}

# pack OUT PEI_FILES... -- DXE_FILES...
# Also writes OUT.files: "VOLUME_GUID FILE_GUID FFS_PATH" for each file put in, for the checks.
pack() {
  local target=$1 pei=() dxe=() into=pei
  shift
  for f in "$@"; do
    if [[ $f == -- ]]; then into=dxe; continue; fi
    if [[ $into == pei ]]; then pei+=("$f"); else dxe+=("$f"); fi
  done
  "$fwvol" insert "$base" --volume "$pei_volume" -o "$target.pei" "${pei[@]}" >"$target.log"
  "$fwvol" insert "$target.pei" --volume "$dxe_volume" -o "$target" "${dxe[@]}" >>"$target.log"
  rm -f -- "$target.pei"
  {
    for f in "${pei[@]}"; do echo "$pei_volume $(file_guid "$f") $PWD/$f"; done
    for f in "${dxe[@]}"; do echo "$dxe_volume $(file_guid "$f") $PWD/$f"; done
  } >"$target.files"
  echo "  $target ($(stat -c %s "$target") bytes)"
}

echo "Platform images:"
pack "$out/Platform.fd" "${pei_shipped[@]}" -- "${dxe_shipped[@]}"
pack "$out/PlatformTest.fd" "${pei_test[@]}" -- "${dxe_test[@]}"
pack "$out/PlatformDebug.fd" "${pei_debug[@]}" -- "${dxe_debug[@]}"
