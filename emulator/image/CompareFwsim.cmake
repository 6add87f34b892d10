# The reference boot on shipped images must print the same report and write the same trace as the
# boot of the host builds those images were made from: the release images against the release
# host modules, the debug images (whose reports fwsim prints as "> " lines) against the debug ones.
# Usage: cmake -DFWSIM=<fwsim> -DIMAGES=<image dir> -DMODULES=<host module dir> -DWORK=<scratch dir>
#        -P CompareFwsim.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
foreach(mode host image)
  set(args --trace ${WORK}/${mode}.jsonl)
  if(mode STREQUAL "image")
    list(APPEND args --images ${IMAGES})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env FWSIM_MODULE_DIR=${MODULES} ${FWSIM} ${args}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out_${mode} ERROR_VARIABLE out_${mode})
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "fwsim ${args} fails:\n${out_${mode}}")
  endif()
  # The lines that name the mode and the trace file are the only ones that may differ.
  string(REGEX REPLACE "fwsim: the modules run as the shipped images in [^\n]*\n" "" report_${mode} "${out_${mode}}")
  string(REGEX REPLACE "trace written to [^\n]*\n" "" report_${mode} "${report_${mode}}")
  file(WRITE ${WORK}/${mode}.txt "${report_${mode}}")
endforeach()
if(NOT out_image MATCHES "the modules run as the shipped images in")
  message(FATAL_ERROR "fwsim --images did not say that it ran the images:\n${out_image}")
endif()
foreach(file jsonl txt)
  execute_process(COMMAND diff -u ${WORK}/host.${file} ${WORK}/image.${file} RESULT_VARIABLE differ OUTPUT_VARIABLE diff)
  if(NOT differ EQUAL 0)
    string(SUBSTRING "${diff}" 0 4000 diff)
    message(FATAL_ERROR "the reference boot differs on the shipped images in ${IMAGES} (${file}):\n${diff}")
  endif()
endforeach()
