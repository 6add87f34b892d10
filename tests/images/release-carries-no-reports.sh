#!/usr/bin/env bash
# Images.ReleaseCarriesNoReports: the release images (and their FFS files) carry nothing of the
# debug reports: no ASCII module name that prefixes the lines, no report caller GUID, no status-code protocol
# GUID. The debug variants must carry each of them, so that a check that finds nothing proves
# something.
# usage: release-carries-no-reports.sh IMAGE_DIR DEBUG_IMAGE_DIR
set -euo pipefail
release=${1:?image folder}
debug=${2:?debug image folder}

# Bytes of the GUIDs as they lie in an image.
caller="5c ae 76 6f 19 29 6f 4a b8 95 14 6d 6d bf ca c0"
dxe_status_code="28 b8 b2 d2 26 08 a7 48 b3 df 98 3c 00 60 24 f0"
mm_status_code="77 2b fd 6a c1 98 cd 4a a6 f9 8a 94 39 de 0f b1"

hex() { od -An -tx1 -v "$1" | tr -s ' \n' '  '; echo; }
has() { [[ " $(hex "$1") " == *" $2 "* ]]; }
text_hex() { printf '%s' "$1" | od -An -tx1 -v | tr -s ' \n' '  ' | sed 's/^ //; s/ $//'; }

failures=0
check() {
  local module=$1 file=$2 what=$3 pattern=$4
  [[ -f $release/$file && -f $debug/$file ]] || { echo "missing $release/$file or $debug/$file (build the firmware presets)"; failures=$((failures + 1)); return; }
  if ! has "$debug/$file" "$pattern"; then
    echo "FAIL $module: the debug variant $debug/$file lacks $what"
    failures=$((failures + 1))
  fi
  local ffs=${file%.*}.ffs
  for f in "$release/$file" "$release/$ffs"; do
    if has "$f" "$pattern"; then
      echo "FAIL $module: the release $f carries $what"
      failures=$((failures + 1))
    fi
  done
}

for entry in StatusClearPei:IA32/StatusClearPei.te:- SetupOptionsPei:IA32/SetupOptionsPei.te:- \
             RootPortMulticastPei:IA32/RootPortMulticastPei.te:- RecordRelayDxe:X64/RecordRelayDxe.efi:dxe \
             Vantrel:X64/Vantrel.efi:dxe SmmProviderMux:X64/SmmProviderMux.efi:mm ApmSwSmiSmm:X64/ApmSwSmiSmm.efi:mm; do
  IFS=: read -r module file router <<<"$entry"
  check "$module" "$file" "its name as the reports' ASCII prefix" "$(text_hex "$module") 00"
  check "$module" "$file" "the report caller GUID" "$caller"
  case $router in
    dxe) check "$module" "$file" "the status code runtime protocol GUID" "$dxe_status_code" ;;
    mm) check "$module" "$file" "the MM status code protocol GUID" "$mm_status_code" ;;
  esac
done
if ((failures > 0)); then
  echo "release-carries-no-reports: $failures problems"
  exit 1
fi
echo "release-carries-no-reports: 7 release images and their FFS files carry no report; their debug variants do"
