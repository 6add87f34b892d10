#!/usr/bin/env bash
# Checks fwsim's scenario runs; the expected reports are never written here (scenarios/regenerate.sh
# does that).
#   scenario-test.sh FWSIM report SCENARIO EXPECTED   the report equals EXPECTED byte for byte
#   scenario-test.sh FWSIM builtin SCENARIO WORKDIR   report and trace equal those of the built-in reference
#   scenario-test.sh FWSIM refused SCENARIO FRAGMENT  refused with FRAGMENT on stderr, non-zero, no report
#   scenario-test.sh FWSIM refused-images DIR FRAGMENT  the same for --images DIR
#   scenario-test.sh FWSIM images SCENARIO EXPECTED DIR  with every module run from the debug images
#                                                      in DIR, the report still equals EXPECTED
set -uo pipefail
fwsim=$1 mode=$2 scenario=$3 arg=$4 images=${5:-}

case $mode in
report)
  out=$("$fwsim" --scenario "$scenario"); status=$?
  if ! diff -u "$arg" <(printf '%s\n' "$out"); then
    echo "FAIL: the report of $scenario differs from $arg (above); if the change is meant, run tools/fwsim/scenarios/regenerate.sh"
    exit 1
  fi
  # A boot that stopped or leaked also exits non-zero, and its expected report says so.
  if [ $status -ne 0 ] && ! grep -q -e '^boot STOPPED' -e '^leak:' "$arg"; then
    echo "FAIL: fwsim exited $status"; exit 1
  fi
  echo "PASS: $scenario";;
images)
  out=$("$fwsim" --scenario "$scenario" --images "$images"); status=$?
  said="fwsim: the modules run as the shipped images in $images on the emulated CPU"
  grep -qxF "$said" <<<"$out" || { echo "FAIL: fwsim did not say it ran the images:"; echo "$out"; exit 1; }
  if ! diff -u "$arg" <(grep -vxF "$said" <<<"$out"); then
    echo "FAIL: with the images in $images the report of $scenario differs from $arg (above)"
    exit 1
  fi
  if [ $status -ne 0 ] && ! grep -q -e '^boot STOPPED' -e '^leak:' "$arg"; then
    echo "FAIL: fwsim exited $status"; exit 1
  fi
  echo "PASS: $scenario on the images";;
builtin)
  mkdir -p "$arg"
  "$fwsim" --trace "$arg/builtin.jsonl" --btsnoop "$arg/builtin.btsnoop" | head -n -2 > "$arg/builtin.txt" || exit 1
  "$fwsim" --scenario "$scenario" --trace "$arg/file.jsonl" --btsnoop "$arg/file.btsnoop" | head -n -2 > "$arg/file.txt" || exit 1
  diff -u "$arg/builtin.txt" "$arg/file.txt" || { echo "FAIL: the reports differ"; exit 1; }
  cmp "$arg/builtin.jsonl" "$arg/file.jsonl" || { echo "FAIL: the traces differ"; exit 1; }
  cmp "$arg/builtin.btsnoop" "$arg/file.btsnoop" || { echo "FAIL: the btsnoop files differ"; exit 1; }
  [ -s "$arg/builtin.txt" ] && [ -s "$arg/builtin.jsonl" ] || { echo "FAIL: nothing was written"; exit 1; }
  echo "PASS: $scenario boots as the built-in reference platform";;
refused|refused-images)
  option=--scenario
  [ "$mode" = refused ] || option=--images
  "$fwsim" "$option" "$scenario" >"${TMPDIR:-/tmp}/fwsim-refused.$$" 2>"${TMPDIR:-/tmp}/fwsim-refused-err.$$"; status=$?
  out=$(cat "${TMPDIR:-/tmp}/fwsim-refused.$$"); err=$(cat "${TMPDIR:-/tmp}/fwsim-refused-err.$$")
  rm -f "${TMPDIR:-/tmp}/fwsim-refused.$$" "${TMPDIR:-/tmp}/fwsim-refused-err.$$"
  echo "$err"
  [ $status -ne 0 ] || { echo "FAIL: exit status 0"; exit 1; }
  [ -z "$out" ] || { echo "FAIL: something ran:"; echo "$out"; exit 1; }
  [[ $err == *"$arg"* ]] || { echo "FAIL: the message lacks: $arg"; exit 1; }
  echo "PASS: refused";;
*) echo "unknown mode $mode"; exit 2;;
esac
