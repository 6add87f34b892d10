#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and only those that are missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang lld llvm           # host and firmware toolchains
  libgtest-dev googletest libbenchmark-dev       # tests and benchmarks
  nlohmann-json3-dev libcli11-dev liblzma-dev    # libraries of the emulator and tools
  xz-utils dpkg-dev debian-archive-keyring       # test streams; Debian sources of the decoder
  patchutils patch                               # Debian patches to the decoder sources, if any
  qemu-system-x86 ovmf mtools                    # real-firmware tests
  jq                                             # make-platform.sh reads fwvol's listing
  tshark                                         # reads the HCI traffic fwsim writes
  uefitool-cli                                   # UEFIExtract: independent parser of our FFS files and volumes
  libclang-rt-14-dev                             # libFuzzer for the fuzz targets
  libunicorn-dev                                 # the emulated CPU that runs the shipped images
  libcapstone-dev                                # decodes the shipped images' instructions in image mode
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
