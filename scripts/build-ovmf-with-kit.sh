#!/usr/bin/env bash
# Builds OVMF itself from Debian's edk2 source package with the kit's modules (build/edk2) listed
# in its DSC and FDF, the way an integrator adds them: the SMM variant with Secure Boot and the
# options Debian builds its OVMF_CODE_4M.secboot.fd with. With --boot APP the image is then booted
# with APP (ShippedCheck) as the boot application, which judges that OVMF's own PEI, DXE and SMM
# cores dispatched our modules. Takes minutes (about 8 on two cores); run by edk2.Ovmf, which
# ./test.sh leaves out unless asked.
# usage: build-ovmf-with-kit.sh [--boot APP [run-platform.sh options...]]
# The image: build/ovmf-kit/Build/Ovmf3264/RELEASE_GCC5/FV/OVMF_CODE.fd (and OVMF_VARS.fd).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
app=
if [[ ${1:-} == --boot ]]; then app=$(realpath "${2:?--boot needs an application}"); shift 2; fi
[[ -d $repo/build/edk2/PchModulesPkg ]] || { echo "build-ovmf-with-kit: no kit in build/edk2 (run ./build.sh)" >&2; exit 1; }
tree=$("$repo/scripts/fetch-edk2-tools.sh")
ws=$repo/build/ovmf-kit
. "$repo/scripts/edk2-env.sh"
edk2_env "$tree" "$ws" "$repo/build/edk2"

# The integrator's lines, added to copies of OVMF's DSC and FDF beside the originals (the FDF
# names its includes relative to its own folder).
dsc=$tree/OvmfPkg/OvmfPkgIa32X64PchKit.dsc fdf=$tree/OvmfPkg/OvmfPkgIa32X64PchKit.fdf
sed 's|^\( *FLASH_DEFINITION *=\).*|\1 OvmfPkg/OvmfPkgIa32X64PchKit.fdf|' "$tree/OvmfPkg/OvmfPkgIa32X64.dsc" > "$dsc"
cat >> "$dsc" <<'LINES'

[Components.IA32]
  PchModulesPkg/PcdShimPei/PcdShimPei.inf
  PchModulesPkg/StatusClearPei/StatusClearPei.inf
  PchModulesPkg/SetupOptionsPei/SetupOptionsPei.inf
  PchModulesPkg/RootPortMulticastPei/RootPortMulticastPei.inf

[Components.X64]
  PchModulesPkg/RecordRelayDxe/RecordRelayDxe.inf
  PchModulesPkg/Vantrel/Vantrel.inf
  PchModulesPkg/SmmProviderMux/SmmProviderMux.inf
  PchModulesPkg/ApmSwSmiSmm/ApmSwSmiSmm.inf
LINES
# PEI: after PlatformPei, which installs permanent memory (the shim must follow it; see the
# shim's README in the kit). DXE and SMM: anywhere in DXEFV, here ahead of the logo driver.
awk '
  { print }
  /^INF +OvmfPkg\/PlatformPei\/PlatformPei.inf/ {
    print "INF  RuleOverride = PCHKIT PchModulesPkg/PcdShimPei/PcdShimPei.inf"
    print "INF  RuleOverride = PCHKIT PchModulesPkg/StatusClearPei/StatusClearPei.inf"
    print "INF  RuleOverride = PCHKIT PchModulesPkg/SetupOptionsPei/SetupOptionsPei.inf"
    print "INF  RuleOverride = PCHKIT PchModulesPkg/RootPortMulticastPei/RootPortMulticastPei.inf"
    pei = 1
  }
  /^INF +MdeModulePkg\/Logo\/LogoDxe.inf/ && !dxe {
    print "INF  RuleOverride = PCHKIT PchModulesPkg/RecordRelayDxe/RecordRelayDxe.inf"
    print "INF  RuleOverride = PCHKIT PchModulesPkg/Vantrel/Vantrel.inf"
    print "INF  RuleOverride = PCHKIT PchModulesPkg/SmmProviderMux/SmmProviderMux.inf"
    print "INF  RuleOverride = PCHKIT PchModulesPkg/ApmSwSmiSmm/ApmSwSmiSmm.inf"
    dxe = 1
  }
  END {
    print ""
    print "!include PchModulesPkg/PchModulesRules.fdf.inc"
    if (!pei || !dxe) exit 1
  }
' "$tree/OvmfPkg/OvmfPkgIa32X64.fdf" > "$fdf" || { echo "build-ovmf-with-kit: OVMF's FDF lacks the lines the kit's go after" >&2; exit 1; }

# Debian's options for OVMF_CODE_4M.secboot.fd (its debian/rules).
flags=(-DNETWORK_HTTP_BOOT_ENABLE=TRUE -DNETWORK_IP6_ENABLE=TRUE -DNETWORK_TLS_ENABLE -DSECURE_BOOT_ENABLE=TRUE
       -DTPM2_ENABLE=TRUE -DFD_SIZE_4MB -DSMM_REQUIRE=TRUE)
log=$ws/build.log
start=$(date +%s)
if ! (cd "$ws" && build -a IA32 -a X64 -t GCC5 -b RELEASE -n "$(nproc)" -p OvmfPkg/OvmfPkgIa32X64PchKit.dsc "${flags[@]}") >"$log" 2>&1; then
  tail -n 30 "$log"
  echo "build-ovmf-with-kit: EDK2's build failed (the whole log: $log)" >&2
  exit 1
fi
fv=$ws/Build/Ovmf3264/RELEASE_GCC5/FV
echo "build-ovmf-with-kit: $fv/OVMF_CODE.fd built in $(($(date +%s) - start)) s"
[[ -n $app ]] || exit 0
OVMF_VARS=$fv/OVMF_VARS.fd exec "$repo/tests/platform/run-shipped.sh" "$fv/OVMF_CODE.fd" "$app" "$@"
