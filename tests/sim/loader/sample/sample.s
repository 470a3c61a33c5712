# A minimal image for the cross-tool check: start-up code in boot flash, code
# and a constant in program flash, initialised data with its copy in flash,
# zeroed data, and the four configuration words.
        .set    noreorder
        .set    noat

        .section .reset, "ax", @progbits
        .globl  _reset
        .type   _reset, @function
_reset:
        lui     $t0, %hi(main)
        addiu   $t0, $t0, %lo(main)
        jr      $t0
        nop
        .size   _reset, . - _reset

        .text
        .globl  main
        .type   main, @function
main:
        b       main
        nop
        .size   main, . - main

        .section .rodata, "a", @progbits
        .globl  magic
        .type   magic, @object
magic:  .word   0x12345678
        .size   magic, 4

        .data
        .globl  counter
        .type   counter, @object
counter: .word  0xCAFEF00D
        .size   counter, 4

        .bss
        .globl  buffer
        .type   buffer, @object
buffer: .space  64
        .size   buffer, 64

        .section .config, "a", @progbits
        .word   0xFFFFFFFF, 0xFFF8FFD9, 0xFF743FD9, 0x7FFFFFFB   # DEVCFG3..DEVCFG0
