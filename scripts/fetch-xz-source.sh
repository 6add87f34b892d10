#!/usr/bin/env bash
# Fetches and unpacks Debian's xz-utils source package into DEST (default build/sources/xz-utils)
# for the firmware build of liblzma's decoder. apt runs with a configuration of its own in DEST,
# made from the machine's package sources, so those are never touched; apt checks the files
# against the signed index.
# Runs once: a stamp names the unpacked tree, and later calls only print it.
set -euo pipefail

dest=$(realpath -m "${1:-$(dirname "$0")/../build/sources/xz-utils}")
stamp=$dest/unpacked
if [ -f "$stamp" ] && [ -d "$(cat "$stamp")/src/liblzma" ]; then
  cat "$stamp"
  exit 0
fi

apt_dir=$dest/apt
rm -rf "$apt_dir/sources.list.d"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"

# The source entries are the machine's own package sources turned into deb-src, so the source
# package comes from whatever mirror the machine installs from: one-line "deb" entries of
# sources.list and sources.list.d/*.list, and the deb822 stanzas of sources.list.d/*.sources whose
# Types include deb (stanzas with Enabled: no are left out).
etc=${APT_ETC:-/etc/apt}
for list in "$etc/sources.list" "$etc"/sources.list.d/*.list; do
  [ -f "$list" ] || continue
  sed -n -E 's/^[[:space:]]*deb([[:space:]]+)/deb-src\1/p' "$list"
done > "$apt_dir/sources.list"
for sources in "$etc"/sources.list.d/*.sources; do
  [ -f "$sources" ] || continue
  awk '
    function flush() {
      if (stanza != "" && deb && !disabled) { printf "%s%s", sep, stanza; sep = "\n" }
      stanza = ""; deb = 0; disabled = 0
    }
    /^[[:space:]]*$/ { flush(); next }
    /^#/ { next }
    tolower($1) == "types:" {
      for (i = 2; i <= NF; ++i) if ($i == "deb") deb = 1
      stanza = stanza "Types: deb-src\n"; next
    }
    tolower($1) == "enabled:" && tolower($2) == "no" { disabled = 1 }
    { stanza = stanza $0 "\n" }
    END { flush() }
  ' "$sources" > "$apt_dir/sources.list.d/$(basename "$sources")"
done
if ! grep -qs '^deb-src' "$apt_dir/sources.list" && ! grep -qs '^Types: deb-src' "$apt_dir"/sources.list.d/*.sources; then
  echo "fetch-xz-source: the machine has no deb entries in $etc to fetch sources from" >&2
  exit 1
fi
apt_options=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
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
