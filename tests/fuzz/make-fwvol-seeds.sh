#!/usr/bin/env bash
# usage: make-fwvol-seeds.sh FWVOL DIR
# Small flash images for the volume reader's fuzzing: a volume with each kind of section and a
# nested volume inside an LZMA section, and a lone FFS file.
set -euo pipefail
fwvol=$1 dir=$2
mkdir -p "$dir" && cd "$dir"
printf 'raw data' >raw.bin
"$fwvol" ffs --type freeform --guid 6E1F3C2A-00E1-4C4B-9F00-0000000000E1 --name Seed --version 1 --raw raw.bin -o a.ffs
"$fwvol" depex --phase dxe "PCD_PPI AND NOT (TRUE OR FALSE)" -o depex.bin
"$fwvol" fv --name-guid 6E1F3C2A-00E2-4C4B-9F00-0000000000E2 --block-size 512 -o inner.fv a.ffs
"$fwvol" ffs --type fvimage --guid 6E1F3C2A-00E3-4C4B-9F00-0000000000E3 --fv inner.fv --guided-lzma -o b.ffs
"$fwvol" fv --name-guid 6E1F3C2A-00E4-4C4B-9F00-0000000000E4 --block-size 512 --size 0x1000 -o seed.fv a.ffs b.ffs
rm raw.bin inner.fv b.ffs
