/* Runtime for the differential-test programs: the two Linux o32 system calls they use
 * (write, exit_group), buffered output and hex printing. Results are printed, never
 * compared here: the harness compares the bytes QEMU and our core print. */
#ifndef DIFF_RT_H
#define DIFF_RT_H

typedef unsigned int u32;
typedef int s32;
typedef unsigned long long u64;
typedef long long s64;

#define SYS_write 4004
#define SYS_exit_group 4246

static inline long diff_syscall3(long nr, long a, long b, long c) {
    register long v0 __asm__("$2") = nr;
    register long a0 __asm__("$4") = a;
    register long a1 __asm__("$5") = b;
    register long a2 __asm__("$6") = c;
    register long a3 __asm__("$7");
    __asm__ volatile("syscall"
                     : "+r"(v0), "=r"(a3)
                     : "r"(a0), "r"(a1), "r"(a2)
                     : "memory", "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24",
                       "$25", "hi", "lo");
    return a3 ? -v0 : v0;
}

/* Values the compiler cannot see through, so the core computes them at run time. */
static inline u32 opq(u32 x) {
    __asm__ volatile("" : "+r"(x));
    return x;
}

void diff_flush(void);
void diff_exit(int code) __attribute__((noreturn));
void put_char(char c);
void put_str(const char* s);
void put_hex(u32 v);                              /* 8 hex digits */
void put_hex64(u64 v);                            /* 16 hex digits */
void put_kv(const char* key, u32 v);              /* "key=xxxxxxxx\n" */
void put_op(const char* op, u32 a, u32 b, u32 r); /* "op a b -> r\n" */

#ifdef DIFF_RT_IMPLEMENTATION
static char diff_buf[1024];
static unsigned diff_len;

void diff_flush(void) {
    unsigned off = 0;
    while (off < diff_len) {
        long n = diff_syscall3(SYS_write, 1, (long)(diff_buf + off), diff_len - off);
        if (n <= 0) break;
        off += (unsigned)n;
    }
    diff_len = 0;
}

void diff_exit(int code) {
    diff_flush();
    diff_syscall3(SYS_exit_group, code, 0, 0);
    for (;;) {
    }
}

void put_char(char c) {
    if (diff_len == sizeof diff_buf) diff_flush();
    diff_buf[diff_len++] = c;
}

void put_str(const char* s) {
    while (*s) put_char(*s++);
}

void put_hex(u32 v) {
    for (int i = 28; i >= 0; i -= 4) put_char("0123456789abcdef"[(v >> i) & 15]);
}

void put_hex64(u64 v) {
    put_hex((u32)(v >> 32));
    put_hex((u32)v);
}

void put_kv(const char* key, u32 v) {
    put_str(key);
    put_char('=');
    put_hex(v);
    put_char('\n');
}

void put_op(const char* op, u32 a, u32 b, u32 r) {
    put_str(op);
    put_char(' ');
    put_hex(a);
    put_char(' ');
    put_hex(b);
    put_str(" -> ");
    put_hex(r);
    put_char('\n');
}
#endif

/* Edge values used by several programs. */
static const u32 diff_values[] = {
    0x00000000u, 0x00000001u, 0x00000002u, 0x0000001Fu, 0x00000020u, 0x00007FFFu, 0x00008000u, 0x0000FFFFu,
    0x12345678u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xDEADBEEFu, 0xFFFF8000u, 0xFFFFFFFEu, 0xFFFFFFFFu,
};
#define DIFF_NVALUES (sizeof diff_values / sizeof diff_values[0])

#endif
