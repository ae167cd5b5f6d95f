// Loading the library under test (see library.h). Main thread only.
#include "library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "scratch_dir.h"
#include "tollrdr_sim/lane_files.h"

namespace tollrdr::bench {
namespace {

#ifndef TOLLRDR_BENCH_M1_LIB
#error "the build names the M1 library (TOLLRDR_BENCH_M1_LIB)"
#endif
#ifndef TOLLRDR_BENCH_CPC_LIB
#error "the build names the CPC library (TOLLRDR_BENCH_CPC_LIB)"
#endif

// The benchmark can be pointed at other builds of the two libraries.
std::string libraryPath(Variant v) {
    const char* env = std::getenv(v == Variant::M1 ? "TOLLRDR_BENCH_M1" : "TOLLRDR_BENCH_CPC");
    // A variable that is set but empty counts as unset and falls through to the path given by the
    // build.
    if (env && *env) return env;
    return v == Variant::M1 ? TOLLRDR_BENCH_M1_LIB : TOLLRDR_BENCH_CPC_LIB;
}

}  // namespace

Library::Library(Variant variant, const std::vector<PortEntry>& ports,
                 const std::optional<CpcKeys>& keys)
    : variant_(variant), path_(libraryPath(variant)) {
    dir_ = makeScratchDir("lib-");
    writeConfig(ports, keys);
    if (chdir(dir_.c_str()) != 0)
        throw std::runtime_error("chdir " + dir_ + ": " + strerror(errno));
    // The library reads the files of this directory, whatever
    // TOLLRDR_CONFIG_DIR the benchmark was started with.
    if (setenv("TOLLRDR_CONFIG_DIR", dir_.c_str(), 1) != 0)
        throw std::runtime_error(std::string("setenv: ") + strerror(errno));
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen: ") + dlerror());

    bind(openReader, "JT_OpenReader");
    bind(closeReader, "JT_CloseReader");
    bind(openCard, "JT_OpenCard");
    bind(closeCard, "JT_CloseCard");
    bind(cpuCommand, "JT_CPUCommand");
    bind(samCommand, "JT_SamCommand");
    bind(lastError, "JT_GetLastError");
    if (variant == Variant::M1) {
        bind(loadKey, "JT_LoadKey");
        bind(readBlock, "JT_ReadBlock");
        bind(writeBlock, "JT_WriteBlock");
    } else {
        bind(selectDf, "SelectDF");
        bind(readCpcMf, "read_cpc_mf");
        bind(psamStartUp, "psamStartUp");
        bind(cardExtendAuth, "card_extend_auth");
        bind(readTraceFile, "read_cpc_tracefile");
        bind(writeTraceFile, "write_cpc_tracefile");
        bind(readFeeInfo, "read_cpc_feeinfo");
        bind(writeFeeInfo, "write_cpc_feeinfo");
    }
}

// The library stays loaded (its readers are closed by the caller); only the
// working directory goes.
Library::~Library() {
    // The process steps out of the directory before it is removed. If that fails, the directory is
    // left in place.
    if (chdir("/") == 0) removeDir(dir_);
}

// Fn is deduced from the member passed in, whose type comes from the declaration in tollrdr.h.
// dlsym knows nothing of types, so a library built against different signatures would bind without
// complaint.
template <typename Fn>
void Library::bind(Fn& fn, const char* name) {
    void* sym = dlsym(handle_, name);
    if (!sym) throw std::runtime_error(path_ + " does not export " + name);
    fn = reinterpret_cast<Fn>(sym);
}

// Must run before dlopen, because files written later would miss the library's start-up read.
void Library::writeConfig(const std::vector<PortEntry>& ports, const std::optional<CpcKeys>& keys) {
    std::string ini = "[COMMS]\n";
    for (const auto& p : ports) {
        // An entry COM1 with device pts/7 at the default speed becomes "COM1=pts/7:115200".
        ini += p.name + "=" + p.device + ":" + std::to_string(p.baud) + "\n";
    }
    // No trace file: the benchmarks measure the exchange, not the disk.
    ini += "[LOGGING]\nLogToFileOn=No\nLogLevel=0\n";
    sim::writeLaneFile(dir_, "tolvcomm.ini", ini);
    // Keys handed to the M1 variant are ignored, and a CPC library without keys gets no key file.
    if (variant_ == Variant::Cpc && keys) {
        sim::writeLaneFile(dir_, "cpckeys.ini", sim::keyFileText(keys->startUp, keys->root), true);
    }
}

}  // namespace tollrdr::bench
