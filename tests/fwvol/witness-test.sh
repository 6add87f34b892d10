#!/usr/bin/env bash
# usage: witness-test.sh FWVOL IMAGE_DIR WORK_DIR
# What fwvol writes, read by UEFIExtract: FFS files of every kind we make, a volume rebased for
# XIP, nested and LZMA-compressed volumes, and OVMF's flash image after an insertion into its
# compressed PEI volume, each checked by uefiextract-check.sh.
set -euo pipefail
fwvol=$1 images=$2 work=$3
here=$(cd "$(dirname "$0")" && pwd)
check() { "$here/uefiextract-check.sh" --fwvol "$fwvol" "$@"; }
te=$images/IA32/StatusClearPei.te pe=$images/X64/RecordRelayDxe.efi
for f in "$te" "$pe"; do [[ -f $f ]] || { echo "witness-test: $f is not built (./build.sh builds the images)"; exit 1; }; done
rm -rf "$work" && mkdir -p "$work" && cd "$work"

P=6E1F3C2A-0001-4C4B-9F00-000000000001 D=6E1F3C2A-0002-4C4B-9F00-000000000002
S=6E1F3C2A-0003-4C4B-9F00-000000000003 F=4F1DA437-D286-4C22-88CB-4415E7999F81
L=6E1F3C2A-0005-4C4B-9F00-000000000005 V=6E1F3C2A-0006-4C4B-9F00-000000000006
head -c 5000 /dev/urandom >blob.bin
"$fwvol" ffs --type peim --guid $P --name Pei --version 1.0 --depex "EFI_PEI_READ_ONLY_VARIABLE2_PPI AND PCD_PPI" --te "$te" -o pei.ffs
"$fwvol" ffs --type driver --guid $D --name Dxe --version 2.1 --depex "RecordSourceProtocol OR NOT TRUE" --pe32 "$pe" -o dxe.ffs
"$fwvol" ffs --type smm --guid $S --name Mm --version 1.0 --depex "EFI_SMM_SW_DISPATCH2_PROTOCOL" --pe32 "$pe" -o mm.ffs
"$fwvol" ffs --type freeform --guid $F --name Firmware --raw blob.bin -o fw.ffs
"$fwvol" ffs --type driver --guid $L --name Packed --depex TRUE --pe32 "$pe" --guided-lzma -o lzma.ffs

check pei.ffs "$P:06:Pei:PEI dependency,TE image,UI,Version"
check dxe.ffs "$D:07:Dxe:DXE dependency,PE32 image,UI,Version"
check mm.ffs "$S:0A:Mm:MM dependency,PE32 image,UI,Version"
check fw.ffs "$F:02:Firmware:UI,Raw"
check lzma.ffs "$L:07:Packed:GUID defined,UI"

"$fwvol" fv --name-guid 6E1F3C2A-00F0-4C4B-9F00-0000000000F0 --base 0xFFF00000 -o inner.fv pei.ffs dxe.ffs mm.ffs fw.ffs lzma.ffs
check inner.fv "$P:06:Pei" "$D:07:Dxe" "$S:0A:Mm" "$F:02:Firmware" "$L:07:Packed"
"$fwvol" ffs --type fvimage --guid $V --fv inner.fv --guided-lzma -o nested.ffs
"$fwvol" fv --name-guid 6E1F3C2A-00F1-4C4B-9F00-0000000000F1 --size 0x20000 -o outer.fv nested.ffs
check outer.fv "$V:0B" "$P:06:Pei" "$L:07:Packed"

ovmf=/usr/share/OVMF/OVMF_CODE_4M.secboot.fd
if [[ -f $ovmf ]]; then
  "$fwvol" insert "$ovmf" --volume 6938079B-B503-4E3D-9D24-B28337A25806 -o pei.fd pei.ffs
  "$fwvol" insert pei.fd --volume 7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1 -o platform.fd dxe.ffs mm.ffs fw.ffs
  check platform.fd "$P:06:Pei:PEI dependency,TE image,UI,Version" "$D:07:Dxe" "$S:0A:Mm" "$F:02:Firmware:UI,Raw"
  "$here/ovmf-files-check.sh" "$fwvol" platform.fd
fi
echo "witness-test: UEFIExtract read everything fwvol wrote"
