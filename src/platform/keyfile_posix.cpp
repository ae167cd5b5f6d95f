// Key files on POSIX builds (see keyfile.h): looked for where the
// configuration files are (config_dir.h: the directory TOLLRDR_CONFIG_DIR
// names, or else the working directory, then "/etc/tolv/"); checked and read
// through one descriptor.
//
// The open neither follows a final symbolic link nor blocks (O_NOFOLLOW,
// O_NONBLOCK; O_NOCTTY so that a terminal never becomes the process's
// controlling one), fstat judges the descriptor that was opened, and the
// bytes come from that same descriptor. Runs on the caller's thread and
// keeps nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/config_dir.h"
#include "platform/keyfile.h"

namespace os {
namespace {

struct TFd {
    int fd;
    ~TFd() {
        if (fd >= 0) ::close(fd);
    }
};

// Why the open file may not hold secrets; empty when it may.
std::string lRefusal(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return "owned by another user (uid " + std::to_string(st.st_uid) +
               "; the owner must be the user the program runs as, or root)";
    }
    if ((st.st_mode & 077) != 0) {
        return "group or others may read or write it (permissions must be 0600 or stricter)";
    }
    if (static_cast<unsigned long long>(st.st_size) > kMaxKeyFileBytes) {
        return "larger than a key file can be";
    }
    return "";
}

bool lReadAll(int fd, TSecretBytes& text, size_t size) {
    text.bytes.resize(size);
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, text.bytes.data() + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::vector<std::string> keyFileDirectories() { return configDirectories(); }

std::string absoluteFilePath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return path;
    std::string dir = cwd;
    std::free(cwd);
    const std::string rest = path.compare(0, 2, "./") == 0 ? path.substr(2) : path;
    return dir + (dir.size() > 1 ? "/" : "") + rest;
}

KeyFileOutcome readPrivateFile(const std::string& path, TSecretBytes& text) {
    KeyFileOutcome outcome;
    TFd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) {
        const int error = errno;
        // Nothing there this process may read: the next place is looked at.
        if (error == ENOENT || error == ENOTDIR || error == EACCES) return outcome;
        return refusedFile(path, error == ELOOP
                                     ? "a symbolic link (the key file itself must be named)"
                                     : std::string("cannot be opened: ") + std::strerror(error));
    }
    struct stat st {};
    const std::string refusal = ::fstat(file.fd, &st) != 0 ? "cannot be examined" : lRefusal(st);
    return readCheckedFile(path, refusal, text, [&] {
        return lReadAll(file.fd, text, static_cast<size_t>(st.st_size));
    });
}

}  // namespace os
