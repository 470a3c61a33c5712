# Cross toolchain for the PIC32MX470F512H (MIPS32 M4K, little-endian, no FPU).
# Debian's mipsel-linux-gnu compiler is used freestanding: our own start-up
# code and linker scripts, newlib and soft-float routines from the runtime
# cache built by tools/build-runtime.sh, no Linux libraries.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(CROSS_PREFIX mipsel-linux-gnu- CACHE STRING "Prefix of the MIPS cross tools")
find_program(CMAKE_C_COMPILER ${CROSS_PREFIX}gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER ${CROSS_PREFIX}g++ REQUIRED)
find_program(CMAKE_ASM_COMPILER ${CROSS_PREFIX}gcc REQUIRED)
find_program(CMAKE_OBJCOPY ${CROSS_PREFIX}objcopy REQUIRED)
find_program(CMAKE_OBJDUMP ${CROSS_PREFIX}objdump REQUIRED)
find_program(CMAKE_SIZE ${CROSS_PREFIX}size REQUIRED)

set(M4K_FLAGS "-march=m4k -EL -msoft-float -mno-abicalls -fno-pic -G0 -ffreestanding")
set(CMAKE_C_FLAGS_INIT "${M4K_FLAGS} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "${M4K_FLAGS} -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit")
set(CMAKE_ASM_FLAGS_INIT "${M4K_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostartfiles -nostdlib -Wl,--gc-sections -Wl,--no-warn-rwx-segments")

# Try-compiles cannot link a bare-metal program without our start-up code.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
