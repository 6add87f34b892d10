#!/usr/bin/env bash
# usage: make-fwvol-seeds.sh FWVOL DIR
# Small flash images for the volume reader's fuzzing: a volume with each kind of section and a
# nested volume inside an LZMA section, a lone FFS file, a volume whose LZMA sections decompress
# to more than the fuzz target's budget, and a volume-image file with a live pad file behind it.
set -euo pipefail
fwvol=$1 dir=$2
mkdir -p "$dir" && cd "$dir"
printf 'raw data' >raw.bin
"$fwvol" ffs --type freeform --guid 6E1F3C2A-00E1-4C4B-9F00-0000000000E1 --name Seed --version 1 --raw raw.bin -o a.ffs
"$fwvol" depex --phase dxe "PCD_PPI AND NOT (TRUE OR FALSE)" -o depex.bin
"$fwvol" fv --name-guid 6E1F3C2A-00E2-4C4B-9F00-0000000000E2 --block-size 512 -o inner.fv a.ffs
"$fwvol" ffs --type fvimage --guid 6E1F3C2A-00E3-4C4B-9F00-0000000000E3 --fv inner.fv --guided-lzma -o b.ffs
"$fwvol" fv --name-guid 6E1F3C2A-00E4-4C4B-9F00-0000000000E4 --block-size 512 --size 0x1000 -o seed.fv a.ffs b.ffs

# 3 x 512 KiB of zeros, a few hundred bytes each compressed: past the target's 1 MiB budget.
head -c $((512 << 10)) /dev/zero >zeros.bin
for i in 1 2 3; do
  "$fwvol" ffs --type freeform --guid 6E1F3C2A-00F$i-4C4B-9F00-0000000000F$i --raw zeros.bin --guided-lzma -o z$i.ffs
done
"$fwvol" fv --name-guid 6E1F3C2A-00F0-4C4B-9F00-0000000000F0 --block-size 512 -o budget.fv z1.ffs z2.ffs z3.ffs

# Data that does not compress, so that the holder grows when the nested volume takes a file.
seq 1 5000 | xz -9 -c >noise.xz
head -c 600 noise.xz >noise.bin
"$fwvol" ffs --type freeform --guid 6E1F3C2A-00D1-4C4B-9F00-0000000000D1 --raw noise.bin -o n.ffs
"$fwvol" fv --name-guid 6E1F3C2A-00D2-4C4B-9F00-0000000000D2 --block-size 512 --size 0x800 -o nested.fv n.ffs
"$fwvol" ffs --type fvimage --guid 6E1F3C2A-00D3-4C4B-9F00-0000000000D3 --fv nested.fv --guided-lzma -o h.ffs
head -c 512 /dev/zero >pad.bin
"$fwvol" ffs --type pad --guid FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF --raw pad.bin -o p.ffs
"$fwvol" fv --name-guid 6E1F3C2A-00D4-4C4B-9F00-0000000000D4 --block-size 512 --size 0x1000 -o pad.fv h.ffs p.ffs a.ffs
rm raw.bin inner.fv b.ffs zeros.bin z?.ffs noise.xz noise.bin n.ffs nested.fv h.ffs pad.bin p.ffs
