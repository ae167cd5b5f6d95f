// Finding and reading the CPC key file, the one platform-specific step of
// key handling.
//
// POSIX builds look for the file where the configuration files are
// (config_dir.h: the directory TOLLRDR_CONFIG_DIR names, or else the working
// directory and then "/etc/tolv/"), read it with SimpleIni, and refuse a file that group or others
// may read or write (as ssh refuses a private key). Windows builds look in the
// library's directory. The file is read afresh at every call, on the caller's
// thread; every copy of its contents the reader makes is wiped before it
// returns, so only the caller's value buffer holds the value afterwards.
#pragma once

#include <cstddef>
#include <string>

namespace os {

enum class KeyFileStatus {
    Found,    // the file was read; the value is empty when the key is absent
    Missing,  // no readable file in any of the places looked at
    Refused,  // a file was found but may not be used (see reason)
};

struct KeyFileOutcome {
    KeyFileStatus status = KeyFileStatus::Missing;
    std::string path;    // the file read or refused
    std::string reason;  // why it was refused; never contains file contents
};

// Reads the value of `key` in `section` of the key file `fileName` into
// `value` (NUL-terminated, cut to valueSize - 1 characters; empty when absent
// or when the file was not read). Section and key compare without case.
KeyFileOutcome readKeyFileValue(const char* fileName, const char* section, const char* key,
                                char* value, size_t valueSize);

}  // namespace os
