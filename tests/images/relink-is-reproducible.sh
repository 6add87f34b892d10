#!/usr/bin/env bash
# Images.RelinkIsReproducible: links one X64 and one IA32 module, release and debug variant, a
# second time from the firmware builds' own objects and link command, a second after the build,
# and wants the very bytes the build made. A linker that writes the link time into the COFF header
# (bytes 128-131 of our PE32+ images) makes two builds of unchanged code differ.
# usage: relink-is-reproducible.sh BUILD_ROOT IMAGE_DIR DEBUG_IMAGE_DIR
set -euo pipefail
root=${1:?build root (the folder holding fw-x64 and fw-ia32)}
images=${2:?image folder}
debug=${3:?debug image folder}
command -v ninja >/dev/null || { echo "ninja missing"; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf -- "$scratch"' EXIT
sleep 1.1  # past the second in which the build could have linked

failures=0
# relink BUILD_DIR DLL BUILT: BUILT is what the build made of DLL (the shipped .efi for X64; the
# PE32 itself for IA32, whose TE conversion drops the time stamp).
relink() {
  local dir=$root/$1 dll=$2 built=$3 line link out
  [[ -f $dir/build.ninja && -f $built ]] || { echo "missing $dir/build.ninja or $built (build the firmware presets)"; failures=$((failures + 1)); return; }
  line=$(ninja -C "$dir" -t commands "$dll" | tail -n 1)
  # Only the link itself: what follows it (the copy into the image folder, fwvol) must not run.
  link=${line#*: && }
  link=${link%% && *}
  [[ $link == *lld-link* && $link == *"-out:$dll"* ]] || { echo "no link command found for $dll in $dir"; failures=$((failures + 1)); return; }
  out=$scratch/$(basename "$dll")
  (cd "$dir" && eval "${link/"-out:$dll"/"-out:$out"}") || { echo "relinking $dll failed"; failures=$((failures + 1)); return; }
  if ! cmp -s "$out" "$built"; then
    echo "FAIL $dll: linked again it differs from $built at (1-based offset, built, again in octal):"
    cmp -l "$built" "$out" | head -n 8 || true
    failures=$((failures + 1))
  fi
}

relink fw-x64 smm/apm-sw-smi/ApmSwSmiSmm.dll "$images/X64/ApmSwSmiSmm.efi"
relink fw-x64 smm/apm-sw-smi/ApmSwSmiSmmDebug.dll "$debug/X64/ApmSwSmiSmm.efi"
relink fw-ia32 pei/status-clear/StatusClearPei.dll "$root/fw-ia32/pei/status-clear/StatusClearPei.dll"
relink fw-ia32 pei/status-clear/StatusClearPeiDebug.dll "$root/fw-ia32/pei/status-clear/StatusClearPeiDebug.dll"
if ((failures > 0)); then
  echo "relink-is-reproducible: $failures problems"
  exit 1
fi
echo "relink-is-reproducible: 4 images linked again a second later are byte for byte what the build made"
