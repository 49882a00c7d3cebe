# Builds freestanding ARM920T guest programs with Debian's arm-none-eabi
# toolchain and packs them into NAND cartridge images with our boot loader.
# Included by the tool and test folders; safe to include more than once.
include_guard(GLOBAL)

find_program(ZELMORVANT_ARM_GCC arm-none-eabi-gcc)
find_program(ZELMORVANT_ARM_OBJCOPY arm-none-eabi-objcopy)
if(NOT ZELMORVANT_ARM_GCC OR NOT ZELMORVANT_ARM_OBJCOPY)
  message(FATAL_ERROR "arm-none-eabi-gcc is needed for the guest programs (scripts/install-deps.sh installs it)")
endif()

set(ZELMORVANT_GUEST_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "guest sources")
set(ZELMORVANT_GUEST_CFLAGS
  -mcpu=arm920t -marm -Os -g -ffreestanding -fno-builtin -nostdlib -nostartfiles
  -fno-pic -fno-common -ffunction-sections -fdata-sections
  -Wall -Wextra -Werror=implicit-function-declaration CACHE INTERNAL "guest compiler flags")

# zelmorvant_guest_binary(<name> OUTPUT_DIR <dir> LINKER_SCRIPT <ld> SOURCES <files...>
#                         [DEFINES <defs...>] [CFLAGS <flags...>])
# Produces <dir>/<name>.elf and <dir>/<name>.bin; sets <name>_BIN in the caller.
function(zelmorvant_guest_binary name)
  cmake_parse_arguments(G "" "OUTPUT_DIR;LINKER_SCRIPT" "SOURCES;DEFINES;CFLAGS" ${ARGN})
  set(elf ${G_OUTPUT_DIR}/${name}.elf)
  set(bin ${G_OUTPUT_DIR}/${name}.bin)
  set(defs)
  foreach(d IN LISTS G_DEFINES)
    list(APPEND defs -D${d})
  endforeach()
  # Programs share headers of their own (tone.h) besides the runtime.
  file(GLOB headers ${ZELMORVANT_GUEST_DIR}/runtime/*.h ${ZELMORVANT_GUEST_DIR}/programs/*.h)
  add_custom_command(
    OUTPUT ${elf} ${bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${G_OUTPUT_DIR}
    COMMAND ${ZELMORVANT_ARM_GCC} ${ZELMORVANT_GUEST_CFLAGS} ${G_CFLAGS} ${defs}
            -I${ZELMORVANT_GUEST_DIR}/runtime -T ${G_LINKER_SCRIPT}
            -Wl,--gc-sections -Wl,--no-warn-rwx-segments
            -o ${elf} ${G_SOURCES} -lgcc
    COMMAND ${ZELMORVANT_ARM_OBJCOPY} -O binary ${elf} ${bin}
    DEPENDS ${G_SOURCES} ${G_LINKER_SCRIPT} ${headers}
    COMMENT "Guest program ${name}"
    VERBATIM)
  set(${name}_BIN ${bin} PARENT_SCOPE)
endfunction()

# The boot loader is shared by every cartridge; built once per build tree.
set(ZELMORVANT_GUEST_BOOT_DIR ${CMAKE_BINARY_DIR}/guest-boot CACHE INTERNAL "")
set(ZELMORVANT_GUEST_BOOT_BIN ${ZELMORVANT_GUEST_BOOT_DIR}/boot.bin CACHE INTERNAL "")
zelmorvant_guest_binary(boot
  OUTPUT_DIR ${ZELMORVANT_GUEST_BOOT_DIR}
  LINKER_SCRIPT ${ZELMORVANT_GUEST_DIR}/boot/boot.ld
  SOURCES ${ZELMORVANT_GUEST_DIR}/boot/boot_start.S ${ZELMORVANT_GUEST_DIR}/boot/boot.c)
add_custom_target(zelmorvant_guest_boot DEPENDS ${ZELMORVANT_GUEST_BOOT_BIN})

# zelmorvant_guest_cartridge(<name> OUTPUT <image> SOURCES <files...> [FORMAT raw|flat]
#                            [DEFINES ...] [PAGES n] [LINKER_SCRIPT <ld>])
# Builds the program with the runtime, links it at 0x30008000 and packs it
# behind the boot loader. Adds the image to the target <name>_cartridge.
# LINKER_SCRIPT replaces runtime/payload.ld (same load address and stacks),
# for programs that need another placement of their sections.
function(zelmorvant_guest_cartridge name)
  cmake_parse_arguments(C "" "OUTPUT;FORMAT;PAGES;LINKER_SCRIPT" "SOURCES;DEFINES" ${ARGN})
  if(NOT C_FORMAT)
    set(C_FORMAT raw)
  endif()
  if(NOT C_LINKER_SCRIPT)
    set(C_LINKER_SCRIPT ${ZELMORVANT_GUEST_DIR}/runtime/payload.ld)
  endif()
  get_filename_component(out_dir ${C_OUTPUT} DIRECTORY)
  zelmorvant_guest_binary(${name}
    OUTPUT_DIR ${out_dir}/guest-obj
    LINKER_SCRIPT ${C_LINKER_SCRIPT}
    SOURCES ${ZELMORVANT_GUEST_DIR}/runtime/start.S ${ZELMORVANT_GUEST_DIR}/runtime/runtime.c ${C_SOURCES}
    DEFINES ${C_DEFINES})
  set(extra)
  if(C_PAGES)
    set(extra --pages ${C_PAGES})
  endif()
  add_custom_command(
    OUTPUT ${C_OUTPUT}
    COMMAND cartridge_builder --boot ${ZELMORVANT_GUEST_BOOT_BIN} --payload ${${name}_BIN}
            --format ${C_FORMAT} --load 0x30008000 ${extra} -o ${C_OUTPUT}
    DEPENDS cartridge_builder ${ZELMORVANT_GUEST_BOOT_BIN} ${${name}_BIN}
    COMMENT "Cartridge ${C_OUTPUT}"
    VERBATIM)
  add_custom_target(${name}_cartridge ALL DEPENDS ${C_OUTPUT})
endfunction()
