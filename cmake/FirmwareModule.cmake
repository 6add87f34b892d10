# add_firmware_module(NAME <name> KIND <DXE_DRIVER|DXE_RUNTIME_DRIVER|DXE_SMM_DRIVER|UEFI_APPLICATION|PEIM>
#                     SOURCES ... [INCLUDES ...] [DEFINITIONS ...] [SMRAM_RANGE_TABLE] [TEST_IMAGE]
#                     [FILE_GUID <guid> DEPEX "<expression>" [VERSION <string>]] [USES <usage>:<name>...])
#
# DXE_SMM_DRIVER: PE32+ of the boot-service-driver subsystem with the SMM entry glue and SMRAM
# pool. SMRAM_RANGE_TABLE keeps the SMM access protocol's range table so that pool release can
# tell SMRAM buffers from boot-services ones.
#
# Firmware build: links the module with the platform layer into an image of its phase and
# places it in ${IMAGE_DIR}/<ARCH>/ (PE32+ .efi for X64, TE for IA32).
# With FILE_GUID the firmware build also packs the image as <Name>.ffs beside it (fwvol, from the
# host build): the file named by that GUID, its dependency section (PEI, DXE or MM by KIND; none
# for applications), the image, the user-interface name <Name> and a version section (VERSION,
# else FIRMWARE_VERSION).
# A shipped module with FILE_GUID also gets <Name>.module beside its image: what the EDK2 kit
# (tools/edk2-kit, build/edk2/) states of it. USES names the GUIDs and PCDs it publishes or
# consumes by their C names, each with its EDK2 usage: CONSUMES, SOMETIMES_CONSUMES, PRODUCES,
# SOMETIMES_PRODUCES or NOTIFY (NOTIFY:gRecordMuxProtocolGuid; a PCD by its name, PcdBootFlagWasSet).
# Host build: a loadable library <name>.so in ${CMAKE_BINARY_DIR}/modules that the emulator
# opens afresh for every load.

set(PLATFORM_DIR ${CMAKE_SOURCE_DIR}/platform)
set(PLATFORM_BASE_SOURCES
    ${PLATFORM_DIR}/base/Memory.cpp
    ${PLATFORM_DIR}/base/String.cpp
    ${PLATFORM_DIR}/base/Print.cpp)

set(FW_COMMON_FLAGS
    -ffreestanding -fno-builtin -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
    -ffunction-sections -fdata-sections -fshort-wchar -mno-red-zone -mno-stack-arg-probe -mno-mmx -mno-sse -Os -g0
    -Wall -Wextra -Werror -Wno-unused-parameter)
set(HOST_MODULE_FLAGS -fvisibility=hidden -fno-exceptions -fno-rtti -funwind-tables -Wall -Wextra -Werror
    -Wno-unused-parameter -DEFI_HOST_BUILD)

function(add_firmware_module)
  cmake_parse_arguments(M "TEST_IMAGE;SMRAM_RANGE_TABLE" "NAME;KIND;FILE_GUID;DEPEX;VERSION" "SOURCES;INCLUDES;DEFINITIONS;USES"
                        ${ARGN})
  if(M_FILE_GUID AND NOT M_KIND STREQUAL "UEFI_APPLICATION" AND NOT DEFINED M_DEPEX)
    # A driver without a dependency section is dispatched by rules of the core, not by ours.
    message(FATAL_ERROR "${M_NAME}: FILE_GUID needs a DEPEX")
  endif()
  if(NOT M_VERSION)
    set(M_VERSION ${FIRMWARE_VERSION})
  endif()
  set(out_dir ${IMAGE_DIR})
  if(M_TEST_IMAGE)
    # Drivers and applications that only tests load stay out of the shipped images.
    set(out_dir ${TEST_IMAGE_DIR})
  endif()
  if(M_KIND STREQUAL "PEIM")
    set(glue ${PLATFORM_DIR}/entry/PeiEntry.cpp)
    set(arch IA32)
    set(subsystem efi_boot_service_driver)
    set(file_type peim)
  elseif(M_KIND STREQUAL "DXE_SMM_DRIVER")
    set(glue ${PLATFORM_DIR}/entry/DxeGlobals.cpp ${PLATFORM_DIR}/entry/SmmEntry.cpp ${PLATFORM_DIR}/base/SmmPool.cpp)
    if(M_SMRAM_RANGE_TABLE)
      list(APPEND glue ${PLATFORM_DIR}/entry/SmramRangeTable.cpp)
    else()
      list(APPEND glue ${PLATFORM_DIR}/entry/SmramRangeNone.cpp)
    endif()
    set(arch X64)
    set(subsystem efi_boot_service_driver)
    set(file_type smm)
  else()
    set(glue ${PLATFORM_DIR}/entry/DxeGlobals.cpp ${PLATFORM_DIR}/base/DxePool.cpp)
    set(arch X64)
    set(file_type driver)
    if(M_KIND STREQUAL "DXE_RUNTIME_DRIVER")
      list(APPEND glue ${PLATFORM_DIR}/entry/RuntimeDxeEntry.cpp)
      set(subsystem efi_runtime_driver)
    elseif(M_KIND STREQUAL "UEFI_APPLICATION")
      list(APPEND glue ${PLATFORM_DIR}/entry/DxeEntry.cpp)
      set(subsystem efi_application)
      set(file_type app)
    else()
      list(APPEND glue ${PLATFORM_DIR}/entry/DxeEntry.cpp)
      set(subsystem efi_boot_service_driver)
    endif()
  endif()
  set(includes ${PLATFORM_DIR}/include ${PLATFORM_DIR}/io ${PLATFORM_DIR}/entry ${CMAKE_SOURCE_DIR}/include
      ${CMAKE_CURRENT_SOURCE_DIR} ${M_INCLUDES})

  # The shipped modules, whatever this build's architecture: the debug platform image reports
  # those that never ran.
  if(NOT M_TEST_IMAGE AND M_FILE_GUID)
    set_property(GLOBAL APPEND PROPERTY SHIPPED_MODULES "${M_NAME}|${M_FILE_GUID}|${file_type}")
  endif()
  if(FW_ARCH AND NOT FW_ARCH STREQUAL arch)
    return()
  endif()
  _firmware_module_target(${M_NAME} ${out_dir} "" "" modules)
  if(FW_ARCH AND NOT M_TEST_IMAGE AND M_FILE_GUID)
    # The linked PE32 goes into the kit as well: EDK2 makes its TE sections itself.
    list(JOIN M_USES " " uses)
    file(GENERATE OUTPUT ${out_dir}/${arch}/${M_NAME}.module CONTENT
"name=${M_NAME}
kind=${M_KIND}
arch=${arch}
guid=${M_FILE_GUID}
depex=${M_DEPEX}
version=${M_VERSION}
pe32=$<TARGET_FILE:${M_NAME}>
ffs=${out_dir}/${arch}/${M_NAME}.ffs
uses=${uses}
")
  endif()
  # The debug variant of a shipped module: the same module with its reports compiled in, in a
  # folder of its own, so that the release image stays what it is without them.
  if(NOT M_TEST_IMAGE AND M_FILE_GUID AND DEBUG_REPORTS)
    if(M_KIND STREQUAL "PEIM")
      set(report_phase Pei)
    elseif(M_KIND STREQUAL "DXE_SMM_DRIVER")
      set(report_phase Smm)
    else()
      set(report_phase Dxe)
    endif()
    _firmware_module_target(${M_NAME}Debug ${DEBUG_IMAGE_DIR}
      "${PLATFORM_DIR}/report/DebugReportLine.cpp;${PLATFORM_DIR}/report/DebugReport${report_phase}.cpp"
      "DEBUG_REPORT_MODULE=\"${M_NAME}\"" modules-debug)
  endif()
endfunction()

# One image (or host library) of the module M_NAME, built by TARGET: placed in OUT (firmware) or
# in the host build's folder HOST_DIR, named after the module either way.
macro(_firmware_module_target target out extra_sources extra_definitions host_dir)
  if(FW_ARCH)
    add_executable(${target} ${M_SOURCES} ${extra_sources} ${glue} ${PLATFORM_BASE_SOURCES}
                   ${PLATFORM_DIR}/io/IoFirmware.cpp ${PLATFORM_DIR}/freestanding/Freestanding.cpp)
    target_include_directories(${target} PRIVATE ${includes})
    target_compile_options(${target} PRIVATE ${FW_COMMON_FLAGS})
    target_compile_definitions(${target} PRIVATE ${M_DEFINITIONS} ${extra_definitions})
    if(arch STREQUAL "X64")
      set(link_flags "-machine:x64 -dll -nodefaultlib -entry:_ModuleEntryPoint -subsystem:${subsystem} -base:0 -opt:ref -debug:none -timestamp:0")
    else()
      # Section and file alignment agree so that the TE image keeps file offsets equal to RVAs.
      set(link_flags "-machine:x86 -dll -nodefaultlib -entry:_ModuleEntryPoint -subsystem:${subsystem} -base:0 -align:32 -filealign:32 -safeseh:no -opt:ref -debug:none -timestamp:0")
    endif()
    # The link's map (where each function lies) goes beside the image for the coverage report;
    # writing it leaves the image's bytes as they are.
    string(APPEND link_flags " -map:${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
    set_target_properties(${target} PROPERTIES LINK_FLAGS "${link_flags}" OUTPUT_NAME ${target} SUFFIX .dll)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}/${arch}
      COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_BINARY_DIR}/${target}.map ${out}/${arch}/${M_NAME}.map
      VERBATIM)
    if(arch STREQUAL "X64")
      set(image ${out}/X64/${M_NAME}.efi)
      set(image_option --pe32)
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory ${out}/X64
        COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${image}
        VERBATIM)
    else()
      if(NOT TE_CONVERT)
        message(FATAL_ERROR "TE_CONVERT must name the host-built te-convert tool")
      endif()
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory ${out}/IA32
        COMMAND ${TE_CONVERT} $<TARGET_FILE:${target}> ${out}/IA32/${M_NAME}.te
        VERBATIM)
      set(image ${out}/IA32/${M_NAME}.te)
      set(image_option --te)
    endif()
    if(M_FILE_GUID)
      if(NOT FWVOL)
        message(FATAL_ERROR "FWVOL must name the host-built fwvol tool")
      endif()
      set(depex)
      if(NOT file_type STREQUAL "app")
        set(depex --depex "${M_DEPEX}")
      endif()
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${FWVOL} ffs --type ${file_type} --guid ${M_FILE_GUID} --name ${M_NAME} --version ${M_VERSION}
                ${depex} ${image_option} ${image} -o ${out}/${arch}/${M_NAME}.ffs
        VERBATIM)
    endif()
  else()
    add_library(${target} MODULE ${M_SOURCES} ${extra_sources} ${glue} ${PLATFORM_BASE_SOURCES} ${PLATFORM_DIR}/io/IoHost.cpp)
    target_include_directories(${target} PRIVATE ${includes})
    target_compile_options(${target} PRIVATE ${HOST_MODULE_FLAGS})
    target_compile_definitions(${target} PRIVATE ${M_DEFINITIONS} ${extra_definitions})
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${M_NAME}
                          LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${host_dir})
  endif()
endmacro()
