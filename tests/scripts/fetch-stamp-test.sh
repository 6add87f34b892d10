#!/usr/bin/env bash
# The fetch's stamp names the unpacked tree relative to the sources directory: a copied sources
# directory uses its own tree, and a stamp that leads out of it is not believed (the fetch runs
# again; with no package sources it fails instead of printing the other tree).
set -euo pipefail
fetch=$(realpath "$(dirname "$0")/../../scripts/fetch-xz-source.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/etc" "$work/one/xz-embedded-linux-1" "$work/other/xz-embedded-linux-1"
touch "$work/one/xz-embedded-linux-1/xz_dec_stream.c" "$work/other/xz-embedded-linux-1/xz_dec_stream.c"
export APT_ETC=$work/etc
fail() { echo "FAIL: $*" >&2; exit 1; }

echo xz-embedded-linux-1 > "$work/one/decoder.unpacked"
cp -a "$work/one" "$work/copy"
[ "$("$fetch" decoder "$work/one")" = "$work/one/xz-embedded-linux-1" ] || fail "a relative stamp is not read"
[ "$("$fetch" decoder "$work/copy")" = "$work/copy/xz-embedded-linux-1" ] || fail "a copy uses another tree"

# A whole path inside the directory (as older stamps hold) is still good.
echo "$work/one/xz-embedded-linux-1" > "$work/one/decoder.unpacked"
[ "$("$fetch" decoder "$work/one")" = "$work/one/xz-embedded-linux-1" ] || fail "an older stamp inside is refused"

for stamp in "$work/other/xz-embedded-linux-1" ../other/xz-embedded-linux-1 ..; do
  echo "$stamp" > "$work/one/decoder.unpacked"
  if out=$("$fetch" decoder "$work/one" 2>/dev/null); then fail "stamp '$stamp' believed: $out"; fi
done
echo ok
