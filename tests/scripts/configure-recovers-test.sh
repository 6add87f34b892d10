#!/usr/bin/env bash
# usage: configure-recovers-test.sh BUILD_PRESET_SCRIPT
# A configure that fails leaves CMakeCache.txt without build.ninja; the next build must configure
# again and succeed once the cause is gone, not stop at ninja's "loading 'build.ninja'".
set -euo pipefail
script=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
cat > CMakePresets.json <<'JSON'
{"version": 6,
 "configurePresets": [{"name": "p", "generator": "Ninja", "binaryDir": "${sourceDir}/build/p"}],
 "buildPresets": [{"name": "p", "configurePreset": "p"}]}
JSON
cat > CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(recover NONE)
if(EXISTS ${CMAKE_SOURCE_DIR}/offline)
  message(FATAL_ERROR "no network")
endif()
add_custom_target(built ALL COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/built)
CMAKE
touch offline
if "$script" p >log 2>&1; then echo "FAIL: the failing configure was not reported"; exit 1; fi
[ -f build/p/CMakeCache.txt ] && [ ! -f build/p/build.ninja ] || { echo "FAIL: not the state a failed configure leaves"; exit 1; }
rm offline
if ! "$script" p >log 2>&1; then echo "FAIL: the build after the failed configure:"; cat log; exit 1; fi
[ -f build/p/built ] || { echo "FAIL: nothing was built"; exit 1; }
echo "PASS: configured again after a failed configure, then built"
