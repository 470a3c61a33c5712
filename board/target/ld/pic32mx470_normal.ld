/* PIC32MX470F512H, normal images: the whole of boot flash below the
 * configuration words and the whole of RAM belong to the image. */
MEMORY
{
  kseg1_boot_mem    (rx) : ORIGIN = 0xBFC00000, LENGTH = 0x2FF0   /* boot flash below DEVCFG3 */
  config_mem        (r)  : ORIGIN = 0xBFC02FF0, LENGTH = 0x10     /* DEVCFG3..DEVCFG0 */
  kseg0_program_mem (rx) : ORIGIN = 0x9D000000, LENGTH = 0x80000  /* program flash, 512 KB */
  kseg1_data_mem    (rw) : ORIGIN = 0xA0000000, LENGTH = 0x20000  /* RAM, 128 KB */
}

INCLUDE pic32mx470_sections.ld
