// The CPC card functions' side of the key file: a key that cannot be read
// is one line in the handle's trace. The rule itself is CpcKeyFile.cpp's.
//
// Runs on the caller's thread of the CPC card functions; keeps nothing
// between calls.
#include "CpcKeys.h"

#include "Vlink.h"

bool lLoadCpcKey(int nHandle, const char* keyName, BYTE key[16]) {
    std::string problem;
    if (CpcReadKey(keyName, key, problem)) return true;
    std::string line = "Handle " + std::to_string(nHandle) + " : " + problem;
    VlinkSet::LogMsg(nHandle, line.c_str());
    return false;
}
