#!/usr/bin/env bash
# platform.Boot: boots the platform test image with PlatformCheck as \EFI\BOOT\BOOTX64.EFI and
# the controller's plain image beside it (the check compares the download with it; the firmware
# itself comes from the image's own volume, since no file on the drive has the name Vantrel
# looks for). Passes on the check's verdict, and says which of the base's modules call the PCD
# PPI through the shim how often (the check's "PCD calls by module" lines of the second boot).
# usage: run-boot.sh IMAGE BOOT_APPLICATION PLAIN_IMAGE [run-platform.sh options...]
set -euo pipefail
image=${1:?image}
app=${2:?boot application}
plain=${3:?plain image}
shift 3
for f in "$image" "$app" "$plain"; do
  [[ -f $f ]] || { echo "run-boot: missing $f (run ./build.sh)" >&2; exit 1; }
done
fat=$(mktemp -d "${TMPDIR:-/tmp}/platform-fat.XXXXXX")
serial=$(mktemp "${TMPDIR:-/tmp}/platform-serial.XXXXXX")
trap 'rm -rf -- "$fat" "$serial"' EXIT
mkdir -p "$fat/EFI/BOOT"
cp -- "$app" "$fat/EFI/BOOT/BOOTX64.EFI"
cp -- "$plain" "$fat/plain.img"
status=0
"$(dirname "$0")/../../scripts/run-platform.sh" --image "$image" --fat "$fat" --tag PLATFORM-VERDICT --serial "$serial" \
  "$@" || status=$?
# The second boot's lines: everything after the last report of the forwarded calls.
sed -e 's/\x1b\[[0-9;?=]*[A-Za-z]//g' -e 's/\r//g' "$serial" |
  awk '/^PCD calls forwarded by the shim/ { n = 0 } /^PCD calls by module: / { lines[n++] = $0 }
       END { for (i = 0; i < n; i++) print "run-boot: " lines[i] }'
exit "$status"
