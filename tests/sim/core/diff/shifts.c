/* Shifts and rotates: immediate and variable amounts (only the low 5 bits count). */
#define DIFF_RT_IMPLEMENTATION
#include "diff_rt.h"

/* Applies left, logical right, arithmetic right and rotating shifts to every edge value and prints
   each result. The macro handles amounts encoded in the instruction: it turns its argument into
   text, so the argument must be a literal, and the same text labels the output line. The loop in
   main covers amounts held in a register. Assembly is used throughout because C leaves shifts of
   32 or more undefined. */
#define SHIFT_IMM(a, sa)                                 \
    do {                                                 \
        u32 r;                                           \
        __asm__("sll %0, %1, " #sa : "=r"(r) : "r"(a));  \
        put_op("sll" #sa, a, 0, r);                      \
        __asm__("srl %0, %1, " #sa : "=r"(r) : "r"(a));  \
        put_op("srl" #sa, a, 0, r);                      \
        __asm__("sra %0, %1, " #sa : "=r"(r) : "r"(a));  \
        put_op("sra" #sa, a, 0, r);                      \
        __asm__("rotr %0, %1, " #sa : "=r"(r) : "r"(a)); \
        put_op("rotr" #sa, a, 0, r);                     \
    } while (0)

int main(void) {
    /* Amounts beyond 31 wrap: 32 acts as 0, 33 as 1, 63 as 31 and 0xFFFFFFE1 as 1. */
    static const u32 amounts[] = {0, 1, 4, 15, 16, 31, 32, 33, 63, 0xFFFFFFE1u};
    for (unsigned i = 0; i < DIFF_NVALUES; ++i) {
        const u32 a = opq(diff_values[i]);
        SHIFT_IMM(a, 0);
        SHIFT_IMM(a, 1);
        /* For 80000001 this gives 00000080, 01000000, ff000000 and 03000000, which tells the four
           kinds apart. */
        SHIFT_IMM(a, 7);
        SHIFT_IMM(a, 16);
        SHIFT_IMM(a, 31);
        for (unsigned j = 0; j < sizeof amounts / sizeof amounts[0]; ++j) {
            const u32 s = opq(amounts[j]);
            u32 r;
            __asm__("sllv %0, %1, %2" : "=r"(r) : "r"(a), "r"(s));
            put_op("sllv", a, s, r);
            __asm__("srlv %0, %1, %2" : "=r"(r) : "r"(a), "r"(s));
            put_op("srlv", a, s, r);
            __asm__("srav %0, %1, %2" : "=r"(r) : "r"(a), "r"(s));
            put_op("srav", a, s, r);
            __asm__("rotrv %0, %1, %2" : "=r"(r) : "r"(a), "r"(s));
            put_op("rotrv", a, s, r);
        }
    }
    return 0;
}
