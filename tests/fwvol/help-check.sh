#!/usr/bin/env bash
# usage: help-check.sh FWVOL — every option and positional of every fwvol subcommand says in
# --help what it does: a line of the Options or Positionals list that ends after the option's
# name and type, with no description beside it or on the line below, fails.
set -euo pipefail
fwvol=${1:?usage: help-check.sh FWVOL}
bad=0
for sub in ffs fv list extract insert depex; do
  help=$("$fwvol" "$sub" --help)
  # An option line starts with two spaces; its description follows the name column after two or
  # more spaces, or, when the name fills the column, on the next line indented past it.
  missing=$(awk '
    /^(Options|Positionals):/ { inlist = 1; next }
    /^$/ { inlist = 0 }
    inlist && /^  [^ ]/ {
      if (pending != "") print pending
      pending = ($0 ~ /[^ ]  +[^ ]/) ? "" : $0
      next
    }
    inlist && /^   +[^ ]/ { pending = ""; next }
    END { if (pending != "") print pending }' <<<"$help")
  if [[ -n $missing ]]; then
    echo "help-check: fwvol $sub: options without a description:" >&2
    echo "$missing" >&2
    bad=1
  fi
done
[[ $bad == 0 ]] && echo "help-check: every fwvol option has a description"
exit $bad
