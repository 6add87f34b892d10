#!/usr/bin/env bash
# usage: scripts/image-mode-benchmark.sh [RUNS] [TEST-BINARY...]
# What image mode costs against the host build: each module's whole test binary run on its host
# build, on its shipped images with image mode's checks, and on its shipped images with the checks
# off (EMU_IMAGE_CHECKS=off). Prints, per binary, the best of RUNS runs (3 by default) of CPU time
# (user + system) and of wall time, and the image runs' CPU time as a multiple of the host run's.
# A benchmark: it measures and reports, it judges nothing. Run it with nothing else busy, after
# ./build.sh (both the host build and build/images must be current).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
shift || true
binaries=("$@")
if [ ${#binaries[@]} -eq 0 ]; then
  binaries=(pei/status-clear/StatusClearPeiTest pei/root-port-multicast/RootPortMulticastPeiTest
            pei/setup-options/SetupOptionsPeiTest pei/pcd-shim/PcdShimPeiTest
            dxe/record-relay/RecordRelayDxeTest Vantrel/VantrelTest smm/provider-mux/SmmProviderMuxTest
            smm/apm-sw-smi/ApmSwSmiSmmTest)
fi
timing=$(mktemp)
trap 'rm -f "$timing"' EXIT

# best_of MODE BINARY: "<cpu> <wall>", the least of each over the runs. MODE is host, images or
# unchecked.
best_of() {
  local mode=$1 binary=$2 cpu wall best_cpu="" best_wall="" i
  for ((i = 0; i < runs; i++)); do
    case $mode in
      host) env -u EMU_IMAGES /usr/bin/time -o "$timing" -f '%U %S %e' "$binary" > /dev/null 2>&1 ;;
      images) EMU_IMAGES=$root/build/images /usr/bin/time -o "$timing" -f '%U %S %e' "$binary" > /dev/null 2>&1 ;;
      unchecked) EMU_IMAGE_CHECKS=off EMU_IMAGES=$root/build/images \
        /usr/bin/time -o "$timing" -f '%U %S %e' "$binary" > /dev/null 2>&1 ;;
    esac || { echo "image-mode-benchmark: $binary failed in $mode mode" >&2; exit 1; }
    read -r cpu wall < <(awk 'END { printf "%.2f %.2f\n", $1 + $2, $3 }' "$timing")
    if [ -z "$best_cpu" ] || awk -v a="$cpu" -v b="$best_cpu" 'BEGIN { exit !(a < b) }'; then best_cpu=$cpu; fi
    if [ -z "$best_wall" ] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then best_wall=$wall; fi
  done
  echo "$best_cpu $best_wall"
}

printf '%-26s %17s %17s %17s %8s %8s\n' "test binary" "host cpu/wall s" "images cpu/wall s" "no checks cpu/wall" "images" "no chk"
for binary in "${binaries[@]}"; do
  path=$root/build/host/$binary
  [ -x "$path" ] || { echo "image-mode-benchmark: $path is not built (./build.sh)" >&2; exit 1; }
  read -r host_cpu host_wall < <(best_of host "$path")
  read -r images_cpu images_wall < <(best_of images "$path")
  read -r off_cpu off_wall < <(best_of unchecked "$path")
  printf '%-26s %8s/%-8s %8s/%-8s %8s/%-8s %7sx %7sx\n' "$(basename "$binary")" "$host_cpu" "$host_wall" \
    "$images_cpu" "$images_wall" "$off_cpu" "$off_wall" \
    "$(awk -v a="$images_cpu" -v b="$host_cpu" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')" \
    "$(awk -v a="$off_cpu" -v b="$host_cpu" 'BEGIN { printf "%.1f", (b > 0 ? a / b : 0) }')"
done
