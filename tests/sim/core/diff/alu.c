/* Integer ALU: register and immediate forms, compares, conditional moves. */
#define DIFF_RT_IMPLEMENTATION
#include "diff_rt.h"

/* Each constant sits in the instruction text, so the immediate encoding itself runs. The values
   probe the 16-bit edge: addiu, slti and sltiu sign-extend their immediate, while andi, ori and
   xori zero-extend it. So sltiu with -1 compares against 0xffffffff and gives 1 for every other
   input, and andi of 0xffffffff gives 0x00008f0f with a clear upper half. */
#define IMM_OPS(a)                                          \
    do {                                                    \
        u32 r;                                              \
        __asm__("addiu %0, %1, -32768" : "=r"(r) : "r"(a)); \
        put_op("addiu-", a, 0, r);                          \
        __asm__("addiu %0, %1, 32767" : "=r"(r) : "r"(a));  \
        put_op("addiu+", a, 0, r);                          \
        __asm__("slti %0, %1, -1" : "=r"(r) : "r"(a));      \
        put_op("slti-1", a, 0, r);                          \
        __asm__("slti %0, %1, 0x7fff" : "=r"(r) : "r"(a));  \
        put_op("slti+", a, 0, r);                           \
        __asm__("sltiu %0, %1, -1" : "=r"(r) : "r"(a));     \
        put_op("sltiu-1", a, 0, r);                         \
        __asm__("sltiu %0, %1, 0x8000" : "=r"(r) : "r"(a)); \
        put_op("sltiu8000", a, 0, r);                       \
        __asm__("andi %0, %1, 0x8f0f" : "=r"(r) : "r"(a));  \
        put_op("andi", a, 0, r);                            \
        __asm__("ori %0, %1, 0x8f0f" : "=r"(r) : "r"(a));   \
        put_op("ori", a, 0, r);                             \
        __asm__("xori %0, %1, 0xffff" : "=r"(r) : "r"(a));  \
        put_op("xori", a, 0, r);                            \
    } while (0)

int main(void) {
    for (unsigned i = 0; i < DIFF_NVALUES; ++i) {
        const u32 a = opq(diff_values[i]);
        IMM_OPS(a);
        /* Every ordered pair is run, so subtraction and the compares see both operand orders. */
        for (unsigned j = 0; j < DIFF_NVALUES; ++j) {
            const u32 b = opq(diff_values[j]);
            u32 r;
            /* Unsigned C arithmetic wraps modulo 2^32, as addu and subu do: 0 - 1 gives
               0xffffffff. */
            put_op("addu", a, b, a + b);
            put_op("subu", a, b, a - b);
            put_op("and", a, b, a & b);
            put_op("or", a, b, a | b);
            put_op("xor", a, b, a ^ b);
            put_op("nor", a, b, ~(a | b));
            /* Only the casts separate the two compares: a = 0x80000000 with b = 1 gives 1 signed
               and 0 unsigned. */
            put_op("slt", a, b, (s32)a < (s32)b);
            put_op("sltu", a, b, a < b);
            /* The "0" constraint preloads the output register, because movn leaves it alone when b
               is zero; r is then still 0x5555aaaa. movz below keeps the seed in the opposite case. */
            __asm__("movn %0, %1, %2" : "=r"(r) : "r"(a), "r"(b), "0"(0x5555aaaau));
            put_op("movn", a, b, r);
            __asm__("movz %0, %1, %2" : "=r"(r) : "r"(a), "r"(b), "0"(0x5555aaaau));
            put_op("movz", a, b, r);
        }
    }
    u32 r;
    __asm__("lui %0, 0x8001" : "=r"(r));
    put_kv("lui", r);
    __asm__("lui %0, 0x7fff" : "=r"(r));
    put_kv("lui2", r);
    return 0;
}
