// The tool's view of the library's trace (see trace_tap.h).
#include "trace_tap.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "session.h"

namespace tollrdr::tool {
namespace {

// mkdtemp's template and the trace file's name in it (short, though the
// library takes a LogFileName of any length).
constexpr const char* kTempTemplate = "/tmp/trXXXXXX";
constexpr const char* kTempTraceName = "/t.log";
constexpr const char* kCardTuneFile = "cardtune.ini";

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The tool's own files in its private directory; "pid" names the process
// that made the directory.
constexpr const char* kPidName = "pid";
constexpr const char* kPrivateNames[] = {kPidName, "t.log", "tolvcomm.ini", "cardtune.ini"};

// Removes the private directories of this user's tools that were killed
// (their pid file names a process that no longer exists): only the tool's
// own files and the empty directory, nothing else.
void reclaimAbandoned() {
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
        for (const char* file : kPrivateNames) ::unlink((dir + "/" + file).c_str());
        ::rmdir(dir.c_str());
    }
}

void writePrivate(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw ToolError("cannot write " + path);
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok) throw ToolError("cannot write " + path);
}

std::string trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    const size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

bool isLoggingHeader(const std::string& line, bool& header) {
    const std::string t = trimmed(line);
    header = t.size() >= 2 && t.front() == '[' && t.find(']') != std::string::npos;
    if (!header) return false;
    std::string name = trimmed(t.substr(1, t.find(']') - 1));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name == "logging";
}

// The configuration text without its [LOGGING] sections (section names
// compare without regard to case, as the library's reader compares them).
std::string withoutLogging(const std::string& text) {
    std::istringstream in(text);
    std::string out, line;
    bool skipping = false;
    while (std::getline(in, line)) {
        bool header = false;
        const bool logging = isLoggingHeader(line, header);
        if (header) skipping = logging;
        if (!skipping) out += line + "\n";
    }
    return out;
}

std::string absoluteIn(const std::string& dir, const std::string& name) {
    return !name.empty() && name[0] == '/' ? name : dir + "/" + name;
}

// The names the calls' own trace lines begin with ("Handle 1 : JT_OpenCard").
const std::set<std::string>& callNames() {
    static const std::set<std::string> kNames = [] {
        std::set<std::string> names{"LoadKey", "ReadBlock", "WriteBlock", "JT_CPUCCommand"};
#define TOLLRDR_TOOL_NAME(name) names.insert(#name);
        TOLLRDR_TOOL_EXPORTS(TOLLRDR_TOOL_NAME)
#undef TOLLRDR_TOOL_NAME
        return names;
    }();
    return kNames;
}

// "Handle 12 : rest" -> "rest"; other text unchanged.
std::string withoutHandle(const std::string& message, bool& hadHandle) {
    hadHandle = false;
    if (message.rfind("Handle ", 0) != 0) return message;
    const size_t sep = message.find(" : ");
    if (sep == std::string::npos) return message;
    hadHandle = true;
    return message.substr(sep + 3);
}

bool isNoise(const std::string& message) {
    if (message.rfind("Logfile:", 0) == 0) return true;
    if (message == "Trace To File is OFF") return true;
    if (message.find(" Version: ") != std::string::npos) return true;
    // Progress of the link's start: the reason line of a failed start
    // names the speeds again.
    if (message.rfind("Line speed ", 0) == 0 || message.rfind("Link up at ", 0) == 0) return true;
    bool hadHandle = false;
    const std::string rest = withoutHandle(message, hadHandle);
    if (!hadHandle) return false;
    const std::string first = rest.substr(0, rest.find(' '));
    return callNames().count(first) != 0;
}

}  // namespace

TraceTap::TraceTap(Variant variant, std::string configDir, int level)
    : configDir_(std::move(configDir)), loadDir_(configDir_) {
    const auto path = findConfigFile(configDir_, kConfigFileName);
    config_ = readConfig(variant, path);
    const ConfigView& view = config_;
    if (view.trace.on && view.trace.level >= level) {
        tracePath_ = absoluteIn(configDir_, view.trace.fileName);
        return;
    }
    char dir[32];
    reclaimAbandoned();
    std::snprintf(dir, sizeof dir, "%s", kTempTemplate);
    if (::mkdtemp(dir) == nullptr) throw ToolError("cannot make a temporary directory in /tmp");
    tempDir_ = dir;
    // Names this process, so that a later tool can remove the directory
    // should this one be killed.
    writePrivate(tempDir_ + "/" + kPidName, std::to_string(::getpid()) + "\n");
    const std::string name = tempDir_ + kTempTraceName;
    tracePath_ = name;
    std::string text = path ? withoutLogging(readWhole(*path)) : std::string();
    text += "[LOGGING]\nLogToFileOn=YES\nLogFileName=" + name +
            "\nLogLevel=" + std::to_string(level) + "\n";
    writePrivate(tempDir_ + "/" + kConfigFileName, text);
    const std::string tune = configDir_ + "/" + kCardTuneFile;
    if (::access(tune.c_str(), R_OK) == 0) {
        writePrivate(tempDir_ + "/" + kCardTuneFile, readWhole(tune));
    }
    loadDir_ = tempDir_;
}

TraceTap::~TraceTap() {
    if (tempDir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(tempDir_, ec);
}

uint64_t TraceTap::size() const {
    struct stat st {};
    if (::stat(tracePath_.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

std::vector<std::string> TraceTap::linesFrom(uint64_t& offset) const {
    std::vector<std::string> out;
    std::ifstream in(tracePath_, std::ios::binary);
    if (!in) return out;
    in.seekg(0, std::ios::end);
    const auto end = static_cast<uint64_t>(in.tellg());
    if (end < offset) offset = 0;  // the file was started again
    in.seekg(static_cast<std::streamoff>(offset));
    std::string chunk(static_cast<size_t>(end - offset), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    chunk.resize(static_cast<size_t>(in.gcount()));
    size_t start = 0;
    for (size_t nl; (nl = chunk.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = chunk.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    offset += start;
    return out;
}

std::vector<std::string> libraryReasons(const std::vector<std::string>& lines) {
    TraceDecoder decoder;
    for (const auto& l : lines) decoder.line(l);
    std::vector<std::string> out;
    for (const TraceItem& item : decoder.take()) {
        if (item.kind != TraceItem::Kind::Message || isNoise(item.text)) continue;
        bool hadHandle = false;
        std::string reason = withoutHandle(item.text, hadHandle);
        bool seen = false;
        for (const auto& r : out) seen = seen || r == reason;
        if (!seen) out.push_back(reason);
    }
    return out;
}

std::vector<std::string> libraryWarnings(const std::vector<std::string>& lines) {
    static const std::string kWarning = "Warning: ";
    std::vector<std::string> out;
    for (const std::string& reason : libraryReasons(lines)) {
        if (reason.rfind(kWarning, 0) == 0) out.push_back(reason.substr(kWarning.size()));
    }
    return out;
}

TraceFollower::TraceFollower(const TraceTap& tap, int verbosity)
    : tap_(tap), verbosity_(verbosity), offset_(tap.size()) {
    thread_ = std::thread([this] { run(); });
}

TraceFollower::~TraceFollower() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    showLocked();
}

void TraceFollower::drain() {
    std::lock_guard<std::mutex> lock(mutex_);
    showLocked();
}

void TraceFollower::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        showLocked();
        wake_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; });
    }
}

void TraceFollower::showLocked() {
    for (const std::string& line : tap_.linesFrom(offset_)) decoder_.line(line);
    for (const TraceItem& item : decoder_.take()) {
        if (verbosity_ < 2 && item.kind != TraceItem::Kind::Message) continue;
        std::fprintf(stderr, "%s\n", formatItem(item).c_str());
    }
}

}  // namespace tollrdr::tool
