#!/usr/bin/env bash
# Checks the FFS files and volumes the build made with UEFITool's UEFIExtract, an independent
# parser: each file's GUID, type, sections, name, version and dependency expression must be what
# the expectations say, every checksum UEFIExtract verifies must be valid, and UEFIExtract must
# have nothing to complain about.
#
# usage: uefiextract-check.sh FWVOL WORKDIR EXPECTATIONS
#   FWVOL         places a lone FFS file into a volume (UEFIExtract reads volumes, not bare files);
#                 the check then confirms the volume holds the file byte for byte
#   EXPECTATIONS  lines of fields separated by "|" (blank lines and # comments skipped):
#     ffs|PATH|FILE GUID|FILE TYPE|UI NAME|VERSION|DEPEX|SECTIONS
#       FILE TYPE as UEFIExtract names it ("DXE driver"), DEPEX the parsed expression's lines
#       joined by "; " ("-" for none), SECTIONS the section types in order, joined by ", "
#     fv|PATH|VOLUME NAME GUID|FILE GUID, FILE GUID, ...
set -euo pipefail
fwvol=$1 work=$2 expectations=$3
command -v UEFIExtract >/dev/null || { echo "UEFIExtract not found (install uefitool-cli)" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
field() { sed -n "s/^$2: //p" "$1/info.txt" | head -n1; }

# extract IMAGE DIR: UEFIExtract's dump of IMAGE in DIR; complains about anything it said.
extract() {
  local image=$1 dir=$2
  mkdir -p "$dir"
  cp "$image" "$dir/image"
  local said
  said=$(cd "$dir" && UEFIExtract image all 2>&1) || { fail "$image: UEFIExtract failed: $said"; return 1; }
  # A volume that is not the boot volume has no volume top file; that note is no fault of ours.
  said=$(grep -v 'not a single Volume Top File is found' <<<"$said" || true)
  [[ -z $said ]] || fail "$image: UEFIExtract says: $said"
  # Every checksum UEFIExtract verifies is reported as valid or invalid.
  local bad
  bad=$(grep -rl 'checksum: .*invalid' "$dir/image.dump" || true)
  [[ -z $bad ]] || fail "$image: invalid checksum in ${bad//$dir\/image.dump\//}"
}

# The dump directory of the file with this GUID below DIR.
file_dir() { grep -rlx "File GUID: $2" "$1" --include=info.txt | head -n1 | xargs -r -d '\n' dirname; }

# check_volume DUMP PATH NAME: the one top volume and its name GUID.
check_volume() {
  local vol
  vol=$(find "$1" -mindepth 1 -maxdepth 1 -type d | head -n1)
  [[ -n $vol ]] || { fail "$2: no volume found"; return 1; }
  [[ $(field "$vol" Subtype) == FFSv2 ]] || fail "$2: volume is $(field "$vol" Subtype), expected FFSv2"
  [[ $(field "$vol" "Volume GUID") == "$3" ]] || fail "$2: volume name $(field "$vol" "Volume GUID"), expected $3"
  echo "$vol"
}

check_ffs() {
  local path=$1 guid=$2 type=$3 name=$4 version=$5 depex=$6 sections=$7
  local dir=$work/$(basename "$path")
  mkdir -p "$dir"
  "$fwvol" fv --name-guid 5C0E3B4F-1B83-4D2C-9E52-7A0D6A1B2C3D -o "$dir/wrapped.fv" "$path" >/dev/null
  extract "$dir/wrapped.fv" "$dir/x" || return 0
  local f
  f=$(file_dir "$dir/x/image.dump" "$guid")
  [[ -n $f ]] || { fail "$path: no file $guid"; return 0; }
  cmp -s <(cat "$f/header.bin" "$f/body.bin") "$path" || fail "$path: the file UEFIExtract read is not the file we built"
  [[ $(field "$f" Subtype) == "$type" ]] || fail "$path: file type $(field "$f" Subtype), expected $type"
  [[ $(field "$f" Text) == "$name" ]] || fail "$path: name $(field "$f" Text), expected $name"
  local got=() s
  while IFS= read -r s; do got+=("$(sed -E 's/^[0-9]+ //; s/ section$//' <<<"$s")"); done \
    < <(find "$f" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort -n)
  local joined
  joined=$(IFS='|'; echo "${got[*]}")
  joined=${joined//|/, }
  [[ $joined == "$sections" ]] || fail "$path: sections $joined, expected $sections"
  local d
  d=$(find "$f" -mindepth 1 -maxdepth 1 -type d -name '* dependency section' | head -n1)
  if [[ $depex == - ]]; then
    [[ -z $d ]] || fail "$path: has a dependency section"
  elif [[ -z $d ]]; then
    fail "$path: no dependency section"
  else
    local parsed
    parsed=$(sed -n '/^Parsed expression:/,$p' "$d/info.txt" | tail -n +2 | paste -sd ';' | sed 's/;/; /g')
    [[ $parsed == "$depex" ]] || fail "$path: dependency expression '$parsed', expected '$depex'"
  fi
  local ui ver
  ui=$(find "$f" -mindepth 1 -maxdepth 1 -type d -name '* UI section' | head -n1)
  [[ -n $ui && $(field "$ui" Text) == "$name" ]] || fail "$path: user-interface section does not say $name"
  if [[ $version != - ]]; then
    ver=$(find "$f" -mindepth 1 -maxdepth 1 -type d -name '* Version section' | head -n1)
    [[ -n $ver && $(field "$ver" "Version string") == "$version" ]] || fail "$path: version is not $version"
  fi
  echo "ok: $path {$guid} $type \"$name\": $sections; depex $depex"
}

check_fv() {
  local path=$1 name=$2 files=$3
  local dir=$work/$(basename "$path")
  extract "$path" "$dir" || return 0
  local vol
  vol=$(check_volume "$dir/image.dump" "$path" "$name") || return 0
  local got
  got=$(find "$vol" -mindepth 2 -maxdepth 2 -name info.txt -print0 | sort -zV | xargs -0 -r sed -n 's/^File GUID: //p' |
        paste -sd ',' | sed 's/,/, /g')
  [[ $got == "$files" ]] || fail "$path: files $got, expected $files"
  echo "ok: $path {$name}: $files"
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
