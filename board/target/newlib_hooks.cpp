// The system hooks newlib's libc.a calls. There is no operating system, no
// file and no console at this level: output through stdio is accepted and
// dropped (the drivers own the UARTs), input is always at its end. The heap
// serves the few allocations newlib makes itself (the %f conversion of the
// formatted print allocates through malloc); the images allocate nothing.
//
// newlib for mips*-elf is built with MISSING_SYSCALL_NAMES, so it calls the
// plain names (sbrk, write, ...); each hook is defined under its underscored
// name and the plain one.
#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// Linker symbols: the free RAM between the end of .bss and the stack reserve.
extern char _heap_start[];
extern char _heap_end[];

void* _sbrk(ptrdiff_t increment);
int _write(int fd, const void* buffer, size_t length);
int _read(int fd, void* buffer, size_t length);
int _close(int fd);
int _fstat(int fd, struct stat* status);
int _isatty(int fd);
off_t _lseek(int fd, off_t offset, int whence);
[[noreturn]] void _exit(int code);
int _kill(int pid, int signal);
int _getpid(void);

void* _sbrk(ptrdiff_t increment) {
    static std::uintptr_t heap_top = reinterpret_cast<std::uintptr_t>(_heap_start);
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(_heap_start);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(_heap_end);
    const std::uintptr_t previous = heap_top;
    const bool fits = increment >= 0 ? static_cast<std::uintptr_t>(increment) <= end - heap_top
                                     : static_cast<std::uintptr_t>(-increment) <= heap_top - start;
    if (!fits) {
        errno = ENOMEM;
        return reinterpret_cast<void*>(-1);
    }
    heap_top += static_cast<std::uintptr_t>(increment);
    return reinterpret_cast<void*>(previous);
}

// No console here: report every byte as written so the print family succeeds.
int _write(int fd, const void* buffer, size_t length) {
    (void)fd;
    (void)buffer;
    return static_cast<int>(length);
}

int _read(int fd, void* buffer, size_t length) {
    (void)fd;
    (void)buffer;
    (void)length;
    return 0;
}

int _close(int fd) {
    (void)fd;
    return 0;
}

// stdin/stdout/stderr look like character devices.
int _fstat(int fd, struct stat* status) {
    (void)fd;
    status->st_mode = S_IFCHR;
    return 0;
}

int _isatty(int fd) {
    (void)fd;
    return 1;
}

off_t _lseek(int fd, off_t offset, int whence) {
    (void)fd;
    (void)offset;
    (void)whence;
    return 0;
}

// Nothing to return to: stay here, as start-up does when main returns.
void _exit(int code) {
    (void)code;
    for (;;) {
        __asm__ volatile("nop");
    }
}

int _kill(int pid, int signal) {
    (void)pid;
    (void)signal;
    errno = EINVAL;
    return -1;
}

int _getpid(void) { return 1; }

// The plain names newlib calls.
void* sbrk(ptrdiff_t increment) __attribute__((alias("_sbrk")));
int write(int fd, const void* buffer, size_t length) __attribute__((alias("_write")));
int read(int fd, void* buffer, size_t length) __attribute__((alias("_read")));
int close(int fd) __attribute__((alias("_close")));
int fstat(int fd, struct stat* status) __attribute__((alias("_fstat")));
int isatty(int fd) __attribute__((alias("_isatty")));
off_t lseek(int fd, off_t offset, int whence) __attribute__((alias("_lseek")));
int kill(int pid, int signal) __attribute__((alias("_kill")));
int getpid(void) __attribute__((alias("_getpid")));

}  // extern "C"
