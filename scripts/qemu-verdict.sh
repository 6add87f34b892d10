# Sourced by the scripts that boot firmware under QEMU and judge the run by a verdict line on the
# serial console (tests/ovmf/run-ovmf.sh, scripts/run-platform.sh).

# The console reaches the serial port through a terminal emulation: drop its escape sequences
# and carriage returns so that lines compare as plain text.
plain_log() { sed -e 's/\x1b\[[0-9;?=]*[A-Za-z]//g' -e 's/\x1b[()][A-Za-z0-9]//g' -e 's/\r//g' "$1"; }

# watch_verdict PID LOG TAG: waits for QEMU (PID) to end. A run that hangs after its verdict, or
# that died in a CPU exception, is not left to the time limit. Sets crashed=1 on an exception.
watch_verdict() {
  local pid=$1 log=$2 tag=$3 ended=""
  crashed=0
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    if [[ -z $ended ]]; then
      if plain_log "$log" | grep -qaF -- "$tag: "; then
        ended=$SECONDS
      elif plain_log "$log" | grep -qaE '!!!! .*Exception'; then
        crashed=1
        ended=$((SECONDS - 7))  # leave a moment for the register dump
      fi
    elif ((SECONDS - ended > 10)); then
      kill "$pid" 2>/dev/null || true
    fi
  done
}

# judge_verdict NAME TAG LOG STATUS ELAPSED LIMIT QEMU_OUT LINES: prints the result and returns
# 0 on a "TAG: PASS" line without any "TAG: FAIL" one; otherwise says why, with the end of the
# QEMU output and LINES lines of the console. STATUS is QEMU's exit status under timeout.
judge_verdict() {
  local name=$1 tag=$2 log=$3 status=$4 elapsed=$5 limit=$6 qemu_out=$7 lines=$8
  local clean verdicts fail_line line reason passed=0
  clean=$(plain_log "$log")
  verdicts=$(grep -aF -- "$tag: " <<<"$clean" | sed 's/[[:space:]]*$//' || true)
  fail_line=$(grep -aF -- "$tag: FAIL" <<<"$verdicts" | head -n1 || true)
  while IFS= read -r line; do
    [[ $line == *"$tag: PASS" ]] && passed=1
  done <<<"$verdicts"
  if [[ -z $fail_line ]] && ((passed)); then
    echo "$name: $tag: PASS (${elapsed}s)"
    return 0
  fi
  if [[ -n $fail_line ]]; then
    reason=${fail_line#*"$tag: "}
  elif ((crashed)); then
    reason="no verdict, CPU exception (stopped after ${elapsed}s)"
  elif ((status == 124 || status == 137)); then
    reason="no verdict within ${limit}s"
  else
    reason="no verdict (QEMU exit status $status after ${elapsed}s)"
  fi
  echo "$name: $tag: $reason"
  if [[ -s $qemu_out ]]; then
    echo "---- QEMU output"
    tail -n 20 "$qemu_out"
  fi
  echo "---- serial console, last $lines lines"
  tail -n "$lines" <<<"$clean"
  return 1
}
