# Firmware images for the PIC32MX470F512H (target build only).
#
#   add_firmware_image(NAME <name> SOURCES <files...>
#                      [LIBRARIES <targets...>] [DEBUGGER] [PRINTF_FLOAT]
#                      [OUTPUT_DIRECTORY <dir>])
#
# builds the executable target <name> and leaves in ${LINK_IMAGE_DIR} (or
# OUTPUT_DIRECTORY):
#   <name>.elf  with symbols (-g), virtual addresses, physical load addresses
#   <name>.hex  Intel HEX at physical addresses (0x1FC0xxxx boot flash and
#               configuration words, 0x1D0xxxxx program flash), what a
#               programmer writes
#   <name>.map  linker map
# and prints "<name>: program flash N B, boot flash N B, RAM N B (data+bss)".
# DEBUGGER selects the configuration words and the memory layout for an
# attached in-circuit debugger. PRINTF_FLOAT links newlib's floating-point
# formatting (%f), about 30 KB, for the images that print a float. Every image is registered in the global
# property LINK_FIRMWARE_IMAGES (its variant in the target property
# LINK_IMAGE_VARIANT: normal or debugger) for the image checks in tests/image.
#
# The runtime (newlib and the soft-float routines) comes from LINK_RUNTIME_DIR,
# built by tools/build-runtime.sh: include/, include-cxx/, lib/libc.a,
# lib/libm.a, lib/libsoftfp.a, lib/libgcc-m4k.a. Without -DLINK_RUNTIME_DIR
# (or the environment variable of that name) the directory that
# `tools/build-runtime.sh --dir` names is taken when `--check` passes.
#
# Run as a script (cmake -DELF=... -DNAME=... -DOBJDUMP=... -P firmware.cmake),
# this file prints the size line of one image.

# ------------------------------------------------------- size line (-P) --
if(CMAKE_SCRIPT_MODE_FILE)
  foreach(var ELF NAME OBJDUMP)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "firmware.cmake size report: -D${var}=... is missing")
    endif()
  endforeach()
  execute_process(COMMAND "${OBJDUMP}" -h "${ELF}"
                  OUTPUT_VARIABLE headers ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NAME}: cannot read the section headers of ${ELF}: ${errors}")
  endif()

  # objdump -h prints each section on two lines:
  #   "  3 .text  00001234  9d000200  1d000200  00010200  2**2"
  #   "           CONTENTS, ALLOC, LOAD, READONLY, CODE"
  string(REPLACE "\n" ";" lines "${headers}")
  set(program 0)
  set(boot 0)
  set(ram 0)
  set(section "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^ *[0-9]+ +([^ ]+) +([0-9a-fA-F]+) +([0-9a-fA-F]+) +([0-9a-fA-F]+) +[0-9a-fA-F]+ +2\\*\\*[0-9]+")
      set(section "${CMAKE_MATCH_1}")
      math(EXPR size "0x${CMAKE_MATCH_2}")
      math(EXPR vma "0x${CMAKE_MATCH_3}")
      math(EXPR lma "0x${CMAKE_MATCH_4}")
    elseif(section AND line MATCHES "ALLOC")
      if(line MATCHES "LOAD")
        if(lma GREATER_EQUAL 0x1FC00000 AND lma LESS 0x1FC03000)
          math(EXPR boot "${boot} + ${size}")
        elseif(lma GREATER_EQUAL 0x1D000000 AND lma LESS 0x1D080000)
          math(EXPR program "${program} + ${size}")
        else()
          message(FATAL_ERROR "${NAME}: section ${section} loads at 0x${CMAKE_MATCH_4}, outside boot and program flash")
        endif()
      endif()
      if((vma GREATER_EQUAL 0xA0000000 AND vma LESS 0xA0020000) OR
         (vma GREATER_EQUAL 0x80000000 AND vma LESS 0x80020000))
        math(EXPR ram "${ram} + ${size}")
      endif()
      set(section "")
    else()
      set(section "")
    endif()
  endforeach()
  message(NOTICE "${NAME}: program flash ${program} B, boot flash ${boot} B, RAM ${ram} B (data+bss)")
  return()
endif()

# ------------------------------------------------------------ runtime --
set(LINK_RUNTIME_DIR "$ENV{LINK_RUNTIME_DIR}" CACHE PATH
    "newlib + soft-float runtime built by tools/build-runtime.sh")
set(_link_runtime_files include/stdio.h include-cxx/features.h lib/libc.a lib/libm.a lib/libsoftfp.a lib/libgcc-m4k.a)
# Not given: take the runtime tools/build-runtime.sh has already built here.
set(_link_runtime_script "${CMAKE_CURRENT_LIST_DIR}/../tools/build-runtime.sh")
if(NOT LINK_RUNTIME_DIR AND EXISTS "${_link_runtime_script}")
  execute_process(COMMAND bash "${_link_runtime_script}" --check
                  RESULT_VARIABLE _link_runtime_status OUTPUT_QUIET ERROR_QUIET)
  if(_link_runtime_status EQUAL 0)
    execute_process(COMMAND bash "${_link_runtime_script}" --dir
                    OUTPUT_VARIABLE _link_runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(LINK_RUNTIME_DIR "${_link_runtime_dir}" CACHE PATH
        "newlib + soft-float runtime built by tools/build-runtime.sh" FORCE)
    message(STATUS "Runtime: ${LINK_RUNTIME_DIR}")
  endif()
endif()
if(NOT LINK_RUNTIME_DIR)
  message(FATAL_ERROR
    "LINK_RUNTIME_DIR is not set. The firmware links newlib and soft-float routines built "
    "once per machine: run tools/build-runtime.sh (or make setup) and configure with "
    "-DLINK_RUNTIME_DIR=<the directory it prints>.")
endif()
foreach(_file IN LISTS _link_runtime_files)
  if(NOT EXISTS "${LINK_RUNTIME_DIR}/${_file}")
    message(FATAL_ERROR
      "LINK_RUNTIME_DIR=${LINK_RUNTIME_DIR} has no ${_file}: it is not a complete runtime. "
      "Run tools/build-runtime.sh (or make setup) and configure with "
      "-DLINK_RUNTIME_DIR=<the directory it prints>.")
  endif()
endforeach()

# newlib's headers for every C and C++ file of the target build, in the
# order the runtime was built for: -nostdinc keeps the Linux cross compiler's
# glibc headers (/usr/mipsel-linux-gnu/include) out; libstdc++'s <cstdio> ...
# #include_next the C header, so its directories come before newlib's;
# include-cxx supplies the <features.h> that libstdc++'s Linux configuration
# wants; GCC's own stddef.h, stdint.h, stdarg.h come last.
execute_process(COMMAND "${CMAKE_C_COMPILER}" -print-file-name=include
                OUTPUT_VARIABLE _link_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -dumpversion
                OUTPUT_VARIABLE _link_gcc_major OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "\\..*" "" _link_gcc_major "${_link_gcc_major}")
get_filename_component(_link_cross_bin "${CMAKE_CXX_COMPILER}" DIRECTORY)
string(REGEX REPLACE "-$" "" _link_triplet "${CROSS_PREFIX}")
set(_link_cxx_include "${_link_cross_bin}/../${_link_triplet}/include/c++/${_link_gcc_major}")
cmake_path(NORMAL_PATH _link_cxx_include)
foreach(_dir "${_link_gcc_include}" "${_link_cxx_include}" "${_link_cxx_include}/${_link_triplet}")
  if(NOT IS_DIRECTORY "${_dir}")
    message(FATAL_ERROR "Cross compiler header directory ${_dir} not found: is g++-${CROSS_PREFIX} installed?")
  endif()
endforeach()
add_compile_options(
  "$<$<COMPILE_LANGUAGE:C,CXX>:-nostdinc>"
  "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-isystem ${_link_cxx_include}>"
  "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-isystem ${_link_cxx_include}/${_link_triplet}>"
  "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-isystem ${LINK_RUNTIME_DIR}/include-cxx>"
  "$<$<COMPILE_LANGUAGE:C,CXX>:SHELL:-isystem ${LINK_RUNTIME_DIR}/include>"
  "$<$<COMPILE_LANGUAGE:C,CXX>:SHELL:-isystem ${_link_gcc_include}>")
# The runtime closes every link line, after all project libraries, direct or
# transitive, as one group: libc needs the hooks in board_target, soft-float
# and the integer helpers need each other.
set(_link_runtime_group
    "-Wl,--start-group \"${LINK_RUNTIME_DIR}/lib/libc.a\" \"${LINK_RUNTIME_DIR}/lib/libm.a\" \"${LINK_RUNTIME_DIR}/lib/libsoftfp.a\" \"${LINK_RUNTIME_DIR}/lib/libgcc-m4k.a\" -Wl,--end-group")
set(CMAKE_C_STANDARD_LIBRARIES "${_link_runtime_group}")
set(CMAKE_CXX_STANDARD_LIBRARIES "${_link_runtime_group}")

# Symbols in every image, for gdb.
add_compile_options(-g)

set(_LINK_FIRMWARE_LD_DIR "${CMAKE_CURRENT_LIST_DIR}/../board/target/ld")
cmake_path(NORMAL_PATH _LINK_FIRMWARE_LD_DIR)
set(_LINK_FIRMWARE_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

# ------------------------------------------------------------ images --
function(add_firmware_image)
  cmake_parse_arguments(PARSE_ARGV 0 FW "DEBUGGER;PRINTF_FLOAT" "NAME;OUTPUT_DIRECTORY" "SOURCES;LIBRARIES")
  if(FW_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "add_firmware_image: unknown arguments: ${FW_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT FW_NAME)
    message(FATAL_ERROR "add_firmware_image: NAME <name> is required")
  endif()
  if(NOT FW_SOURCES)
    message(FATAL_ERROR "add_firmware_image(${FW_NAME}): SOURCES <files...> is required")
  endif()
  if(FW_DEBUGGER)
    set(variant debugger)
  else()
    set(variant normal)
  endif()
  if(FW_OUTPUT_DIRECTORY)
    set(out "${FW_OUTPUT_DIRECTORY}")
  else()
    set(out "${LINK_IMAGE_DIR}")
  endif()
  set(ld_script "${_LINK_FIRMWARE_LD_DIR}/pic32mx470_${variant}.ld")
  set(hex "${out}/${FW_NAME}.hex")
  set(map "${out}/${FW_NAME}.map")

  add_executable(${FW_NAME} ${FW_SOURCES})
  set_target_properties(${FW_NAME} PROPERTIES
    OUTPUT_NAME "${FW_NAME}"
    SUFFIX ".elf"
    RUNTIME_OUTPUT_DIRECTORY "${out}"
    LINK_IMAGE_VARIANT "${variant}"
    LINK_IMAGE_HEX "${hex}")
  set_property(TARGET ${FW_NAME} APPEND PROPERTY LINK_DEPENDS
    "${ld_script}" "${_LINK_FIRMWARE_LD_DIR}/pic32mx470_sections.ld")

  target_link_options(${FW_NAME} PRIVATE
    -nostdlib -nostartfiles -static -no-pie
    "-L${_LINK_FIRMWARE_LD_DIR}"
    "-T${ld_script}"
    "LINKER:-Map=${map}"
    "LINKER:--gc-sections"
    "LINKER:--build-id=none"
    "LINKER:--fatal-warnings")
  if(FW_PRINTF_FLOAT)
    target_link_options(${FW_NAME} PRIVATE "LINKER:-u,_printf_float")
  endif()
  # Link order: start-up and board objects, the image's objects, project
  # libraries (and theirs), then the runtime group (CMAKE_<LANG>_STANDARD_LIBRARIES).
  target_link_libraries(${FW_NAME} PRIVATE
    board_target board_devcfg_${variant} board::regs ${FW_LIBRARIES})

  # The ELF already carries physical load addresses; dropping the entry
  # point keeps the HEX to data, extended-address and end records.
  add_custom_command(TARGET ${FW_NAME} POST_BUILD
    COMMAND "${CMAKE_OBJCOPY}" -O ihex --set-start 0 "$<TARGET_FILE:${FW_NAME}>" "${hex}"
    COMMAND "${CMAKE_COMMAND}" "-DELF=$<TARGET_FILE:${FW_NAME}>" "-DNAME=${FW_NAME}"
            "-DOBJDUMP=${CMAKE_OBJDUMP}" -P "${_LINK_FIRMWARE_SCRIPT}"
    BYPRODUCTS "${hex}" "${map}"
    VERBATIM)

  set_property(GLOBAL APPEND PROPERTY LINK_FIRMWARE_IMAGES "${FW_NAME}")
endfunction()
