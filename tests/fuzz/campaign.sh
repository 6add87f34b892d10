#!/usr/bin/env bash
# usage: tests/fuzz/campaign.sh [--out DIR] SECONDS [TARGET...]
# Runs every fuzz target (or those named) for SECONDS each, from its seeds, and prints one line per
# target: inputs executed, inputs a second, coverage (edges and features), corpus size and
# findings, and for the targets that run a shipped image the edges of the image itself that ran
# (their edges and features count the target's own code, the image's edges come as extra
# features). Findings (crash-*, leak-*, timeout-*, oom-* inputs), each run's corpus and its log are
# kept in DIR/TARGET: DIR is --out's folder, or a new one in the temporary folder; the source tree
# is never written. Exits non-zero when any target found something.
set -euo pipefail
usage="usage: campaign.sh [--out DIR] SECONDS [TARGET...]"
dir=""
if [ "${1:-}" = --out ]; then
  dir=${2:?$usage}
  shift 2
fi
seconds=${1:?$usage}
[[ $seconds =~ ^[0-9]+$ ]] || { echo "campaign: SECONDS must be a number: $seconds ($usage)" >&2; exit 2; }
shift
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ -z "$dir" ]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-campaign.XXXXXX")
else
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
fi
echo "campaign: logs, corpora and findings in $dir"
bin=$root/build/fuzz/tests/fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$bin"/Fuzz*; do [ -x "$f" ] && targets+=("$(basename "$f")"); done
fi
[ ${#targets[@]} -ne 0 ] || { echo "campaign: no fuzz targets in $bin (./build.sh builds the fuzz preset)" >&2; exit 1; }

printf '%-24s %12s %10s %8s %8s %7s %8s %s\n' target executions exec/s edges features corpus findings image-edges
found=0
for target in "${targets[@]}"; do
  fuzzer=$bin/$target
  [ -x "$fuzzer" ] || { echo "campaign: $fuzzer is not built" >&2; exit 1; }
  out=$dir/$target
  rm -rf "$out" && mkdir -p "$out/corpus" "$out/findings"
  "$here/seeds.sh" "$target" "$out/corpus"
  # A finding ends a libFuzzer run; the campaign goes on with the next target.
  "$fuzzer" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 -artifact_prefix="$out/findings/" \
    "$out/corpus" > "$out/log.txt" 2>&1 || true
  stat() { sed -n "s/^stat::$1: *//p" "$out/log.txt" | tail -n 1; }
  last=$(grep -E '^#[0-9]+' "$out/log.txt" | tail -n 1 || true)
  edges=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<< "$last")
  features=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<< "$last")
  corpus=$(find "$out/corpus" -type f | wc -l)
  findings=$(find "$out/findings" -type f | wc -l)
  [ "$findings" -eq 0 ] || found=1
  image_edges=$(sed -n 's/^image fuzz: .*: \([0-9]*\) edges.*/\1/p' "$out/log.txt" | tail -n 1)
  printf '%-24s %12s %10s %8s %8s %7s %8s %s\n' "$target" "$(stat number_of_executed_units)" \
    "$(stat average_exec_per_sec)" "${edges:-?}" "${features:-?}" "$corpus" "$findings" "${image_edges:--}"
done
exit $found
