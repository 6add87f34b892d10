#!/usr/bin/env bash
# usage: uefiextract-check.sh [--fwvol FWVOL] [--keep DIR] IMAGE [EXPECT...]
#   IMAGE   a flash image, a firmware volume, or one .ffs file (UEFIExtract reads files only in
#           volumes, so an .ffs is first put alone into a volume by FWVOL; its bytes stay as they are
#           apart from the state byte, which the volume's polarity sets)
#   EXPECT  GUID:TYPE[:NAME[:SECTIONS]]  a file UEFIExtract must find: TYPE its file type in hex
#           (06 PEIM, 07 driver, 0A MM, 02 freeform ...), NAME its user-interface name, SECTIONS
#           its direct sections in order, as UEFIExtract names them, comma-separated
#           (e.g. "PEI dependency,Raw,TE image,UI,Version"; a "Raw" pad before an image is allowed
#           to be left out).
#   --keep DIR  work in DIR and leave UEFIExtract's output there (DIR/NAME.dump and
#           DIR/NAME.report.txt, NAME the image's file name, with .fv added for an .ffs), so that a
#           caller checking more reads it instead of running UEFIExtract again
# The independent witness of what fwvol writes: runs UEFIExtract (UEFITool's, Debian uefitool-cli)
# and fails unless it parses the image without complaint, every checksum it checks is valid, and
# each expected file is there as described.
set -euo pipefail
fwvol= keep=
while [[ ${1:-} == --* ]]; do
  case $1 in
    --fwvol) fwvol=$2; shift 2 ;;
    --keep) keep=$2; shift 2 ;;
    *) echo "uefiextract-check: unknown option $1" >&2; exit 1 ;;
  esac
done
image=$1
shift
command -v UEFIExtract >/dev/null || { echo "uefiextract-check: UEFIExtract missing (scripts/install-deps.sh installs uefitool-cli)" >&2; exit 1; }
[[ -f $image ]] || { echo "uefiextract-check: no file $image" >&2; exit 1; }

if [[ -n $keep ]]; then
  work=$keep
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
name=$(basename "$image")
if [[ $name == *.ffs ]]; then
  [[ -n $fwvol ]] || { echo "uefiextract-check: an .ffs needs --fwvol to be put into a volume" >&2; exit 1; }
  "$fwvol" fv --name-guid 0E59B5F3-1F6D-4D7A-9B3C-6A0C1C2D3E4F -o "$work/$name.fv" "$image" >/dev/null
  name=$name.fv
else
  cp "$image" "$work/$name"
fi

fail=0
bad() { echo "uefiextract-check: $image: $*"; fail=1; }

(cd "$work" && UEFIExtract "$name" all >messages.txt 2>&1) || bad "UEFIExtract exited with $?"
dump=$work/$name.dump
report=$work/$name.report.txt
[[ -d $dump && -f $report ]] || { bad "UEFIExtract wrote no dump or report"; cat "$work/messages.txt"; exit 1; }

# UEFIExtract speaks only about what it finds wrong; a missing top-file of a flash part is no fault.
if grep -v -e 'not a single Volume Top File' -e 'smaller than minimum descriptor size' "$work/messages.txt" | grep -q .; then
  bad "UEFIExtract reported:"
  grep -v -e 'not a single Volume Top File' -e 'smaller than minimum descriptor size' "$work/messages.txt" | sed 's/^/    /'
fi

# One grep over the whole dump: every checksum UEFIExtract checked, each must say "valid".
grep -r -a -E --include=info.txt '^(Header checksum|Data checksum|Checksum): ' "$dump" >"$work/checksums.txt" || true
checked=$(wc -l <"$work/checksums.txt")
while IFS= read -r line; do bad "${line#"$dump"/}"; done < <(grep -v ', valid$' "$work/checksums.txt" || true)
((checked > 0)) || bad "UEFIExtract checked no checksum at all"

grep -q ' Volume ' "$report" || bad "UEFIExtract found no volume"

for expect in "$@"; do
  IFS=: read -r guid type ui sections <<<"$expect"
  guid=${guid^^}
  found=$(grep -r -l -a -x --include=info.txt "File GUID: $guid" "$dump" | head -1 || true)
  found=${found%/info.txt}
  if [[ -z $found ]]; then bad "file $guid not found"; continue; fi
  info=$found/info.txt
  want=$(printf '%02X' "0x$type")
  grep -q -a -x "Type: ${want}h" "$info" || bad "file $guid: type is not ${want}h ($(grep -a '^Type: ..h' "$info" || true))"
  if [[ -n ${ui:-} ]]; then grep -q -a -x "Text: $ui" "$info" || bad "file $guid: user-interface name is not '$ui'"; fi
  if [[ -n ${sections:-} ]]; then
    have=$(for d in "$found"/*/; do b=$(basename "$d"); [[ -f $d/info.txt ]] && echo "${b%% *} $(grep -a -m1 '^Subtype: ' "$d/info.txt" | cut -d' ' -f2-)"; done |
           sort -n | cut -d' ' -f2- | paste -sd, -)
    # UEFIExtract names a section by its subtype; drop the pad sections that align images.
    trimmed=$(echo "$have" | sed -E 's/(^|,)Raw,(TE image|PE32 image)/\1\2/g')
    [[ $have == "$sections" || $trimmed == "$sections" ]] || bad "file $guid: sections are '$have', expected '$sections'"
  fi
done

((fail == 0)) && echo "uefiextract-check: $image: parsed, $checked checksums valid, $# expected files found"
exit $fail
