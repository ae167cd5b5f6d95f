// The pseudo-terminal pair (see pty.h).
#include "tollrdr_sim/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tollrdr::sim {
namespace {

// Opens a pseudo-terminal pair, puts it in raw mode and holds both ends until destruction;
// failures become std::system_error built from errno. The master must be granted and unlocked
// before the slave is opened by name. The guards close the descriptors if a later step throws,
// because the destructor does not run for an object whose constructor failed.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Closes the descriptor on every exit path of the constructor.
struct FdGuard {
    int& fd;
    bool keep = false;
    ~FdGuard() {
        if (!keep && fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

}  // namespace

Pty::Pty() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) fail("posix_openpt");
    FdGuard masterGuard{master_};
    if (::grantpt(master_) != 0) fail("grantpt");
    if (::unlockpt(master_) != 0) fail("unlockpt");
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) != 0) fail("ptsname_r");
    path_ = name;

    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) fail("open pty slave");
    FdGuard slaveGuard{slave_};
    termios tio{};
    if (::tcgetattr(slave_, &tio) != 0) fail("tcgetattr");
    ::cfmakeraw(&tio);
    // Raw mode stops the terminal layer from echoing, translating or line-buffering the bytes.
    if (::tcsetattr(slave_, TCSANOW, &tio) != 0) fail("tcsetattr");

    const int flags = ::fcntl(master_, F_GETFL);
    if (flags < 0 || ::fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) fail("fcntl");
    // From here nothing can throw, so the destructor takes over both descriptors.
    masterGuard.keep = true;
    slaveGuard.keep = true;
}

Pty::~Pty() {
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

// The path "/dev/pts/3" gives "pts/3"; a path without the prefix is returned whole.
std::string Pty::slaveName() const {
    const std::string prefix = "/dev/";
    return path_.compare(0, prefix.size(), prefix) == 0 ? path_.substr(prefix.size()) : path_;
}

void Pty::makeControllingTerminal() {
    // setsid fails for a process group leader. That is accepted when the process already leads its
    // session, which TIOCSCTTY requires.
    if (::setsid() < 0 && ::getsid(0) != ::getpid()) fail("setsid");
    if (::ioctl(slave_, TIOCSCTTY, 0) != 0) fail("TIOCSCTTY");
}

}  // namespace tollrdr::sim
