/* Firmware-like workload: a bytecode interpreter's dispatch (a switch over one-byte
 * operations on a small stack machine), running a program that sums a polynomial over a
 * counter and folds it into a hash. Prints the machine's result. */
#include <stdint.h>

/* ROUNDS: the benchmark's rounds; the core tests build it with fewer. */
#ifndef ROUNDS
#define ROUNDS 4000
#endif

#define DIFF_RT_IMPLEMENTATION
#include "diff_rt.h"

enum { PUSH, LOAD, STORE, ADD, SUB, MUL, XOR, SHR, DUP, DROP, JNZ, HALT };

/* locals: 0 counter, 1 hash */
static const uint8_t program[] = {
    PUSH, 200,  STORE, 0,                                       /* counter = 200 */
    LOAD, 0,    DUP,   MUL, LOAD, 0,   PUSH,  3, MUL,           /* counter*counter, 3*counter */
    ADD,  PUSH, 7,     ADD,                                     /* + 7 */
    LOAD, 1,    PUSH,  5,   SHR,  XOR, LOAD,  1, ADD, STORE, 1, /* hash = (hash + v) ^ (hash >> 5) */
    LOAD, 0,    PUSH,  1,   SUB,  DUP, STORE, 0,                /* --counter */
    JNZ,  4,                                                    /* loop */
    LOAD, 1,    HALT,
};

static int32_t run(const uint8_t* code, int32_t seed) {
    int32_t stack[16], locals[4] = {0, seed, 0, 0};
    int sp = 0;
    unsigned pc = 0;
    for (;;) {
        const uint8_t op = code[pc++];
        switch (op) {
            case PUSH:
                stack[sp++] = code[pc++];
                break;
            case LOAD:
                stack[sp++] = locals[code[pc++]];
                break;
            case STORE:
                locals[code[pc++]] = stack[--sp];
                break;
            case ADD:
                --sp;
                stack[sp - 1] += stack[sp];
                break;
            case SUB:
                --sp;
                stack[sp - 1] -= stack[sp];
                break;
            case MUL:
                --sp;
                stack[sp - 1] *= stack[sp];
                break;
            case XOR:
                --sp;
                stack[sp - 1] ^= stack[sp];
                break;
            case SHR:
                --sp;
                stack[sp - 1] = (int32_t)((uint32_t)stack[sp - 1] >> stack[sp]);
                break;
            case DUP:
                stack[sp] = stack[sp - 1];
                ++sp;
                break;
            case DROP:
                --sp;
                break;
            case JNZ: {
                const uint8_t to = code[pc++];
                if (stack[--sp] != 0) pc = to;
                break;
            }
            case HALT:
                return stack[sp - 1];
            default:
                return -1;
        }
    }
}

int main(void) {
    u32 h = 0;
    for (int round = 0; round < ROUNDS; ++round) h = h * 33u + (u32)run(program, (int32_t)opq((u32)round));
    put_kv("interp", h);
    return 0;
}
