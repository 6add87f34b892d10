#!/usr/bin/env bash
# fwsim.Reports: the report lines fwsim prints for the reference platform (the "> " lines of its
# blocks, in order) are exactly those of reference-reports.txt, and each sits in the block of the
# module it names.
# usage: reports-test.sh FWSIM EXPECTED
set -euo pipefail
fwsim=${1:?fwsim}
expected=${2:?expected lines}
out=$("$fwsim") || { echo "$out"; echo "reports-test: fwsim failed"; exit 1; }
if ! diff -u "$expected" <(sed -n 's/^     > //p' <<<"$out"); then
  echo "reports-test: the report lines differ from $expected (- expected, + fwsim)"
  exit 1
fi
# A block starts with the phase and the module; every report line in it names that module.
misplaced=$(awk '/^(PEI|DXE|SMM)  /{module=$2; next} /^     > /{split($2, a, ":"); if (a[1] != module) print}' <<<"$out")
if [[ -n $misplaced ]]; then
  echo "reports-test: lines in another module's block:"
  echo "$misplaced"
  exit 1
fi
echo "reports-test: $(wc -l <"$expected") report lines, each in its module's block"
