#!/usr/bin/env bash
# lld-link for images that run in place: they need 32-byte section alignment, which lld-link
# always warns about ("/align specified without /driver"). That one line is dropped so that any
# other linker warning stands out; everything else, and the exit status, pass through.
set -o pipefail
lld-link "$@" 2> >(grep -v -F '/align specified without /driver' >&2)
