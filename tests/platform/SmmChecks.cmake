# What a boot application needs to link RunSmmChecks (tests/platform/SmmChecks.h):
#   add_firmware_module(... SOURCES ... CheckReport.cpp ${SMM_CHECK_SOURCES}
#                       INCLUDES ... ${SMM_CHECK_INCLUDES} DEFINITIONS ... ${SMM_CHECK_DEFINITIONS})
# The APM codes come from the same cache settings ApmSwSmiSmm is built with.
set(SMM_CHECK_SOURCES ${CMAKE_SOURCE_DIR}/tests/platform/SmmChecks.cpp)
set(SMM_CHECK_INCLUDES ${CMAKE_SOURCE_DIR}/tests/platform ${CMAKE_SOURCE_DIR}/tests/ovmf
    ${CMAKE_SOURCE_DIR}/tests/fw-doubles/smm)
set(SMM_CHECK_DEFINITIONS ${APM_CODE_DEFINITIONS})
