# Sourced, not run: fetches Debian source packages with an apt configuration of its own, made
# from the machine's package sources, so that those are never touched; apt checks the files
# against the signed index. Used by fetch-xz-source.sh and fetch-edk2-tools.sh.
#
#   debian_source_found STAMP DEST CHECK   prints the tree STAMP names (relative to DEST, so that
#                                 a copied build tree uses its own copy) if DEST/tree/CHECK exists
#   debian_source_setup DEST      makes the private configuration in DEST/apt (sets apt_options)
#   debian_source_download PKG    downloads the newest version of PKG that the mirror serves into
#                                 the current directory; sets fetched (its version), orig and
#                                 debian (its tarballs)

debian_source_found() {
  local stamp=$1 dest=$2 check=$3 name
  [ -f "$stamp" ] || return 1
  name=$(cat "$stamp")
  # An older stamp's whole path is taken only when it lies in DEST.
  name=${name#"$dest"/}
  case $name in '' | . | .. | */*) return 1 ;; esac
  [ -e "$dest/$name/$check" ] || return 1
  echo "$dest/$name"
}

debian_source_setup() {
  local apt_dir=$1/apt
  rm -rf "$apt_dir/sources.list.d"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"

  # The source entries are the machine's own package sources turned into deb-src, so the source
  # package comes from whatever mirror the machine installs from: one-line "deb" entries of
  # sources.list and sources.list.d/*.list, and the deb822 stanzas of sources.list.d/*.sources whose
  # Types include deb (stanzas with Enabled: no are left out).
  local etc=${APT_ETC:-/etc/apt} list sources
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
    echo "$(basename "$0"): the machine has no deb entries in $etc to fetch sources from" >&2
    return 1
  fi
  apt_options=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
    -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o Debug::NoLocking=1
    -o APT::Sandbox::User="$(id -un)"
  )
  # Lists older than a day are refreshed; every fetch shares them.
  if [ -z "$(find "$apt_dir/lists" -maxdepth 1 -name '*Sources*' -mtime -1 -print -quit)" ]; then
    apt-get "${apt_options[@]}" -qq update >&2
  fi
}

debian_source_download() {
  local package=$1 version versions upstream
  # The newest version first; a mirror that lists a version it does not serve yet (a fresh security
  # upload) costs one try, and the next older version is taken.
  mapfile -t versions < <(apt-cache "${apt_options[@]}" madison "$package" | awk -F'|' '$3 ~ /Sources/ { gsub(/ /, "", $2); print $2 }' | sort -u -V -r)
  [ ${#versions[@]} -ne 0 ] || { echo "$(basename "$0"): no source package $package in the package sources" >&2; return 1; }
  fetched=
  # apt's own report of a failed try (lines of 404s) is kept in a log and shown only when no version
  # could be fetched; the versions passed over are told in one line.
  local log skipped=()
  log=$(mktemp)
  for version in "${versions[@]}"; do
    if apt-get "${apt_options[@]}" -qq source --download-only "$package=$version" >"$log" 2>&1; then
      fetched=$version
      break
    fi
    skipped+=("$version")
    rm -f ./*
  done
  [ -n "$fetched" ] || { cat "$log" >&2; rm -f "$log"; echo "$(basename "$0"): no version of $package could be fetched" >&2; return 1; }
  rm -f "$log"
  [ ${#skipped[@]} -eq 0 ] ||
    echo "$(basename "$0"): $package $fetched, the newest served; ${#skipped[@]} newer listed but not served (${skipped[0]} to ${skipped[-1]})" >&2
  upstream=${fetched#*:}
  upstream=${upstream%-*}
  orig=$(ls -1 "${package}_${upstream}".orig.tar.* | grep -v '\.asc$')
  debian=$(ls -1 "${package}_${upstream}"-*.debian.tar.* 2>/dev/null || true)
}
