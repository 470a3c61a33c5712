/*
 * Builds a raw pseudo-terminal pair and reads what arrives on its master side. The constructor
 * depends on its order: the master must be granted and unlocked before the terminal side can be
 * opened by name. Making the master non-blocking comes last and is what read_available relies on.
 */
#include "sim/host/pty.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "sim/host/host_io.h"

namespace sim {

Pty::Pty(const std::string& owner) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0)
        throw std::runtime_error(with_system_reason("cannot create a pseudo-terminal for " + owner));
    // The destructor does not run when a constructor throws, so the catch block closes what is
    // open by then.
    try {
        char name[128];
        if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0)
            throw std::runtime_error(with_system_reason("cannot set up " + owner + "'s pseudo-terminal"));
        path_ = name;
        what_ = owner + "'s pseudo-terminal " + path_;
        slave_ = ::open(name, O_RDWR | O_NOCTTY);
        if (slave_ < 0) throw std::runtime_error(with_system_reason("cannot open " + path_));
        set_raw_8n1(slave_, 0, path_);
        const int flags = fcntl(master_, F_GETFL);
        if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0)
            throw std::runtime_error(with_system_reason("cannot set up " + owner + "'s pseudo-terminal"));
    } catch (...) {
        close_fds();
        throw;
    }
}

Pty::~Pty() { close_fds(); }

void Pty::close_fds() {
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    // -1 marks both as closed, so a second call does nothing.
    master_ = slave_ = -1;
}

std::size_t Pty::read_available(std::uint8_t* buf, std::size_t max) {
    return read_waiting(master_, buf, max, what_);
}

}  // namespace sim
