# Hand-written programs for the core unit tests (core_unit_test.cpp).
# Every program starts at its global label with the registers the test sets and ends at
# `done`, or stops at an exception vector where the test has a breakpoint.
# Naming: NAME is the entry, NAME_at the instruction the test expects in EPC, NAME_bad the
# address it expects in BadVAddr.

    .set noreorder
    .set noat

    .macro ENTRY name
    .globl \name
\name:
    .endm
    .macro AT name
    .globl \name\()_at
\name\()_at:
    .endm

# ---- vectors --------------------------------------------------------------------------------
# General exception: step over the faulting instruction and return; in a delay slot (Cause.BD,
# EPC the branch) over the branch and its slot, so the branch is not taken.
    .section .bev_exc, "ax"
    .globl bev_exc
bev_exc:
    mfc0  $k1, $13
    mfc0  $k0, $14
    bgez  $k1, 1f                # BD clear
    addiu $k0, $k0, 4
    addiu $k0, $k0, 4
1:  mtc0  $k0, $14
    ehb
    eret

    .section .bev_int, "ax"
    .globl bev_int
bev_int:
    eret

    .section .ram_exc, "ax"
    .globl ram_exc
ram_exc:
    eret

# EIC vectors 0..7 at 32-byte spacing. Vector 4 copies $t0 of the interrupted register set
# plus one back into it (shadow-set test); the rest just return.
    .section .ram_int, "ax"
    .globl ram_int
ram_int:
    .rept 4
    eret
    .balign 32
    .endr
    .globl ram_int4
ram_int4:
    rdpgpr $t1, $t0
    addiu  $t1, $t1, 1
    wrpgpr $t0, $t1
    eret
    .balign 32
    .rept 3
    eret
    .balign 32
    .endr

    .text
    .globl done, fail
done:
    nop
    b done
    nop
fail:
    nop
    b fail
    nop
    .globl flash_word
flash_word:
    .word 0x600DF1A5

# ---- exceptions (one instruction each; $t2 is preset and must survive) ---------------------
ENTRY x_ov_add
    lui   $t0, 0x7fff
    ori   $t0, $t0, 0xffff
    li    $t2, 0x5a5a
AT x_ov_add
    add   $t2, $t0, $t0
    b fail
    nop

ENTRY x_ov_addi
    lui   $t0, 0x7fff
    ori   $t0, $t0, 0xffff
    li    $t2, 0x5a5a
AT x_ov_addi
    addi  $t2, $t0, 1
    b fail
    nop

ENTRY x_ov_sub
    lui   $t0, 0x8000
    li    $t1, 1
    li    $t2, 0x5a5a
AT x_ov_sub
    sub   $t2, $t0, $t1
    b fail
    nop

    .macro WORD name, word
ENTRY \name
    li    $t2, 0x5a5a
AT \name
    .word \word
    b fail
    nop
    .endm
    WORD x_ri,     0xEC000000   # major opcode 0x3B is reserved
    WORD x_cop1,   0x46020800   # add.s $f0, $f1, $f2
    WORD x_lwc1,   0xC4A00000   # lwc1 $f0, 0($a1)
    WORD x_sdc1,   0xF4A00000   # sdc1 $f0, 0($a1)
    WORD x_cop1x,  0x4CA00000   # lwxc1 $f0, $0($a1)
    WORD x_movf,   0x00005001   # movf $t2, $0, $fcc0
    WORD x_cop2,   0x48000000   # mfc2 $0, $0
    WORD x_rdhwr29, 0x7C0AE83B # rdhwr $t2, $29 (ULR: not on the M4K)

    .macro MEM name, insn, base, bad
ENTRY \name
    li    $t2, 0x5a5a
    li    $a0, \base
AT \name
    \insn
    b fail
    nop
    .globl \name\()_bad
    .set \name\()_bad, \bad
    .endm
    MEM x_adel_lw,  "lw $t2, 2($a0)",  0xA0001000, 0xA0001002
    MEM x_adel_lh,  "lh $t2, 1($a0)",  0xA0001000, 0xA0001001
    MEM x_adel_lhu, "lhu $t2, 3($a0)", 0xA0001000, 0xA0001003
    MEM x_adel_ll,  ".word 0xC08A0001", 0xA0001000, 0xA0001001  # ll $t2, 1($a0) (gas puts a sync before ll)
    MEM x_ades_sw,  "sw $t2, 2($a0)",  0xA0001000, 0xA0001002
    MEM x_ades_sh,  "sh $t2, 1($a0)",  0xA0001000, 0xA0001001
    MEM x_ades_sc,  ".word 0xE08A0003", 0xA0001000, 0xA0001003  # sc $t2, 3($a0)

ENTRY x_adel_fetch
    li    $t2, 0x5a5a
    la    $t0, x_adel_fetch_tgt
    ori   $t0, $t0, 2
    jr    $t0
    nop
x_adel_fetch_tgt:
    nop
    b fail
    nop
    .globl x_adel_fetch_at, x_adel_fetch_bad
    .set x_adel_fetch_at, x_adel_fetch_tgt + 2
    .set x_adel_fetch_bad, x_adel_fetch_tgt + 2

ENTRY x_ibe_fetch
    li    $t2, 0x5a5a
    li    $t0, 0xA0100000       # beyond the 128 KB of RAM: nothing answers
    jr    $t0
    nop
    .globl x_ibe_fetch_at
    .set x_ibe_fetch_at, 0xA0100000

    .macro BUS name, insn, base
ENTRY \name
    li    $t2, 0x5a5a
    li    $a0, \base
AT \name
    \insn
    b fail
    nop
    .endm
    BUS x_dbe_flash_sw, "sw $t2, 0($a0)", flash_word
    BUS x_dbe_flash_sb, "sb $t2, 1($a0)", flash_word
    BUS x_dbe_boot_sw,  "sw $t2, 0($a0)", 0xBFC00000
    BUS x_dbe_lw,       "lw $t2, 0($a0)", 0xA0100000
    BUS x_dbe_sfr_sw,   "sw $t2, 0($a0)", 0xBF800000   # SFR space the test bus does not answer
    BUS x_dbe_kuseg,    "lw $t2, 0($a0)", 0x00000000   # ERL = 0: physical 0x4000_0000

    .macro ONE name, setup, insn
ENTRY \name
    li    $t2, 0x5a5a
    \setup
AT \name
    \insn
    b fail
    nop
    .endm
    ONE x_syscall, "nop", "syscall"
    ONE x_break,   "nop", "break"
    ONE x_teq,     "li $t0, 7", "teq $t0, $t0"
    ONE x_tne,     "li $t0, 7", "tne $t0, $zero"
    ONE x_tge,     "li $t0, -3", "tge $zero, $t0"
    ONE x_tgeu,    "li $t0, -3", "tgeu $t0, $zero"
    ONE x_tlt,     "li $t0, -3", "tlt $t0, $zero"
    ONE x_tltu,    "li $t0, -3", "tltu $zero, $t0"
    ONE x_teqi,    "li $t0, -5", "teqi $t0, -5"
    ONE x_tnei,    "li $t0, 4", "tnei $t0, 5"
    ONE x_tgei,    "li $t0, 5", "tgei $t0, 5"
    ONE x_tgeiu,   "li $t0, -3", "tgeiu $t0, -4"
    ONE x_tlti,    "li $t0, -3", "tlti $t0, 0"
    ONE x_tltiu,   "li $t0, 3", "tltiu $t0, -1"

# In a delay slot: EPC is the branch, Cause.BD = 1 (also when the branch is not taken).
ENTRY x_slot_beq
    li    $t2, 0x5a5a
    li    $a0, 0xA0001000
AT x_slot_beq
    beq   $zero, $zero, fail
    lw    $t2, 2($a0)
    .globl x_slot_beq_bad
    .set x_slot_beq_bad, 0xA0001002

ENTRY x_slot_bne
    li    $t2, 0x5a5a
AT x_slot_bne
    bne   $zero, $zero, fail
    syscall
    b fail
    nop

ENTRY x_slot_jal
    li    $t2, 0x5a5a
AT x_slot_jal
    jal   fail
    teq   $zero, $zero

ENTRY x_slot_jr
    li    $t2, 0x5a5a
    la    $t0, fail
AT x_slot_jr
    jr    $t0
    break

ENTRY x_slot_beql
    li    $t2, 0x5a5a
    lui   $t0, 0x7fff
    ori   $t0, $t0, 0xffff
AT x_slot_beql
    beql  $zero, $zero, fail
    addi  $t2, $t0, 1

ENTRY x_slot_sw_flash
    li    $t2, 0x5a5a
    la    $a0, flash_word
AT x_slot_sw_flash
    bgez  $zero, fail
    sw    $t2, 0($a0)

# ---- arithmetic without exceptions ----------------------------------------------------------
ENTRY p_addu
    lui   $t0, 0x7fff
    ori   $t0, $t0, 0xffff
    addu  $t2, $t0, $t0          # 0xFFFFFFFE, no trap
    addiu $t3, $t0, 1            # 0x80000000, no trap
    lui   $t1, 0x8000
    subu  $t4, $t1, 1            # 0x7FFFFFFF, no trap
    b done
    nop

# div / divu of $a0 by $a1: $v0 = HI, $v1 = LO (signed), $t0 = HI, $t1 = LO (unsigned)
ENTRY d_div
    div   $zero, $a0, $a1
    mfhi  $v0
    mflo  $v1
    divu  $zero, $a0, $a1
    mfhi  $t0
    mflo  $t1
    b done
    nop

# ---- branches: $t0 collects which of slot (1), fall-through (2), target (4) ran ----------
    .macro LK name, op, args:vararg
    .globl lk_\name, lk_\name\()_at
lk_\name:
    move  $t0, $zero
    li    $t1, 1
    li    $t2, -1
    move  $ra, $zero
lk_\name\()_at:
    \op \args 1f
    ori   $t0, $t0, 1
    ori   $t0, $t0, 2
    b     done
    nop
1:  ori   $t0, $t0, 4
    b     done
    nop
    .endm
    LK beq_t,     beq, $t1, $t1,
    LK beq_n,     beq, $t1, $zero,
    LK bne_t,     bne, $t1, $zero,
    LK bne_n,     bne, $t1, $t1,
    LK blez_t,    blez, $zero,
    LK blez_n,    blez, $t1,
    LK bgtz_t,    bgtz, $t1,
    LK bgtz_n,    bgtz, $zero,
    LK bltz_t,    bltz, $t2,
    LK bltz_n,    bltz, $zero,
    LK bgez_t,    bgez, $zero,
    LK bgez_n,    bgez, $t2,
    LK bltzal_t,  bltzal, $t2,
    LK bltzal_n,  bltzal, $t1,
    LK bgezal_t,  bgezal, $t1,
    LK bgezal_n,  bgezal, $t2,
    LK beql_t,    beql, $t1, $t1,
    LK beql_n,    beql, $t1, $zero,
    LK bnel_t,    bnel, $t1, $zero,
    LK bnel_n,    bnel, $t1, $t1,
    LK blezl_t,   blezl, $t2,
    LK blezl_n,   blezl, $t1,
    LK bgtzl_t,   bgtzl, $t1,
    LK bgtzl_n,   bgtzl, $t2,
    LK bltzl_t,   bltzl, $t2,
    LK bltzl_n,   bltzl, $t1,
    LK bgezl_t,   bgezl, $t1,
    LK bgezl_n,   bgezl, $t2,
    LK bltzall_t, bltzall, $t2,
    LK bltzall_n, bltzall, $t1,
    LK bgezall_t, bgezall, $zero,
    LK bgezall_n, bgezall, $t2,

# ---- unaligned: $a0 source, $a1 destination, $a2/$a3 single swl/swr targets ------------------
ENTRY u_unaligned
    lwl   $t0, 3($a0)
    lwr   $t0, 0($a0)            # $t0 = the word at $a0
    swl   $t0, 3($a1)
    swr   $t0, 0($a1)            # stored at $a1
    lwl   $t1, 0($a0)            # $t1, $t2 preset: partial merges
    lwr   $t2, 0($a0)
    swl   $t3, 0($a2)            # $t3 preset
    swr   $t3, 0($a3)
    b done
    nop

# ---- stop/resume: loops, calls, likely branches, memory ------------------------------------
ENTRY sr_prog
    li    $s0, 0
    li    $s1, 6
    li    $s2, 0xA0001100
1:  move  $a0, $s1
    jal   sr_sub
    addiu $s1, $s1, -1           # delay slot of the call
    addu  $s0, $s0, $v0
    sll   $t0, $s0, 3
    xor   $s0, $s0, $t0
    sw    $s0, 0($s2)
    lw    $t1, 0($s2)
    addu  $s0, $s0, $t1
    bnel  $s1, $zero, 1b
    addiu $s0, $s0, 7            # runs only when the branch is taken
    beql  $s1, $zero, 2f
    ori   $s0, $s0, 1
    ori   $s0, $s0, 2            # skipped
2:  b     done
    nop
sr_sub:
    li    $v0, 0
3:  mult  $a0, $a0
    mflo  $t2
    addu  $v0, $v0, $t2
    addiu $a0, $a0, -1
    bgtz  $a0, 3b
    nop
    jr    $ra
    nop

# ---- interrupts: a run of nops -------------------------------------------------------------
ENTRY irq_prog
    .rept 32
    nop
    .endr
    b done
    nop

# ---- eret ------------------------------------------------------------------------------------
ENTRY e_eret
    eret
    li    $v0, 1                 # eret has no delay slot: never runs
    b done
    nop
ENTRY e_target1
    li    $v0, 2
    b done
    nop
ENTRY e_target2
    li    $v0, 3
    b done
    nop

# ---- ll/sc ($a0 = word in RAM) ---------------------------------------------------------------
ENTRY l_llsc
    ll    $t0, 0($a0)
    addiu $t0, $t0, 1
    sc    $t0, 0($a0)
    b done
    nop
ENTRY l_llsc_eret               # runs with EXL = 1, so eret goes to EPC
    ll    $t0, 0($a0)
    la    $t1, 1f
    mtc0  $t1, $14
    ehb
    eret
1:  addiu $t0, $t0, 1
    sc    $t0, 0($a0)
    b done
    nop

# ---- data watch: a store in a branch delay slot, then a load of it ($a0 = a RAM word) -------
ENTRY dw_slot
    li    $t0, 7
    b     1f
    sw    $t0, 0($a0)            # in the delay slot
    li    $t0, 99                # never runs
    .globl dw_load
dw_load:
1:  lw    $v0, 0($a0)
    b done
    nop

# ---- the IoBus: sub-word stores and loads to a register block --------------------------------
ENTRY io_prog
    li    $a0, 0xBF881000
    li    $t0, 0x11223344
    sw    $t0, 0($a0)
    sh    $t0, 6($a0)
    sb    $t0, 9($a0)
    lw    $t1, 0($a0)
    lhu   $t2, 2($a0)
    lb    $t3, 3($a0)
    lh    $t4, 6($a0)
    lwl   $t5, 3($a0)
    b done
    nop

# ---- timer -----------------------------------------------------------------------------------
ENTRY t_timer
    mtc0  $zero, $9              # Count = 0
    .globl t_timer_counting
t_timer_counting:
    li    $t0, 100
    mtc0  $t0, $11               # Compare = 100
    ehb
1:  b 1b
    nop

# ---- wait ------------------------------------------------------------------------------------
ENTRY w_wait
    li    $v0, 0
    wait
    .globl w_wait_after
w_wait_after:
    li    $v0, 1
    b done
    nop

# ---- breakpoints -----------------------------------------------------------------------------
ENTRY b_prog
    li    $v0, 0
    .globl b_first, b_slot
b_first:
    addiu $v0, $v0, 1
    b     1f
b_slot:
    addiu $v0, $v0, 2            # delay slot
    addiu $v0, $v0, 4            # skipped
1:  addiu $v0, $v0, 8
    b done
    nop

# ---- a counted delay loop (the firmware's pass: addiu, five nops, bnez, nop) ----------------
ENTRY cl_prog                    # $t0 = passes, preset
    li    $v0, 0
    .globl cl_head
cl_head:
    addiu $t0, $t0, -1
    nop
    nop
    nop
    nop
    nop
    bnez  $t0, cl_head
    nop
    addiu $v0, $v0, 1
    b done
    nop

# ---- a loop of calls to a counted delay loop, as a compiler makes of
# ---- for (i = 0; i < n; ++i) delay(P): $v1 = n, preset; $s0 counts the calls' returns -------
ENTRY ll_prog
    move  $v0, $zero
    li    $s0, 0
    sltu  $a0, $v0, $v1
    beqz  $a0, 2f
    li    $a0, 3
    .globl ll_head
ll_head:
    jal   ll_delay
    addiu $v0, $v0, 1
    sltu  $a0, $v0, $v1
    bnezl $a0, ll_head
    li    $a0, 3
2:  addiu $s0, $s0, 1
    b done
    nop
    .globl ll_delay
ll_delay:
    addiu $a0, $a0, -1
    nop
    nop
    nop
    nop
    nop
    bnez  $a0, ll_delay
    nop
    jr    $ra
    nop

# ---- translated blocks: a loop whose passes take every way out of a translation ----------------
# $a0 = a RAM buffer (kseg1, 16 bytes, word 0 preset), $a1 = passes. Each pass does ALU work,
# RAM loads and stores, a load and a store on the recording bus in the middle of its block,
# an addition that overflows on some passes and a load that is misaligned on odd passes (both
# stepped over by bev_exc).
ENTRY tb_prog
    li    $v0, 0
    li    $s0, 0xBF881000
    lui   $s1, 0x7fff
    ori   $s1, $s1, 0xfff0
1:  lw    $t0, 0($a0)
    addu  $t1, $t0, $a1
    sll   $t2, $t1, 3
    sra   $t3, $t2, 1
    xor   $t4, $t3, $t0
    sw    $t4, 4($a0)
    lbu   $t5, 5($a0)
    sh    $t4, 10($a0)
    lh    $t6, 10($a0)
    lb    $at, 4($a0)
    addu  $v0, $v0, $at
    addu  $v0, $v0, $t6
    slt   $t7, $t6, $t1
    sltiu $t8, $t5, 100
    movz  $t9, $t4, $t8
    movn  $t9, $t3, $t7
    rotr  $t9, $t9, 7
    srlv  $t8, $t9, $a1
    nor   $t7, $t8, $t0
    mul   $t6, $t7, $t1
    ext   $t5, $t6, 3, 9
    ins   $t5, $t4, 20, 6
    seb   $t3, $t5
    seh   $t2, $t6
    lw    $t0, 0($s0)            # the bus, mid-block
    addu  $v0, $v0, $t0
    sw    $v0, 4($s0)
    addu  $v0, $v0, $t5
    xor   $v0, $v0, $t2
    addu  $v0, $v0, $t3
    add   $t9, $s1, $a1          # overflows while $a1 >= 16
    andi  $t8, $a1, 1
    addu  $t8, $a0, $t8
    lw    $t9, 8($t8)            # misaligned on odd passes
    sltu  $t4, $v0, $t9
    addu  $v0, $v0, $t4
    sb    $v0, 3($s0)
    sw    $v0, 0($a0)
    addiu $a1, $a1, -1
    bnez  $a1, 1b
    addiu $v0, $v0, 3            # delay slot
    b done
    nop

# ---- translated blocks: delay slots, HI/LO, partial words --------------------------------------
# $a0 = the RAM buffer (16 bytes, word 0 preset), $a1 = passes. Loops whose delay slot is a load
# or a store (the load misaligned on some passes, the store once on the recording bus), a
# bus load in a delay slot, a likely branch with a load in its slot, an overflow in a delay
# slot, a load nothing answers in a delay slot, multiply/divide through HI and LO (division by
# zero and INT_MIN / -1 included), count-leading bits, halfword swaps, and unaligned words.
ENTRY tj_prog
    li    $v0, 0
    li    $s0, 0xBF881000
    lui   $s1, 0x7fff
    ori   $s1, $s1, 0xfff0
    li    $s2, 0xBF800000        # nothing answers there
1:  li    $t0, 3                 # an inner loop whose delay slot loads
2:  addiu $t0, $t0, -1
    addu  $v0, $v0, $t1
    bnez  $t0, 2b
    lw    $t1, 0($a0)
    andi  $t2, $a1, 3            # misaligned on passes where $a1 & 3 == 1
    addiu $t2, $t2, -1
    sltiu $t2, $t2, 1
    addu  $t2, $a0, $t2
    li    $t0, 2
3:  addiu $t0, $t0, -1
    addu  $v0, $v0, $t3
    bnez  $t0, 3b
    lw    $t3, 4($t2)            # misaligned: an address error in the slot
    li    $t0, 2                 # an inner loop whose delay slot stores
4:  addiu $t0, $t0, -1
    addiu $v0, $v0, 5
    bnez  $t0, 4b
    sw    $v0, 12($a0)
    bnez  $a1, 5f                # a bus load in the slot of a taken branch
    lw    $t4, 8($s0)
    addiu $v0, $v0, 1            # (not reached)
5:  addu  $v0, $v0, $t4
    andi  $t5, $a1, 1
    beql  $t5, $zero, 6f         # likely: its slot (a load) runs only when taken
    lhu   $t6, 2($a0)
    addiu $t6, $t6, 7
6:  addu  $v0, $v0, $t6
    andi  $t5, $a1, 7            # on passes where $a1 & 7 == 2: overflow in the slot
    addiu $t5, $t5, -2
    sltiu $t5, $t5, 1
    sll   $t5, $t5, 4
    bnez  $a1, 7f
    add   $t7, $s1, $t5
7:  andi  $t5, $a1, 15           # on passes where $a1 & 15 == 4: a bus error in the slot
    xori  $t5, $t5, 4
    movz  $t8, $s2, $t5
    movn  $t8, $a0, $t5
    bnez  $a1, 8f
    lw    $t8, 0($t8)
8:  addu  $v0, $v0, $t8
    multu $v0, $a1               # HI/LO
    mfhi  $t0
    mflo  $t1
    mult  $t1, $s1
    madd  $v0, $t0
    msubu $t1, $a1
    mfhi  $t2
    mflo  $t3
    xor   $v0, $v0, $t2
    addu  $v0, $v0, $t3
    andi  $t4, $a1, 3            # a divisor of 0 on some passes
    divu  $zero, $v0, $t4
    mflo  $t5
    mfhi  $t6
    addu  $v0, $v0, $t5
    subu  $v0, $v0, $t6
    lui   $t7, 0x8000
    li    $t8, -1
    div   $zero, $t7, $t8        # INT_MIN / -1
    mflo  $t5
    mfhi  $t6
    xor   $v0, $v0, $t5
    addu  $v0, $v0, $t6
    div   $zero, $v0, $a1
    mflo  $t5
    mfhi  $t6
    addu  $v0, $v0, $t5
    addu  $v0, $v0, $t6
    mthi  $a1
    mtlo  $v0
    maddu $a1, $a1
    mfhi  $t5
    addu  $v0, $v0, $t5
    clz   $t5, $t3
    clo   $t6, $t2
    wsbh  $t7, $v0
    addu  $v0, $v0, $t5
    addu  $v0, $v0, $t6
    xor   $v0, $v0, $t7
    andi  $t5, $a1, 3            # unaligned words at the four byte offsets
    addu  $t5, $a0, $t5
    lwr   $t6, 0($t5)
    lwl   $t6, 3($t5)
    addu  $v0, $v0, $t6
    swr   $v0, 4($t5)
    swl   $v0, 7($t5)
    lw    $t7, 4($a0)
    lw    $t8, 8($a0)
    addu  $v0, $v0, $t7
    xor   $v0, $v0, $t8
    sw    $v0, 0($a0)
    addiu $a1, $a1, -1
    bnez  $a1, 1b
    sw    $v0, 12($s0)           # a bus store in the loop's delay slot
    b done
    nop

# $a0 = the RAM buffer, $a1 = passes. Calls and returns inside a loop: a call to a leaf that
# loads in its return's delay slot, a call through a register, a jump table (a jump through a
# register to one of three places), the same leaf called at its kseg1 image (what it records
# of its return address shows where it ran), a call whose callee's block crosses into a bus
# access, and calls into code in RAM.
ENTRY tj_calls
    li    $v0, 0
    li    $s0, 0xBF881000
    la    $s1, tj_leaf
    lui   $s2, 0x2000
    or    $s2, $s1, $s2          # the leaf in kseg1
    la    $s3, tj_table
1:  jal   tj_leaf
    move  $a2, $a1
    addu  $v0, $v0, $v1
    jalr  $s1
    addiu $a2, $a1, 3
    addu  $v0, $v0, $v1
    andi  $t0, $a1, 7
    bnez  $t0, 2f
    nop
    jalr  $s2                    # once in eight passes, through kseg1
    addiu $a2, $a1, 5
    addu  $v0, $v0, $v1
2:  andi  $t0, $a1, 3            # the jump table
    sltiu $t1, $t0, 3
    movz  $t0, $zero, $t1
    sll   $t0, $t0, 2
    addu  $t0, $s3, $t0
    lw    $t0, 0($t0)
    jr    $t0
    nop
tj_case0:
    b     3f
    addiu $v0, $v0, 11
tj_case1:
    xori  $v0, $v0, 0x55
    b     3f
    sll   $v0, $v0, 1
tj_case2:
    lw    $t2, 4($s0)            # a bus load
    addu  $v0, $v0, $t2
3:  jal   tj_bus
    nop
    la    $t0, tj_ram_a          # code in RAM: one function calling another through a
    jalr  $t0                    # register, then the same callee called from here
    nop
    la    $t0, tj_ram_b
    jalr  $t0
    nop
    addiu $a1, $a1, -1
    bnez  $a1, 1b
    sw    $v0, 0($a0)
    b done
    nop
tj_leaf:                         # $v1 = f($a2, where it ran); loads in its return's slot
    move  $t9, $ra
    bal   1f
    nop
1:  subu  $v1, $ra, $a2
    move  $ra, $t9
    sw    $v1, 8($a0)
    jr    $ra
    lw    $v1, 8($a0)
tj_bus:                          # a bus store in the middle of a block, then return
    addiu $t3, $v0, 1
    sw    $t3, 8($s0)
    addu  $v0, $v0, $t3
    jr    $ra
    nop

    .data
    .balign 4
tj_table:
    .word tj_case0, tj_case1, tj_case2
    .text

# ---- hardware registers, ei/di ---------------------------------------------------------------
ENTRY h_rdhwr
    rdhwr $t0, $2                # CC: Count
    rdhwr $t1, $3                # CCRes
    rdhwr $t3, $1                # SYNCI_Step
    mfc0  $t4, $9
    b done
    nop
ENTRY i_eidi
    di    $t0
    ei    $t1
    mfc0  $t2, $12
    b done
    nop

# ---- code in RAM ----------------------------------------------------------------------------
    .section .ram_text, "ax"
# Rewrites one of its own instructions after running it once.
ENTRY s_smc
    li    $v0, 0
    li    $t1, 2
    la    $t2, 1f
    li    $t3, 0x24420010        # addiu $v0, $v0, 0x10
1:  addiu $v0, $v0, 1            # replaced after the first pass
    sw    $t3, 0($t2)
    addiu $t1, $t1, -1
    bnez  $t1, 1b
    nop
    la    $t0, done
    jr    $t0
    nop

# $a1 passes of a loop that stores over an instruction of its own block on every pass: the
# same instruction for the first half, from then on another one.
ENTRY tb_smc
    li    $v0, 0
    la    $t2, 1f
    li    $t3, 0x24420010        # addiu $v0, $v0, 0x10
    li    $t7, 0x24420001        # addiu $v0, $v0, 1 (what stands there)
    srl   $t4, $a1, 1
2:  sltu  $t5, $t4, $a1          # still in the first half
    move  $t6, $t3
    movn  $t6, $t7, $t5
    sw    $t6, 0($t2)
1:  addiu $v0, $v0, 1            # replaced halfway
    addiu $a1, $a1, -1
    bnez  $a1, 2b
    nop
    la    $t0, done
    jr    $t0
    nop

# Called by tj_calls (from flash): a function in RAM that calls another through a register,
# and that one, which begins with a bus store.
ENTRY tj_ram_a
    move  $t8, $ra
    la    $t7, tj_ram_b
    jalr  $t7
    nop
    move  $ra, $t8
    jr    $ra
    nop
ENTRY tj_ram_b
    sw    $v0, 12($s0)
    addiu $v0, $v0, 1
    jr    $ra
    nop

# $a1 passes of a loop that calls a function whose instruction it rewrites halfway: the store
# leaves from a translated block into a block chained to it.
ENTRY tj_smc
    li    $v0, 0
    la    $t2, 1f
    li    $t3, 0x24420010        # addiu $v0, $v0, 0x10
    srl   $t4, $a1, 1
2:  bne   $a1, $t4, 3f
    nop
    sw    $t3, 0($t2)            # halfway: the callee's first instruction
3:  jal   4f
    nop
    addiu $a1, $a1, -1
    bnez  $a1, 2b
    nop
    la    $t0, done
    jr    $t0
    nop
4:
1:  addiu $v0, $v0, 1            # replaced halfway
    addiu $v0, $v0, 2
    jr    $ra
    nop

ENTRY ram_nops
    .rept 16
    nop
    .endr
    la    $t0, done
    jr    $t0
    nop
