#!/usr/bin/env bash
# platform.DebugBoot: boots the debug platform image as platform.Boot boots the test image (two
# boots, PlatformCheck judging), then compares the modules' report lines on the serial console
# with those fwsim printed. Facts that the two platforms share (the test image's doubles mirror
# the reference platform where they can) must read the same on both; the facts of q35's hardware
# answers, which the reference platform does not share, must read as those answers say. Every
# module must report on the serial console, and QEMU's debug console must carry the same lines.
# The consoles' own judgement of modules that never ran must find every module of ours and none
# that did not run.
# usage: debug-boot.sh IMAGE BOOT_APPLICATION PLAIN_IMAGE FWSIM
set -euo pipefail
image=${1:?image}
app=${2:?boot application}
plain=${3:?plain image}
fwsim=${4:?fwsim}
here=$(dirname "$0")
work=$(mktemp -d "${TMPDIR:-/tmp}/debug-boot.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

modules="StatusClearPei|SetupOptionsPei|RootPortMulticastPei|RecordRelayDxe|Vantrel|SmmProviderMux|ApmSwSmiSmm"
"$here/run-boot.sh" "$image" "$app" "$plain" --timeout 400 --serial "$work/serial.log" --debugcon "$work/debugcon.log"
"$fwsim" >"$work/fwsim.txt" || { cat "$work/fwsim.txt"; echo "debug-boot: fwsim failed"; exit 1; }

# The second boot's lines: the boot that has the Setup variable the first one wrote.
# The serial console also carries the firmware's own terminal output: its escape sequences go.
reports() { tr -d '\r' <"$1" | sed 's/\x1b\[[0-9;=?]*[A-Za-z]//g' | grep -aE "^(DebugConsolePei|Dispatch|$modules): " | awk '/^DebugConsolePei: /{n++; next} n==2' || true; }
reports "$work/serial.log" >"$work/console.txt"
reports "$work/debugcon.log" >"$work/debugcon.txt"
sed -n 's/^     > //p' "$work/fwsim.txt" >"$work/fwsim-lines.txt"

failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
for m in ${modules//|/ }; do
  grep -q "^$m: " "$work/console.txt" || fail "$m reported nothing on the serial console"
  grep -q "^$m: " "$work/fwsim-lines.txt" || fail "$m reported nothing in fwsim"
done
cmp -s "$work/console.txt" "$work/debugcon.txt" || fail "the debug console's lines differ from the serial console's"
grep -qxF "Dispatch: end of PEI: every PEI module of ours here ran (3 found)" "$work/console.txt" ||
  fail "the end-of-PEI judgement did not find our 3 PEI modules all run"
grep -qxF "Dispatch: ReadyToBoot: every DXE driver of ours here ran (2 found)" "$work/console.txt" ||
  fail "the ReadyToBoot judgement did not find our 2 DXE drivers all run"
! grep -q "did not run" "$work/console.txt" || fail "a module of ours did not run"

# The same facts on both platforms: the same line.
while IFS= read -r line; do
  [[ -z $line ]] && continue
  grep -qxF -- "$line" "$work/console.txt" || fail "serial console lacks: $line"
  grep -qxF -- "$line" "$work/fwsim-lines.txt" || fail "fwsim lacks: $line"
done <<'SHARED'
SetupOptionsPei: flag sampled: port 0x406 bit 0 was set; BootFlagWasSet (PCD 0xE0) = TRUE; flag bit set
SetupOptionsPei: latched: ByteStorePpi[0x1238] <- 0x01
SetupOptionsPei: pad 0x03070013 output set to 1
SetupOptionsPei: pad 0x03070014 output set to 0
RecordRelayDxe: RecordRelayProtocol installed
RecordRelayDxe: RecordListHob found: relaying its records
RecordRelayDxe: record source found: relaying its entries
RecordRelayDxe: record type 2 ignored
Vantrel: watching for Bluetooth controllers
Vantrel: controller 8087 arrived
Vantrel: reset probe: the controller does not run its firmware; provisioning
Vantrel: download: EFI_SUCCESS, every record sent
Vantrel: outcome: provisioned; ReadyToBoot handler registered
Vantrel: ReadyToBoot: managing driver stopped; sent 01 FC 08 01 00 00 00 00 00 00 00
SmmProviderMux: RecordMuxProtocol published in SMM
SmmProviderMux: SmmMuxReadyProtocol installed in the boot-services database -> EFI_SUCCESS
ApmSwSmiSmm: software SMI 0xE0 handler registered -> EFI_SUCCESS
ApmSwSmiSmm: SMI 0xE0: port 0xB3 held the request 0x5A, answered 0xA5
SHARED

# Facts of q35 that the reference platform answers otherwise: console line, then fwsim's line.
while IFS='|' read -r console reference; do
  [[ -z $console ]] && continue
  grep -qxF -- "$console" "$work/console.txt" || fail "serial console lacks: $console"
  grep -qxF -- "$reference" "$work/fwsim-lines.txt" || fail "fwsim lacks: $reference"
done <<'DIFFERENT'
StatusClearPei: 0xFE001810 read 0x00000000: bit 0 clear, nothing written|StatusClearPei: 0xFE001810 read 0x00000101: bit 0 set, wrote 0x00000101
SetupOptionsPei: flag message skipped: 0xFE001020 bit 14 clear|SetupOptionsPei: flag message sent -> EFI_SUCCESS: (4, 0, 2) 01 04 05 B0 6F 00 FF FF
SetupOptionsPei: pad step: hub type unknown (A300 family)|SetupOptionsPei: pad step: hub type A300
RootPortMulticastPei: hub type unknown (A300 family): 24 root ports to look at; fixed target (5, 0, 2, 1) written|RootPortMulticastPei: hub type A300: 24 root ports to look at; fixed target (5, 0, 2, 1) written
RootPortMulticastPei: 0 root ports qualify, 0:1:0 present; 1 targets, multicast control count field 0x03|RootPortMulticastPei: 3 root ports qualify, 0:1:0 present; 4 targets, multicast control count field 0x09
Vantrel: image chosen: the firmware file of a firmware volume|Vantrel: image chosen: 371200010203040506.bin from a file system
DIFFERENT

if ((failures > 0)); then
  echo "--- serial console, second boot:"; cat "$work/console.txt"
  echo "debug-boot: $failures problems"
  exit 1
fi
echo "debug-boot: $(wc -l <"$work/console.txt") report lines of 7 modules on the serial and debug consoles; shared facts read as in fwsim"
