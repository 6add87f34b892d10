#!/usr/bin/env bash
# platform.BaseChecks: make-platform.sh refuses a base image that lacks what the platform needs,
# naming every missing piece, and refuses a packed image whose PcdShimPei sits before the PEIM
# that installs permanent memory. The bases are Debian's images and small volumes made here.
# usage: base-checks.sh REPO_ROOT
set -euo pipefail
root=${1:?repository root}
cd "$root"
make=scripts/make-platform.sh
fwvol=build/host/tools/fwvol/fwvol
pei=6938079B-B503-4E3D-9D24-B28337A25806
dxe=7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1
te=build/images/IA32/StatusClearPei.te
ia32_pe=build/fw-ia32/pei/status-clear/StatusClearPei.dll
shim=build/images/IA32/PcdShimPei.ffs
for f in "$fwvol" "$te" "$ia32_pe" "$shim"; do [[ -f $f ]] || { echo "base-checks: missing $f (run ./build.sh)"; exit 1; }; done
work=$(mktemp -d "${TMPDIR:-/tmp}/base-checks.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
failures=0

# expect NAME WANT ARGS...: make-platform.sh ARGS must exit 0 when WANT is "ok", else fail with
# exactly the message WANT.
expect() {
  local name=$1 want=$2 got status=0
  shift 2
  got=$("$make" "$@" 2>&1) || status=$?
  if [[ $want == ok ]]; then
    ((status == 0)) && { echo "ok   $name"; return; }
  elif ((status != 0)) && [[ $got == "$want" ]]; then
    echo "ok   $name"
    return
  fi
  echo "FAIL $name: exit $status, said: $got"
  echo "     expected: $want"
  failures=$((failures + 1))
}

"$fwvol" ffs --type peim --guid 0B7C1F2E-3A44-4E5B-8C6D-7E8F90A1B2C3 --name PlatformPei --depex TRUE --te "$te" \
  -o "$work/memory.ffs" >/dev/null
"$fwvol" ffs --type peim --guid 1C8D2A3F-4B55-4F6C-9D7E-8F90A1B2C3D4 --name Other --depex TRUE --te "$te" \
  -o "$work/other.ffs" >/dev/null
"$fwvol" fv --name-guid "$pei" -o "$work/tight.fv" "$work/other.ffs" >/dev/null
"$fwvol" fv --name-guid "$pei" --size 0x40000 -o "$work/roomy.fv" "$work/memory.ffs" >/dev/null
"$fwvol" fv --name-guid "$pei" --size 0x40000 -o "$work/shim-first.fv" "$shim" "$work/memory.ffs" >/dev/null
"$fwvol" fv --name-guid "$pei" --size 0x40000 -o "$work/shim-after.fv" "$work/memory.ffs" "$shim" >/dev/null
head -c 65536 /dev/urandom >"$work/noise.bin"
# A base whose DXE phase is 32-bit, as the IA32 OVMF image's is: each core an IA32 image. Made here
# from our own IA32 module rather than installing that image's package for one check.
"$fwvol" ffs --type pei-core --guid 2D9E3B4A-5C66-4A7D-8E8F-90A1B2C3D4E5 --te "$te" -o "$work/pei-core.ffs" >/dev/null
"$fwvol" ffs --type dxe-core --guid 3EAF4C5B-6D77-4B8E-9F90-A1B2C3D4E5F6 --pe32 "$ia32_pe" -o "$work/dxe-core.ffs" >/dev/null
"$fwvol" ffs --type mm-core --guid 4FB05D6C-7E88-4C9F-A0A1-B2C3D4E5F607 --pe32 "$ia32_pe" -o "$work/mm-core.ffs" >/dev/null
"$fwvol" fv --name-guid "$pei" --size 0x40000 -o "$work/ia32-pei.fv" "$work/pei-core.ffs" "$work/memory.ffs" >/dev/null
"$fwvol" fv --name-guid "$dxe" --size 0x80000 -o "$work/ia32-dxe.fv" "$work/dxe-core.ffs" "$work/mm-core.ffs" >/dev/null
cat "$work/ia32-pei.fv" "$work/ia32-dxe.fv" >"$work/ia32.fd"

base=${OVMF_CODE:-/usr/share/OVMF/OVMF_CODE_4M.secboot.fd}
expect "the platform's base is taken" ok --check-base "$base"
expect "a base without SMM" "make-platform: base /usr/share/OVMF/OVMF_CODE_4M.fd lacks: an SMM core in the DXE volume" \
  --check-base /usr/share/OVMF/OVMF_CODE_4M.fd
need=$(grep -o 'room in the PEI volume ([0-9]* bytes free, [0-9]* needed)' <<<"$("$make" --check-base "$work/tight.fv" 2>&1)" || true)
expect "a full PEI volume alone" \
  "make-platform: base $work/tight.fv lacks: a 32-bit PEI core in the PEI volume; the PEIM that installs permanent memory (PlatformPei); ${need:-room in the PEI volume}; the DXE volume {$dxe}" \
  --check-base "$work/tight.fv"
expect "a roomy PEI volume alone" \
  "make-platform: base $work/roomy.fv lacks: a 32-bit PEI core in the PEI volume; the DXE volume {$dxe}" \
  --check-base "$work/roomy.fv"
expect "a base whose DXE phase is IA32" \
  "make-platform: base $work/ia32.fd lacks: a 64-bit DXE phase for our X64 drivers (its DXE core is IA32 (0x014C), its SMM core IA32 (0x014C))" \
  --check-base "$work/ia32.fd"
expect "not a flash image" \
  "make-platform: base $work/noise.bin is not a clean flash image (fwvol list $work/noise.bin says why)" \
  --check-base "$work/noise.bin"
expect "the shim after the memory PEIM" ok --check-order "$work/shim-after.fv"
expect "the shim before the memory PEIM" \
  "make-platform: $work/shim-first.fv: PcdShimPei sits before PlatformPei in the PEI volume; it would take over the PCD PPI before the base's PCD module re-installs it from memory, and lose it" \
  --check-order "$work/shim-first.fv"

((failures == 0)) && echo "base-checks: all passed" || { echo "base-checks: $failures failed"; exit 1; }
