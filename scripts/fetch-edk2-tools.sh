#!/usr/bin/env bash
# usage: fetch-edk2-tools.sh [DEST]
# Fetches Debian's edk2 source package (Debian's patches applied) into DEST (default build/sources)
# and builds its BaseTools' C tools with the system compiler; prints the tree. The EDK2 platform
# build of tests/edk2 runs these tools on the kit; scripts/build-ovmf-with-kit.sh builds OVMF from
# the same tree. Nothing of it is kept in the repository.
# The downloaded tarballs are also kept outside the clone, in
# ${XDG_CACHE_HOME:-$HOME/.cache}/pch-firmware/edk2, so that a fresh clone on this machine does
# not download them again. Runs once: a stamp names the tree, and later calls only print it.
set -euo pipefail
scripts=$(realpath "$(dirname "$0")")

dest=$(realpath -m "${1:-$scripts/../build/sources}")
stamp=$dest/edk2.unpacked
. "$scripts/debian-source.sh"
debian_source_found "$stamp" "$dest" BaseTools/Source/C/bin/GenFw && exit 0
cache=${XDG_CACHE_HOME:-$HOME/.cache}/pch-firmware/edk2
mkdir -p "$dest" "$cache"

work=$dest/download-edk2
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# The newest cached pair is taken as it is; otherwise the mirror is asked.
orig=$(ls -1 "$cache"/edk2_*.orig.tar.* 2>/dev/null | sort -V | tail -n 1 || true)
debian=
if [ -n "$orig" ]; then
  upstream=$(basename "$orig"); upstream=${upstream#edk2_}; upstream=${upstream%.orig.tar.*}
  debian=$(ls -1 "$cache"/edk2_"$upstream"-*.debian.tar.* 2>/dev/null | sort -V | tail -n 1 || true)
fi
if [ -n "$orig" ] && [ -n "$debian" ]; then
  fetched=$(basename "$debian"); fetched=${fetched#edk2_}; fetched=${fetched%.debian.tar.*}
else
  debian_source_setup "$dest"
  debian_source_download edk2
  cp -- "$orig" "$debian" "$cache/"
  orig=$work/$orig debian=$work/$debian
fi

tree=$dest/edk2-$fetched
rm -rf "$tree" && mkdir -p "$tree"
tar -xf "$orig" -C "$tree" --strip-components=1
tar -xf "$debian" -C "$tree"
if [ -f "$tree/debian/patches/series" ]; then
  while read -r patch _; do
    case $patch in ''|'#'*) continue ;; esac
    patch -s -p1 -d "$tree" < "$tree/debian/patches/$patch"
  done < "$tree/debian/patches/series"
fi
cd "$dest"
rm -rf "$work"

# The C tools (GenFw, GenFfs, GenSec, GenFv, ...) with the system compiler; the Python ones run
# from the tree.
make -s -C "$tree/BaseTools/Source/C" -j "$(nproc)" >&2
echo "edk2 $fetched" > "$tree/SOURCE"
basename "$tree" > "$stamp"
echo "$tree"
