// The integration test harness (see lane_harness.h).
#include "lane_harness.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "hex_text.h"

namespace tollrdr::itest {
namespace {

// Runs the library under test in a private temporary directory, with simulators in place of the
// serial readers. Building a Lane changes into that directory, starts the simulators, writes the
// configuration that names their devices and then loads the library, in that order, since each
// step relies on the ones before. Tests call the library through the resolved function table and
// look at the result from two sides: the records the first simulator received and the log file the
// library wrote. Destroying the Lane closes the readers while the simulators still answer, then
// restores the working directory and removes the files. The working directory belongs to the whole
// process, so lanes must not overlap.
constexpr size_t kTimeStampLen = 22;  // "dd/mm/yy hh:mm:ss.mmm "
// Handles a test may have left open.
constexpr int kMaxHandleToClose = 16;

// Returns an empty string on failure instead of throwing. The Lane destructor takes that as having
// nowhere to go back to.
std::string currentDir() {
    std::error_code ec;
    auto path = std::filesystem::current_path(ec);
    return ec ? std::string() : path.string();
}

std::string makeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tollrdr-lane-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs a writable buffer ending in them. The slash
    // is added only afterwards, and lets callers append a file name directly.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern + "/";
}

// The search goes on behind the inserted text, so a replacement containing `from` is not expanded
// again. `from` must not be empty, or the loop would never end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A file that cannot be opened reads as empty text, which lets the trace be polled before it
// exists. Binary mode keeps the \r\n that traceLines() splits on.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

template <class Fn>
void resolve(void* library, const char* name, Fn*& slot) {
    // The function type is taken from the slot and is not checked against the library. A name the
    // library does not export leaves the slot null.
    slot = reinterpret_cast<Fn*>(::dlsym(library, name));
}

}  // namespace

const char* variantName(Variant variant) { return variant == Variant::Cpc ? "Cpc" : "M1"; }

std::string libraryPath(Variant variant) {
    return variant == Variant::Cpc ? TOLLRDR_ITEST_CPC_LIBRARY : TOLLRDR_ITEST_M1_LIBRARY;
}

Lane::Lane(LaneConfig config) : config_(std::move(config)) {
    // The lane's files are in its own directory, which the library finds as
    // the working directory: a TOLLRDR_CONFIG_DIR of the caller's would lead
    // it elsewhere. (A test that wants the variable sets it before load().)
    ::unsetenv("TOLLRDR_CONFIG_DIR");
    oldCwd_ = currentDir();
    dir_ = makeTempDir();
    if (::chdir(dir_.c_str()) != 0)
        throw std::runtime_error("chdir into the lane directory failed");
    // The bound is inclusive: there is one main reader plus the extra ones, so extraReaders = 0
    // starts one simulator. The first is the one that records() and model() refer to.
    for (int i = 0; i <= config_.extraReaders; ++i) {
        sims_.push_back(std::make_unique<sim::Simulator>());
        sims_.back()->start();
    }
    writeFile("tolvcomm.ini", iniText());
    if (config_.cardTune) writeFile("cardtune.ini", *config_.cardTune);
    // With loadNow off, a test can change files or the environment first and call load() itself.
    if (config_.loadNow) load();
}

Lane::~Lane() {
    // Readers the test left open are closed while their simulators still
    // answer. The library itself stays mapped until the process ends (it was
    // loaded with RTLD_NODELETE): what it keeps for the life of the process
    // stays reachable for the leak checker, and its unload hook runs at exit.
    if (library_ != nullptr) {
        for (auto& sim : sims_) {
            // Whatever the test made the readers do, they answer the close.
            sim->setHandler(nullptr);
            sim->setSilent(false);
            sim->setResponseDelay(0ms);
        }
        // Handles are tried blindly, open or not, and the results are ignored.
        for (int handle = 1; handle <= kMaxHandleToClose; ++handle) api_.JT_CloseReader(handle);
        ::dlclose(library_);
    }
    sims_.clear();
    // Leaves the lane directory before it is removed below.
    if (!oldCwd_.empty() && ::chdir(oldCwd_.c_str()) != 0) {
        // Nothing sensible to do; the process ends with the test anyway.
    }
    // The error_code form is used because an exception must not leave a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void Lane::load() {
    // A second call does nothing, so the table is filled once per Lane.
    if (library_ != nullptr) return;
    const std::string path = libraryPath(config_.variant);
    // RTLD_NOW reports missing functions here rather than in the middle of a test, and RTLD_LOCAL
    // keeps the symbols from other libraries. As the library stays mapped, a later Lane of the
    // same variant in this process meets its global state again.
    library_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (library_ == nullptr) {
        const char* why = ::dlerror();
        throw std::runtime_error("dlopen " + path + ": " + (why ? why : "?"));
    }
// The same word gives the symbol to look up and the Api field to fill, so the two must be spelled
// alike.
#define TOLLRDR_ITEST_RESOLVE(name) resolve(library_, #name, api_.name);
    TOLLRDR_ITEST_EXPORTS(TOLLRDR_ITEST_RESOLVE)
#undef TOLLRDR_ITEST_RESOLVE
}

sim::ReaderModel& Lane::model() { return sim().model(); }

std::string Lane::iniText() const {
    // Text given by the test replaces the generated file entirely, so port, speed, log settings
    // and extraIni have no effect. {dev} stands for the first simulator's device and {dev1} for
    // the next one's.
    if (config_.iniText) {
        std::string text = *config_.iniText;
        for (size_t i = sims_.size() - 1; i > 0; --i) {
            text = replaceAll(text, "{dev" + std::to_string(i) + "}", sims_[i]->deviceName());
        }
        return replaceAll(text, "{dev}", sims_.front()->deviceName());
    }
    std::ostringstream ini;
    ini << "[COMMS]\n"
        << config_.port << "=" << sims_.front()->deviceName() << ":" << config_.speed << "\n";
    for (size_t i = 1; i < sims_.size(); ++i) {
        // Index 1, the first extra reader, becomes COM2.
        ini << "COM" << i + 1 << "=" << sims_[i]->deviceName() << ":" << config_.speed << "\n";
    }
    ini << "[LOGGING]\n";
    ini << "LogToFileOn=" << (config_.logLevel > 0 ? "YES" : "NO") << "\n";
    ini << "LogFileName=" << config_.logFile << "\n";
    ini << "LogLevel=" << config_.logLevel << "\n";
    // This follows the [LOGGING] keys, so lines without a section header of their own belong to
    // that section.
    ini << config_.extraIni;
    if (!config_.extraIni.empty() && config_.extraIni.back() != '\n') ini << "\n";
    return ini.str();
}

int Lane::open(const std::string& port) {
    // JT_OpenReader takes a non-const pointer, so it gets a copy.
    std::string text = port;
    return api_.JT_OpenReader(0, text.data());
}

int Lane::openReader(const std::string& port) {
    const int handle = open(port);
    // The failure is noted but the test goes on, so the handle returned may be zero or negative.
    EXPECT_GT(handle, 0) << "JT_OpenReader(0, \"" << port << "\")";
    // Drops what opening sent, for all simulators, so a test sees only its own requests.
    for (auto& sim : sims_) sim->clearRecords();
    return handle;
}

std::vector<Bytes> Lane::records() const {
    std::vector<Bytes> out;
    for (const auto& record : sims_.front()->records()) out.push_back(record.bytes);
    return out;
}

void Lane::clearRecords() { sims_.front()->clearRecords(); }

std::vector<Bytes> Lane::waitForRecords(size_t n, std::chrono::milliseconds timeout) {
    auto got = sims_.front()->waitForRecords(n, timeout);
    if (got) {
        std::vector<Bytes> out;
        for (const auto& record : *got) out.push_back(record.bytes);
        return out;
    }
    std::vector<Bytes> partial = records();
    std::ostringstream seen;
    for (const auto& record : partial) seen << "\n  " << hex(record);
    // A timeout marks the test as failed without stopping it. The result can be shorter than n, so
    // check its size before indexing.
    ADD_FAILURE() << "expected " << n << " request records, got " << partial.size() << seen.str();
    return partial;
}

std::vector<std::string> Lane::traceLines() const {
    const std::string text = readFile(dir_ + config_.logFile);
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find("\r\n", from);
        // A last line without its line end is returned as it stands, so a line still being written
        // may show up in part. Text that ends in \r\n gives no empty line after it.
        if (end == std::string::npos) {
            lines.push_back(text.substr(from));
            break;
        }
        lines.push_back(text.substr(from, end - from));
        from = end + 2;
    }
    return lines;
}

std::vector<std::string> Lane::traceMessages() const {
    std::vector<std::string> out;
    for (const auto& line : traceLines()) out.push_back(stripTimeStamp(line));
    return out;
}

std::vector<std::string> Lane::handleMessages() const {
    std::vector<std::string> out;
    for (const auto& message : traceMessages()) {
        // rfind with position 0 tries only the start of the message.
        if (message.rfind("Handle ", 0) == 0) out.push_back(message);
    }
    return out;
}

bool Lane::waitForTrace(const std::string& message, std::chrono::milliseconds timeout) const {
    // The trace is a file written by other threads: poll it against a deadline.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (const auto& m : traceMessages()) {
            // The whole message must match, without its time stamp.
            if (m == message) return true;
        }
        // Tested after the search, so even a timeout of zero looks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
}

std::string Lane::statusText(int code) const {
    // Filled with zeros, so the text is empty if the call writes nothing.
    char text[64] = {};
    api_.JT_GetStatusMsg(code, text, sizeof text);
    return std::string(text);
}

void Lane::writeFile(const std::string& name, const std::string& content) const {
    std::ofstream out(dir_ + name, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + dir_ + name);
}

std::string stripTimeStamp(const std::string& line) {
    // The length is tested first, so the fixed positions exist. In "dd/mm/yy hh:mm:ss.mmm " the
    // first slash is at 2, the blanks at 8 and 21 and the dot at 17. Other lines pass unchanged.
    if (line.size() < kTimeStampLen || line[2] != '/' || line[8] != ' ' || line[17] != '.' ||
        line[21] != ' ') {
        return line;
    }
    return line.substr(kTimeStampLen);
}

Bytes bytes(const std::string& hexText) {
    Bytes out;
    // Holds the first digit of a pair, or -1 when none is waiting. For "5A", 5 is kept and A then
    // gives 5 << 4 | 10 = 0x5A.
    int high = -1;
    for (char c : hexText) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            throw std::invalid_argument("not hex: " + hexText);
        }
        const int nibble = std::isdigit(static_cast<unsigned char>(c))
                               ? c - '0'
                               : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    // A digit left without a partner is an error, so a typing slip in a test cannot quietly drop
    // half a byte.
    if (high >= 0) throw std::invalid_argument("odd hex text: " + hexText);
    return out;
}

std::string hex(const Bytes& data) { return testsupport::hexText(data, " "); }

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Lane& LaneTest::start(LaneConfig config) {
    lane_ = std::make_unique<Lane>(std::move(config));
    return *lane_;
}

Lane& VariantLaneTest::start(LaneConfig config) {
    // The suite's parameter overrides whatever variant the caller set.
    config.variant = GetParam();
    lane_ = std::make_unique<Lane>(std::move(config));
    return *lane_;
}

std::string variantParamName(const ::testing::TestParamInfo<Variant>& info) {
    return variantName(info.param);
}

}  // namespace tollrdr::itest
