#!/usr/bin/env bash
# platform.Shipped: boots the shipped platform image with ShippedCheck as \EFI\BOOT\BOOTX64.EFI
# and passes on its verdict.
# usage: run-shipped.sh IMAGE BOOT_APPLICATION [run-platform.sh options...]
set -euo pipefail
image=${1:?image}
app=${2:?boot application}
shift 2
for f in "$image" "$app"; do
  [[ -f $f ]] || { echo "run-shipped: missing $f (run ./build.sh)" >&2; exit 1; }
done
fat=$(mktemp -d "${TMPDIR:-/tmp}/shipped-fat.XXXXXX")
trap 'rm -rf -- "$fat"' EXIT
mkdir -p "$fat/EFI/BOOT"
cp -- "$app" "$fat/EFI/BOOT/BOOTX64.EFI"
"$(dirname "$0")/../../scripts/run-platform.sh" --image "$image" --fat "$fat" --tag SHIPPED-VERDICT "$@"
