// The library under test, loaded as lane software loads it: a fresh working
// directory holding "tolvcomm.ini" (and for the CPC variant the key file),
// a change into it, then dlopen of the built shared object, which reads its
// configuration while it loads.
//
// Every exported function the benchmarks call is bound by name. The object
// is never unloaded: a benchmark process loads one variant once and exits.
//
// Threads: load on the main thread before any reader is opened; the bound
// functions may then be called from any thread, as the library allows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tollrdr.h"
#include "tollrdr_sim/lane_files.h"

namespace tollrdr::bench {

enum class Variant { M1, Cpc };

// One entry of the configuration's port mapping: COMn -> /dev/<device> at
// a line speed.
struct PortEntry {
    std::string name;
    std::string device;  // relative to /dev/, e.g. "pts/7"
    uint32_t baud = 115200;
};

// Keys that the benchmark's PSAM and pass card were personalised with;
// written to the key file of the CPC variant.
struct CpcKeys {
    sim::Key16 startUp;
    sim::Key16 root;
};

class Library {
public:
    // Throws std::runtime_error when the directory, the files or the
    // library cannot be had.
    Library(Variant variant, const std::vector<PortEntry>& ports,
            const std::optional<CpcKeys>& keys = std::nullopt);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    Variant variant() const { return variant_; }
    const std::string& path() const { return path_; }

    decltype(&::JT_OpenReader) openReader = nullptr;
    decltype(&::JT_CloseReader) closeReader = nullptr;
    decltype(&::JT_OpenCard) openCard = nullptr;
    decltype(&::JT_CloseCard) closeCard = nullptr;
    decltype(&::JT_CPUCommand) cpuCommand = nullptr;
    decltype(&::JT_SamCommand) samCommand = nullptr;
    decltype(&::JT_GetLastError) lastError = nullptr;
    // M1 variant.
    decltype(&::JT_LoadKey) loadKey = nullptr;
    decltype(&::JT_ReadBlock) readBlock = nullptr;
    decltype(&::JT_WriteBlock) writeBlock = nullptr;
    // CPC variant.
    decltype(&::SelectDF) selectDf = nullptr;
    decltype(&::read_cpc_mf) readCpcMf = nullptr;
    decltype(&::psamStartUp) psamStartUp = nullptr;
    decltype(&::card_extend_auth) cardExtendAuth = nullptr;
    decltype(&::read_cpc_tracefile) readTraceFile = nullptr;
    decltype(&::write_cpc_tracefile) writeTraceFile = nullptr;
    decltype(&::read_cpc_feeinfo) readFeeInfo = nullptr;
    decltype(&::write_cpc_feeinfo) writeFeeInfo = nullptr;

private:
    void writeConfig(const std::vector<PortEntry>& ports, const std::optional<CpcKeys>& keys);
    template <typename Fn>
    void bind(Fn& fn, const char* name);

    Variant variant_;
    std::string dir_;
    std::string path_;
    void* handle_ = nullptr;
};

}  // namespace tollrdr::bench
