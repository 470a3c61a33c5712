// Runs a command (a compiler, a linker) once it holds one of the job slots of
// `make test`, so that the builds tools/test.sh runs side by side start at
// most JOBS such processes between them, whatever -j each ninja has.
//
//     job-slot COMMAND [ARG...]
//
// $LINK_JOB_SLOTS names a folder of slot files (slot.0 .. slot.N-1, one per
// job). A slot is an flock on its file, held by the descriptor the command
// inherits: it is free again when the command and what it started end, even
// killed outright. Without $LINK_JOB_SLOTS the command runs at once (the
// launcher stays configured in the build folders make test made).
//
// Built by tools/test.sh (a compiler start costs a millisecond here, a
// Python one a hundred).
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "job-slot: %s\n", message.c_str());
    std::exit(2);
}

// The slot files' descriptors, opened close-on-exec.
std::vector<int> open_slots(const char* folder) {
    DIR* d = opendir(folder);
    if (!d)
        fail(std::string("LINK_JOB_SLOTS=") + folder + ": cannot read the slots (" + std::strerror(errno) +
             ")");
    std::vector<std::string> names;
    while (const dirent* e = readdir(d))
        if (std::strncmp(e->d_name, "slot.", 5) == 0) names.push_back(e->d_name);
    closedir(d);
    if (names.empty()) fail(std::string("LINK_JOB_SLOTS=") + folder + " holds no slot.N files");
    std::vector<int> fds;
    for (const std::string& n : names) {
        const std::string path = std::string(folder) + "/" + n;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail("cannot open " + path + ": " + std::strerror(errno));
        fds.push_back(fd);
    }
    return fds;
}

// Takes a free slot, waiting (5 ms, doubling to 50 ms) while every slot is
// held; the others are closed. Returns the held descriptor.
int take_slot(const std::vector<int>& fds) {
    const std::size_t first = std::size_t(getpid()) % fds.size();
    useconds_t wait = 5000;
    for (;;) {
        for (std::size_t k = 0; k < fds.size(); ++k) {
            const int fd = fds[(first + k) % fds.size()];
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                for (const int other : fds)
                    if (other != fd) close(other);
                return fd;
            }
            if (errno != EWOULDBLOCK) fail(std::string("cannot lock a slot: ") + std::strerror(errno));
        }
        usleep(wait);
        wait = std::min<useconds_t>(wait * 2, 50000);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) fail("usage: job-slot COMMAND [ARG...]");
    if (const char* folder = std::getenv("LINK_JOB_SLOTS"); folder && *folder) {
        const int held = take_slot(open_slots(folder));
        // The command and its children inherit the lock.
        fcntl(held, F_SETFD, 0);
    }
    execvp(argv[1], argv + 1);
    fail(std::string("cannot run ") + argv[1] + ": " + std::strerror(errno));
}
