// Key files of the tollrdr tool (see secret_file.h).
#include "secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "session.h"

namespace tollrdr::tool {
namespace {

// A key file is small; a larger one is not a key file.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw ToolError("key file " + path + " refused: " + why);
}

}  // namespace

void wipe(std::string& s) {
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

// Copies and wipes rather than moves: a moved short string may leave its
// bytes behind in the source.
SecretText::SecretText(std::string&& text) : text_(text) { wipe(text); }

SecretText::~SecretText() { wipe(text_); }

SecretText::SecretText(SecretText&& other) noexcept : text_(other.text_) { wipe(other.text_); }

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        wipe(text_);
        text_ = other.text_;
        wipe(other.text_);
    }
    return *this;
}

SecretText readSecretFile(const std::string& path) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        if (errno == ELOOP) refuse(path, "it is a symbolic link");
        throw ToolError("cannot read the key file " + path + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        throw ToolError("cannot read the key file " + path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) refuse(path, "it is not a regular file");
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        refuse(path, "group or others may read or write it (chmod 600)");
    }
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        refuse(path, "it belongs to another user");
    }
    if (static_cast<size_t>(st.st_size) > kMaxKeyFileBytes) refuse(path, "it is too large");
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    text.resize(got);
    return SecretText(std::move(text));
}

}  // namespace tollrdr::tool
