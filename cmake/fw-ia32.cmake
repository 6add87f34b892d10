# 32-bit firmware images (PEI): PE32 through clang and lld-link, then TE by tools/te-convert.
set(FW_ARCH IA32)
set(FW_TARGET i686-unknown-windows)
include(${CMAKE_CURRENT_LIST_DIR}/fw-common.cmake)
