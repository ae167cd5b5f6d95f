// The registry's state, shared by the registry's own units only: Vlink.cpp
// (the operations every platform shares) and the platform unit
// (Vlink2019linux.cpp / Vlink2019win32.cpp: loading the configuration and
// opening a link).
//
// mLock guards LinkSet, TopHandle and SamSlotMapping; it is held only for
// short map work, never while a link connects, disconnects or exchanges.
// PortMapping, GblINIParameters, CPCSam and DllPath are written while the
// library loads, before any open, and read without the lock afterwards.
// tuneLock keeps two reader opens from rebuilding the card-tuning record at
// the same time; the record is copied out under it and sent without it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CardTune.h"
#include "Config.h"
#include "Vlink.h"
#include "platform/os.h"

// The parsed configuration file of a platform (SimpleIni on Linux builds).
struct ConfigStore {
    virtual ~ConfigStore() = default;
};

struct VlinkSet::Impl {
    os::Mutex mLock;
    std::map<int, std::shared_ptr<TVLink>> LinkSet;
    std::unique_ptr<ConfigStore> ini;
    std::map<std::string, devComPort> PortMapping;
    int TopHandle = 1;
    void* hInstance = nullptr;
    INIPARAMS GblINIParameters = cfg::DefaultParams();
    std::string DllPath;
    std::unique_ptr<CardTune> cardTune;
    std::map<int, int> SamSlotMapping;
    int CPCSam = 2;
    os::Mutex tuneLock;

    // Platform unit: reads the configuration file into the fields above
    // (LoadInitFile, then the port mapping where the platform has one, then
    // LoadSamMapping).
    void LoadConfiguration();
    // Platform unit: creates a link for the port and brings it up; the new
    // handle or a negative error.
    int iOpenLink(const char* port, const char* szParas);

    // Shared: creates a link with the configured trace settings (under
    // mLock), and registers a connected link under the next handle.
    std::shared_ptr<TVLink> lNewLink();
    int lRegister(const std::shared_ptr<TVLink>& link);
    // Shared: what an open found in the configuration that the caller may
    // not expect (a port name that is not mapped, a speed overridden), one
    // trace line each, right after the trace opens (before OpenLink).
    static void lTraceNotes(TVLink& link, const std::vector<std::string>& notes);
    // Shared: ends a failed open. The code it ends with is the result made
    // negative; a link that was made gets the last line of its trace (the
    // reader-open call line with that code; an open link has it written by
    // the call itself) and is closed. Returns that code.
    static int lEndFailedOpen(const std::shared_ptr<TVLink>& link, const char* port, int result);
    // Shared: closes every link and empties LinkSet.
    void lCloseAll();
};

// The longest working directory kept in DllPath.
constexpr size_t kDllPathMax = 512;
