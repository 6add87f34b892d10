#!/usr/bin/env bash
# usage: io-test.sh FWVOL CASE WORK_DIR
# fwvol as a user runs it on what is no image, into outputs that are not what they seem, and past
# its budget: each ends at once with one line that says what was refused, and no file is harmed.
set -euo pipefail
fwvol=$1 case=$2 work=$3
rm -rf "$work" && mkdir -p "$work" && cd "$work"

fail() { echo "FAIL: $*" >&2; exit 1; }
G=6E1F3C2A-0001-4C4B-9F00-000000000001
head -c 3000 /dev/urandom > blob.bin
"$fwvol" ffs --type freeform --guid $G --name Blob --raw blob.bin -o blob.ffs
"$fwvol" fv --name-guid 6E1F3C2A-00F0-4C4B-9F00-0000000000F0 --size 0x4000 -o small.fv blob.ffs
# refused WANT ARGS...: fwvol ARGS exits 2 within a few seconds with WANT on its one line of errors.
refused() {
  local want=$1; shift
  local status=0
  timeout 20 "$fwvol" "$@" > out.txt 2> err.txt || status=$?
  [[ $status -eq 2 ]] || fail "fwvol $* exited $status: $(cat out.txt err.txt)"
  [[ $(wc -l < err.txt) -eq 1 ]] && grep -qF -- "$want" err.txt || fail "fwvol $*: expected '$want', got: $(cat err.txt)"
}
# Nothing but what the case made: no temporary file left behind.
no_leftovers() { ! ls -A | grep -q '^\.'; }

case $case in
  Inputs)
    mkdir folder && mkfifo pipe
    for input in "/dev/zero:is a character device" "folder:is a directory" "pipe:is a pipe (FIFO)" "none:does not exist"; do
      path=${input%%:*} want="$path: ${input#*:}"
      refused "$want" list "$path"
      refused "$want" extract "$path" --file $G -o out.bin
      refused "$want" insert "$path" --volume $G -o out.bin blob.ffs
      refused "$want" insert small.fv --volume $G -o out.bin "$path"
      refused "$want" ffs --type freeform --guid $G --raw "$path" -o out.bin
      refused "$want" fv --name-guid $G -o out.bin "$path"
    done
    refused 'path "bad\nname" holds a control character (0x0A)' list $'bad\nname'
    [[ ! -e out.bin ]] && no_leftovers || fail "a refused run wrote: $(ls -A)"
    ;;
  Outputs)
    # A link planted at the output, and at the name its temporary file once had: neither is followed.
    printf precious > victim
    ln -s victim out.ffs && ln -s victim out.ffs.partial
    "$fwvol" ffs --type freeform --guid $G --name Blob --raw blob.bin -o out.ffs
    [[ $(cat victim) == precious && ! -L out.ffs ]] && cmp -s out.ffs blob.ffs || fail "ffs wrote through a link"
    mkdir folder
    refused "folder: is a directory; a file cannot replace it" extract small.fv --file $G -o folder
    # A write cut short (a full disk, here the file-size limit) leaves the older output whole.
    printf 'an older volume' > old.fv
    status=0
    ( trap '' XFSZ; ulimit -f 4; "$fwvol" fv --name-guid $G --size 0x4000 -o old.fv blob.ffs 2> err.txt ) || status=$?
    [[ $status -eq 2 ]] && grep -q "old.fv: cannot write: File too large; nothing written" err.txt \
      || fail "cut-short write: $status $(cat err.txt)"
    [[ $(cat old.fv) == 'an older volume' ]] && no_leftovers || fail "a cut-short write harmed old.fv: $(ls -A)"
    ;;
  Budget)
    # An input larger than the budget is refused before it is read, saying how to raise it.
    refused "small.fv: input of 16384 bytes, past the limit of 16000 bytes; --budget raises it" list --budget 16000 small.fv
    "$fwvol" list --budget 16384 small.fv > /dev/null
    # The old name of the option still works.
    "$fwvol" list --max-decompressed 16384 small.fv > /dev/null
    ;;
  *) fail "unknown case $case" ;;
esac
echo "PASS: $case"
