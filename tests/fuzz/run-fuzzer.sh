#!/usr/bin/env bash
# usage: run-fuzzer.sh FUZZER RUNS [SEED...]
# A bounded, repeatable fuzzing run: a fresh corpus from the seeds, a fixed random seed, RUNS
# inputs. Any crash, sanitizer report or trap fails the run and leaves the input in the log.
set -euo pipefail
fuzzer=$1 runs=$2
shift 2
[[ -x $fuzzer ]] || { echo "run-fuzzer: $fuzzer is not built (./build.sh builds the fuzz preset)" >&2; exit 1; }
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
for seed in "$@"; do cp "$seed" "$corpus/"; done
cd "$corpus"
"$fuzzer" -seed=1 -runs="$runs" -max_len=8192 -print_final_stats=1 "$corpus" 2>&1 | tail -12
