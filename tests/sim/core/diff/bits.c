/* Bit operations: clz/clo, ext/ins, seb/seh, wsbh and the byte swap built from it. */
#define DIFF_RT_IMPLEMENTATION
#include "diff_rt.h"

/* Position and size are encoded in the instruction, so they must be literals; # pastes them into
   both the asm text and the label, as in "ext5.11". The field comes out right-aligned and
   zero-extended: 5, 11 on 0xffffffff gives 0x7ff. */
#define EXT(a, pos, size)                                           \
    do {                                                            \
        u32 r;                                                      \
        __asm__("ext %0, %1, " #pos ", " #size : "=r"(r) : "r"(a)); \
        put_op("ext" #pos "." #size, a, 0, r);                      \
    } while (0)
/* "+r" makes r an input as well, since ins keeps the bits of b outside the field. With 8, 16, a =
   0x12345678 goes into 0xA5A5A5A5 as 0xA55678A5. */
#define INS(a, b, pos, size)                                        \
    do {                                                            \
        u32 r = b;                                                  \
        __asm__("ins %0, %1, " #pos ", " #size : "+r"(r) : "r"(a)); \
        put_op("ins" #pos "." #size, a, b, r);                      \
    } while (0)

/* The widths add up to 32, so the struct fills one word; on this little-endian target lo takes the
   lowest bits. */
struct fields {
    u32 lo : 5;
    u32 mid : 11;
    u32 hi : 16;
};

int main(void) {
    for (unsigned i = 0; i < DIFF_NVALUES; ++i) {
        const u32 a = opq(diff_values[i]);
        u32 r;
        /* A word without the bit searched for counts as 32: clz of 0, clo of 0xffffffff. */
        __asm__("clz %0, %1" : "=r"(r) : "r"(a));
        put_op("clz", a, 0, r);
        __asm__("clo %0, %1" : "=r"(r) : "r"(a));
        put_op("clo", a, 0, r);
        __asm__("seb %0, %1" : "=r"(r) : "r"(a));
        put_op("seb", a, 0, r);
        __asm__("seh %0, %1" : "=r"(r) : "r"(a));
        put_op("seh", a, 0, r);
        /* Swaps the bytes within each halfword: 0x11223344 becomes 0x22114433, whereas the full
           swap below gives 0x44332211. */
        __asm__("wsbh %0, %1" : "=r"(r) : "r"(a));
        put_op("wsbh", a, 0, r);
        put_op("bswap", a, 0, __builtin_bswap32(a));
        put_op("sext8", a, 0, (u32)(s32)(signed char)a);
        put_op("sext16", a, 0, (u32)(s32)(short)a);
        EXT(a, 0, 1);
        EXT(a, 0, 32);
        EXT(a, 5, 11);
        EXT(a, 31, 1);
        EXT(a, 16, 16);
        const u32 b = opq(0xA5A5A5A5u);
        INS(a, b, 0, 1);
        INS(a, b, 0, 32);
        INS(a, b, 5, 11);
        INS(a, b, 31, 1);
        INS(a, b, 8, 16);
        struct fields f;
        f.lo = a;
        /* Assignment truncates to the field width, so mid keeps bits 3 to 13 of a and hi keeps
           bits 7 to 22. */
        f.mid = a >> 3;
        f.hi = a >> 7;
        u32 packed;
        __builtin_memcpy(&packed, &f, 4);
        put_op("bitfield", a, 0, packed);
        put_op("bitfield.mid", a, 0, f.mid + f.hi);
    }
    return 0;
}
