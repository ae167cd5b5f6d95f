// The CPC card functions' side of the key file: a key that cannot be read
// is one line in the handle's trace. The rule itself is CpcKeyFile.cpp's.
//
// Runs on the caller's thread of the CPC card functions; keeps nothing
// between calls.
#include "CpcKeys.h"

#include "JTCommonAPI.h"

bool lLoadCpcKey(const TApiCall& call, const char* keyName, BYTE key[16]) {
    std::string problem;
    if (CpcReadKey(keyName, key, problem)) return true;
    // The reason names a file: the line is as long as it is.
    call.LogLine(TApiCall::kWholeLine, "%s", problem.c_str());
    return false;
}
