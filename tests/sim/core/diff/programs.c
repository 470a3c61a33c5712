/* Ordinary code: checksums, sorting, a sieve, string handling, 64-bit arithmetic. */
#define DIFF_RT_IMPLEMENTATION
#include "diff_rt.h"

/* Runs small self-contained algorithms and prints a digest of each result: a bitwise checksum, an
   insertion sort, a prime sieve, an in-place string reversal and 64-bit sums. Inputs pass through
   opq so that the work is done at run time. main runs the parts one after another, and none uses
   the result of an earlier one. */
static u32 crc32(const unsigned char* p, unsigned n) {
    u32 c = 0xFFFFFFFFu;
    while (n--) {
        c ^= *p++;
        /* Negating the low bit gives a mask of all ones or zero, which applies the polynomial
           without a branch. */
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & -(c & 1));
    }
    return ~c;
}

/* Each value moves left past strictly larger ones, so equal values keep their order and an array
   of one element or none is left alone. */
static void sort(s32* a, int n) {
    for (int i = 1; i < n; ++i) {
        s32 v = a[i];
        int j = i - 1;
        while (j >= 0 && a[j] > v) {
            a[j + 1] = a[j];
            --j;
        }
        a[j + 1] = v;
    }
}

static unsigned char sieve[2000];

int main(void) {
    unsigned char text[200];
    for (unsigned i = 0; i < sizeof text; ++i) text[i] = (unsigned char)opq(i * 31 + 7);
    put_kv("crc32", crc32(text, sizeof text));

    s32 a[40];
    u32 x = opq(12345);
    for (int i = 0; i < 40; ++i) {
        x = x * 1103515245u + 12345u;
        /* The cast binds before the shift, so the sign is kept and negative numbers get sorted
           too. */
        a[i] = (s32)x >> 7;
    }
    sort(a, 40);
    for (int i = 0; i < 40; i += 5) put_kv("sorted", (u32)a[i]);

    unsigned count = 0;
    for (unsigned i = 2; i < sizeof sieve; ++i) {
        if (sieve[i]) continue;
        ++count;
        /* Smaller multiples were already marked by smaller primes. Even 1999 squared fits in 32
           bits, so j cannot wrap here. */
        for (unsigned j = i * i; j < sizeof sieve; j += i) sieve[j] = 1;
    }
    put_kv("primes", count);

    static char s[] = "the quick brown fox jumps over the lazy dog";
    unsigned n = 0;
    while (s[n]) ++n;
    /* With 43 characters, 21 swaps are made and the middle one stays in place. */
    for (unsigned i = 0; i < n / 2; ++i) {
        char t = s[i];
        s[i] = s[n - 1 - i];
        s[n - 1 - i] = t;
    }
    put_str(s);
    put_char('\n');

    u64 big = opq(0x89ABCDEFu);
    big = (big << 32) | opq(0x01234567u);
    u64 sum = 0;
    for (int i = 0; i < 10; ++i) {
        sum += big >> i;
        sum ^= big << (i * 3);
        sum += (u64)opq((u32)i) * 0xFFFFFFFFu;
    }
    put_hex64(sum);
    put_char('\n');
    /* big has its top bit set, so as a signed value it is negative and neg comes out positive.
       Shifting by 17 moves bits from the high word into the low one. */
    s64 neg = -(s64)big;
    put_hex64((u64)(neg >> 17));
    put_char('\n');
    return 0;
}
