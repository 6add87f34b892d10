#!/usr/bin/env bash
# edk2.KitBuild: EDK2's own build (the fetched BaseTools) on tests/edk2/KitPlatform, a platform of
# the kit's INF files only; then each FFS file it made is compared with ours (edk2-kit compare),
# read by fwvol list and by UEFIExtract, and copied to OUT/<Name>.ffs for edk2.KitBoot.
# usage: kit-build.sh REPO FWVOL EDK2_KIT OUT
set -euo pipefail
repo=$(realpath "$1") fwvol=$(realpath "$2") kit=$(realpath "$3") out=$(realpath -m "$4")
[[ -d $repo/build/edk2/PchModulesPkg ]] || { echo "kit-build: no kit in build/edk2 (run ./build.sh)" >&2; exit 1; }
tree=$("$repo/scripts/fetch-edk2-tools.sh")
ws=$repo/build/edk2-build
rm -rf "$ws/Build" "$out"
mkdir -p "$out"
. "$repo/scripts/edk2-env.sh"
edk2_env "$tree" "$ws" "$repo/tests/edk2" "$repo/build/edk2"

log=$ws/build.log
if ! (cd "$ws" && build -p KitPlatform/KitPlatform.dsc -a IA32 -a X64 -t GCC5 -b RELEASE -n 1) >"$log" 2>&1; then
  tail -n 30 "$log"
  echo "kit-build: EDK2's build refused the kit's platform (the whole log: $log)" >&2
  exit 1
fi
echo "kit-build: EDK2's build accepted the platform of $(ls "$repo"/build/edk2/PchModulesPkg/*/*.inf | wc -l) kit INFs"

fv=$ws/Build/KitPlatform/RELEASE_GCC5/FV
failed=0
expect_PEIFV=() expect_DXEFV=()
for module in "$repo"/build/images/*/*.module; do
  name=$(sed -n 's/^name=//p' "$module") guid=$(sed -n 's/^guid=//p' "$module")
  case $(sed -n 's/^kind=//p' "$module") in
    PEIM) expect_PEIFV+=("$guid:06:$name") ;;
    DXE_SMM_DRIVER) expect_DXEFV+=("$guid:0A:$name") ;;
    *) expect_DXEFV+=("$guid:07:$name") ;;
  esac
  ours=$(sed -n 's/^ffs=//p' "$module")
  # Found by name (EDK2's folder is <FILE_GUID><BASE_NAME>), so that a wrong GUID shows in the comparison.
  theirs=$(ls "$fv"/Ffs/????????-????-????-????-????????????"$name"/*.ffs 2>/dev/null | head -n 1 || true)
  if [[ -z $theirs ]]; then
    echo "kit-build: EDK2 made no FFS file for $name"; failed=1; continue
  fi
  cp -- "$theirs" "$out/$name.ffs"
  if result=$("$kit" compare "$ours" "$out/$name.ffs"); then
    echo "  $name: as ours (GUID, type, attributes, sections, depex, image, UI, version)"
  else
    echo "  $name: differs from ours"
    failed=1
  fi
  [[ -z $result ]] || echo "$result"
  "$fwvol" list "$out/$name.ffs" >"$out/$name.list" || { echo "kit-build: fwvol list refused EDK2's $name"; failed=1; }
done
# UEFIExtract reads EDK2's own volumes, with each of our files where EDK2 put it.
for volume in PEIFV DXEFV; do
  declare -n expect=expect_$volume
  "$repo/tests/fwvol/uefiextract-check.sh" "$fv/$volume.Fv" "${expect[@]}" || { echo "kit-build: UEFIExtract complains of EDK2's $volume"; failed=1; }
done
"$fwvol" list "$fv/KITPLATFORM.fd" >"$out/KitPlatform.list" || { echo "kit-build: fwvol list refused EDK2's flash image"; failed=1; }
exit $failed
