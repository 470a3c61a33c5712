/* Multiply and divide: HI/LO, mul, madd/msub families, division edge cases. */
#define DIFF_RT_IMPLEMENTATION
#include "diff_rt.h"

/* Prints both halves of products, quotients with remainders, and accumulated products for every
   pair of edge values. The accumulating instructions add to or subtract from the 64-bit value in
   HI and LO, so the macro loads both registers first and reads them back afterwards. All of this
   stays in one assembly block, since the compiler could otherwise use HI or LO in between. The
   results are written only after the inputs have been read, so they may share registers. A few
   plain C divisions end the run. */
#define ACC_OP(insn, a, b, hi0, lo0)                                                   \
    do {                                                                               \
        u32 hi, lo;                                                                    \
        __asm__ volatile("mthi %2\n\tmtlo %3\n\t" insn " %4, %5\n\tmfhi %0\n\tmflo %1" \
                         : "=r"(hi), "=r"(lo)                                          \
                         : "r"(hi0), "r"(lo0), "r"(a), "r"(b)                          \
                         : "hi", "lo");                                                \
        put_op(insn ".hi", a, b, hi);                                                  \
        put_op(insn ".lo", a, b, lo);                                                  \
    } while (0)

int main(void) {
    for (unsigned i = 0; i < DIFF_NVALUES; ++i) {
        const u32 a = opq(diff_values[i]);
        for (unsigned j = 0; j < DIFF_NVALUES; ++j) {
            const u32 b = opq(diff_values[j]);
            /* Widening before the multiply keeps all 64 bits. For ffffffff times ffffffff the
               signed product is 1, with a high word of 0, while the unsigned high word is
               fffffffe. */
            const s64 p = (s64)(s32)a * (s32)b;
            const u64 q = (u64)a * b;
            put_op("mult.hi", a, b, (u32)((u64)p >> 32));
            put_op("mult.lo", a, b, (u32)p);
            put_op("multu.hi", a, b, (u32)(q >> 32));
            put_op("multu.lo", a, b, (u32)q);
            put_op("mul", a, b, a * b);
            u32 hi, lo;
            /* Naming $zero as destination makes the assembler emit the bare instruction, without
               its own checks. That matters because b is also zero, and 80000000 by ffffffff occurs
               too; C leaves both undefined. LO receives the quotient and HI the remainder. */
            __asm__ volatile("div $zero, %2, %3\n\tmfhi %0\n\tmflo %1"
                             : "=r"(hi), "=r"(lo)
                             : "r"(a), "r"(b)
                             : "hi", "lo");
            put_op("div.hi", a, b, hi);
            put_op("div.lo", a, b, lo);
            __asm__ volatile("divu $zero, %2, %3\n\tmfhi %0\n\tmflo %1"
                             : "=r"(hi), "=r"(lo)
                             : "r"(a), "r"(b)
                             : "hi", "lo");
            put_op("divu.hi", a, b, hi);
            put_op("divu.lo", a, b, lo);
            /* The start values sit close to a carry or borrow, so small products already cross it.
               With maddu, 0x20 times 1 wraps the accumulator to HI 0 and LO 0x10; with msubu, 2
               times 2 turns 1 into -3. */
            ACC_OP("madd", a, b, opq(0x7FFFFFFFu), opq(0xFFFFFFF0u));
            ACC_OP("maddu", a, b, opq(0xFFFFFFFFu), opq(0xFFFFFFF0u));
            ACC_OP("msub", a, b, opq(0x80000000u), opq(0x00000010u));
            ACC_OP("msubu", a, b, opq(0x00000000u), opq(0x00000001u));
        }
    }
    /* C division with the compiler's own divide-by-zero trap check (teq) not firing */
    s32 sa = (s32)opq(0x80000001u);
    s32 sb = (s32)opq(7u);
    /* Signed division truncates toward zero and the remainder takes the dividend's sign:
       -2147483647 by 7 gives -306783378, remainder -1. */
    put_kv("cdiv", (u32)(sa / sb));
    put_kv("cmod", (u32)(sa % sb));
    put_kv("cudiv", opq(0xFFFFFFFFu) / opq(10u));
    put_kv("cumod", opq(0xFFFFFFFFu) % opq(10u));
    return 0;
}
