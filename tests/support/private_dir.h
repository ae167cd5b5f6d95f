// Hides a directory of the machine from the rest of the test process and
// the programs it starts, for the tests of what the library and the tools do
// when /etc/tolv/ holds nothing: the process moves into a mount namespace of
// its own (a user namespace too where it is not root) and an empty tmpfs is
// mounted over the directory there. The machine and every other process
// still see the directory as it is.
//
// Threads: call it first in a test, before the test starts any thread (a
// mount namespace cannot be entered by one thread of several).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace tollrdr::testsupport {

namespace detail {

inline bool writeProcFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

}  // namespace detail

// Returns "" when `dir` is empty from now on for this process (or does not
// exist at all), else why it could not be hidden.
inline std::string hideDirectory(const char* dir) {
    struct stat st {};
    if (::stat(dir, &st) != 0) return "";
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS) != 0) {
        // Not allowed to make a mount namespace here: one inside a user
        // namespace of its own, the caller mapped to root in it.
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string("no mount namespace of its own: ") + std::strerror(errno);
        if (!detail::writeProcFile("/proc/self/setgroups", "deny") ||
            !detail::writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !detail::writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return std::string("cannot map the user into its namespace: ") + std::strerror(errno);
    }
    // Mounts made from here on stay in this namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    if (::mount("tollrdr-hidden", dir, "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=755") != 0)
        return std::string("cannot mount over ") + dir + ": " + std::strerror(errno);
    return "";
}

}  // namespace tollrdr::testsupport
