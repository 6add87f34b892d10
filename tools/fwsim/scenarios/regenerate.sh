#!/usr/bin/env bash
# Writes the expected report of every example scenario from what fwsim prints now. Run it after a
# change to fwsim's report that is meant, and read the difference before committing it.
#   tools/fwsim/scenarios/regenerate.sh [FWSIM]   (default: build/host/tools/fwsim/fwsim)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fwsim=${1:-$here/../../../build/host/tools/fwsim/fwsim}
for scenario in "$here"/*.json; do
  "$fwsim" --scenario "$scenario" > "${scenario%.json}.report" || true
  echo "wrote ${scenario%.json}.report"
done
