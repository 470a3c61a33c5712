// The frame the exception entry (crt0.S) saves before it calls
// default_exception_handler: enough to see in a debugger where and why the
// core trapped. Byte offsets are #defines so crt0.S can use them; the C++
// struct below is checked against them.
#pragma once

#define FRAME_ARGS 0  // o32 argument save area for the handler call
#define FRAME_AT 16
#define FRAME_V0 20
#define FRAME_V1 24
#define FRAME_A0 28
#define FRAME_A1 32
#define FRAME_A2 36
#define FRAME_A3 40
#define FRAME_T0 44
#define FRAME_T1 48
#define FRAME_T2 52
#define FRAME_T3 56
#define FRAME_T4 60
#define FRAME_T5 64
#define FRAME_T6 68
#define FRAME_T7 72
#define FRAME_T8 76
#define FRAME_T9 80
#define FRAME_GP 84
#define FRAME_SP 88  // stack pointer of the interrupted code
#define FRAME_FP 92
#define FRAME_RA 96
#define FRAME_HI 100
#define FRAME_LO 104
#define FRAME_STATUS 108
#define FRAME_CAUSE 112
#define FRAME_EPC 116
#define FRAME_BADVADDR 120
#define FRAME_ERROREPC 124
#define FRAME_SIZE 128  // keeps the stack 8-byte aligned

#if !defined(__ASSEMBLER__)
#include <cstddef>
#include <cstdint>

namespace board {

struct ExceptionFrame {
    std::uint32_t args[4];
    std::uint32_t at, v0, v1, a0, a1, a2, a3;
    std::uint32_t t0, t1, t2, t3, t4, t5, t6, t7, t8, t9;
    std::uint32_t gp, sp, fp, ra, hi, lo;
    std::uint32_t status, cause, epc, badvaddr, errorepc;
};

static_assert(offsetof(ExceptionFrame, at) == FRAME_AT, "frame layout");
static_assert(offsetof(ExceptionFrame, t0) == FRAME_T0, "frame layout");
static_assert(offsetof(ExceptionFrame, gp) == FRAME_GP, "frame layout");
static_assert(offsetof(ExceptionFrame, sp) == FRAME_SP, "frame layout");
static_assert(offsetof(ExceptionFrame, hi) == FRAME_HI, "frame layout");
static_assert(offsetof(ExceptionFrame, status) == FRAME_STATUS, "frame layout");
static_assert(offsetof(ExceptionFrame, epc) == FRAME_EPC, "frame layout");
static_assert(offsetof(ExceptionFrame, errorepc) == FRAME_ERROREPC, "frame layout");
static_assert(sizeof(ExceptionFrame) == FRAME_SIZE, "frame layout");

}  // namespace board
#endif
