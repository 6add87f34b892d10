#!/usr/bin/env bash
# usage: scripts/image-coverage.sh [--records DIR] [--gaps]
# Which instructions of the shipped images the test suite ran: merges the block records image
# mode wrote during ./test.sh (build/image-coverage by default) and prints, per image,
#   <Module>: <P>% of instructions, <F> of <N> functions
# See scripts/image-coverage.py --help for the options.
set -euo pipefail
exec python3 "$(dirname "$0")/image-coverage.py" "$@"
