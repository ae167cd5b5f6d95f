// The prologue of most Windows cases, written once: the simulator of a COM
// port started with a card kind in its field, the case's copy of a DLL
// loaded (after the case wrote its INI files), the reader opened on that
// port. Windows suite only (the cross build's test programs).
//
// Threads: the test's own.
#pragma once

#include <cstdio>
#include <string>

#include "dll_case.h"
#include "sim_control.h"

namespace tollrdr::testsupport {

class WinLane {
public:
    WinLane(const std::string& dllName, const std::string& caseName) : dll(dllName, caseName) {}

    // Starts the simulator of COM<port>, loads the DLL and opens the reader;
    // false, with the step that failed printed, when a step fails.
    bool open(int port, const std::string& card = "none") {
        if (!sim.start(port, card)) return lFailed("the simulator of COM", port);
        if (!dll.load()) return lFailed("loading the DLL for COM", port);
        std::string name = "COM" + std::to_string(port);
        handle = dll.api().JT_OpenReader(0, &name[0]);
        if (handle <= 0) return lFailed("JT_OpenReader on COM", port);
        return true;
    }

    const wintest::TollApi& api() const { return dll.api(); }

    wintest::SimControl sim;
    wintest::DllCase dll;
    int handle = 0;

private:
    static bool lFailed(const char* step, int port) {
        std::printf("  %s%d failed\n", step, port);
        return false;
    }
};

}  // namespace tollrdr::testsupport
