#!/usr/bin/env bash
# usage: planted-fault-test.sh FUZZER RUNS IMAGE_DIR MODULE
# The image fuzz targets' own proof: FUZZER, run on the test image MODULE (IMAGE_DIR/X64) instead
# of its shipped one, must find the pool overflow that the image hides behind a magic tested a bit
# at a time, within RUNS inputs from one small seed (the magic's place holds other bytes), with a
# fixed random seed. It passes only when the finding names the module, the place in its image and
# the overflow. (With -seed=3 it is found after about 10000 inputs, with seeds 1 and 2 after about
# 20000.)
set -euo pipefail
fuzzer=$1 runs=$2 dir=$3 module=$4
[[ -x $fuzzer ]] || { echo "planted-fault-test: $fuzzer is not built (./build.sh builds the fuzz preset)" >&2; exit 1; }
[[ -f $dir/X64/$module.efi ]] || { echo "planted-fault-test: $dir/X64/$module.efi is not built" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
# FuzzRecordRelayImage's format: no mux, no source, no relayed records; then one RecordListHob
# (kind 0xC0) of one 8-byte unit, whose first two bytes the input gives.
printf '\000\300\001AA' > "$work/corpus/seed"
status=0
IMAGE_FUZZ_DIR=$dir IMAGE_FUZZ_MODULE=$module "$fuzzer" -seed=3 -runs="$runs" -max_len=5 \
  -artifact_prefix="$work/" "$work/corpus" > "$work/log" 2>&1 || status=$?
grep -E '^#[0-9]+' "$work/log" | tail -n 3 || true
if grep -E "^==image fuzz finding== (platform misuse: )?$module \(image mode, at $module\+0x[0-9A-Fa-f]+\): .*overflow past its end" "$work/log"; then
  echo "found after $(grep -cE '^#[0-9]+.*(NEW|REDUCE)' "$work/log") corpus additions; the input:"
  od -A d -t x1 "$work"/crash-* | head -3
  exit 0
fi
echo "planted-fault-test: no finding in $module within $runs inputs (fuzzer exit $status)" >&2
tail -n 20 "$work/log" >&2
exit 1
