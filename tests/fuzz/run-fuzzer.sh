#!/usr/bin/env bash
# usage: run-fuzzer.sh FUZZER RUNS
# A bounded, repeatable fuzzing run: a fresh corpus from the target's seeds (seeds.sh), a fixed
# random seed, RUNS inputs. Any crash, sanitizer report or trap fails the run and leaves the input
# in the log.
set -euo pipefail
fuzzer=$1 runs=$2
[[ -x $fuzzer ]] || { echo "run-fuzzer: $fuzzer is not built (./build.sh builds the fuzz preset)" >&2; exit 1; }
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
"$(dirname "$0")/seeds.sh" "$(basename "$fuzzer")" "$corpus"
cd "$corpus"
"$fuzzer" -seed=1 -runs="$runs" -max_len=8192 -print_final_stats=1 "$corpus" 2>&1 | tail -12
