#!/usr/bin/env bash
# platform.UefiExtract: UEFITool's UEFIExtract, an independent parser, reads a platform image.
# The witness script (tests/fwvol/uefiextract-check.sh) has it parse the image without complaint,
# with every checksum valid; on top of that, here, from UEFIExtract's report: each given file is
# there once, with its file type, in the volume named for it, and every file of the base image is
# there byte for byte (same size and CRC32), with nothing else added but the given files. An image
# whose IMAGE.apriori lists GUIDs appended to the PEI a priori file (make-platform.sh writes it)
# has that one base file changed: grown by exactly those GUIDs, each of them a file of the image.
# usage: check-uefiextract.sh IMAGE FILES
#   FILES: what was put in, one "VOLUME_GUID FILE_GUID FFS_PATH" line each (make-platform.sh
#   writes IMAGE.files); the base image is the one make-platform.sh recorded in IMAGE.base
set -euo pipefail

fail() {
  echo "check-uefiextract: $*"
  exit 1
}

image=${1:?platform image}
list=${2:?list of the files put in}
[[ -f $image.base ]] || fail "missing $image.base (run ./build.sh)"
base=$(<"$image.base")
[[ -f $list ]] || fail "missing $list (run ./build.sh)"
declare -A want=()  # file GUID -> volume GUID
declare -A kind=()  # file GUID -> file type as UEFIExtract names it
while read -r volume guid ffs; do
  [[ -n $guid ]] || continue
  want[${guid^^}]=${volume^^}
  [[ -f $ffs ]] || fail "missing $ffs"
  case $(od -An -tx1 -j18 -N1 "$ffs" | tr -d ' \n') in
    02) kind[${guid^^}]="Freeform" ;;
    06) kind[${guid^^}]="PEI module" ;;
    07) kind[${guid^^}]="DXE driver" ;;
    0a) kind[${guid^^}]="SMM module" ;;
    *) fail "$ffs: a file type this check does not know" ;;
  esac
done <"$list"
((${#want[@]} > 0)) || fail "no files to look for in $list"
command -v UEFIExtract >/dev/null || fail "UEFIExtract not found (install uefitool-cli)"
[[ -f $base && -f $image ]] || fail "missing $base or $image (run ./build.sh)"

work=$(mktemp -d "${TMPDIR:-/tmp}/uefiextract.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
cp -- "$base" "$work/base.fd"
(cd "$work" && UEFIExtract base.fd report >/dev/null) || fail "UEFIExtract failed on $base"

# The witness leaves UEFIExtract's report of the image for the comparison below.
"$(dirname "$0")/../fwvol/uefiextract-check.sh" --keep "$work/image" "$image" || fail "the witness refused $image"
report=$work/image/$(basename -- "$image").report.txt
[[ -f $report ]] || fail "UEFIExtract wrote no report of $image"

# Files with the innermost volume that holds them, one "FILE VOLUME SIZE CRC NAME" line each.
# Padding files are left out, and so are files that hold volumes: they change with what is put
# into those volumes, whose files are compared one by one. The dashes before a GUID give the nesting depth.
files() {
  awk -F'|' '
    function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
    $1 ~ /^ (Volume|File) / {
      kind = trim($1); name = trim($6); depth = match(name, /[^-]/) - 1; guid = substr(name, depth + 2)
      if (kind == "Volume") { vol[depth] = guid; next }
      if ($2 ~ /Pad|Volume image/) next
      inner = ""
      for (d = depth - 1; d >= 0; --d) if (d in vol) { inner = vol[d]; break }
      subtype = trim($2); gsub(/ /, "_", subtype)
      print guid, inner, trim($4), trim($5), subtype, trim($7)
    }' "$1"
}
files "$work/base.fd.report.txt" | sort >"$work/base.files"
files "$report" | sort >"$work/image.files"
[[ -s $work/base.files ]] || fail "no files listed for $base"

# The PEI a priori file, when the image appends to it: out of the comparison below, and grown by
# 16 bytes for each GUID appended, each of which names a file of the image.
apriori=1B45CC0A-156A-428A-AF62-49864DA0E6E6
if [[ -s $image.apriori ]]; then
  was=$(awk -v g=$apriori '$1 == g { print $3 }' "$work/base.files")
  now=$(awk -v g=$apriori '$1 == g { print $3 }' "$work/image.files")
  [[ -n $was && -n $now ]] || fail "no PEI a priori file in $base or in $image"
  appended=$(grep -c . "$image.apriori")
  ((16#$now == 16#$was + 16 * appended)) ||
    fail "the PEI a priori file is 0x$now bytes, expected 0x$was and $appended GUIDs appended"
  while read -r guid; do
    grep -q "^${guid^^} " "$work/image.files" || fail "the PEI a priori file names $guid, which is not in the image"
  done <"$image.apriori"
  grep -v "^$apriori " "$work/base.files" >"$work/base.kept" || true
  grep -v "^$apriori " "$work/image.files" >"$work/image.kept" || true
  mv -- "$work/base.kept" "$work/base.files"
  mv -- "$work/image.kept" "$work/image.files"
fi

# The base image's own files, unchanged.
missing=$(comm -23 "$work/base.files" "$work/image.files")
[[ -z $missing ]] || fail "base files missing or changed: $(head -n3 <<<"$missing" | tr '\n' ';')"

# Ours, each once and in its volume, and nothing else new.
added=$(comm -13 "$work/base.files" "$work/image.files")
for guid in "${!want[@]}"; do
  line=$(grep -E "^$guid " <<<"$added" || true)
  [[ -n $line ]] || fail "file $guid not found"
  (($(wc -l <<<"$line") == 1)) || fail "file $guid found more than once"
  read -r _ in _ _ type name <<<"$line"
  [[ $in == "${want[$guid]}" ]] || fail "file $guid ($name) in volume $in, expected ${want[$guid]}"
  [[ ${type//_/ } == "${kind[$guid]}" ]] || fail "file $guid ($name) is a ${type//_/ }, expected a ${kind[$guid]}"
done
extra=$(awk '{print $1}' <<<"$added" | while read -r g; do [[ -n ${want[$g]:-} ]] || echo "$g"; done)
[[ -z $extra ]] || fail "files nobody asked for: $(tr '\n' ' ' <<<"$extra")"

echo "check-uefiextract: $(basename -- "$image"): ${#want[@]} files in their volumes, $(wc -l <"$work/base.files") base files unchanged"
