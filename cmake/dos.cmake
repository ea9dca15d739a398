# TAVIT.EXE, the DOS program: the common code and src/platform/dos compiled
# with clang for 16-bit real mode, the start-up assembled with nasm, linked by
# ld.lld with our linker script into an ELF image and cut into the MZ file
# with objcopy (lld's own binary output lays sections out by their run-time
# addresses, which overlap in an EXE); the objects are LLVM bitcode and ld.lld
# optimises the whole program at link time (-flto), which keeps the code inside
# its 64 KiB segment.  A link check then refuses any
# undefined symbol and prints the code, data and heap sizes.  Objects depend
# on the headers they include (compiler depfiles).
find_program(TAVIT_DOS_CLANG NAMES clang++-14 clang++ clang-14 clang)
find_program(TAVIT_NASM nasm)
find_program(TAVIT_LLD NAMES ld.lld-14 ld.lld)
find_program(TAVIT_OBJCOPY NAMES objcopy llvm-objcopy-14)
find_program(TAVIT_NM NAMES nm llvm-nm-14)
find_program(TAVIT_OBJDUMP NAMES objdump llvm-objdump-14)

if(TAVIT_DOS_CLANG AND TAVIT_NASM AND TAVIT_LLD AND TAVIT_OBJCOPY AND TAVIT_NM AND TAVIT_OBJDUMP)
  set(TAVIT_DOS_AVAILABLE ON)
else()
  set(TAVIT_DOS_AVAILABLE OFF)
endif()
# On unless the build says otherwise: a build that lacks a tool stops here and
# names it, rather than leaving the program out (and its tests with it).
option(TAVIT_DOS "build TAVIT.EXE (needs clang, nasm, ld.lld, objcopy, nm, objdump)" ON)
if(TAVIT_DOS AND NOT TAVIT_DOS_AVAILABLE)
  set(_dos_missing)
  foreach(_tool DOS_CLANG:clang++-14 NASM:nasm LLD:ld.lld-14 OBJCOPY:objcopy NM:nm OBJDUMP:objdump)
    string(REPLACE ":" ";" _tool ${_tool})
    list(GET _tool 0 _var)
    list(GET _tool 1 _name)
    if(NOT TAVIT_${_var})
      list(APPEND _dos_missing ${_name})
    endif()
  endforeach()
  string(REPLACE ";" ", " _dos_missing "${_dos_missing}")
  message(FATAL_ERROR "TAVIT.EXE cannot be built: ${_dos_missing} not found. "
                      "`scripts/deps dos` installs the tools; -DTAVIT_DOS=OFF builds without TAVIT.EXE.")
endif()

if(TAVIT_DOS)
  set(_dos_dir ${PROJECT_SOURCE_DIR}/src/platform/dos)
  set(_dos_out ${CMAKE_BINARY_DIR}/dos)
  set(_dos_common ${TAVIT_COMMON_SOURCES})
  file(GLOB _dos_platform CONFIGURE_DEPENDS ${_dos_dir}/*.cpp)
  set(_dos_flags --target=i386-pc-none-code16 -march=i386 -ffreestanding -fno-builtin -fno-pic -fno-pie -Oz
      -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables -fno-unwind-tables
      -fno-stack-protector -mno-sse -mno-mmx -fomit-frame-pointer -ffunction-sections -fdata-sections -flto
      -std=c++17 -nostdinc++
      -Wall -Wextra -Wno-unused-parameter
      -I${PROJECT_SOURCE_DIR}/src/common -I${PROJECT_SOURCE_DIR}/src)
  if(TAVIT_WERROR)
    list(APPEND _dos_flags -Werror)
  endif()
  # The second code segment: native code (no -flto), no jump tables (so that
  # the link can refuse every indirect jump or call in it); link.sh makes the
  # calls between the two segments.
  set(_dos_segb ${PROJECT_SOURCE_DIR}/src/common/frontend/parser.cpp ${PROJECT_SOURCE_DIR}/src/common/flash/planner.cpp
                ${PROJECT_SOURCE_DIR}/src/common/lib/format.cpp ${PROJECT_SOURCE_DIR}/src/common/frontend/report.cpp)
  set(_dos_segb_flags ${_dos_flags})
  list(REMOVE_ITEM _dos_segb_flags -flto)
  list(APPEND _dos_segb_flags -fno-jump-tables -fno-addrsig)
  set(TAVIT_DOS_FLAGS ${_dos_flags})
  set(TAVIT_DOS_SEGB_FLAGS ${_dos_segb_flags})
  set(_dos_objs)
  foreach(src ${_dos_common} ${_dos_platform})
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(dir ${src} DIRECTORY)
    get_filename_component(dir ${dir} NAME)
    set(obj ${_dos_out}/obj/${dir}_${name}.o)
    set(_flags ${_dos_flags})
    if(src IN_LIST _dos_segb)
      set(obj ${_dos_out}/obj/segb_${dir}_${name}.o)
      set(_flags ${_dos_segb_flags})
    endif()
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_dos_out}/obj
      COMMAND ${TAVIT_DOS_CLANG} ${_flags} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "dos: ${dir}/${name}.cpp"
      VERBATIM)
    list(APPEND _dos_objs ${obj})
  endforeach()
  set(_dos_start ${_dos_out}/obj/start.o)
  add_custom_command(OUTPUT ${_dos_start}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dos_out}/obj
    COMMAND ${TAVIT_NASM} -f elf32 ${_dos_dir}/start.asm -o ${_dos_start}
    DEPENDS ${_dos_dir}/start.asm
    COMMENT "dos: start.asm"
    VERBATIM)
  add_custom_command(OUTPUT ${_dos_out}/TAVIT.EXE ${_dos_out}/tavit.elf
    COMMAND sh ${_dos_dir}/link.sh ${TAVIT_LLD} ${TAVIT_OBJCOPY} ${TAVIT_NM} ${TAVIT_NASM} ${TAVIT_OBJDUMP} ${_dos_dir}/tavit_exe.ld
            ${_dos_out} TAVIT.EXE ${_dos_start} ${_dos_objs}
    DEPENDS ${_dos_start} ${_dos_objs} ${_dos_dir}/tavit_exe.ld ${_dos_dir}/link.sh
    COMMENT "dos: linking TAVIT.EXE"
    VERBATIM)
  add_custom_target(tavit_dos ALL DEPENDS ${_dos_out}/TAVIT.EXE)
  set(TAVIT_DOS_EXE ${_dos_out}/TAVIT.EXE)

  # PCPROBE.EXE (tests): the same platform code with a probe's entry instead
  # of the tool's, for the emulated PCs.
  set(_probe_src ${PROJECT_SOURCE_DIR}/tests/pc/pcprobe.cpp)
  set(_probe_obj ${_dos_out}/obj/probe_pcprobe.o)
  add_custom_command(OUTPUT ${_probe_obj}
    COMMAND ${TAVIT_DOS_CLANG} ${_dos_flags} -I${_dos_dir} -MD -MF ${_probe_obj}.d -c ${_probe_src} -o ${_probe_obj}
    DEPENDS ${_probe_src}
    DEPFILE ${_probe_obj}.d
    COMMENT "dos: pcprobe.cpp"
    VERBATIM)
  set(_probe_objs ${_dos_objs})
  list(FILTER _probe_objs EXCLUDE REGEX "dos_dos_main\\.o$")
  add_custom_command(OUTPUT ${_dos_out}/probe/PCPROBE.EXE
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dos_out}/probe
    COMMAND sh ${_dos_dir}/link.sh ${TAVIT_LLD} ${TAVIT_OBJCOPY} ${TAVIT_NM} ${TAVIT_NASM} ${TAVIT_OBJDUMP} ${_dos_dir}/tavit_exe.ld
            ${_dos_out}/probe PCPROBE.EXE ${_dos_start} ${_probe_objs} ${_probe_obj}
    DEPENDS ${_dos_start} ${_probe_objs} ${_probe_obj} ${_dos_dir}/tavit_exe.ld ${_dos_dir}/link.sh
    COMMENT "dos: linking PCPROBE.EXE"
    VERBATIM)
  add_custom_target(tavit_dos_probe ALL DEPENDS ${_dos_out}/probe/PCPROBE.EXE)
  set(TAVIT_DOS_PROBE ${_dos_out}/probe/PCPROBE.EXE)
endif()
