/* Layout of the core unit-test programs on the PIC32MX470 memory map. */
ENTRY(done)
SECTIONS
{
  .bev_exc  0xBFC00380 : { KEEP(*(.bev_exc)) }   /* general exception, BEV = 1 */
  .bev_int  0xBFC00400 : { KEEP(*(.bev_int)) }   /* interrupt, BEV = 1, IV = 1 */
  .ram_exc  0x80000180 : { KEEP(*(.ram_exc)) }   /* EBase (reset 0x80000000) + 0x180 */
  .ram_int  0x80000200 : { KEEP(*(.ram_int)) }   /* EBase + 0x200 + n * 32 (VS = 1) */
  .ram_text 0x80000800 : { *(.ram_text) }
  .text     0x9D000000 : { *(.text) }            /* program flash, kseg0 */
  .data     0xA0001000 : { *(.data) *(.bss) }    /* RAM, kseg1 */
  /DISCARD/ : { *(.MIPS.abiflags) *(.reginfo) *(.gnu.attributes) *(.pdr) }
}
