/* Loads and stores: every width and sign, lwl/lwr/swl/swr at every offset, unaligned
 * structure fields (GCC uses lwl/lwr/swl/swr), ll/sc. */
#define DIFF_RT_IMPLEMENTATION
#include "diff_rt.h"

/* Runs the load and store instructions on one shared buffer and prints each loaded register or the
   buffer's bytes. The buffer holds a known pattern from fill, which is written again before each
   partial store so that a dump shows only that store's effect. Inline assembly picks the exact
   instruction, while the packed structure leaves the choice to the compiler. The base pointer goes
   through opq so that the addresses are not known at compile time. */
static unsigned char buf[64] __attribute__((aligned(4)));

/* The values step by 7 from 0x80 and wrap at byte 19, where 0x105 becomes 0x05. Bytes 0 to 18 have
   the top bit set, so sign extension shows: lb at offset 0 gives ffffff80 and lbu gives 00000080. */
static void fill(void) {
    for (unsigned i = 0; i < sizeof buf; ++i) buf[i] = (unsigned char)(0x80 + 7 * i);
}

/* Prints the first 24 bytes in address order, which covers all the stores dumped here; the highest
   is byte 14. */
static void dump(const char* what) {
    put_str(what);
    put_char(':');
    for (unsigned i = 0; i < 24; ++i) {
        put_char("0123456789abcdef"[buf[i] >> 4]);
        put_char("0123456789abcdef"[buf[i] & 15]);
    }
    put_char('\n');
}

/* Without padding the fields sit at offsets 0, 1, 5 and 7, so the compiler may assume no alignment
   for them. */
struct __attribute__((packed)) packed {
    unsigned char tag;
    u32 word;
    unsigned short half;
    u32 word2;
};

int main(void) {
    fill();
    unsigned char* p = (unsigned char*)opq((u32)buf);
    for (unsigned off = 0; off < 4; ++off) {
        u32 r;
        __asm__ volatile("lb %0, 0(%1)" : "=r"(r) : "r"(p + off));
        put_op("lb", off, 0, r);
        __asm__ volatile("lbu %0, 0(%1)" : "=r"(r) : "r"(p + off));
        put_op("lbu", off, 0, r);
        /* lh and lhu need an even address; an odd one would raise an address error. */
        if ((off & 1) == 0) {
            __asm__ volatile("lh %0, 0(%1)" : "=r"(r) : "r"(p + off));
            put_op("lh", off, 0, r);
            __asm__ volatile("lhu %0, 0(%1)" : "=r"(r) : "r"(p + off));
            put_op("lhu", off, 0, r);
        }
        /* The register is preset because lwl and lwr replace only part of it. At offset 0, lwl
           loads byte 0xb8 into the top and leaves b8223344. */
        r = 0x11223344u;
        __asm__ volatile("lwl %0, 0(%1)" : "+r"(r) : "r"(p + 8 + off));
        put_op("lwl", off, 0, r);
        r = 0x11223344u;
        __asm__ volatile("lwr %0, 0(%1)" : "+r"(r) : "r"(p + 8 + off));
        put_op("lwr", off, 0, r);
        /* The pair reads an unaligned little-endian word: offset 1 gives d4cdc6bf. The early
           clobber keeps the result out of the address register, which lwr still needs after lwl
           has written. */
        __asm__ volatile("lwl %0, 3(%1)\n\tlwr %0, 0(%1)" : "=&r"(r) : "r"(p + 8 + off));
        put_op("ulw", off, 0, r);
    }
    /* Only the low half or byte is stored, so the dump starts 0df0feca 7856 f0de b8 a5, with byte
       8 left from fill. */
    __asm__ volatile("sw %0, 0(%1)" : : "r"(opq(0xCAFEF00Du)), "r"(p) : "memory");
    __asm__ volatile("sh %0, 4(%1)" : : "r"(opq(0x12345678u)), "r"(p) : "memory");
    __asm__ volatile("sh %0, 6(%1)" : : "r"(opq(0x9ABCDEF0u)), "r"(p) : "memory");
    __asm__ volatile("sb %0, 9(%1)" : : "r"(opq(0x000000A5u)), "r"(p) : "memory");
    dump("stores");
    for (unsigned off = 0; off < 4; ++off) {
        fill();
        __asm__ volatile("swl %0, 0(%1)" : : "r"(opq(0x11223344u)), "r"(p + 8 + off) : "memory");
        dump("swl");
        fill();
        __asm__ volatile("swr %0, 0(%1)" : : "r"(opq(0x11223344u)), "r"(p + 8 + off) : "memory");
        dump("swr");
        fill();
        __asm__ volatile("swl %0, 3(%1)\n\tswr %0, 0(%1)"
                         :
                         : "r"(opq(0xA1B2C3D4u)), "r"(p + 8 + off)
                         : "memory");
        dump("usw");
    }
    fill();
    /* Starting at p + 1 puts word at p + 2, across a word boundary. */
    struct packed* s = (struct packed*)(p + 1);
    put_kv("packed.word", s->word);
    put_kv("packed.half", s->half);
    put_kv("packed.word2", s->word2);
    s->word = opq(0x01020304u);
    s->word2 = s->word + opq(0x10101010u);
    s->half = (unsigned short)opq(0xBEEFu);
    dump("packed");

    u32 old, ok, v = opq(5);
    u32* w = (u32*)(p + 16);
    *w = 41;
    /* sc stores the sum from its register and then overwrites that register with the success flag.
       When it succeeds, the three lines show 41, 1 and 46 in hex. */
    __asm__ volatile("ll %0, 0(%2)\n\taddu %1, %0, %3\n\tsc %1, 0(%2)"
                     : "=&r"(old), "=&r"(ok)
                     : "r"(w), "r"(v)
                     : "memory");
    put_kv("ll", old);
    put_kv("sc", ok);
    put_kv("llsc.mem", *w);
    return 0;
}
