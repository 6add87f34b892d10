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
#
# The decoder is pinned by the content hash of the files compiled (Vantrel/xz/decoder.sha256): a
# copy with another hash is refused. Pinned copies are kept outside the clone, in
# ${XDG_CACHE_HOME:-~/.cache}/pch-firmware/xz-embedded-HASH, so that only a machine that has none
# downloads the linux source package (some 137 MB).
set -euo pipefail

what=${1:?usage: fetch-xz-source.sh decoder|test-files [DEST]}
case $what in
  decoder) package=linux check=xz_dec_stream.c ;;
  test-files) package=xz-utils check=files/good-1-check-crc32.xz ;;
  *) echo "fetch-xz-source: unknown part '$what' (decoder or test-files)" >&2; exit 2 ;;
esac
dest=$(realpath -m "${2:-$(dirname "$0")/../build/sources}")

# --- the decoder's pin and cache -------------------------------------------------------------
decoder_files=(xz_dec_stream.c xz_dec_lzma2.c xz_crc32.c xz_private.h xz_stream.h xz_lzma2.h xz.h)
# The content hash of a decoder tree: the SHA-256 of the sha256sum listing of its files, in order.
decoder_hash() { (cd "$1" && sha256sum "${decoder_files[@]}" 2>/dev/null) | sha256sum | cut -d' ' -f1; }
if [ "$what" = decoder ]; then
  pinned=${XZ_DECODER_SHA256:-$(tr -d '[:space:]' < "$(dirname "$0")/../Vantrel/xz/decoder.sha256")}
  pinned_by=${XZ_DECODER_SHA256:+XZ_DECODER_SHA256}
  pinned_by=${pinned_by:-Vantrel/xz/decoder.sha256}
  cached=${XDG_CACHE_HOME:-$HOME/.cache}/pch-firmware/xz-embedded-$pinned
  if [ -f "$cached/SOURCE" ] && [ "$(decoder_hash "$cached")" = "$pinned" ]; then
    echo "$cached"
    exit 0
  fi
fi
# Puts a pinned decoder tree into the cache and prints where, or refuses one with another hash.
cache_decoder() {
  local tree=$1 hash
  hash=$(decoder_hash "$tree")
  if [ "$hash" != "$pinned" ]; then
    cat >&2 <<EOT
fetch-xz-source: the decoder fetched ($(cat "$tree/SOURCE")) is not the pinned one:
  its files ($tree) hash to $hash
  pinned is $pinned ($pinned_by)
To accept it, build with it and run the differential suite against liblzma:
  rm -rf build/*/CMakeCache.txt && XZ_DECODER_SHA256=$hash ./build.sh
  ctest --test-dir build/host -R 'ImageUnpack|fuzz.UnpackDiff|fuzz.UnpackImage|ovmf.ImageUnpack'
then, if it passes, write $hash into Vantrel/xz/decoder.sha256.
EOT
    exit 1
  fi
  mkdir -p "$(dirname "$cached")"
  rm -rf "$cached.partial" && cp -r "$tree" "$cached.partial"
  rm -rf "$cached" && mv "$cached.partial" "$cached"
  echo "$cached"
}
# A tree this build directory fetched before the cache existed fills it, if it is the pinned one
# (its stamp names it relative to DEST, or by its whole path when older).
if [ "$what" = decoder ] && [ -f "$dest/decoder.unpacked" ]; then
  earlier=$(cat "$dest/decoder.unpacked")
  case $earlier in /*) ;; *) earlier=$dest/$earlier ;; esac
  if [ -f "$earlier/SOURCE" ] && [ "$(decoder_hash "$earlier")" = "$pinned" ]; then
    cache_decoder "$earlier"
    exit 0
  fi
fi
# ----------------------------------------------------------------------------------------------

stamp=$dest/$what.unpacked
# The stamp names the tree relative to DEST, so that a copied build tree uses its own copy; an
# older stamp's whole path is taken only when it lies in DEST.
if [ -f "$stamp" ]; then
  name=$(cat "$stamp")
  name=${name#"$dest"/}
  case $name in
    '' | . | .. | */*) ;;
    *) if [ -f "$dest/$name/$check" ]; then echo "$dest/$name"; exit 0; fi ;;
  esac
fi

apt_dir=$dest/apt
rm -rf "$apt_dir/sources.list.d"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"

# The source entries are the machine's own package sources turned into deb-src, so the source
# package comes from whatever mirror the machine installs from: one-line "deb" entries of
# sources.list and sources.list.d/*.list, and the deb822 stanzas of sources.list.d/*.sources whose
# Types include deb (stanzas with Enabled: no are left out).
etc=${APT_ETC:-/etc/apt}
for list in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
  [ -f "$list" ] || continue
  sed -n -E 's/^[[:space:]]*deb([[:space:]]+)/deb-src\1/p' "$list"
done > "$apt_dir/sources.list"
for sources in "$etc"/sources.list.d/*.sources; do
  [ -f "$sources" ] || continue
  awk '
    function flush() {
      if (stanza != "" && deb && !disabled) { printf "%s%s", sep, stanza; sep = "\n" }
      stanza = ""; deb = 0; disabled = 0
    }
    /^[[:space:]]*$/ { flush(); next }
    /^#/ { next }
    tolower($1) == "types:" {
      for (i = 2; i <= NF; ++i) if ($i == "deb") deb = 1
      stanza = stanza "Types: deb-src\n"; next
    }
    tolower($1) == "enabled:" && tolower($2) == "no" { disabled = 1 }
    { stanza = stanza $0 "\n" }
    END { flush() }
  ' "$sources" > "$apt_dir/sources.list.d/$(basename "$sources")"
done
if ! grep -qs '^deb-src' "$apt_dir/sources.list" && ! grep -qs '^Types: deb-src' "$apt_dir"/sources.list.d/*.sources; then
  echo "fetch-xz-source: the machine has no deb entries in $etc to fetch sources from" >&2
  exit 1
fi
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1
  -o APT::Sandbox::User="$(id -un)"
)
work=$dest/download-$what
rm -rf "$work"
mkdir -p "$work"
cd "$work"
# Lists older than a day are refreshed; both parts share them.
if [ -z "$(find "$apt_dir/lists" -maxdepth 1 -name '*Sources*' -mtime -1 -print -quit)" ]; then
  apt-get "${apt_options[@]}" -qq update >&2
fi

# The newest version first; a mirror that lists a version it does not serve yet (a fresh security
# upload) costs one try, and the next older version is taken.
mapfile -t versions < <(apt-cache "${apt_options[@]}" madison "$package" | awk -F'|' '$3 ~ /Sources/ { gsub(/ /, "", $2); print $2 }' | sort -u -V -r)
[ ${#versions[@]} -ne 0 ] || { echo "fetch-xz-source: no source package $package in the package sources" >&2; exit 1; }
fetched=
# apt's own report of a failed try (lines of 404s) is kept in a log and shown only when no version
# could be fetched; the versions passed over are told in one line.
log=$(mktemp)
skipped=()
for version in "${versions[@]}"; do
  if apt-get "${apt_options[@]}" -qq source --download-only "$package=$version" >"$log" 2>&1; then
    fetched=$version
    break
  fi
  skipped+=("$version")
  rm -f ./*
done
[ -n "$fetched" ] || { cat "$log" >&2; rm -f "$log"; echo "fetch-xz-source: no version of $package could be fetched" >&2; exit 1; }
rm -f "$log"
[ ${#skipped[@]} -eq 0 ] ||
  echo "fetch-xz-source: $package $fetched, the newest served; ${#skipped[@]} newer listed but not served (${skipped[0]} to ${skipped[-1]})" >&2
upstream=${fetched#*:}
upstream=${upstream%-*}
orig=$(ls -1 "${package}_${upstream}".orig.tar.* | grep -v '\.asc$')
debian=$(ls -1 "${package}_${upstream}"-*.debian.tar.* 2>/dev/null || true)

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
if [ "$what" = decoder ]; then
  cache_decoder "$tree"
  rm -rf "$tree"
  exit 0
fi
basename "$tree" > "$stamp"
echo "$tree"
