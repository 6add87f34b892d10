# Sourced, not run: the environment in which EDK2's BaseTools (fetch-edk2-tools.sh) run.
#   edk2_env TREE WORKSPACE PACKAGE_DIR...
# TREE is the fetched edk2 tree, WORKSPACE the folder that receives Conf/ and Build/, and each
# PACKAGE_DIR a folder holding packages the platform names (ours: build/edk2, tests/edk2).
edk2_env() {
  local tree=$1 ws=$2 f
  shift 2
  mkdir -p "$ws/Conf"
  # What edksetup.sh would copy: the build's configuration from BaseTools' templates.
  for f in target tools_def build_rule; do
    cp "$tree/BaseTools/Conf/$f.template" "$ws/Conf/$f.txt"
  done
  export WORKSPACE=$ws CONF_PATH=$ws/Conf EDK_TOOLS_PATH=$tree/BaseTools PYTHON_COMMAND=python3
  export PACKAGES_PATH=$(IFS=:; echo "$*:$tree")
  export PATH=$tree/BaseTools/BinWrappers/PosixLike:$PATH
  unset MAKEFLAGS
}
