# apm_code_definitions(<out-var> <request> <answer>): checks that the two APM codes are single
# bytes that differ (compared as numbers, so 0x10 and 16 are equal) and sets <out-var> to their
# compile definitions. Run as a script with -DApmRequestCode=... -DApmAnswerCode=... it only checks.
function(apm_code_definitions out request answer)
  foreach(code request answer)
    math(EXPR value "${${code}}" OUTPUT_FORMAT DECIMAL)
    if(value LESS 0 OR value GREATER 255)
      message(FATAL_ERROR "Apm ${code} code must be one byte, not ${${code}}")
    endif()
    set(${code}_value ${value})
  endforeach()
  if(request_value EQUAL answer_value)
    message(FATAL_ERROR "ApmRequestCode and ApmAnswerCode must differ (${request} and ${answer})")
  endif()
  set(${out} APM_REQUEST_CODE=${request_value} APM_ANSWER_CODE=${answer_value} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  apm_code_definitions(checked "${ApmRequestCode}" "${ApmAnswerCode}")
  message(STATUS "APM codes accepted: ${checked}")
endif()
