# Installation layout and the Debian package.
foreach(page tavit tavit-sim tavit-spilist)
  if(EXISTS ${PROJECT_SOURCE_DIR}/man/${page}.1)
    install(FILES ${PROJECT_SOURCE_DIR}/man/${page}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/emulator.md
              ${PROJECT_SOURCE_DIR}/docs/emulator-chips.md ${PROJECT_SOURCE_DIR}/docs/chip-list.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tavit")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "tavit developers")
set(CPACK_PACKAGE_CONTACT "tavit developers <tavit@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware flash utility for PCI storage controllers, with a hardware emulator")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
include(CPack)
