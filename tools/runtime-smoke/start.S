# Entry point for the runtime smoke test under qemu-mipsel (Linux user mode).
# The kernel leaves argc at 0($sp) and argv after it; the loader has already
# zeroed .bss.  o32 wants a 16-byte argument area and an 8-byte aligned $sp.
        .text
        .globl  _start
        .ent    _start
        .set    noreorder
_start:
        lw      $a0, 0($sp)
        addiu   $a1, $sp, 4
        li      $t0, -8
        and     $sp, $sp, $t0
        addiu   $sp, $sp, -16
        jal     main
        nop
        jal     _exit
        move    $a0, $v0
        .set    reorder
        .end    _start
