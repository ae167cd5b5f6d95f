// The CPC variant's two SM4 keys: the start-up key (answers the PSAM's
// challenge) and the root key (top of the card-key derivation).
//
// Keys are settings, never built in: they come from the key file
// "cpckeys.ini", section "KEYS", keys "STARTUPKEY" and "ROOTKEY", 32
// hexadecimal characters each. The file is read at every call that needs a
// key, on the caller's thread, so a corrected file takes effect at once. Key
// bytes live only in TSecret buffers, which wipe themselves; no key byte is
// ever written to a trace (see Secret.h for who wipes what).
#pragma once

#include <cstddef>
#include <string>

#include "Secret.h"
#include "incl/ctypes.h"

using TCpcKey = TSecret<16>;

inline constexpr char kCpcKeyFile[] = "cpckeys.ini";
inline constexpr char kCpcKeySection[] = "KEYS";
inline constexpr char kCpcStartUpKey[] = "STARTUPKEY";
inline constexpr char kCpcRootKey[] = "ROOTKEY";

// Reads the key `keyName` from the key file into `key`. On failure returns
// false and describes it in `problem`: one line naming the file and the
// reason, without any key material.
bool CpcReadKey(const char* keyName, BYTE key[16], std::string& problem);

// CpcReadKey for a call on nHandle: a failure is written as one line to the
// handle's trace.
class TApiCall;
bool lLoadCpcKey(const TApiCall& call, const char* keyName, BYTE key[16]);
