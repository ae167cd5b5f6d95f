// The tool's view of the library's trace (see trace_tap.h).
#include "trace_tap.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "session.h"
#include "tool_os.h"

namespace tollrdr::tool {
namespace {

// Six characters on top of the template's 13 make the full 19, so neither name can grow.
constexpr const char* kTempTraceName = "/t.log";
constexpr const char* kCardTuneFile = "cardtune.ini";

std::string readWhole(const std::string& path) {
    // Binary mode hands the bytes over unchanged, line endings included.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ToolError("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    const size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

bool isLoggingHeader(const std::string& line, bool& header) {
    const std::string t = trimmed(line);
    // Text after the closing bracket is allowed, so "[LOGGING] x" is still a header.
    header = t.size() >= 2 && t.front() == '[' && t.find(']') != std::string::npos;
    if (!header) return false;
    // In "[LOGGING]" the closing bracket is at index 8, so 7 characters are taken; blanks inside
    // the brackets are trimmed as well.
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
        // The state changes only at a header, so a logging section is dropped up to the next
        // header, repeated sections too, and lines before the first header are kept.
        if (header) skipping = logging;
        // Each kept line ends in a newline even if the last one had none, so a section appended
        // afterwards starts on its own line.
        if (!skipping) out += line + "\n";
    }
    return out;
}

std::string absoluteIn(const std::string& dir, const std::string& name) {
    return isAbsolutePath(name) ? name : dir + kDirSeparator + name;
}

// The names the calls' own trace lines begin with ("Handle 1 : JT_OpenCard").
const std::set<std::string>& callNames() {
    static const std::set<std::string> kNames = [] {
        std::set<std::string> names{"LoadKey", "ReadBlock", "WriteBlock", "JT_CPUCCommand"};
#define TOLLRDR_TOOL_NAME(name) names.insert(#name);
        // Applies the macro above to the export list, so the names there enter the set as strings
        // without being repeated here.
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
    // Skips the three characters of " : ": in "Handle 12 : rest" the separator is at 9 and the
    // rest starts at 12.
    return message.substr(sep + 3);
}

bool isNoise(const std::string& message) {
    if (message.rfind("Logfile:", 0) == 0) return true;
    if (message == "Trace To File is OFF") return true;
    if (message.find(" Version: ") != std::string::npos) return true;
    // Progress of the link's start (a frame that came at the speed before a
    // step is dropped too): the reason line of a failed start names the
    // speeds again.
    if (message.rfind("Line speed ", 0) == 0 || message.rfind("Link up at ", 0) == 0 ||
        message.rfind("Frame dropped: ", 0) == 0) {
        return true;
    }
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
    // The DLL reads its own directory's TOLVCOMM.INI only: no copy of it
    // can switch the trace on, and the tool takes the trace it configures,
    // at whatever level, or goes without (see trace_tap.h).
    const int needed = kConfigFromWorkingDirectory ? level : 1;
    if (view.trace.on && view.trace.level >= needed) {
        tracePath_ = absoluteIn(configDir_, view.trace.fileName);
        return;
    }
    if (!kConfigFromWorkingDirectory) return;
    tempDir_ = makePrivateTempDirectory({kConfigFileName, kCardTuneFile, kTempTraceName + 1});
    const std::string name = tempDir_ + kTempTraceName;
    tracePath_ = name;
    std::string text = path ? withoutLogging(readWhole(*path)) : std::string();
    text += "[LOGGING]\nLogToFileOn=YES\nLogFileName=" + name +
            "\nLogLevel=" + std::to_string(level) + "\n";
    writePrivateFile(tempDir_ + "/" + kConfigFileName, text);
    const std::string tune = configDir_ + "/" + kCardTuneFile;
    if (std::ifstream(tune).good()) {
        writePrivateFile(tempDir_ + "/" + kCardTuneFile, readWhole(tune));
    }
    loadDir_ = tempDir_;
}

TraceTap::~TraceTap() {
    if (tempDir_.empty()) return;
    // The error_code form reports failure without throwing, as a destructor must not throw; a
    // failed removal is ignored.
    std::error_code ec;
    std::filesystem::remove_all(tempDir_, ec);
}

uint64_t TraceTap::size() const {
    struct stat st {};
    // Zero for a missing file lets a follower created before the trace exists begin at its first
    // byte.
    if (::stat(tracePath_.c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

std::vector<std::string> TraceTap::linesFrom(uint64_t& offset) const {
    std::vector<std::string> out;
    std::ifstream in(tracePath_, std::ios::binary);
    if (!in) return out;
    in.seekg(0, std::ios::end);
    const auto end = static_cast<uint64_t>(in.tellg());
    // With offset 500 and a length of 120, reading begins again at 0; this also keeps the unsigned
    // subtraction below from wrapping.
    if (end < offset) offset = 0;  // the file was started again
    in.seekg(static_cast<std::streamoff>(offset));
    std::string chunk(static_cast<size_t>(end - offset), '\0');
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // Cuts the buffer to what was really read, so no filler zeros are taken for trace text.
    chunk.resize(static_cast<size_t>(in.gcount()));
    size_t start = 0;
    for (size_t nl; (nl = chunk.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = chunk.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    // Moves past complete lines only. From "ab\ncd" the caller gets "ab" and the offset grows by
    // 3; "cd" is read again once its newline has been written.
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
        // Compared after the handle is removed, so the same reason from two handles appears once,
        // at its first position.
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
    // Without the thread the trace still shows at every drain.
    thread_.start([](void* self) { static_cast<TraceFollower*>(self)->run(); }, this);
}

TraceFollower::~TraceFollower() {
    {
        os::Lock lock(mutex_);
        stop_ = true;
    }
    wake_.notifyAll();
    thread_.stop(os::monotonicMs() + os::Thread::kStopWaitMs);
    os::Lock lock(mutex_);
    showLocked();
}

void TraceFollower::drain() {
    os::Lock lock(mutex_);
    showLocked();
}

void TraceFollower::run() {
    os::Lock lock(mutex_);
    while (!stop_) {
        showLocked();
        wake_.waitUntil(mutex_, os::monotonicMs() + 50);
    }
}

// The caller must hold mutex_, since the thread, drain() and the destructor share offset_ and
// decoder_.
void TraceFollower::showLocked() {
    for (const std::string& line : tap_.linesFrom(offset_)) decoder_.line(line);
    for (const TraceItem& item : decoder_.take()) {
        // Items filtered out here are gone, as take() has already removed them. The decoder has
        // default options, so even verbosity 2 shows reset frames but no acknowledgements or
        // enquiries.
        if (verbosity_ < 2 && item.kind != TraceItem::Kind::Message) continue;
        std::fprintf(stderr, "%s\n", formatItem(item).c_str());
    }
}

}  // namespace tollrdr::tool
