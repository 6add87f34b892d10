#!/usr/bin/env bash
# edk2.KitBoot: the shipped platform image packed from the FFS files EDK2's build made of the kit
# (edk2.KitBuild leaves them in FFS_DIR), not from ours, booted once with ShippedCheck as the boot
# application: the platform checks must pass on EDK2's files.
# usage: kit-boot.sh REPO FFS_DIR BOOT_APPLICATION [run-platform.sh options...]
set -euo pipefail
repo=$(realpath "$1") ffs=$(realpath "$2") app=$3
shift 3
image=$ffs/PlatformFromEdk2.fd
"$repo/scripts/make-platform.sh" --shipped-from "$ffs" "$image"
# Every file of ours in the image came from EDK2's build.
if awk '{ print $3 }' "$image.files" | grep -v "^$ffs/"; then
  echo "kit-boot: the files above did not come from EDK2's build" >&2
  exit 1
fi
exec "$repo/tests/platform/run-shipped.sh" "$image" "$app" "$@"
