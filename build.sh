#!/usr/bin/env bash
# Builds the host tools and tests, the X64 and IA32 firmware images and the platform images that
# carry them, then boots the emulated reference platform with every module and prints what each
# did.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

build() { ./scripts/build-preset.sh "$1"; }

# The host build comes first: the IA32 images need its TE converter.
build host
build fuzz
build fw-x64
build fw-ia32

echo
echo "Images:"
find build/images -type f \( -name '*.efi' -o -name '*.te' -o -name '*.ffs' \) -printf '  %p (%s bytes)\n' | sort
echo
./scripts/make-platform.sh
echo
build/host/tools/fwsim/fwsim
