#!/usr/bin/env bash
# usage: btsnoop-test.sh FWSIM WORKDIR
# The reference boot's HCI traffic, written as btsnoop, must read back in tshark as the same
# packets: the probe first, the download on the ACL path, the ReadyToBoot command last.
set -euo pipefail
fwsim=$1 work=$2
rm -rf "$work" && mkdir -p "$work" && cd "$work"
fail() { echo "FAIL: $*" >&2; exit 1; }

"$fwsim" --btsnoop hci.btsnoop > boot.txt || fail "fwsim: $(tail -3 boot.txt)"
written=$(sed -n 's/^\([0-9]*\) HCI packets written to .*/\1/p' boot.txt)
[[ -n $written ]] || fail "fwsim did not say how many packets it wrote"
frames=$(tshark -r hci.btsnoop -T fields -e frame.number 2>/dev/null | wc -l)
[[ $frames -eq $written ]] || fail "tshark read $frames frames, fwsim wrote $written"
mapfile -t commands < <(tshark -r hci.btsnoop -Y bthci_cmd -T fields -e bthci_cmd.opcode 2>/dev/null)
[[ ${commands[0]} == 0x0c03 ]] || fail "first command ${commands[0]}, expected the reset probe 0x0c03"
[[ ${commands[1]} == 0xfc05 ]] || fail "second command ${commands[1]}, expected 0xfc05"
[[ ${commands[-1]} == 0xfc01 ]] || fail "last command ${commands[-1]}, expected 0xfc01"
downloaded=$(sed -n 's/.*download: \([0-9]*\) packets.*/\1/p' boot.txt)
acl=$(tshark -r hci.btsnoop -Y 'hci_h4.type == 0x02' -T fields -e frame.number 2>/dev/null | wc -l)
[[ $acl -eq $downloaded && $acl -gt 5 ]] || fail "tshark saw $acl ACL frames, the boot sent $downloaded download packets"
echo "PASS: $frames frames, ${#commands[@]} commands, $acl download packets"
