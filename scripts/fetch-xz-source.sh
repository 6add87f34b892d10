#!/usr/bin/env bash
# Fetches and unpacks Debian's xz-utils source package into DEST (default build/sources/xz-utils)
# for the firmware build of liblzma's decoder. apt runs with a configuration of its own in DEST,
# so the machine's sources are never touched; apt checks the files against the signed index.
# Runs once: a stamp names the unpacked tree, and later calls only print it.
set -euo pipefail

dest=$(realpath -m "${1:-$(dirname "$0")/../build/sources/xz-utils}")
stamp=$dest/unpacked
if [ -f "$stamp" ] && [ -d "$(cat "$stamp")/src/liblzma" ]; then
  cat "$stamp"
  exit 0
fi

apt_dir=$dest/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
echo 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main' \
  > "$apt_dir/sources.list"
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1
  -o APT::Sandbox::User="$(id -un)"
)
cd "$dest"
apt-get "${apt_options[@]}" -qq update >&2
apt-get "${apt_options[@]}" -qq source --download-only xz-utils >&2

dsc=$(ls -1 xz-utils_*.dsc | sort -V | tail -n 1)
tree=$dest/$(basename "$dsc" .dsc)
rm -rf "$tree"
# Debian's patches included: the firmware gets the same decoder as the distribution.
dpkg-source --no-check -x "$dsc" "$tree" >&2
echo "$tree" > "$stamp"
echo "$tree"
