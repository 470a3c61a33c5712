/* Library paths on the target runtime: newlib's formatted output (integers and, through the
 * soft-float routines, %f), string functions, and soft-float arithmetic. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define DIFF_RT_IMPLEMENTATION
#include "diff_rt.h"

/* Prints the results of formatted output, float and double arithmetic and string functions, so
   that the library code behind them runs on the processor under test. The volatile tables are read
   at run time, which keeps the compiler from folding the arithmetic. Each line is built in a local
   buffer by snprintf and then passed to put_str, which collects it in the runtime's own buffer.
   Only the last line goes through stdio. */
static volatile double dvals[] = {0.0,  1.0,           -2.5,         300.5625,
                                  1e-7, 123456789.125, -0.001953125, 3.14159265358979};
static volatile float fvals[] = {0.0f, 1.5f, -300.5625f, 1e10f, 7.0e-3f};

int main(void) {
    char line[160];
    for (int i = -3; i <= 3; ++i) {
        snprintf(line, sizeof line, "%d %f", i * 123457, (double)i * 0.375);
        put_str(line);
        put_char('\n');
    }
    for (unsigned i = 0; i < sizeof dvals / sizeof dvals[0]; ++i) {
        const double d = dvals[i];
        /* fabs comes first because the table holds negative values such as -2.5, whose square root
           would be NaN. */
        snprintf(line, sizeof line, "%f %.3f %e %g | %f %f %f", d, d, d, d, d * 3.0, d / 7.0, sqrt(fabs(d)));
        put_str(line);
        put_char('\n');
        snprintf(line, sizeof line, "%ld %lu %d", (long)d, (unsigned long)(d < 0 ? -d : d), d > 1.0);
        put_str(line);
        put_char('\n');
    }
    for (unsigned i = 0; i < sizeof fvals / sizeof fvals[0]; ++i) {
        const float f = fvals[i];
        snprintf(line, sizeof line, "%f %f %f %d", (double)f, (double)(f * f), (double)(f + 0.1f), (int)f);
        put_str(line);
        put_char('\n');
    }
    snprintf(line, sizeof line, "%08x %-6d| %5s %c %%", 0xBEEFu, -42, "ab", 'z');
    put_str(line);
    put_char('\n');

    char s[64] = "LoRa";
    strcat(s, " link");
    strcat(s, ", over the air");
    put_kv("strlen", (u32)strlen(s));
    put_str(s);
    put_char('\n');
    /* The exact return value is printed, not just its sign. The string continues with a comma
       where the literal ends, so the result is positive. */
    put_kv("strcmp", (u32)strcmp(s, "LoRa link"));
    put_kv("strtol", (u32)strtol("-123456", NULL, 10));
    char copy[64];
    memset(copy, 'x', sizeof copy);
    /* The + 1 copies the terminator too; without it put_str would run on into the 'x' fill. The 23
       characters and the zero end up in bytes 3 to 26. */
    memcpy(copy + 3, s, strlen(s) + 1);
    put_str(copy);
    put_char('\n');
    /* put_str and printf fill separate buffers, so the first must be emptied before printf's line
       is written or the order of the output would change. */
    diff_flush();
    fflush(stdout);
    printf("printf %d %.2f\n", 17, 2.5);
    fflush(stdout);
    return 0;
}
