#!/usr/bin/env bash
# usage: fwimage-test.sh FWIMAGE XZ CASE WORKDIR
# Runs fwimage on files made here with the real xz tool and checks what it writes and says.
set -euo pipefail
fwimage=$1 xz=$2 case=$3 work=$4
rm -rf "$work" && mkdir -p "$work" && cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
le32() { local n=$1; printf "\\$(printf %03o $((n & 255)))\\$(printf %03o $((n >> 8 & 255)))\\$(printf %03o $((n >> 16 & 255)))\\$(printf %03o $((n >> 24 & 255)))"; }
# packed FILE XZ-OPTIONS...: the driver's packed form of FILE, made by the xz tool.
packed() { local f=$1; shift; le32 "$(stat -c %s "$f")"; "$xz" -q -c "$@" "$f"; }
# A plain image: 644 header bytes, three command records, two stray bytes.
plain_image() { head -c 644 /dev/zero; printf '\001\374\002\252\273\002\374\000\003\374\003\001\002\003\377\377'; }
# Something large and varied to pack: 644 header bytes and records whose parameters come from the
# tool itself, of lengths that pack the way the download wants (n = 1 mod 4 closes a packet).
perl -e 'open(my $f, "<", $ARGV[0]) or die; binmode $f; local $/; my $t = <$f>; my $o = substr($t, 0, 644); my $at = 644;
  for my $i (0 .. 8000) { my $n = 1 + 4 * ($i % 62); $o .= pack("vC", 0xFC20 + $i % 200, $n) . substr($t, $at, $n); $at += $n; }
  binmode STDOUT; print $o;' "$fwimage" > input.bin

# Nothing but what a case made itself: no temporary file of a write left behind.
no_leftovers() { ! ls -A | grep -q -e partial -e '^\.'; }

# inspect_says FILE STATUS TEXT...: inspect exits STATUS and says every TEXT.
inspect_says() {
  local file=$1 want=$2 got=0; shift 2
  "$fwimage" inspect "$file" > p.txt || got=$?
  [[ $got -eq $want ]] || fail "inspect of $file exited $got: $(cat p.txt)"
  for t in "$@"; do grep -q -- "$t" p.txt || fail "inspect of $file: expected '$t', got: $(cat p.txt)"; done
}

expect_refusal() {  # expect_refusal IMAGE TEXT
  if "$fwimage" unpack "$1" out.bin 2> err.txt; then fail "unpack of $1 succeeded"; fi
  [[ ! -e out.bin && ! -e out.bin.partial ]] || fail "unpack of $1 wrote a file"
  [[ $(wc -l < err.txt) -eq 1 ]] || fail "expected one line, got: $(cat err.txt)"
  grep -q -- "$2" err.txt || fail "expected '$2', got: $(cat err.txt)"
  cat err.txt
}

case $case in
  RoundTrip)
    # The whole image in one block unless told otherwise, its header stating its sizes.
    size=$(stat -c %s input.bin)
    "$fwimage" pack input.bin packed.bin
    "$fwimage" inspect packed.bin > inspect.txt
    grep -q "packed image" inspect.txt && grep -q "check: CRC32" inspect.txt \
      && grep -q "blocks: 1$" inspect.txt && grep -q "LZMA2 dict .*, [0-9]* -> $size bytes, sizes in its header" inspect.txt \
      || fail "inspect of the packed image: $(cat inspect.txt)"
    "$fwimage" pack --block-size 64KiB input.bin small-blocks.bin
    "$fwimage" inspect small-blocks.bin > small.txt
    grep -q "blocks: $(( (size + 65535) / 65536 ))$" small.txt && grep -q "LZMA2 dict 64 KiB, [0-9]* -> 65536 bytes" small.txt \
      || fail "inspect of 64 KiB blocks: $(cat small.txt)"
    if "$fwimage" pack --block-size 1000 input.bin tiny.bin 2> err.txt; then fail "pack took blocks of 1000 bytes"; fi
    grep -q "outside 4 KiB" err.txt || fail "block size refusal: $(cat err.txt)"
    packed input.bin --check=crc32 --block-size=200KiB > by-xz.bin
    for p in packed.bin small-blocks.bin by-xz.bin; do
      "$fwimage" unpack "$p" out.bin
      cmp input.bin out.bin || fail "$p does not unpack to the input"
      rm out.bin
    done
    ;;
  RefusesCrc64)
    packed input.bin --check=crc64 > crc64.bin
    expect_refusal crc64.bin "check type CRC64 is not accepted"
    ;;
  RefusesFilterChain)
    packed input.bin --check=crc32 --x86 --lzma2 > x86.bin
    expect_refusal x86.bin "filters x86 + LZMA2"
    { le32 1000; "$xz" -q -c --check=crc32 input.bin; } > small-prefix.bin
    expect_refusal small-prefix.bin "exceeds the announced size of 1000 bytes"
    { le32 0; "$xz" -q -c --check=crc32 < /dev/null; } > empty.bin
    expect_refusal empty.bin "unpacks to no bytes"
    ;;
  RefusesTruncated)
    # A packed image cut short anywhere is refused by unpack and by inspect, and nothing is written.
    "$fwimage" pack --block-size 64KiB input.bin packed.bin > /dev/null
    size=$(stat -c %s packed.bin)
    for cut in "3:shorter than its 4-byte size prefix" "10:no .xz stream header after the size prefix" \
               "20:block 1: the stream is cut short in the block header" "2000:block 1: the stream is cut short" \
               "$((size / 2)):the stream is cut short" "$((size - 30)):the index is corrupt, cut short" \
               "$((size - 4)):the stream is cut short in its footer"; do
      head -c "${cut%%:*}" packed.bin > cut.bin
      expect_refusal cut.bin "${cut#*:}"
      if "$fwimage" inspect cut.bin > inspect.txt; then fail "inspect accepted the image cut to ${cut%%:*} bytes"; fi
    done
    "$fwimage" unpack packed.bin out.bin > /dev/null && cmp input.bin out.bin || fail "the whole image does not unpack"
    # An output cut short by a file-size limit is reported, and neither it nor its partial file stays.
    rm out.bin
    if ( trap '' XFSZ; ulimit -f 64; "$fwimage" unpack packed.bin out.bin 2> err.txt ); then fail "a cut-short write succeeded"; fi
    grep -q "out.bin: cannot write: File too large; nothing written" err.txt || fail "write failure: $(cat err.txt)"
    [[ ! -e out.bin ]] && no_leftovers || fail "a cut-short write left a file"
    ;;
  Inspect)
    plain_image > plain.bin
    inspect_says plain.bin 1 "plain image, 660 bytes" "command records: 3 (14 bytes); 2 stray bytes"
    { packed plain.bin --check=none --block-size=300; printf 'tail!'; } > trailing.bin
    inspect_says trailing.bin 1 "check: None" "blocks: 3" "then 5 bytes that are ignored" "command records: 3"
    # Where the header and the records end, and the exit status that says whether the download
    # takes the whole image.
    check_plain() { inspect_says "$@"; }
    head -c 644 /dev/zero > header-only.bin
    check_plain header-only.bin 0 "header fragments: 644 bytes" "command records: 0 (0 bytes); the records end with the image" \
      "data packets: 0$" "download: accepted, 5 packets"
    head -c 643 /dev/zero > short.bin
    check_plain short.bin 1 "header fragments: incomplete" "download: refused: the image ends inside its 644 header bytes"
    { head -c 644 /dev/zero; printf '\001\374\002\252\273\002\374\005\001\002'; } > cut-record.bin
    { head -c 644 /dev/zero; printf '\001\374\002\252\273'; } > exact.bin
    check_plain exact.bin 0 "command records: 1 (5 bytes); the records end with the image"
    check_plain cut-record.bin 1 "command records: 1 (5 bytes); the last record is cut short at offset 649" \
      "data packets: 1 (9 to 9 bytes each), 5 record bytes"
    { head -c 644 /dev/zero; printf '\001\374\371'; head -c 249 /dev/zero; printf '\002\374\372'; } > long.bin
    check_plain long.bin 1 "command records: 1 (252 bytes); a record at offset 896 announces 250 parameter bytes (at most 249)"
    # Dictionary byte 40 (4 GiB): liblzma decodes it, the driver refuses it, and so does inspect.
    # The block header follows the size prefix and the stream header; its CRC32 is gzip's.
    packed plain.bin --check=crc32 > dict40.bin
    hsize=$(( ($(od -An -tu1 -j16 -N1 dict40.bin) + 1) * 4 ))
    printf '\050' | dd of=dict40.bin bs=1 seek=20 conv=notrunc status=none
    crc=$(tail -c +17 dict40.bin | head -c $((hsize - 4)) | gzip -c | tail -c 8 | head -c 4 | od -An -tx1 | tr -d ' \n')
    printf "\x${crc:0:2}\x${crc:2:2}\x${crc:4:2}\x${crc:6:2}" | dd of=dict40.bin bs=1 seek=$((16 + hsize - 4)) conv=notrunc status=none
    check_plain dict40.bin 1 "LZMA2 dictionary byte 40 (4 GiB), which the driver refuses"
    expect_refusal dict40.bin "dictionary" > /dev/null
    ;;
  Download)
    # Packets count from 0, as a scenario's completeAfterPacket and fwsim's report count them.
    { head -c 644 /dev/zero; printf '\001\374\002\252\273\002\374\000\003\374\003\001\002\003'; } > plain.bin
    inspect_says plain.bin 0 "packet 0: fragment type 0x00, 128 bytes (first block)" \
      "packet 4: fragment type 0x02, 4 bytes (third block, last part)" \
      "data packets: 2 (10 to 12 bytes each), 14 record bytes" "download: accepted, 7 packets$"
    ! grep -q "packet 5:" p.txt || fail "inspect numbers the header packets from 1: $(cat p.txt)"
    # An empty record then one of 249 parameter bytes: together past the packet's 254 bytes.
    { head -c 644 /dev/zero; printf '\020\374\000\021\374\371'; head -c 249 /dev/zero; } > overflow.bin
    if "$fwimage" inspect overflow.bin > overflow.txt; then fail "inspect accepted an image the download refuses"; fi
    grep -q "download: refused: a record does not fit in the data packet it would join: a data packet closes after the first record that brings its record bytes to a multiple of 4, and holds at most 254 record bytes; first record not sent at offset 644 (opcode 0xFC10, 0 parameter bytes)" \
      overflow.txt || fail "inspect of a refused image: $(cat overflow.txt)"
    if "$fwimage" pack overflow.bin out.bin 2> err.txt; then fail "pack accepted an image the download refuses"; fi
    [[ ! -e out.bin ]] || fail "pack of a refused image wrote a file"
    grep -q "cannot be downloaded" err.txt || fail "pack refusal: $(cat err.txt)"
    ;;
  UnsentTail)
    # An image whose end the download never sends: pack refuses it unless asked, inspect flags it.
    # The records begin at 644 with one of 5 bytes (644 to 648), or of 4 (644 to 647), which closes a
    # packet of its own.
    record() { head -c 644 /dev/zero; printf '\001\374\002\252\273'; }
    { record; printf '\377\377'; } > stray.bin
    { record; printf '\002\374\005\001\002'; } > cut.bin
    { record; printf '\377'; } > one.bin
    { head -c 644 /dev/zero; printf '\001\374\001\252\002\374\372'; head -c 250 /dev/zero; } > long.bin
    # Met behind a record in the same packet, a header of 250 parameter bytes ends only that packet
    # and is dropped: the download reads its parameter bytes as records (83 empty ones), meets such
    # a header once more, and ends at 2 stray bytes.
    { record; printf '\002\374\372'; head -c 250 /dev/zero; printf '\003\374\000\004'; } > behind.bin
    # FILE:UNSENT:PACKETS:CLAUSE
    for c in "stray.bin:2:6:its last 2 bytes, from offset 649, are never sent (2 stray bytes after the last record)" \
             "cut.bin:5:6:its last 5 bytes, from offset 649, are never sent (the last record is cut short at offset 649)" \
             "one.bin:1:6:its last 1 bytes, from offset 649, are never sent (1 stray byte after the last record)" \
             "long.bin:253:6:its last 253 bytes, from offset 648, are never sent (a record at offset 648 announces 250" \
             "behind.bin:8:27:8 of its bytes are never sent (a record header of more than 249 parameter bytes met behind"; do
      IFS=: read -r file unsent packets clause <<<"$c"
      size=$(stat -c %s "$file")
      if "$fwimage" pack "$file" out.bin 2> err.txt; then fail "pack of $file succeeded"; fi
      [[ ! -e out.bin && ! -e out.bin.partial ]] || fail "pack of $file wrote a file"
      grep -qF "$file: $clause" err.txt && grep -q -- "; --allow-unsent-tail packs it as it is$" err.txt \
        || fail "pack refusal of $file: $(cat err.txt)"
      inspect_says "$file" 1 "download: accepted, $packets packets; INCOMPLETE: $clause"
      "$fwimage" pack --allow-unsent-tail "$file" out.bin > pack.txt
      grep -q "$size bytes packed into [0-9]*; the download leaves $unsent of them unsent$" pack.txt \
        || fail "pack said: $(cat pack.txt)"
      inspect_says out.bin 1 "unpacked: $size bytes" "INCOMPLETE: $clause"
      "$fwimage" unpack out.bin back.bin > /dev/null && cmp "$file" back.bin || fail "$file does not unpack as packed"
      rm out.bin back.bin
    done
    # An image that ends with its last record is packed without a word.
    record > whole.bin
    "$fwimage" pack whole.bin out.bin > pack.txt
    ! grep -q "sends only" pack.txt || fail "pack of a whole image: $(cat pack.txt)"
    inspect_says out.bin 0 "download: accepted, 6 packets$"
    ;;
  Ffs)
    # Vantrel's firmware file: the GUID it looks up, freeform, then the name and the packed image.
    name=371200010203040506.bin
    "$fwimage" pack input.bin "$name" >/dev/null
    "$fwimage" ffs "$name" -o fw.ffs > ffs.txt
    grep -q "firmware file {4F1DA437-D286-4C22-88CB-4415E7999F81} \"$name\"" ffs.txt || fail "ffs said: $(cat ffs.txt)"
    [[ $(od -An -tx1 -N16 fw.ffs | tr -d ' \n') == 37a41d4f86d2224c88cb4415e7999f81 ]] || fail "file GUID"
    [[ $(od -An -tx1 -j18 -N1 fw.ffs | tr -d ' ') == 02 ]] || fail "file type is not freeform"
    # The name section first (0x15, 4 + 46 bytes), two pad bytes, then the raw section (0x19).
    [[ $(od -An -tx1 -j24 -N4 fw.ffs | tr -d ' \n') == 320000""15 ]] || fail "user-interface section header"
    cmp <(tail -c +29 fw.ffs | head -c 44) <(printf %s "$name" | iconv -t UTF-16LE) || fail "user-interface name"
    size=$(stat -c %s "$name")
    [[ $(od -An -tx1 -j79 -N1 fw.ffs | tr -d ' ') == 19 ]] || fail "raw section type"
    [[ $(stat -c %s fw.ffs) -eq $((80 + size)) ]] || fail "file size $(stat -c %s fw.ffs) for $size image bytes"
    cmp <(tail -c "$size" fw.ffs) "$name" || fail "raw section is not the packed image"
    "$fwimage" ffs "$name" --name 3711ABCDEF01234567.bin -o named.ffs >/dev/null
    cmp <(tail -c +29 named.ffs | head -c 44) <(printf 3711ABCDEF01234567.bin | iconv -t UTF-16LE) || fail "--name"
    # What Vantrel could never use is refused, and nothing is written.
    refuse() {  # refuse TEXT ARGS...
      local text=$1; shift
      if "$fwimage" ffs "$@" -o bad.ffs 2> err.txt; then fail "ffs $* succeeded"; fi
      [[ ! -e bad.ffs ]] || fail "ffs $* wrote a file"
      grep -q -- "$text" err.txt || fail "expected '$text', got: $(cat err.txt)"
    }
    refuse "not a packed image" input.bin --name "$name"
    refuse "never takes such a name" "$name" --name 371000010203040506.bin
    refuse "18 hexadecimal digits" "$name" --name firmware.bin
    refuse "18 hexadecimal digits" "$name" --name 37120001020304050G.bin
    ;;
  HostileIo)
    # Inputs that are no regular file end at once with a refusal that says what they are.
    mkdir folder && mkfifo pipe
    for input in "/dev/zero:is a character device" "folder:is a directory" "pipe:is a pipe" "none:does not exist"; do
      for command in pack unpack inspect; do
        args=("${input%%:*}"); [[ $command == inspect ]] || args+=(out.bin)
        if timeout 20 "$fwimage" "$command" "${args[@]}" 2> err.txt; then fail "$command ${input%%:*} succeeded"; fi
        grep -q -- "${input%%:*}: ${input#*:}" err.txt || fail "$command ${input%%:*}: $(cat err.txt)"
      done
    done
    "$fwimage" pack input.bin packed.bin > /dev/null
    # Unpacked into a folder: refused, the folder as it was, no partial file.
    if "$fwimage" unpack packed.bin folder 2> err.txt; then fail "unpack into a folder succeeded"; fi
    grep -q "folder: is a directory; a file cannot replace it" err.txt || fail "unpack into a folder: $(cat err.txt)"
    [[ -z $(ls -A folder) ]] && no_leftovers || fail "unpack into a folder left a file: $(ls -A . folder)"
    # Links planted at the output and at the name its temporary file once had: neither is followed.
    printf precious > victim
    ln -s victim out.bin && ln -s victim out.bin.partial
    "$fwimage" unpack packed.bin out.bin > /dev/null
    [[ $(cat victim) == precious && ! -L out.bin ]] && cmp -s out.bin input.bin || fail "unpack wrote through a link"
    # A path with a newline in it is refused, quoted on one line.
    if "$fwimage" inspect $'a\nfwimage: forged' 2> err.txt; then fail "inspect of a path with a newline succeeded"; fi
    [[ $(wc -l < err.txt) -eq 1 ]] && grep -qF 'path "a\nfwimage: forged" holds a control character (0x0A)' err.txt \
      || fail "quoting: $(cat err.txt)"
    ;;
  *) fail "unknown case $case" ;;
esac
echo "PASS: $case"
