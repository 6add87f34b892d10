# add_controller_firmware_file(TARGET <target> DIR <dir> STEM <18 hex digits>)
#
# A generated plain controller image (<dir>/plain.img, what a check compares the download with),
# packed as <dir>/<STEM>.bin and wrapped as Vantrel's firmware file <dir>/VantrelFirmware.ffs.
# Host build only: it runs MakeVantrelImage and fwimage.
function(add_controller_firmware_file)
  cmake_parse_arguments(F "" "TARGET;DIR;STEM" "" ${ARGN})
  set(plain ${F_DIR}/plain.img)
  set(packed ${F_DIR}/${F_STEM}.bin)
  set(ffs ${F_DIR}/VantrelFirmware.ffs)
  add_custom_command(OUTPUT ${plain} ${packed} ${ffs}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${F_DIR}
                     COMMAND MakeVantrelImage ${plain}
                     COMMAND fwimage pack ${plain} ${packed}
                     COMMAND fwimage ffs ${packed} -o ${ffs}
                     DEPENDS MakeVantrelImage fwimage
                     VERBATIM)
  add_custom_target(${F_TARGET} ALL DEPENDS ${plain} ${packed} ${ffs})
endfunction()
