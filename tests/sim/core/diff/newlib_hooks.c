/* The system hooks newlib calls (mips*-elf newlib uses the names without underscore),
 * done with the two Linux o32 system calls the harness answers. */
#include <errno.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "diff_rt.h"

void _exit(int status) { diff_exit(status); }

int write(int fd, const void* buf, size_t count) {
    long n = diff_syscall3(SYS_write, fd, (long)buf, (long)count);
    if (n < 0) {
        errno = (int)-n;
        return -1;
    }
    return (int)n;
}

int read(int fd, void* buf, size_t count) {
    (void)fd;
    (void)buf;
    (void)count;
    return 0;
}

/* A fixed heap: enough for stdio's buffers, and no brk system call. */
static char heap[16 * 1024] __attribute__((aligned(8)));
static size_t heap_used;

void* sbrk(ptrdiff_t increment) {
    if (increment < 0 || (size_t)increment > sizeof heap - heap_used) {
        errno = ENOMEM;
        return (void*)-1;
    }
    void* start = heap + heap_used;
    heap_used += (size_t)increment;
    return start;
}

int close(int fd) {
    (void)fd;
    return 0;
}

off_t lseek(int fd, off_t offset, int whence) {
    (void)fd;
    (void)offset;
    (void)whence;
    errno = ESPIPE;
    return -1;
}

int fstat(int fd, struct stat* st) {
    (void)fd;
    st->st_mode = S_IFCHR;
    return 0;
}

int isatty(int fd) { return fd <= 2; }

int kill(int pid, int sig) {
    (void)pid;
    (void)sig;
    errno = EINVAL;
    return -1;
}

int getpid(void) { return 1; }
