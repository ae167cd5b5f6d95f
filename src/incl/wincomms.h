// INIPARAMS: the global settings read from the configuration file.
//
// One instance lives in the registry (VlinkSet::GetINIParameters()). It is
// written while the library loads, before any reader is opened, and read
// without a lock afterwards. Text settings are held whole, however long:
// a trace path is never cut.
#pragma once

#include <string>

#include "ctypes.h"

struct INIPARAMS {
    // "YES" switches each new link's trace file on.
    std::string LogToFileOn;
    // The trace file name handed to each new link.
    std::string LogFileName;
    // The trace level handed to each new link.
    int LogLevel;
    // Units scanned after a reader open (bit n-1 = unit n); 0 none.
    BYTE scangroup;
    // 255: reset the RF field after every card close; otherwise a unit mask.
    BYTE RFResetOnClose;
    // Most times the M1 block read and write send their request.
    int iM1ReadMAxTries;
    int iM1WriteMAxTries;
    // CPC variant: both security sources are configured, and the SAM's
    // ranks first.
    bool AutoSecurity;
    bool Sec1stSAM;
    // Ask the serial driver for low-latency mode when a port opens.
    bool LowLatency;
};
