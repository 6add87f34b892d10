#!/usr/bin/env bash
# The decoder comes from the per-machine cache, keyed by its pinned content hash: a pinned tree a
# build directory fetched earlier fills the cache, the cache then serves any build directory
# without a fetch, and a cached copy whose files no longer hash to the pin is not served (the fetch
# runs again; with no package sources it fails).
set -euo pipefail
fetch=$(realpath "$(dirname "$0")/../../scripts/fetch-xz-source.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
export APT_ETC=$work/etc XDG_CACHE_HOME=$work/cache
mkdir -p "$APT_ETC" "$work/one/xz-embedded-linux-1" "$work/two"
for f in xz_dec_stream.c xz_dec_lzma2.c xz_crc32.c xz_private.h xz_stream.h xz_lzma2.h xz.h; do
  echo "/* $f */" > "$work/one/xz-embedded-linux-1/$f"
done
echo "linux 1" > "$work/one/xz-embedded-linux-1/SOURCE"
echo xz-embedded-linux-1 > "$work/one/decoder.unpacked"
# The pin of these files, as the fetch defines it.
export XZ_DECODER_SHA256=$(cd "$work/one/xz-embedded-linux-1" &&
  sha256sum xz_dec_stream.c xz_dec_lzma2.c xz_crc32.c xz_private.h xz_stream.h xz_lzma2.h xz.h | sha256sum | cut -d' ' -f1)
cached=$work/cache/pch-firmware/xz-embedded-$XZ_DECODER_SHA256

[ "$("$fetch" decoder "$work/one")" = "$cached" ] || fail "the earlier pinned tree did not fill the cache"
rm -rf "$work/one"
[ "$("$fetch" decoder "$work/two")" = "$cached" ] || fail "the cache did not serve another build directory"

echo "/* changed */" >> "$cached/xz_dec_lzma2.c"
if out=$("$fetch" decoder "$work/two" 2>/dev/null); then fail "a changed cached copy was served: $out"; fi
echo ok
