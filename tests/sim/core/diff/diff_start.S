# Start-up for the differential-test programs: the same ELF runs under qemu-mipsel (Linux
# puts the stack pointer in $sp) and on our core (the harness does). main's return value is
# the exit status.
    .set noreorder
    .text
    .globl __start
    .ent __start
__start:
    addiu $sp, $sp, -32
    jal   main
    nop
    move  $a0, $v0
    jal   diff_exit
    nop
1:  b     1b
    nop
    .end __start
