/* Sections of every PIC32MX470F512H image, shared by the normal and the
 * debugger memory descriptions (which provide kseg1_boot_mem, config_mem,
 * kseg0_program_mem and kseg1_data_mem).
 *
 * Addresses (VMA) are the ones the code runs at: boot flash in kseg1
 * (0xBFC00000), program flash in kseg0 (0x9D000000), RAM in kseg1
 * (0xA0000000). Load addresses (LMA) are physical (0x1FC00000, 0x1D000000,
 * 0x00000000), as a programmer writes them: the HEX file and the ELF program
 * headers carry physical addresses.
 *
 * Symbols defined here, once:
 *   _ebase                exception base (EBase), start of program flash
 *   _sidata               initial values of .data in program flash (kseg0)
 *   _sdata, _edata        .data in RAM
 *   _sbss, _ebss          .bss in RAM, both 4-byte aligned
 *   _gp                   small-data base (unused with -G0)
 *   _end, _heap_start     first free RAM byte after .bss, 8-byte aligned
 *   _heap_end             the heap may grow up to here: _stack_top - _min_stack_size
 *   _stack_top            initial stack pointer (stack grows down)
 *   _exception_stack_top  top of RAM; the exception entry saves its frame below it
 *   _min_stack_size       stack kept free below _stack_top, checked at link time
 *   __init_array_start/end, __fini_array_start/end, __preinit_array_start/end
 */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(_reset)

KSEG0_PHYS_OFFSET = 0x80000000;   /* kseg0 address - physical address */
KSEG1_PHYS_OFFSET = 0xA0000000;   /* kseg1 address - physical address */

BEV_GENERAL_OFFSET = 0x380;       /* boot vectors, Status.BEV = 1 */
BEV_INTERRUPT_OFFSET = 0x400;
DEBUG_VECTOR_OFFSET = 0x480;      /* EJTAG debug exception: left empty */
DEBUG_VECTOR_SIZE = 8;
EBASE_GENERAL_OFFSET = 0x180;     /* EBase vectors, Status.BEV = 0 */
EBASE_INTERRUPT_OFFSET = 0x200;
INTERRUPT_VECTORS = 64;
INTERRUPT_VECTOR_SPACING = 32;    /* IntCtl.VS = 1 */

_min_stack_size = 0x400;          /* at least 1 KB kept for the stack */
EXCEPTION_STACK_SIZE = 0x100;     /* one exception frame and the handler's calls */

/* Load segments, named so that the ELF headers are never part of one (a
 * loader would otherwise copy them into RAM or flash). */
PHDRS
{
  boot_code PT_LOAD;
  config_words PT_LOAD;
  program_code PT_LOAD;
  data_image PT_LOAD;
  bss_ram PT_LOAD;
}

SECTIONS
{
  /* ---------------------------------------------- boot flash (kseg1) -- */
  .reset ORIGIN(kseg1_boot_mem) : AT(ADDR(.reset) - KSEG1_PHYS_OFFSET)
  {
    KEEP(*(.vector.reset))
  } > kseg1_boot_mem :boot_code
  ASSERT(SIZEOF(.reset) <= BEV_GENERAL_OFFSET,
         "start-up code runs into the boot exception vector at 0xBFC00380")

  .bev_general ORIGIN(kseg1_boot_mem) + BEV_GENERAL_OFFSET : AT(ADDR(.bev_general) - KSEG1_PHYS_OFFSET)
  {
    KEEP(*(.vector.bev_general))
  } > kseg1_boot_mem :boot_code
  ASSERT(SIZEOF(.bev_general) <= BEV_INTERRUPT_OFFSET - BEV_GENERAL_OFFSET,
         "boot exception vector runs into the boot interrupt vector at 0xBFC00400")

  .bev_interrupt ORIGIN(kseg1_boot_mem) + BEV_INTERRUPT_OFFSET : AT(ADDR(.bev_interrupt) - KSEG1_PHYS_OFFSET)
  {
    KEEP(*(.vector.bev_interrupt))
  } > kseg1_boot_mem :boot_code
  ASSERT(SIZEOF(.bev_interrupt) <= DEBUG_VECTOR_OFFSET - BEV_INTERRUPT_OFFSET,
         "boot interrupt vector runs into the debug vector at 0xBFC00480")

  /* Configuration words, read by the chip before any code runs. */
  .devcfg ORIGIN(config_mem) : AT(ADDR(.devcfg) - KSEG1_PHYS_OFFSET)
  {
    KEEP(*(.devcfg))
  } > config_mem :config_words
  ASSERT(SIZEOF(.devcfg) == 16,
         "DEVCFG3..DEVCFG0 must be linked exactly once (board_devcfg_normal or board_devcfg_debugger)")

  /* ------------------------------------------- program flash (kseg0) -- */
  _ebase = ORIGIN(kseg0_program_mem);
  ASSERT(_ebase % 0x1000 == 0, "EBase must be 4 KB aligned")

  .ebase_general _ebase + EBASE_GENERAL_OFFSET : AT(ADDR(.ebase_general) - KSEG0_PHYS_OFFSET)
  {
    KEEP(*(.vector.general))
  } > kseg0_program_mem :program_code
  ASSERT(SIZEOF(.ebase_general) <= EBASE_INTERRUPT_OFFSET - EBASE_GENERAL_OFFSET,
         "general exception vector runs into interrupt vector 0")

  /* Vector n at EBase + 0x200 + n * 32; the two-digit names sort in order. */
  .ebase_interrupts _ebase + EBASE_INTERRUPT_OFFSET : AT(ADDR(.ebase_interrupts) - KSEG0_PHYS_OFFSET)
  {
    KEEP(*(SORT_BY_NAME(.vector.interrupt.*)))
  } > kseg0_program_mem :program_code
  ASSERT(SIZEOF(.ebase_interrupts) <= INTERRUPT_VECTORS * INTERRUPT_VECTOR_SPACING,
         "interrupt vector table larger than 64 vectors of 32 bytes")

  .text : AT(ADDR(.text) - KSEG0_PHYS_OFFSET)
  {
    *(.text.exception_entry)
    *(.text .text.* .gnu.linkonce.t.*)
  } > kseg0_program_mem :program_code

  .rodata : AT(ADDR(.rodata) - KSEG0_PHYS_OFFSET)
  {
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    *(.rodata1)
  } > kseg0_program_mem :program_code

  .preinit_array : AT(ADDR(.preinit_array) - KSEG0_PHYS_OFFSET)
  {
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
  } > kseg0_program_mem :program_code
  ASSERT(SIZEOF(.preinit_array) == 0, "start-up does not run .preinit_array")

  .init_array : AT(ADDR(.init_array) - KSEG0_PHYS_OFFSET)
  {
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > kseg0_program_mem :program_code

  .fini_array : AT(ADDR(.fini_array) - KSEG0_PHYS_OFFSET)
  {
    __fini_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*)))
    KEEP(*(.fini_array))
    __fini_array_end = .;
  } > kseg0_program_mem :program_code

  /* The initial values of .data follow the last program-flash section;
   * nothing else may be placed in program flash after this point. */
  _sidata = .;

  /* ------------------------------------------------------ RAM (kseg1) -- */
  .data : AT(_sidata - KSEG0_PHYS_OFFSET)
  {
    _sdata = .;
    *(.data .data.* .gnu.linkonce.d.*)
    *(.data1)
    _gp = ALIGN(16) + 0x7FF0;
    *(.sdata .sdata.* .gnu.linkonce.s.*)
    *(.lit8 .lit4)
    _edata = .;
  } > kseg1_data_mem :data_image
  ASSERT(_sidata + SIZEOF(.data) <= ORIGIN(kseg0_program_mem) + LENGTH(kseg0_program_mem),
         "program flash overflow: no room for the initial values of .data")

  .bss : AT(ADDR(.bss) - KSEG1_PHYS_OFFSET)
  {
    . = ALIGN(4);
    _sbss = .;
    *(.sbss .sbss.* .gnu.linkonce.sb.* .scommon)
    *(.bss .bss.* .gnu.linkonce.b.* COMMON)
    . = ALIGN(4);
    _ebss = .;
  } > kseg1_data_mem :bss_ram

  . = ALIGN(8);
  _end = .;
  _heap_start = _end;

  _exception_stack_top = ORIGIN(kseg1_data_mem) + LENGTH(kseg1_data_mem);
  _stack_top = _exception_stack_top - EXCEPTION_STACK_SIZE;
  _heap_end = _stack_top - _min_stack_size;
  ASSERT(_end <= _heap_end,
         "RAM overflow: .data + .bss leave less than the 1 KB minimum stack below _stack_top")

  /* Debug information stays in the ELF (not allocated). MIPS bookkeeping
   * and unwind tables have no place on this chip. */
  /DISCARD/ :
  {
    *(.reginfo)
    *(.MIPS.abiflags)
    *(.MIPS.options)
    *(.pdr)
    *(.eh_frame .eh_frame_hdr .gcc_except_table .gcc_except_table.*)
    *(.note.GNU-stack)
    *(.interp .dynamic .dynsym .dynstr .hash .gnu.hash)
  }
}
