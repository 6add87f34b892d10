#!/usr/bin/env bash
# usage: seeds.sh TARGET DIR — writes the inputs that fuzz target TARGET starts from into DIR.
# Each target's seeds are valid inputs of its format, so that fuzzing starts inside it.
set -euo pipefail
target=$1 dir=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$dir"
cd "$dir"
le32() { local n=$1; printf "\\$(printf %03o $((n & 255)))\\$(printf %03o $((n >> 8 & 255)))\\$(printf %03o $((n >> 16 & 255)))\\$(printf %03o $((n >> 24 & 255)))"; }
utf16() { printf '%s' "$1" | iconv -f ascii -t utf-16le; }

case $target in
  FuzzUnpackImage)
    # Packed images: CRC32 in two blocks without and with sizes in their headers (as fwimage
    # packs), check None, CRC64, which the driver refuses, and LZMA chunks that go on from the one
    # before (control byte 0x80): xz flushes a slow input after the timeout, here in a
    # tenth of a second for each of eight parts.
    for i in $(seq 0 99); do printf 'record %03d of the seed image ' "$i"; done > plain
    size=$(stat -c %s plain)
    { le32 "$size"; xz -q -c --check=crc32 --block-size=1500 plain; } > crc32.bin
    { le32 "$size"; xz -q -c -T2 --check=crc32 --block-size=1500 plain; } > sized-blocks.bin
    { le32 "$size"; xz -q -c --check=none plain; } > none.bin
    { le32 "$size"; xz -q -c --check=crc64 plain; } > crc64.bin
    parts() { for i in $(seq 0 7); do head -c 700 plain; printf 'part %d\n' "$i"; sleep "$1"; done; }
    { le32 "$(parts 0 | wc -c)"; parts 0.1 | xz -q -c --check=crc32 --flush-timeout=20; } > flushed.bin
    rm plain
    ;;
  FuzzUnpackDiff)
    # The same packed images, and the xz project's own test streams (good, bad and unsupported)
    # behind an announced size of 64 KiB.
    "$root/tests/fuzz/seeds.sh" FuzzUnpackImage .
    files=$("$root/scripts/fetch-xz-source.sh" test-files)/files
    for f in "$files"/*.xz; do { le32 65536; cat "$f"; } > "xz-$(basename "$f" .xz).bin"; done
    # Three blocks of 30000, 20000 and 25000 bytes behind an index that lists others under the
    # same sums and running CRC32, which the decoder alone would take for a match.
    for j in $(seq 0 99); do printf 'record %03d of the seed image ' "$j"; done > records
    for i in $(seq 1 26); do cat records; done > plain
    truncate -s 75000 plain
    { le32 75000
      xz -q -c --check=crc32 --block-list=30000,20000,25000 plain | "$root/build/host/Vantrel/tests/forge-index"
    } > forged-index.bin
    rm records plain
    ;;
  FuzzControllerTraffic)
    # An event to judge: a version response delivered whole; a plain image of 48 x 16 bytes with
    # a reply for each of its packets.
    { printf '\001\017\017'; printf '\016\015\001\005\374\000\067\022\000\000\000\000\000\000\000'; } > version.bin
    { printf '\000\060'; head -c 644 /dev/zero; printf '\001\374\001\252'; head -c 120 /dev/zero
      for i in $(seq 1 8); do printf '\006\006\016\004\001\011\374\000'; done; } > download.bin
    ;;
  FuzzVantrelImage)
    # A bootloader controller of version 37 12 00... and the file it asks for: a plain image of
    # 644 header bytes and 41 records (FuzzControllerTraffic's), packed (arriving before and after
    # the driver, with ready-to-boot) and plain; an operational controller; no file at all.
    { head -c 644 /dev/zero; printf '\001\374\001\252'; head -c 120 /dev/zero; } > plain
    header() { printf "\\$(printf %03o "$1")"'\000\067\022\000\000\000\000\000\000\000\001'
               printf "\\$(printf %03o $(($2 & 255)))\\$(printf %03o $(($2 >> 8)))"; }
    xz -q -c --check=crc32 plain > plain.xz
    { le32 "$(stat -c %s plain)"; cat plain.xz; } > packed
    { header 20 "$(stat -c %s packed)"; cat packed; } > packed-before.bin
    { header 8 "$(stat -c %s packed)"; cat packed; } > packed-after-second.bin
    { header 1 "$(stat -c %s plain)"; cat plain; } > plain.bin
    { header 22 "$(stat -c %s plain)"; cat plain; } > operational.bin
    header 0 0 > no-file.bin
    rm plain plain.xz packed
    ;;
  FuzzRecordRelayImage)
    # The mux first, a source of three entries, two records relayed; then FuzzRecordListHob's list.
    "$root/tests/fuzz/seeds.sh" FuzzRecordListHob hobs
    { printf '\043\003\001\020'; head -c 16 /dev/zero | tr '\000' 'S'; printf '\000\011'; head -c 9 /dev/zero | tr '\000' 'T'
      printf '\011\004WXYZ'; printf '\001'; head -c 16 /dev/zero | tr '\000' 'R'; printf '\000'; head -c 16 /dev/zero | tr '\000' 'Q'
      cat hobs/hobs.bin; } > relay.bin
    # The mux after the driver, no source: the HOB list alone.
    { printf '\000'; cat hobs/hobs.bin; } > mux-later.bin
    rm -r hobs
    ;;
  FuzzSmmProviderMuxImage)
    # Two providers before the driver and one after; a call of each operation with a type in range,
    # then one above it.
    call() { printf "\\$(printf %03o "$1")"; le32 "$2"; head -c 25 /dev/zero | tr '\000' "$3"; }
    { printf '\012\000\001\001\000'; call 0 1 A; call 1 4 B; call 2 0 C; call 3 3 D; call 0 5 E; } > providers.bin
    # Six providers, a sixth that empties the list; one that publishes another from inside its call.
    { printf '\006\000\001\001\001\001\001\021'; call 1 2 F; call 1 2 G; } > six.bin
    ;;
  FuzzTeImage)
    cp "$root/build/fw-ia32/pei/status-clear/StatusClearPei.dll" .
    ;;
  FuzzLoadOption)
    # Load options: the shell's and an operating system's, each with a file-path node and the end node.
    for description in "Internal EDK Shell" "Debian"; do
      { printf '\001\000\000\000\014\000'; utf16 "$description"; printf '\000\000'
        printf '\004\004\010\000a\000\000\000\177\377\004\000'; } > "option-${description// /-}.bin"
    done
    ;;
  FuzzFirmwareVolumeName)
    # Version bytes 37 12 00..., then user-interface names: one that matches, one that does not.
    { printf '\067\022\000\000\000\000\000\000\000'; utf16 "ZZZZ00000000000000.BIN"; printf '\000\000'; } > match.bin
    { printf '\067\021\000\000\000\000\000\000\001'; utf16 "371100000000000000.bin"; } > other.bin
    ;;
  FuzzRecordListHob)
    # A handoff HOB, a GUID HOB of another name, then RecordListHob with a type 0 and a type 1
    # record and one of category 11 that ends the list.
    record() { printf '%32s' '' | tr ' ' "$1"; le32 "$2"; printf "\\$(printf %03o "$3")\\000\\000\\000"; }
    { printf '\001\002'; head -c 16 /dev/zero
      printf '\201\002'; head -c 16 /dev/zero
      printf '\300\017'; record A 0 1; record B 1 10; record C 0 11; } > hobs.bin
    ;;
  FuzzFirmwareVolume)
    # Flash images made by fwvol itself: every section kind, a nested LZMA volume, a lone file.
    "$root/tests/fuzz/make-fwvol-seeds.sh" "$root/build/host/tools/fwvol/fwvol" .
    ;;
  FuzzFwvolBudget)
    # Recipes, read byte by byte: how many volumes, then per volume whether a run of signatures
    # goes first, its files, and per file its sections (raw, LZMA of 4 KiB to 24 MiB with or without
    # a stated size and dictionary of their own, a nested volume, a volume in an LZMA section).
    printf '\077\001\003\002\001\003\000' > many-volumes.bin
    printf '\003\001\001\003\001\003\000\001\001\002\000\001\001\001\000' > large-sections.bin
    printf '\002\001\001\003\001\003\001\377\377\377\377\000\000\000\001' > lying-headers.bin
    printf '\004\000\377\017\002\002\003\002\001\003\001\001\001\002' > signatures-and-nesting.bin
    ;;
  FuzzScenario)
    # The example scenarios (their image paths resolve in their own folder) and a refused one.
    cp "$root"/tools/fwsim/scenarios/*.json "$root/tools/fwsim/tests/refused.json" .
    ;;
  *) echo "seeds.sh: no seeds for $target" >&2; exit 1 ;;
esac
