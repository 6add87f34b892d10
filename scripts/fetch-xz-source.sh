#!/usr/bin/env bash
# usage: fetch-xz-source.sh decoder|test-files [DEST]
# Fetches from Debian's source packages what the image unpacking builds on, into DEST (default
# build/sources), and prints the directory it unpacked:
#   decoder     XZ Embedded, the .xz decoder written for boot loaders and kernels, as the linux
#               source package carries it (lib/xz and include/linux/xz.h, with any Debian patch
#               to those files applied); only those files are unpacked and the tarball is dropped.
#   test-files  the xz project's own test streams (tests/files of the xz-utils source package).
# apt runs with a configuration of its own in DEST, made from the machine's package sources, so
# those are never touched; apt checks the files against the signed index.
# Runs once per WHAT: a stamp names the unpacked tree, and later calls only print it.
set -euo pipefail

what=${1:?usage: fetch-xz-source.sh decoder|test-files [DEST]}
case $what in
  decoder) package=linux check=xz_dec_stream.c ;;
  test-files) package=xz-utils check=files/good-1-check-crc32.xz ;;
  *) echo "fetch-xz-source: unknown part '$what' (decoder or test-files)" >&2; exit 2 ;;
esac
dest=$(realpath -m "${2:-$(dirname "$0")/../build/sources}")
stamp=$dest/$what.unpacked
. "$(dirname "$0")/debian-source.sh"
debian_source_found "$stamp" "$dest" "$check" && exit 0
debian_source_setup "$dest"
work=$dest/download-$what
rm -rf "$work"
mkdir -p "$work"
cd "$work"
debian_source_download "$package"

# The tarball's top directory, from a file two levels below it.
top_of() { basename "$(dirname "$(dirname "$(dirname "$1")")")"; }

case $what in
  decoder)
    tree=$dest/xz-embedded-linux-$fetched
    rm -rf "$tree" && mkdir -p "$tree"
    files=(lib/xz/xz_dec_stream.c lib/xz/xz_dec_lzma2.c lib/xz/xz_crc32.c lib/xz/xz_private.h
           lib/xz/xz_stream.h lib/xz/xz_lzma2.h include/linux/xz.h)
    tar -xf "$orig" -C "$work" --wildcards "${files[@]/#/*/}"
    top=$(top_of "$(find "$work" -path '*/lib/xz/xz_dec_stream.c' -print -quit)")
    # Debian's patches to these files, if any, so that the decoder is the distribution's.
    if [ -n "$debian" ]; then
      tar -xf "$debian" -C "$work" debian/patches
      if [ -f debian/patches/series ]; then
        while read -r patch _; do
          case $patch in ''|'#'*) continue ;; esac
          if grep -qE '^\+\+\+ [^/]+/(lib/xz/|include/linux/xz\.h)' "debian/patches/$patch"; then
            filterdiff -p1 $(printf -- '-i %s ' "${files[@]}") "debian/patches/$patch" | patch -s -p1 -d "$top"
          fi
        done < debian/patches/series
      fi
    fi
    for f in "${files[@]}"; do cp "$top/$f" "$tree/"; done
    ;;
  test-files)
    tree=$dest/xz-utils-$fetched
    rm -rf "$tree" && mkdir -p "$tree"
    tar -xf "$orig" -C "$work" --wildcards '*/tests/files/*'
    top=$(top_of "$(find "$work" -path '*/tests/files/good-1-check-crc32.xz' -print -quit)")
    cp -r "$top/tests/files" "$tree/"
    ;;
esac
cd "$dest"
rm -rf "$work"
echo "$package $fetched" > "$tree/SOURCE"
basename "$tree" > "$stamp"
echo "$tree"
