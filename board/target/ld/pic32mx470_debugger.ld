/* PIC32MX470F512H, images for an attached in-circuit debugger. Its debug
 * executive owns boot flash 0xBFC02000..0xBFC02FEF and the debug vector
 * 0xBFC00480 (kept free by the shared sections), and its scratch area is the
 * first 512 bytes of RAM: the image's globals start above it. */
MEMORY
{
  kseg1_boot_mem    (rx) : ORIGIN = 0xBFC00000, LENGTH = 0x2000   /* below the debug executive */
  config_mem        (r)  : ORIGIN = 0xBFC02FF0, LENGTH = 0x10     /* DEVCFG3..DEVCFG0 */
  kseg0_program_mem (rx) : ORIGIN = 0x9D000000, LENGTH = 0x80000  /* program flash, 512 KB */
  kseg1_data_mem    (rw) : ORIGIN = 0xA0000200, LENGTH = 0x1FE00  /* RAM above the debugger's 512 B */
}

INCLUDE pic32mx470_sections.ld
