#!/usr/bin/env bash
# platform.Boot: boots the platform test image with PlatformCheck as \EFI\BOOT\BOOTX64.EFI and
# the controller's plain image beside it (the check compares the download with it; the firmware
# itself comes from the image's own volume, since no file on the drive has the name Vantrel
# looks for). Passes on the check's verdict.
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
trap 'rm -rf -- "$fat"' EXIT
mkdir -p "$fat/EFI/BOOT"
cp -- "$app" "$fat/EFI/BOOT/BOOTX64.EFI"
cp -- "$plain" "$fat/plain.img"
"$(dirname "$0")/../../scripts/run-platform.sh" --image "$image" --fat "$fat" --tag PLATFORM-VERDICT "$@"
