/* Addresses as our images use them: code runs in kseg1 boot flash and kseg0
 * program flash, data in kseg1 RAM; load addresses are physical. */
OUTPUT_ARCH(mips)
ENTRY(_reset)
SECTIONS
{
  .reset 0xBFC00000 : AT(0x1FC00000) { *(.reset) }
  .config 0xBFC02FF0 : AT(0x1FC02FF0) { KEEP(*(.config)) }
  .text 0x9D000000 : AT(0x1D000000) { *(.text) *(.rodata) }
  _sidata = LOADADDR(.data) + 0x80000000;   /* kseg0 view of the flash copy */
  .data 0xA0000000 : AT(LOADADDR(.text) + SIZEOF(.text)) { _sdata = .; *(.data) _edata = .; }
  .bss : { _sbss = .; *(.bss) _ebss = .; }
  /DISCARD/ : { *(.reginfo) *(.MIPS.abiflags) *(.pdr) *(.gnu.attributes) *(.comment) }
}
