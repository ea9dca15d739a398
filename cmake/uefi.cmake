# tavit.efi: the UEFI shell application -- the common code and src/platform/uefi
# compiled with clang for the x86-64 PE target against Debian's gnu-efi headers,
# linked with lld-link as an EFI application (subsystem 10).  On unless the
# build says otherwise (TAVIT_UEFI=OFF); a missing tool stops the configure and
# is named.  The `uefi` preset builds it alone.
option(TAVIT_UEFI "build tavit.efi (clang, lld-link, gnu-efi headers)" ON)
find_program(TAVIT_UEFI_CLANG NAMES clang++-14 clang++)
find_program(TAVIT_UEFI_LINK NAMES lld-link-14 lld-link)
set(TAVIT_EFI_INCLUDE /usr/include/efi CACHE PATH "gnu-efi headers")
if(TAVIT_UEFI)
  set(_efi_missing)
  if(NOT TAVIT_UEFI_CLANG)
    list(APPEND _efi_missing "clang++-14 (clang-14)")
  endif()
  if(NOT TAVIT_UEFI_LINK)
    list(APPEND _efi_missing "lld-link-14 (lld-14)")
  endif()
  if(NOT EXISTS ${TAVIT_EFI_INCLUDE}/efi.h)
    list(APPEND _efi_missing "${TAVIT_EFI_INCLUDE}/efi.h (gnu-efi)")
  endif()
  if(_efi_missing)
    string(REPLACE ";" ", " _efi_missing "${_efi_missing}")
    message(FATAL_ERROR "tavit.efi cannot be built: ${_efi_missing} not found. "
                        "`scripts/deps linux64` installs the tools; -DTAVIT_UEFI=OFF builds without tavit.efi.")
  endif()
endif()

if(TAVIT_UEFI AND TAVIT_UEFI_CLANG AND TAVIT_UEFI_LINK AND EXISTS ${TAVIT_EFI_INCLUDE}/efi.h)
  set(_efi_common ${TAVIT_COMMON_SOURCES})
  file(GLOB _efi_platform CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/platform/uefi/*.cpp)
  set(_efi_flags --target=x86_64-unknown-windows -ffreestanding -fno-exceptions -fno-rtti -mno-red-zone
      -fshort-wchar -fno-stack-protector -mno-stack-arg-probe -std=c++17 -nostdinc++ -Os -D__UEFI__
      -Wall -Wextra -Wno-unused-parameter -Werror
      -I${PROJECT_SOURCE_DIR}/src/common -I${PROJECT_SOURCE_DIR}/src
      -I${PROJECT_SOURCE_DIR}/src/platform/uefi)
  set(_efi_objs)
  foreach(src ${_efi_common} ${_efi_platform})
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(dir ${src} DIRECTORY)
    get_filename_component(dir ${dir} NAME)
    set(obj ${CMAKE_BINARY_DIR}/uefi/${dir}_${name}.obj)
    set(_extra)
    if(dir STREQUAL "uefi")
      # gnu-efi types its integers itself in C++; the GNU branch of its
      # headers agrees with <stdint.h>, the Microsoft one does not
      set(_extra -fno-ms-extensions -isystem ${TAVIT_EFI_INCLUDE} -isystem ${TAVIT_EFI_INCLUDE}/x86_64)
    endif()
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/uefi
      COMMAND ${TAVIT_UEFI_CLANG} ${_efi_flags} ${_extra} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      # the headers each object was built from (a changed record layout
      # must rebuild every object that uses it)
      DEPFILE ${obj}.d
      COMMENT "tavit.efi: ${dir}/${name}.cpp"
      VERBATIM)
    list(APPEND _efi_objs ${obj})
  endforeach()
  set(TAVIT_EFI ${CMAKE_BINARY_DIR}/tavit.efi)
  add_custom_command(OUTPUT ${TAVIT_EFI}
    COMMAND ${TAVIT_UEFI_LINK} /nologo /subsystem:efi_application /entry:efi_main /nodefaultlib
            /machine:x64 /out:${TAVIT_EFI} ${_efi_objs}
    COMMAND ${CMAKE_COMMAND} -DFILE=${TAVIT_EFI} -P ${PROJECT_SOURCE_DIR}/cmake/print_size.cmake
    DEPENDS ${_efi_objs}
    COMMENT "tavit.efi: linking"
    VERBATIM)
  add_custom_target(tavit_efi ALL DEPENDS ${TAVIT_EFI})

  # files_probe.efi: the file layer alone in the firmware's shell
  # (tests/uefi/ovmf_test.py): every object of tavit.efi but its entry
  set(_probe_src ${PROJECT_SOURCE_DIR}/tests/uefi/files_probe.cpp)
  set(_probe_obj ${CMAKE_BINARY_DIR}/uefi/test_files_probe.obj)
  add_custom_command(OUTPUT ${_probe_obj}
    COMMAND ${TAVIT_UEFI_CLANG} ${_efi_flags} -fno-ms-extensions -isystem ${TAVIT_EFI_INCLUDE}
            -isystem ${TAVIT_EFI_INCLUDE}/x86_64 -MD -MF ${_probe_obj}.d -c ${_probe_src} -o ${_probe_obj}
    DEPENDS ${_probe_src}
    DEPFILE ${_probe_obj}.d
    COMMENT "files_probe.efi: files_probe.cpp"
    VERBATIM)
  set(_probe_objs ${_efi_objs})
  list(FILTER _probe_objs EXCLUDE REGEX "/uefi_uefi_entry\\.obj$")
  set(TAVIT_EFI_FILES_PROBE ${CMAKE_BINARY_DIR}/files_probe.efi)
  add_custom_command(OUTPUT ${TAVIT_EFI_FILES_PROBE}
    COMMAND ${TAVIT_UEFI_LINK} /nologo /subsystem:efi_application /entry:efi_main /nodefaultlib
            /machine:x64 /out:${TAVIT_EFI_FILES_PROBE} ${_probe_objs} ${_probe_obj}
    DEPENDS ${_probe_objs} ${_probe_obj}
    COMMENT "files_probe.efi: linking"
    VERBATIM)
  add_custom_target(tavit_efi_files_probe ALL DEPENDS ${TAVIT_EFI_FILES_PROBE})
  set(TAVIT_EFI_BUILT ON)
else()
  set(TAVIT_EFI_BUILT OFF)
endif()
