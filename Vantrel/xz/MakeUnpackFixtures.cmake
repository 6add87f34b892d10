# cmake -DXZ=<xz> -DINPUT=<file> -DOUTPUT=<header> -P MakeUnpackFixtures.cmake
# Packs INPUT with the real xz tool in the ways UnpackCheck tries and writes them, with INPUT
# itself, as byte arrays into a header. Each packed image starts with the 32-bit size of INPUT.
function(bytes_of file out_var)
  file(READ ${file} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," list "${hex}")
  set(${out_var} "${list}" PARENT_SCOPE)
endfunction()

file(SIZE ${INPUT} size)
math(EXPR b0 "${size} & 255" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR b1 "(${size} >> 8) & 255" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR b2 "(${size} >> 16) & 255" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR b3 "(${size} >> 24) & 255" OUTPUT_FORMAT HEXADECIMAL)
set(prefix "${b0},${b1},${b2},${b3},")

bytes_of(${INPUT} plain)
set(text "// Made by MakeUnpackFixtures.cmake from ${INPUT}.\n#pragma once\n")
string(APPEND text "const UINT8 PlainImage[] = {${plain}};\n")
set(variants
  "PackedCrc32Blocks|--check=crc32 --block-size=8KiB --lzma2=dict=64MiB"
  "PackedOneBlock|--check=crc32 --lzma2=dict=64MiB"
  "PackedCheckNone|--check=none"
  "PackedCrc64|--check=crc64"
  "PackedX86|--check=crc32 --x86 --lzma2")
foreach(variant IN LISTS variants)
  string(REPLACE "|" ";" parts "${variant}")
  list(GET parts 0 name)
  list(GET parts 1 options)
  separate_arguments(options UNIX_COMMAND "${options}")
  execute_process(COMMAND ${XZ} -q -c ${options} INPUT_FILE ${INPUT} OUTPUT_FILE ${OUTPUT}.${name}.xz
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "xz ${options} failed")
  endif()
  bytes_of(${OUTPUT}.${name}.xz stream)
  string(APPEND text "const UINT8 ${name}[] = {${prefix}${stream}};\n")
  file(REMOVE ${OUTPUT}.${name}.xz)
endforeach()
file(WRITE ${OUTPUT} "${text}")
