/* The system hooks newlib calls (mips*-elf newlib uses the names without a
   leading underscore), done with raw o32 Linux system calls so the program
   runs under qemu-mipsel user mode. */
#include <errno.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

enum { SYS_WRITE = 4004, SYS_GETPID = 4020, SYS_EXIT_GROUP = 4246 };

/* o32: number in $v0, arguments in $a0..$a2, result in $v0, $a3 != 0 on
   error; the kernel may clobber $at, $v1, $t0..$t9, hi and lo. */
static long syscall3(long number, long arg0, long arg1, long arg2) {
    register long v0 __asm__("$2") = number;
    register long a0 __asm__("$4") = arg0;
    register long a1 __asm__("$5") = arg1;
    register long a2 __asm__("$6") = arg2;
    register long a3 __asm__("$7");
    __asm__ volatile("syscall"
                     : "+r"(v0), "=r"(a3)
                     : "r"(a0), "r"(a1), "r"(a2)
                     : "$1", "$3", "$8", "$9", "$10", "$11", "$12", "$13", "$14", "$15", "$24", "$25", "hi",
                       "lo", "memory");
    if (a3 != 0) {
        errno = (int)v0;
        return -1;
    }
    return v0;
}

void _exit(int status) {
    for (;;) {
        syscall3(SYS_EXIT_GROUP, status, 0, 0);
    }
}

_READ_WRITE_RETURN_TYPE write(int fd, const void* buf, size_t count) {
    return (_READ_WRITE_RETURN_TYPE)syscall3(SYS_WRITE, fd, (long)buf, (long)count);
}

_READ_WRITE_RETURN_TYPE read(int fd, void* buf, size_t count) {
    (void)fd;
    (void)buf;
    (void)count;
    return 0;
}

/* A fixed heap is enough for stdio's buffers and keeps brk out of the test. */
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

int isatty(int fd) {
    (void)fd;
    return 1;
}

int kill(pid_t pid, int sig) {
    (void)pid;
    (void)sig;
    errno = EINVAL;
    return -1;
}

pid_t getpid(void) { return (pid_t)syscall3(SYS_GETPID, 0, 0, 0); }
