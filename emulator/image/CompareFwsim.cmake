# The reference boot with the shipped PEI images must write the same trace as with the host build.
# Both runs take the release host modules from MODULES, as the shipped images are release builds.
# Usage: cmake -DFWSIM=<fwsim> -DIMAGES=<image dir> -DMODULES=<host module dir> -DWORK=<scratch dir>
#        -P CompareFwsim.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
foreach(mode host image)
  set(args --trace ${WORK}/${mode}.jsonl)
  if(mode STREQUAL "image")
    list(APPEND args --images ${IMAGES})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env FWSIM_MODULE_DIR=${MODULES} ${FWSIM} ${args} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "fwsim ${args} fails:\n${out}")
  endif()
endforeach()
execute_process(COMMAND diff -u ${WORK}/host.jsonl ${WORK}/image.jsonl RESULT_VARIABLE differ OUTPUT_VARIABLE diff)
if(NOT differ EQUAL 0)
  string(SUBSTRING "${diff}" 0 4000 diff)
  message(FATAL_ERROR "the reference boot's trace differs with the shipped PEI images:\n${diff}")
endif()
