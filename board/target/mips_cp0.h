// MIPS32 M4K coprocessor 0: the registers and bits the start-up code and the
// exception entry touch. Plain #defines so that both crt0.S (through the C
// preprocessor) and C++ can include it.
#pragma once

// Register number, select. Used as `mfc0 t0, CP0_STATUS`.
#define CP0_BADVADDR $8, 0
#define CP0_STATUS $12, 0
#define CP0_INTCTL $12, 1
#define CP0_CAUSE $13, 0
#define CP0_EPC $14, 0
#define CP0_EBASE $15, 1
#define CP0_ERROREPC $30, 0

// Status
#define STATUS_IE 0x00000001   // global interrupt enable
#define STATUS_EXL 0x00000002  // exception level: set while an exception is taken
#define STATUS_ERL 0x00000004  // error level: set by reset and NMI
#define STATUS_UM 0x00000010   // user mode (when EXL = ERL = 0)
#define STATUS_NMI_SHIFT 19    // set when the reset vector was entered by an NMI
#define STATUS_NMI_WIDTH 1
#define STATUS_BEV 0x00400000  // exceptions through the boot vectors at 0xBFC00xxx

// Cause
#define CAUSE_IV 0x00800000  // interrupts use EBase + 0x200 instead of + 0x180

// IntCtl: spacing between interrupt vectors, in units of 32 bytes.
#define INTCTL_VS_MASK 0x000003E0
#define INTCTL_VS_SHIFT 5
#define INTCTL_VS_32_BYTES 1

// Offsets from EBase once Status.BEV is 0.
#define EBASE_GENERAL_EXCEPTION 0x180
#define EBASE_INTERRUPT_VECTOR_0 0x200
#define INTERRUPT_VECTOR_SPACING 32  // matches INTCTL_VS_32_BYTES
#define INTERRUPT_VECTOR_COUNT 64    // vector numbers the interrupt controller can send
