#!/usr/bin/env bash
# The FFS files and volumes the builds made, as UEFIExtract (UEFITool's parser, not ours) reads
# them: structure, file types, names, GUIDs, sections and checksums through the witness script
# tests/fwvol/uefiextract-check.sh; on top of that, here, from the dump the witness leaves: the
# dependency expression UEFIExtract parses out of each dependency section, the version string,
# and the order of a volume's files.
#
# usage: uefiextract-check.sh FWVOL WORKDIR EXPECTATIONS
#   EXPECTATIONS  lines of fields separated by "|" (blank lines and # comments skipped):
#     ffs|PATH|FILE GUID|TYPE|UI NAME|SECTIONS|VERSION|DEPEX
#       TYPE the file type in hex, SECTIONS as the witness script takes them, VERSION "-" for
#       none, DEPEX the parsed expression's lines joined by "; " ("-" for no dependency section)
#     fv|PATH|VOLUME NAME GUID|FILE,FILE,...    each FILE GUID:TYPE:UI NAME, in volume order
set -euo pipefail
fwvol=$1 work=$2 expectations=$3
witness=$(dirname "$0")/../fwvol/uefiextract-check.sh
command -v UEFIExtract >/dev/null || { echo "UEFIExtract not found (install uefitool-cli)" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
field() { sed -n "s/^$2: //p" "$1/info.txt" | head -n1; }

check_ffs() {
  local path=$1 guid=$2 type=$3 name=$4 sections=$5 version=$6 depex=$7
  # The witness leaves UEFIExtract's dump of the file (alone in a volume) for the checks below.
  local dir=$work/$(basename "$path")
  "$witness" --fwvol "$fwvol" --keep "$dir" "$path" "$guid:$type:$name:$sections" || fail "$path: see above"
  local dump=$dir/$(basename "$path").fv.dump
  [[ -d $dump ]] || { fail "$path: UEFIExtract made no dump"; return; }
  local f
  f=$(grep -rlx "File GUID: $guid" "$dump" --include=info.txt | head -n1 | xargs -r -d '\n' dirname)
  [[ -n $f ]] || { fail "$path: no file $guid"; return; }
  local d parsed
  d=$(find "$f" -mindepth 1 -maxdepth 1 -type d -name '* dependency section' | head -n1)
  if [[ $depex == - ]]; then
    [[ -z $d ]] || fail "$path: has a dependency section"
  elif [[ -z $d ]]; then
    fail "$path: no dependency section"
  else
    parsed=$(sed -n '/^Parsed expression:/,$p' "$d/info.txt" | tail -n +2 | paste -sd ';' | sed 's/;/; /g')
    [[ $parsed == "$depex" ]] || fail "$path: dependency expression '$parsed', expected '$depex'"
  fi
  if [[ $version != - ]]; then
    d=$(find "$f" -mindepth 1 -maxdepth 1 -type d -name '* Version section' | head -n1)
    [[ -n $d && $(field "$d" "Version string") == "$version" ]] || fail "$path: version is not $version"
  fi
  echo "ok: $path: depex $depex, version $version"
}

check_fv() {
  local path=$1 name=$2 files=$3
  local expect=()
  IFS=, read -r -a expect <<<"$files"
  local dir=$work/$(basename "$path")
  "$witness" --keep "$dir" "$path" "${expect[@]}" || fail "$path: see above"
  local dump=$dir/$(basename "$path").dump
  [[ -d $dump ]] || { fail "$path: UEFIExtract made no dump"; return; }
  local vol
  vol=$(find "$dump" -mindepth 1 -maxdepth 1 -type d | head -n1)
  [[ -n $vol && $(field "$vol" "Volume GUID") == "$name" ]] || fail "$path: volume name is not $name"
  # The files in volume order, pad files left out.
  local got want info
  got=$(find "$vol" -mindepth 2 -maxdepth 2 -name info.txt -printf '%P\n' | sort -V | while IFS= read -r info; do
          [[ $(field "$vol/$(dirname "$info")" Subtype) == Pad ]] || field "$vol/$(dirname "$info")" "File GUID"
        done | sed "/^$/d" | paste -sd ,)
  want=$(for e in "${expect[@]}"; do echo "${e%%:*}"; done | paste -sd ,)
  [[ $got == "$want" ]] || fail "$path: files in the order $got, expected $want"
  echo "ok: $path: volume $name, files in order"
}

while IFS='|' read -r kind a b c d e f g; do
  [[ -z $kind || $kind == \#* ]] && continue
  if [[ ! -f $a ]]; then
    fail "$a: missing (build the firmware presets first)"
    continue
  fi
  case $kind in
    ffs) check_ffs "$a" "$b" "$c" "$d" "$e" "$f" "$g" ;;
    fv) check_fv "$a" "$b" "$c" ;;
    *) fail "unknown kind $kind" ;;
  esac
done <"$expectations"
((failures == 0)) || { echo "$failures failure(s)"; exit 1; }
echo "PASS"
