# Start-up of the firmware-like workloads: a stack of their own in .bss, so that every data
# access lies in the one RAM image as on the chip (qemu-mipsel's stack would be elsewhere),
# then main; its return value is the exit status.
    .set noreorder
    .text
    .globl __start
    .ent __start
__start:
    la    $sp, bench_stack_top
    jal   main
    nop
    move  $a0, $v0
    jal   diff_exit
    nop
1:  b     1b
    nop
    .end __start

    .bss
    .balign 8
    .space 32768
bench_stack_top:
    .space 32
