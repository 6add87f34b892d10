# 64-bit firmware images (DXE, SMM): PE32+ through clang and lld-link.
set(FW_ARCH X64)
set(FW_TARGET x86_64-unknown-windows)
include(${CMAKE_CURRENT_LIST_DIR}/fw-common.cmake)
