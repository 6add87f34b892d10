#!/usr/bin/env bash
# usage: ovmf-files-check.sh FWVOL IMAGE
# fwvol must find in a flash image the same files, in the same volumes (nested and compressed
# volumes included), that UEFIExtract finds there: compares the sorted lists of
# "volume-name file-GUID" of both.
set -euo pipefail
fwvol=$1 image=$2
command -v UEFIExtract >/dev/null || { echo "ovmf-files-check: UEFIExtract missing (scripts/install-deps.sh installs uefitool-cli)" >&2; exit 1; }
[[ -f $image ]] || { echo "ovmf-files-check: no image $image (Debian package ovmf)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$image" "$work/image.fd"
(cd "$work" && UEFIExtract image.fd report >/dev/null 2>&1) || true
[[ -f $work/image.fd.report.txt ]] || { echo "ovmf-files-check: UEFIExtract wrote no report" >&2; exit 1; }

# Report rows end in "| <dashes> <name>"; the dashes give the depth in the tree.
awk -F'|' '
  { n = $6; sub(/^ */, "", n); d = match(n, /[^-]/) - 1; name = substr(n, d + 2); split(name, w, " ") }
  $1 ~ /^ Volume / { vol[d] = w[1]; for (k in vol) if (k + 0 > d) delete vol[k] }
  $1 ~ /^ File / && w[1] ~ /^[0-9A-F]+-[0-9A-F]+-/ {
    best = -1; for (k in vol) if (k + 0 < d && k + 0 > best) best = k + 0
    print vol[best], w[1]
  }' "$work/image.fd.report.txt" | sort >"$work/uefiextract.txt"

"$fwvol" list "$image" >"$work/list.txt"
awk '
  { match($0, /^ */); d = RLENGTH }
  $1 == "volume" { vol[d] = $2; for (k in vol) if (k + 0 > d) delete vol[k] }
  $1 == "file" && $3 != "PAD" {
    best = -1; for (k in vol) if (k + 0 < d && k + 0 > best) best = k + 0
    print vol[best], $2
  }' "$work/list.txt" | sort >"$work/fwvol.txt"

count=$(wc -l <"$work/fwvol.txt")
if ! diff -u "$work/uefiextract.txt" "$work/fwvol.txt" >"$work/diff.txt" || [[ $count -eq 0 ]]; then
  echo "ovmf-files-check: fwvol and UEFIExtract disagree on the files of $image (- UEFIExtract, + fwvol):"
  head -40 "$work/diff.txt"
  exit 1
fi
echo "ovmf-files-check: $image: the same $count files in the same volumes"
