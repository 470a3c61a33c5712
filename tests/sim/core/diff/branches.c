/* Branches and jumps: every conditional branch (normal, likely, and-link) taken and not
 * taken, with a marker in the delay slot; jump tables, calls through pointers, recursion. */
#define DIFF_RT_IMPLEMENTATION
#include "diff_rt.h"

/* r: bit 0 delay slot ran, bit 1 fall-through ran, bit 2 target ran. */
#define BR2(name, insn, x, y)                                   \
    do {                                                        \
        u32 r = 0;                                              \
        __asm__ volatile(".set push\n\t.set noreorder\n\t" insn \
                         " %1, %2, 1f\n\t"                      \
                         "ori %0, %0, 1\n\t"                    \
                         "ori %0, %0, 2\n\t"                    \
                         "b 2f\n\t"                             \
                         "nop\n"                                \
                         "1:\tori %0, %0, 4\n"                  \
                         "2:\n\t.set pop"                       \
                         : "+r"(r)                              \
                         : "r"(x), "r"(y));                     \
        put_op(name, x, y, r);                                  \
    } while (0)
/* One-operand form of BR2, for branches that compare with zero. A taken branch gives 5 (delay slot
   and target) and an untaken normal one gives 3 (delay slot and fall-through). An untaken likely
   branch gives 2, because it cancels its delay slot. noreorder is essential: without it the
   assembler may fill the slot itself, and the first ori would no longer be the delay-slot
   instruction. */
#define BR1(name, insn, x)                                      \
    do {                                                        \
        u32 r = 0;                                              \
        __asm__ volatile(".set push\n\t.set noreorder\n\t" insn \
                         " %1, 1f\n\t"                          \
                         "ori %0, %0, 1\n\t"                    \
                         "ori %0, %0, 2\n\t"                    \
                         "b 2f\n\t"                             \
                         "nop\n"                                \
                         "1:\tori %0, %0, 4\n"                  \
                         "2:\n\t.set pop"                       \
                         : "+r"(r)                              \
                         : "r"(x));                             \
        put_op(name, x, 0, r);                                  \
    } while (0)
/* and-link forms: also report whether $ra was written (ra - label of the branch) */
#define BRAL(name, insn, x)                   \
    do {                                      \
        u32 r = 0, link = 0;                  \
        __asm__ volatile(                     \
            ".set push\n\t.set noreorder\n\t" \
            "move $ra, $zero\n\t"             \
            "3:\t" insn                       \
            " %2, 1f\n\t"                     \
            "ori %0, %0, 1\n\t"               \
            "ori %0, %0, 2\n\t"               \
            "b 2f\n\t"                        \
            "nop\n"                           \
            "1:\tori %0, %0, 4\n"             \
            "2:\tla %1, 3b\n\t"               \
            "subu %1, $ra, %1\n\t.set pop"    \
            : "+r"(r), "=&r"(link)            \
            : "r"(x)                          \
            : "$31");                         \
        put_op(name, x, link, r);             \
    } while (0)

typedef u32 (*fn_t)(u32);
static u32 f_add(u32 x) { return x + 3; }
static u32 f_mul(u32 x) { return x * 5; }
static u32 f_xor(u32 x) { return x ^ 0x55u; }
/* The elements are volatile, so each call has to load its pointer at run time and the compiler
   can't replace it with a direct call to a known function. */
static fn_t volatile table[3] = {f_add, f_mul, f_xor};

/* The double recursion makes nested frames save and restore the return address and n; one lost
   value changes the sum. */
static u32 fib(u32 n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

/* The mask limits the index to 0..15, so larger arguments wrap: 17 gives 0x21, like 1. The gap at
   8 and the values 10 to 15 take the default, which returns v itself, unmasked. */
static u32 classify(u32 v) {
    switch (v & 15) { /* dense enough for a jump table (jr) */
        case 0:
            return 0x10;
        case 1:
            return 0x21;
        case 2:
            return 0x32;
        case 3:
            return 0x43;
        case 4:
            return 0x54;
        case 5:
            return 0x65;
        case 6:
            return 0x76;
        case 7:
            return 0x87;
        case 9:
            return 0x98;
        default:
            return v;
    }
}

int main(void) {
    /* These values sit around the sign boundary and zero. Pairing the list with itself also
       supplies the equal operands that beq needs to be taken and bne to fall through. */
    static const u32 vals[] = {0, 1, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    for (unsigned i = 0; i < 5; ++i) {
        const u32 x = opq(vals[i]);
        for (unsigned j = 0; j < 5; ++j) {
            const u32 y = opq(vals[j]);
            BR2("beq", "beq", x, y);
            BR2("bne", "bne", x, y);
            BR2("beql", "beql", x, y);
            BR2("bnel", "bnel", x, y);
        }
        /* blez and bltz differ only at x = 0, as do bgtz and bgez, so the zero entry is what tells
           them apart. */
        BR1("blez", "blez", x);
        BR1("bgtz", "bgtz", x);
        BR1("bltz", "bltz", x);
        BR1("bgez", "bgez", x);
        /* The likely forms must match the normal ones when taken (5) and differ when not taken (2
           instead of 3). */
        BR1("blezl", "blezl", x);
        BR1("bgtzl", "bgtzl", x);
        BR1("bltzl", "bltzl", x);
        BR1("bgezl", "bgezl", x);
        /* The second value printed is the link offset. These branches write $ra whether or not
           they are taken, with the address after the delay slot, so the offset is 8 in both cases.
           Since $ra is zeroed beforehand, a skipped write would show up as the negated label
           address instead. */
        BRAL("bltzal", "bltzal", x);
        BRAL("bgezal", "bgezal", x);
        BRAL("bltzall", "bltzall", x);
        BRAL("bgezall", "bgezall", x);
    }
    /* Going past 15 covers the wrap of the mask as well as each case and the default. */
    for (u32 v = 0; v < 20; ++v) put_op("switch", v, 0, classify(opq(v)));
    u32 acc = opq(1);
    /* Each result feeds the next call, so one wrong jump target alters the final value. The first
       round goes 1 + 3 = 4, 4 * 5 = 20, 20 ^ 0x55 = 65; after four rounds acc is 6657. */
    for (unsigned k = 0; k < 12; ++k) acc = table[k % 3](acc);
    put_kv("calls", acc);
    /* fib(20) is 6765. */
    put_kv("fib", fib(opq(20)));
    return 0;
}
