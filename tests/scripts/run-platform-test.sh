#!/usr/bin/env bash
# run-platform.sh exits 0 only when the boot reached what the run waits for: the firmware powering
# off, or the --until text. A stand-in for QEMU writes the serial console and then powers off,
# hangs or fails, as it is told through FAKE_QEMU.
set -euo pipefail
run=$(realpath "$(dirname "$0")/../../scripts/run-platform.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cat > "$work/qemu" <<'QEMU'
#!/usr/bin/env bash
# FAKE_QEMU: "off" (prints, powers off), "hang" (prints, runs on), "shell" (prints Shell>, runs on),
# "broken" (QEMU itself fails)
for a in "$@"; do [[ $a == file:* && -z ${serial:-} ]] && serial=${a#file:}; done
case $FAKE_QEMU in
  broken) echo "qemu: could not open the flash image" >&2; exit 1 ;;
esac
printf 'BdsDxe: loading Boot0000\r\n' >> "$serial"
case $FAKE_QEMU in
  off) exit 0 ;;
  shell) printf '\033[1m\033[37mShell> \033[0m' >> "$serial" ;;
esac
exec sleep 60
QEMU
chmod +x "$work/qemu"
touch "$work/image.fd" "$work/vars.fd"
export QEMU=$work/qemu OVMF_VARS=$work/vars.fd

# CASE: FAKE_QEMU, expected status, expected line, then run-platform.sh's options.
for c in "off|0|the firmware powered off after" \
         "hang|1|FAIL: the firmware did not power off within 3s" \
         "broken|1|FAIL: QEMU ended with status 1 after" \
         "shell|0|\"Shell>\" reached after|--until|Shell>" \
         "hang|1|FAIL: \"Shell>\" did not appear within 3s|--until|Shell>" \
         "off|1|FAIL: \"Shell>\" did not appear; QEMU ended with status 0|--until|Shell>"; do
  IFS='|' read -r -a f <<<"$c"
  got=0
  FAKE_QEMU=${f[0]} "$run" --image "$work/image.fd" --timeout 3 "${f[@]:3}" > "$work/out.txt" 2>&1 || got=$?
  [[ $got -eq ${f[1]} ]] || fail "${f[0]} ${f[*]:3}: exit status $got, expected ${f[1]}: $(cat "$work/out.txt")"
  grep -qF -- "run-platform: ${f[2]}" "$work/out.txt" || fail "${f[0]} ${f[*]:3}: expected '${f[2]}', got: $(cat "$work/out.txt")"
  grep -q "BdsDxe: loading Boot0000" "$work/out.txt" || [[ ${f[0]} == broken ]] || fail "${f[0]}: no serial console shown"
done
if "$run" --image "$work/image.fd" --tag X --until Y > "$work/out.txt" 2>&1; then fail "--tag with --until accepted"; fi
echo ok
