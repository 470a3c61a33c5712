# Benchmark loop: load/store heavy (6 of 9 inner instructions touch memory), run as a
# Linux o32 static executable so qemu-mipsel and our core execute the same instructions.
    .set noreorder
    .text
    .globl __start
__start:
    la    $s0, buf
    li    $s1, OUTER
1:  move  $t0, $s0
    addiu $t9, $s0, 248           # 62 inner iterations
2:  lw    $t1, 0($t0)
    lw    $t2, 4($t0)
    addu  $t3, $t1, $t2
    sw    $t3, 8($t0)
    lbu   $t4, 1($t0)
    sb    $t4, 3($t0)
    lhu   $t5, 6($t0)
    bne   $t0, $t9, 2b
    addiu $t0, $t0, 4             # delay slot
    addiu $s1, $s1, -1
    bnez  $s1, 1b
    nop
    lw    $a0, 0($s0)
    andi  $a0, $a0, 0             # exit status 0
    li    $v0, 4246               # exit_group
    syscall
3:  b     3b
    nop

    .data
    .balign 4
buf:
    .rept 64
    .word 0x01020304
    .endr
