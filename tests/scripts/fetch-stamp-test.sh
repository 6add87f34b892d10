#!/usr/bin/env bash
# The fetch's stamp names the unpacked tree relative to the sources directory: a copied sources
# directory uses its own tree, and a stamp that leads out of it is not believed (the fetch runs
# again; with no package sources it fails instead of printing the other tree). The test streams
# are stamped so; the decoder comes from the per-machine cache of pinned copies instead.
set -euo pipefail
fetch=$(realpath "$(dirname "$0")/../../scripts/fetch-xz-source.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/etc" "$work/one/xz-utils-1/files" "$work/other/xz-utils-1/files"
touch "$work/one/xz-utils-1/files/good-1-check-crc32.xz" "$work/other/xz-utils-1/files/good-1-check-crc32.xz"
export APT_ETC=$work/etc
fail() { echo "FAIL: $*" >&2; exit 1; }

echo xz-utils-1 > "$work/one/test-files.unpacked"
cp -a "$work/one" "$work/copy"
[ "$("$fetch" test-files "$work/one")" = "$work/one/xz-utils-1" ] || fail "a relative stamp is not read"
[ "$("$fetch" test-files "$work/copy")" = "$work/copy/xz-utils-1" ] || fail "a copy uses another tree"

# A whole path inside the directory (as older stamps hold) is still good.
echo "$work/one/xz-utils-1" > "$work/one/test-files.unpacked"
[ "$("$fetch" test-files "$work/one")" = "$work/one/xz-utils-1" ] || fail "an older stamp inside is refused"

for stamp in "$work/other/xz-utils-1" ../other/xz-utils-1 ..; do
  echo "$stamp" > "$work/one/test-files.unpacked"
  if out=$("$fetch" test-files "$work/one" 2>/dev/null); then fail "stamp '$stamp' believed: $out"; fi
done
echo ok
