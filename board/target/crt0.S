/*
 * Start-up and exception entry for the PIC32MX470F512H (MIPS32 M4K).
 *
 * Reset (and NMI) enter at 0xBFC00000 in boot flash, uncached kseg1, with
 * Status.BEV = ERL = 1: exceptions go to the boot vectors until EBase is set.
 * Start-up runs from there; everything after it runs from program flash in
 * kseg0 (0x9D000000). RAM is always used through kseg1 (0xA0000000): the M4K
 * has no data cache, so the two aliases behave the same, and one alias keeps
 * every RAM address in the map, the debugger and the simulator alike.
 *
 * Linker symbols used (board/target/ld/pic32mx470_sections.ld):
 *   _stack_top             initial stack pointer, just below the exception area
 *   _exception_stack_top   top of RAM: frames saved by the exception entry
 *   _gp                    small-data base (nothing uses it with -G0)
 *   _sbss, _ebss           zero-initialised globals, 4-byte aligned both ends
 *   _sdata, _edata         initialised globals in RAM
 *   _sidata                their initial values in program flash (kseg0)
 *   __init_array_start, __init_array_end   C++ static constructors
 *   _ebase                 exception base in program flash, 4 KB aligned
 * and the C entry points main and default_exception_handler.
 */
#include "mips_cp0.h"
#include "exception_frame.h"

#define WORD_BYTES 4

        .set    noreorder
        .set    nomips16

/* ------------------------------------------------------------ reset -- */
        .section .vector.reset, "ax", @progbits
        .globl  _reset
        .type   _reset, @function
_reset:
        /* 1. An NMI also enters here; Status.NMI tells it from a reset. */
        mfc0    $k0, CP0_STATUS
        ext     $k0, $k0, STATUS_NMI_SHIFT, STATUS_NMI_WIDTH
        bnez    $k0, _nmi_handler
        nop

        /* 2. Stack just below the top of RAM, growing down. */
        la      $sp, _stack_top
        la      $gp, _gp

        /* 3. Zero the globals without an initial value, one word at a time. */
        la      $t0, _sbss
        la      $t1, _ebss
        b       2f
        nop
1:      sw      $zero, 0($t0)
        addiu   $t0, $t0, WORD_BYTES
2:      sltu    $t2, $t0, $t1
        bnez    $t2, 1b
        nop

        /* 4. Copy the initial values of the other globals from program
         *    flash, byte by byte, so any size and alignment is fine. */
        la      $t0, _sidata
        la      $t1, _sdata
        la      $t2, _edata
        b       4f
        nop
3:      lbu     $t3, 0($t0)
        addiu   $t0, $t0, 1
        sb      $t3, 0($t1)
        addiu   $t1, $t1, 1
4:      bne     $t1, $t2, 3b
        nop

        /* 5. Exception vectors. EBase may only be moved while BEV = 1. */
        la      $t0, _ebase
        mtc0    $t0, CP0_EBASE

        /* Interrupt vectors 32 bytes apart from EBase + 0x200 ... */
        mfc0    $t0, CP0_INTCTL
        li      $t1, ~INTCTL_VS_MASK
        and     $t0, $t0, $t1
        ori     $t0, $t0, (INTCTL_VS_32_BYTES << INTCTL_VS_SHIFT)
        mtc0    $t0, CP0_INTCTL

        /* ... and used by interrupts (Cause.IV), rather than EBase + 0x180. */
        mfc0    $t0, CP0_CAUSE
        li      $t1, CAUSE_IV
        or      $t0, $t0, $t1
        mtc0    $t0, CP0_CAUSE
        ehb

        /* Leave the boot vectors and the reset's error level; kernel mode,
         * interrupts stay disabled (IE = 0) until a driver enables them. */
        mfc0    $t0, CP0_STATUS
        li      $t1, ~(STATUS_BEV | STATUS_ERL | STATUS_EXL | STATUS_UM | STATUS_IE)
        and     $t0, $t0, $t1
        mtc0    $t0, CP0_STATUS
        ehb

        /* C++ static constructors, if an image has any. */
        la      $s0, __init_array_start
        la      $s1, __init_array_end
        b       6f
        nop
5:      lw      $t9, 0($s0)
        addiu   $s0, $s0, WORD_BYTES
        jalr    $t9
        nop
6:      bne     $s0, $s1, 5b
        nop

        /* 6. main(0, NULL). */
        move    $a0, $zero
        move    $a1, $zero
        la      $t9, main
        jalr    $t9
        nop

        /* 7. main returned: stay here, no reset. */
        .globl  _main_returned
_main_returned:
        b       _main_returned
        nop
        .size   _reset, . - _reset

/* The NMI returns to the interrupted code (ErrorEPC) and does nothing else. */
        .globl  _nmi_handler
        .type   _nmi_handler, @function
_nmi_handler:
        eret
        .size   _nmi_handler, . - _nmi_handler

/* ------------------------------------------- boot vectors (BEV = 1) -- */
/* An exception or interrupt during start-up. */
        .section .vector.bev_general, "ax", @progbits
        .globl  _bev_general_exception
_bev_general_exception:
        la      $k0, _exception_entry
        jr      $k0
        nop

        .section .vector.bev_interrupt, "ax", @progbits
        .globl  _bev_interrupt
_bev_interrupt:
        la      $k0, _exception_entry
        jr      $k0
        nop

/* ------------------------------------------- EBase vectors (BEV = 0) -- */
        .section .vector.general, "ax", @progbits
        .globl  _general_exception
_general_exception:
        la      $k0, _exception_entry
        jr      $k0
        nop

/* No interrupt has a handler: every vector leads to the exception entry.
 * One section per vector; the linker script lays them 32 bytes apart. */
        .irp    n, 00,01,02,03,04,05,06,07,08,09,10,11,12,13,14,15, \
                   16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31, \
                   32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47, \
                   48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63
        .section .vector.interrupt.\n, "ax", @progbits
        .balign INTERRUPT_VECTOR_SPACING
_interrupt_vector_\n:
        la      $k0, _exception_entry
        jr      $k0
        nop
        .endr

/* ------------------------------------------------- exception entry -- */
/* Save a frame on the exception stack at the top of RAM (the interrupted
 * stack pointer may be the fault) and hand it to the C++ default handler,
 * which resets the chip. Runs with EXL (or ERL) set: interrupts are off. */
        .section .text.exception_entry, "ax", @progbits
        .globl  _exception_entry
        .type   _exception_entry, @function
_exception_entry:
        .set    noat
        move    $k1, $sp
        la      $sp, _exception_stack_top
        addiu   $sp, $sp, -FRAME_SIZE
        sw      $at, FRAME_AT($sp)
        sw      $v0, FRAME_V0($sp)
        sw      $v1, FRAME_V1($sp)
        sw      $a0, FRAME_A0($sp)
        sw      $a1, FRAME_A1($sp)
        sw      $a2, FRAME_A2($sp)
        sw      $a3, FRAME_A3($sp)
        sw      $t0, FRAME_T0($sp)
        sw      $t1, FRAME_T1($sp)
        sw      $t2, FRAME_T2($sp)
        sw      $t3, FRAME_T3($sp)
        sw      $t4, FRAME_T4($sp)
        sw      $t5, FRAME_T5($sp)
        sw      $t6, FRAME_T6($sp)
        sw      $t7, FRAME_T7($sp)
        sw      $t8, FRAME_T8($sp)
        sw      $t9, FRAME_T9($sp)
        sw      $gp, FRAME_GP($sp)
        sw      $k1, FRAME_SP($sp)
        sw      $fp, FRAME_FP($sp)
        sw      $ra, FRAME_RA($sp)
        .set    at
        mfhi    $t0
        sw      $t0, FRAME_HI($sp)
        mflo    $t0
        sw      $t0, FRAME_LO($sp)
        mfc0    $t0, CP0_STATUS
        sw      $t0, FRAME_STATUS($sp)
        mfc0    $t0, CP0_CAUSE
        sw      $t0, FRAME_CAUSE($sp)
        mfc0    $t0, CP0_EPC
        sw      $t0, FRAME_EPC($sp)
        mfc0    $t0, CP0_BADVADDR
        sw      $t0, FRAME_BADVADDR($sp)
        mfc0    $t0, CP0_ERROREPC
        sw      $t0, FRAME_ERROREPC($sp)

        move    $a0, $sp
        la      $t9, default_exception_handler
        jalr    $t9
        nop
        /* The handler resets the chip and does not come back. */
7:      b       7b
        nop
        .size   _exception_entry, . - _exception_entry
