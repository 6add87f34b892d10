# The coverage report on a run of one module's tests in image mode: the module's image counts its
# functions from the map and all of them ran; an image that never ran is there at nought. Usage:
#   cmake -DTEST=<binary> -DMODULE=<name> -DIMAGES=<image dir> -DREPORT=<script> -DWORK=<scratch dir> -P CoverageReport.cmake
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -E env EMU_IMAGES=${IMAGES} EMU_IMAGE_COVERAGE=${WORK}/records ${TEST} --gtest_brief=1
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST} fails in image mode:\n${out}")
endif()
execute_process(COMMAND ${REPORT} --records ${WORK}/records --images ${IMAGES} --html ${WORK}/page.html
                RESULT_VARIABLE result OUTPUT_VARIABLE report ERROR_VARIABLE report)
message(STATUS "${report}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the report fails")
endif()
if(NOT report MATCHES "\n${MODULE}: [1-9][0-9.]*% of instructions, ([1-9][0-9]*) of ([1-9][0-9]*) functions\n"
   OR NOT CMAKE_MATCH_1 STREQUAL CMAKE_MATCH_2)
  message(FATAL_ERROR "${MODULE}'s functions did not all run")
endif()
if(NOT report MATCHES "\nVantrel: 0.0% of instructions, 0 of [1-9][0-9]* functions\n")
  message(FATAL_ERROR "Vantrel, which never ran, is not at nought")
endif()
file(READ ${WORK}/page.html page)
if(NOT page MATCHES "id='${MODULE}'" OR NOT page MATCHES "class='never'")
  message(FATAL_ERROR "the page lacks ${MODULE} or the lines that never ran")
endif()
