// INIPARAMS: the global settings read from the configuration file.
//
// One instance lives in the registry (VlinkSet::GetINIParameters()). It is
// written while the library loads, before any reader is opened, and read
// without a lock afterwards. Text fields hold at most their width less one
// character; longer values are cut.
#pragma once

#include "ctypes.h"

typedef struct {
    // Windows builds: the line-settings text of the port being opened.
    char CommsMode[64];
    // "YES" switches each new link's trace file on.
    char LogToFileOn[20];
    // The trace file name handed to each new link.
    char LogFileName[20];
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
    // Windows builds: alternative line speeds of the port being opened.
    char BaudList[256];
    // Ask the serial driver for low-latency mode when a port opens.
    bool LowLatency;
} INIPARAMS;
