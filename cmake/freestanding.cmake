# The freestanding guard: every file of src/common compiled with clang for the
# two firmware targets (UEFI x86-64 PE and 16-bit real mode), objects only.
# It proves the common code needs nothing of a hosted library.
find_program(TAVIT_CLANG NAMES clang++-14 clang++ clang-14 clang)
if(TAVIT_CLANG)
  set(_uefi_flags --target=x86_64-unknown-windows -ffreestanding -fno-exceptions -fno-rtti
      -mno-red-zone -fshort-wchar -fno-stack-protector)
  set(_dos_flags --target=i386-pc-none-code16 -march=i386 -ffreestanding -fno-builtin -fno-pic
      -fno-exceptions -fno-rtti)
  set(_common -std=c++17 -nostdinc++ -Wall -Wextra -Werror -Wno-unused-parameter
      -I${PROJECT_SOURCE_DIR}/src/common -I${PROJECT_SOURCE_DIR}/src -c)
  set(_outputs)
  foreach(src ${TAVIT_COMMON_SOURCES})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src/common ${src})
    string(REGEX REPLACE "\\.cpp$" "" name ${rel})
    get_filename_component(reldir ${rel} DIRECTORY)
    foreach(tgt uefi dos)
      set(obj ${CMAKE_BINARY_DIR}/freestanding/${tgt}/${name}.o)
      add_custom_command(OUTPUT ${obj}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/freestanding/${tgt}/${reldir}
        COMMAND ${TAVIT_CLANG} ${_${tgt}_flags} ${_common} -MD -MF ${obj}.d ${src} -o ${obj}
        DEPENDS ${src}
        DEPFILE ${obj}.d
        COMMENT "freestanding ${tgt}: ${name}.cpp"
        VERBATIM)
      list(APPEND _outputs ${obj})
    endforeach()
  endforeach()
  add_custom_target(freestanding_check DEPENDS ${_outputs})
  add_test(NAME freestanding_guard
           COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target freestanding_check)
else()
  message(WARNING "clang not found: the freestanding guard cannot run")
  add_test(NAME freestanding_guard COMMAND false)
endif()
