// Files that hold secrets: the CPC key file, and the M1 key file the tool
// takes.
//
// What a key file must be is stated once, here, and holds on every
// platform: it is opened without following a final symbolic link and
// without blocking (a FIFO or a device can neither hang nor redirect the
// call), checked through that open handle, and read from that same handle
// (the file checked is the file read). It must be a regular file of at most
// 64 KiB, owned by the user the process runs as or by the administrator
// (root; on Windows the Administrators group or the system), and nobody else
// may have any access to it. keyfile_posix.cpp and keyfile_win32.cpp say how
// a platform checks that; keyfile.cpp finds the CPC key file and reads a
// value from its text.
//
// The file is read afresh at every call, on the caller's thread; its bytes
// are held in wiped memory only (see Secret.h), so after a call only the
// caller's value buffer holds the value.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "Secret.h"

namespace os {

enum class KeyFileStatus {
    Found,    // the file was read; a value is empty when the key is absent
    Missing,  // no file this process may read in any of the places looked at
    Refused,  // a file was found but may not be used (see reason)
};

struct KeyFileOutcome {
    KeyFileStatus status = KeyFileStatus::Missing;
    std::string path;    // the file read or refused
    std::string reason;  // why it was refused; never contains file contents
};

// The most a key file may hold.
constexpr size_t kMaxKeyFileBytes = 64 * 1024;

// Platform: reads the file at `path` whole into `text` when it passes the
// rules above. Missing when there is no file there that this process may
// read; Refused with the reason otherwise. `text` is empty unless Found.
KeyFileOutcome readPrivateFile(const std::string& path, TSecretBytes& text);

// Shared by the platform files, so that each says only how a file is
// opened, checked and read. refusedFile: Refused with `reason`.
// readCheckedFile: the end of readPrivateFile once the file is open and
// checked: Refused with `refusal` when it is not empty; else the file is
// read whole with `readWhole` into `text`: Found, or Refused ("cannot be
// read") with `text` wiped and emptied.
KeyFileOutcome refusedFile(const std::string& path, const std::string& reason);
KeyFileOutcome readCheckedFile(const std::string& path, const std::string& refusal,
                               TSecretBytes& text, const std::function<bool()>& readWhole);

// Platform: the directories the CPC key file is looked for in, in order,
// each ending in a path separator.
std::vector<std::string> keyFileDirectories();

// Platform: a path made absolute (a relative one against the working
// directory now), for messages that say where a file was looked for.
std::string absoluteFilePath(const std::string& path);

// "/lane/cpckeys.ini, /etc/tolv/cpckeys.ini": every place the key file
// `fileName` is looked for, absolute, in order.
std::string keyFileSearchText(const char* fileName);

// Reads the value of `key` in `section` of the key file `fileName`, the
// first one found in keyFileDirectories(), into `value` (NUL-terminated, cut
// to valueSize - 1 characters; empty when absent or when the file was not
// read). Section and key names compare without case; a key given twice in
// the section is refused, since either value might be the one meant.
KeyFileOutcome readKeyFileValue(const char* fileName, const char* section, const char* key,
                                char* value, size_t valueSize);

}  // namespace os
