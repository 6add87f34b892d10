#!/usr/bin/env bash
# usage: make-unpack-seeds.sh DIR — packed images (32-bit size, one .xz stream) to start from:
# check CRC32 in two blocks, check None, and CRC64, which the driver refuses.
set -euo pipefail
dir=$1
mkdir -p "$dir" && cd "$dir"
le32() { local n=$1; printf "\\$(printf %03o $((n & 255)))\\$(printf %03o $((n >> 8 & 255)))\\$(printf %03o $((n >> 16 & 255)))\\$(printf %03o $((n >> 24 & 255)))"; }
for i in $(seq 0 99); do printf 'record %03d of the seed image ' "$i"; done > plain
size=$(stat -c %s plain)
{ le32 "$size"; xz -q -c --check=crc32 --block-size=1500 plain; } > crc32.bin
{ le32 "$size"; xz -q -c --check=none plain; } > none.bin
{ le32 "$size"; xz -q -c --check=crc64 plain; } > crc64.bin
rm plain
