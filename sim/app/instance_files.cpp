// The claims and files of one running simulator (see instance_files.h).
#include "instance_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tollrdr_sim/lane_files.h"

namespace tollrdr::sim::app {
namespace {

// Enough to find the file that was locked still at its path: its last
// holder may remove it between our open and our lock.
constexpr int kLockAttempts = 8;

// Reads errno when called, so a caller that closes a descriptor first has to save errno and put it
// back.
std::string reason(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Device and inode together identify a file; the path alone does not, as it may name a new file by
// now.
bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Gives 0 for an empty or unreadable file, such as one whose holder has the lock but has not yet
// written its id; heldBy() then leaves the number out. The zeroed buffer keeps the text
// terminated.
pid_t readPid(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    return n > 0 ? static_cast<pid_t>(std::strtol(text, nullptr, 10)) : 0;
}

void writePid(int fd, const std::string& path) {
    const std::string text = std::to_string(::getpid()) + "\n";
    // Emptied first, or a shorter id would leave old digits behind: "99" written over "12345"
    // would read "99", then "45".
    if (::ftruncate(fd, 0) != 0 ||
        ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error(reason("cannot write", path));
    }
}

std::string heldBy(pid_t holder) {
    return holder > 0 ? "another simulator (pid " + std::to_string(holder) + ")"
                      : "another simulator";
}

}  // namespace

// Removes files in reverse order of creation, and before the locks are closed, so the paths go
// while the claims are still held.
InstanceFiles::~InstanceFiles() {
    for (auto it = owned_.rbegin(); it != owned_.rend(); ++it) {
        // lstat looks at the path itself: a symbolic link put there meanwhile does not match and
        // stays.
        struct stat now {};
        if (::lstat(it->path.c_str(), &now) == 0 && now.st_dev == it->device &&
            now.st_ino == it->inode) {
            ::unlink(it->path.c_str());
        }
    }
    for (int fd : locks_) ::close(fd);
}

int InstanceFiles::lockPidHolder(const std::string& path, pid_t& holder) {
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        // No O_TRUNC: the file may belong to a live holder, whose id is read below.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error(reason("cannot open", path));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // readPid() and close() may change errno, which both the test and the message below
            // need.
            const int err = errno;
            holder = readPid(fd);
            ::close(fd);
            if (err == EWOULDBLOCK) return -1;
            errno = err;
            throw std::runtime_error(reason("cannot lock", path));
        }
        struct stat locked {
        }, atPath{};
        // A lock on a file already unlinked guards nothing: another process could create and lock
        // a new file at the same path, and both would believe they hold the claim.
        if (::fstat(fd, &locked) == 0 && ::stat(path.c_str(), &atPath) == 0 &&
            sameFile(locked, atPath)) {
            return fd;
        }
        ::close(fd);  // it was removed meanwhile: lock the one there now
    }
    throw std::runtime_error("cannot lock " + path + ": it keeps being replaced");
}

// Notes the file's identity at this moment, so it must exist already; a missing one is silently
// not noted. Writing into it later keeps the inode and so the match.
void InstanceFiles::own(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) owned_.push_back({path, st.st_dev, st.st_ino});
}

namespace {
constexpr const char* kRecordName = "/.tollrdr-sim";

// Removes the files a dead simulator's record lists that are still the
// ones it wrote, and the record; what was removed, for the note.
std::string takeOver(const std::string& dir) {
    const std::string path = dir + kRecordName;
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return "";
    long pid = 0;
    std::vector<std::string> removed;
    // Holds the longest line record() should need: two numbers of up to 20 digits, a 4096-byte
    // name, "file ", spaces and newline come to 4144 bytes.
    char line[4200];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long dev = 0, ino = 0;
        char name[4097] = {};
        if (std::sscanf(line, "pid %ld", &pid) == 1) continue;
        // The last field runs to the end of the line, so a name may contain spaces.
        if (std::sscanf(line, "file %llu %llu %4096[^\n]", &dev, &ino, name) != 3) continue;
        // Only a plain name in this directory.
        if (std::strchr(name, '/') != nullptr || name[0] == '.') continue;
        const std::string file = dir + "/" + name;
        struct stat st {};
        // unlink comes last in the condition, so the note names only files that really went.
        if (::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<unsigned long long>(st.st_dev) == dev &&
            static_cast<unsigned long long>(st.st_ino) == ino && ::unlink(file.c_str()) == 0) {
            removed.push_back(name);
        }
    }
    std::fclose(f);
    ::unlink(path.c_str());
    if (removed.empty()) return "";
    std::string list;
    for (const auto& n : removed) list += (list.empty() ? "" : ", ") + n;
    return "took over " + dir + " from a simulator that did not end" +
           (pid > 0 ? " (pid " + std::to_string(pid) + ")" : "") + ": removed " + list;
}
}  // namespace

void InstanceFiles::record(const std::string& dir, const std::string& path) {
    const std::string recordPath = dir + kRecordName;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    // Has to be asked before the open, which creates the record. The first lane file writes "pid
    // 4711" and its "file" line; the second appends only its "file" line.
    const bool fresh = ::access(recordPath.c_str(), F_OK) != 0;
    const int fd =
        ::open(recordPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return;  // without the record a later start only asks for --force
    std::string text;
    if (fresh) text = "pid " + std::to_string(::getpid()) + "\n";
    // Only the base name is stored, since takeOver() skips names with a slash.
    const size_t slash = path.rfind('/');
    text += "file " + std::to_string(static_cast<unsigned long long>(st.st_dev)) + " " +
            std::to_string(static_cast<unsigned long long>(st.st_ino)) + " " +
            path.substr(slash == std::string::npos ? 0 : slash + 1) + "\n";
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    // Owned once, by the call that created it; later calls only append.
    if (ok && fresh) own(recordPath);
}

void InstanceFiles::claimIniDirectory(const std::string& dir, std::string& note) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(reason("cannot use the ini directory", dir));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) {
            throw InstanceConflict("another simulator is serving the ini directory " + dir);
        }
        errno = err;
        throw std::runtime_error(reason("cannot lock the ini directory", dir));
    }
    locks_.push_back(fd);
    // The lock is ours: whoever wrote the record has ended.
    note = takeOver(dir);
}

void InstanceFiles::claimPidFile(const std::string& path) {
    pid_t holder = 0;
    const int fd = lockPidHolder(path, holder);
    if (fd < 0) throw InstanceConflict(heldBy(holder) + " holds the pid file " + path);
    locks_.push_back(fd);
    // Owned before the id is written, so that a failed write still leaves the file to the
    // destructor.
    own(path);
    writePid(fd, path);
}

void InstanceFiles::claimSocket(const std::string& path) {
    const std::string lockPath = path + ".lock";
    pid_t holder = 0;
    const int fd = lockPidHolder(lockPath, holder);
    if (fd < 0) throw InstanceConflict(heldBy(holder) + " serves the control socket " + path);
    // With this lock held, no other simulator that claims its socket here is serving the path, so
    // a socket found below is stale.
    locks_.push_back(fd);
    own(lockPath);
    writePid(fd, lockPath);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(path + " exists and is not a socket");
    ::unlink(path.c_str());  // left by a simulator that did not end cleanly
}

void InstanceFiles::writeLaneFile(const std::string& dir, const std::string& name,
                                  const std::string& text, bool secret, bool replace) {
    try {
        // Without "sim::" the name would find this member function and call itself without end.
        sim::writeLaneFile(dir, name, text, secret, replace);
    } catch (const LaneFileExists& e) {
        throw std::runtime_error(std::string(e.what()) +
                                 "; tollrdr-sim replaces it only with --force");
    }
    own(dir + "/" + name);
    record(dir, dir + "/" + name);
}

// Call it only once the file exists; main() does so after the socket is bound.
void InstanceFiles::removeAtExit(const std::string& path) { own(path); }

}  // namespace tollrdr::sim::app
