# Installation layout and the Debian package.
#
# Man pages and the changelog are installed gzip-compressed (-9n: no name or
# time stamp, so that two builds give the same bytes); the copyright file
# is in the machine-readable format.  docs/packaging.md lists what the
# package holds and the lintian tags it still shows.
find_program(TAVIT_GZIP gzip REQUIRED)
set(_pkg_out ${CMAKE_BINARY_DIR}/pkg)
set(_pkg_gz)
foreach(page tavit tavit-sim tavit-spilist)
  if(EXISTS ${PROJECT_SOURCE_DIR}/man/${page}.1)
    add_custom_command(OUTPUT ${_pkg_out}/${page}.1.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_out}
      COMMAND ${TAVIT_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/man/${page}.1 > ${_pkg_out}/${page}.1.gz
      DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1 VERBATIM)
    list(APPEND _pkg_gz ${_pkg_out}/${page}.1.gz)
    install(FILES ${_pkg_out}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
add_custom_command(OUTPUT ${_pkg_out}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_pkg_out}
  COMMAND ${TAVIT_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/cmake/deb/changelog > ${_pkg_out}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/cmake/deb/changelog VERBATIM)
list(APPEND _pkg_gz ${_pkg_out}/changelog.gz)
add_custom_target(tavit_package_files ALL DEPENDS ${_pkg_gz})

install(FILES ${PROJECT_SOURCE_DIR}/cmake/deb/copyright ${_pkg_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/emulator.md
              ${PROJECT_SOURCE_DIR}/docs/emulator-chips.md ${PROJECT_SOURCE_DIR}/docs/chip-list.md
              ${PROJECT_SOURCE_DIR}/docs/packaging.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)

# The programs for boot sticks: the UEFI shell application and the DOS
# program, as data (they do not run on the host).
if(TARGET tavit_efi)
  install(FILES ${TAVIT_EFI} DESTINATION ${CMAKE_INSTALL_DATADIR}/tavit/firmware)
endif()
if(TARGET tavit_dos)
  install(FILES ${TAVIT_DOS_EXE} DESTINATION ${CMAKE_INSTALL_DATADIR}/tavit/firmware)
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tavit")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "tavit developers")
set(CPACK_PACKAGE_CONTACT "tavit developers <tavit@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware flash utility for PCI storage controllers")
# the synopsis is CPACK_PACKAGE_DESCRIPTION_SUMMARY; CPack indents these lines
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tavit finds the supported SATA, RAID and NVMe controllers on the PCI bus,
identifies the SPI or parallel NOR flash chip of each one and writes an
image into it (erase, program, verify, roll back and retry), reads the
flash into a file or erases it, and reads or writes controller registers
and PCI configuration space.
.
The package also holds tavit-sim (the same tool on a register-level
emulator of the controllers and flash chips, for trying commands without
hardware), tavit-spilist (builds and checks the SPI chip list), the chip
list itself, and tavit.efi and TAVIT.EXE, the tool for the UEFI shell and
for DOS, to be put on a boot stick.")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
include(CPack)
