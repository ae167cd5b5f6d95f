// The tool's calls to Linux (see tool_os.h).
#include <fcntl.h>
#include <iconv.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "session.h"
#include "text.h"
#include "tool_os.h"

namespace tollrdr::tool {
namespace {
// mkdtemp's template (short, though the library takes a LogFileName of any
// length).
constexpr const char* kTempTemplate = "/tmp/trXXXXXX";
// The file naming the process that made a private directory.
constexpr const char* kPidName = "pid";

// Removes the private directories of this user's tools that were killed
// (their pid file names a process that no longer exists): only the tool's
// own files and the empty directory, nothing else.
void reclaimAbandoned(std::initializer_list<const char*> ownFiles) {
    const std::string tmp = "/tmp";
    const std::string prefix = "tr";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() != prefix.size() + 6 || name.rfind(prefix, 0) != 0) continue;
        const std::string dir = tmp + "/" + name;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & 0777) != 0700) {
            continue;
        }
        std::ifstream in(dir + "/" + kPidName);
        long pid = 0;
        if (!(in >> pid) || pid <= 0) continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        ::unlink((dir + "/" + kPidName).c_str());
        for (const char* file : ownFiles) ::unlink((dir + "/" + file).c_str());
        ::rmdir(dir.c_str());
    }
}

}  // namespace

const char* const kPlatformOptionsHelp =
    "  --port NAME         the port name of tolvcomm.ini's [COMMS] section (default COM1)\n"
    "  --config-dir DIR    change into DIR before loading the library, which reads\n"
    "                      tolvcomm.ini, cardtune.ini and cpckeys.ini from there\n"
    "  -v, -vv             show the library's trace on standard error as it is written:\n"
    "                      -v its event lines, -vv also every record and reset on the line\n"
    "                      (tolvcomm.ini is not changed)\n";

const char* const kTraceHelp =
    "(the tool switches the trace on for\n"
    "itself, into a temporary file unless tolvcomm.ini already does).\n";

void prepareStandardStreams() {
    ::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
}

std::string programDirectory() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

void unsetEnvironment(const char* name) { ::unsetenv(name); }

std::optional<std::string> libraryOwnDirectory(const GlobalOptions&) { return std::nullopt; }

bool isAbsolutePath(const std::string& name) { return !name.empty() && name[0] == '/'; }

std::string makePrivateTempDirectory(std::initializer_list<const char*> ownFiles) {
    reclaimAbandoned(ownFiles);
    char dir[32];
    std::snprintf(dir, sizeof dir, "%s", kTempTemplate);
    if (::mkdtemp(dir) == nullptr) throw ToolError("cannot make a temporary directory in /tmp");
    // Names this process, so that a later tool can remove the directory
    // should this one be killed.
    writePrivateFile(std::string(dir) + "/" + kPidName, std::to_string(::getpid()) + "\n");
    return dir;
}

void writePrivateFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw ToolError("cannot write " + path);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) throw ToolError("cannot write " + path);
}

std::string gbkToUtf8(const std::string& gbk) {
    iconv_t cd = ::iconv_open("UTF-8", "GBK");
    if (cd == reinterpret_cast<iconv_t>(-1)) return gbk;
    std::string in = gbk;
    std::string out(in.size() * 4 + 4, '\0');
    char* inPtr = in.data();
    size_t inLeft = in.size();
    char* outPtr = out.data();
    size_t outLeft = out.size();
    const size_t rc = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    ::iconv_close(cd);
    out.resize(out.size() - outLeft);
    if (rc == static_cast<size_t>(-1) && inLeft > 0) out += '?';
    return out;
}

bool startNetwork() { return true; }

std::string systemMessage(unsigned long code) { return std::strerror(static_cast<int>(code)); }

}  // namespace tollrdr::tool
