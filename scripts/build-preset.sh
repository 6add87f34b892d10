#!/usr/bin/env bash
# usage: build-preset.sh PRESET — configures the preset's build tree if its build files are missing,
# then builds it. Run from the source tree. A configure that failed (the decoder fetch without
# network, say) leaves CMakeCache.txt and no build.ninja, so the build files, not the cache, say
# whether to configure.
set -euo pipefail
preset=${1:?usage: build-preset.sh PRESET}
[ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
