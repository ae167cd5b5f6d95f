// Files that hold keys for the tool (M1 sector keys for --key-file and the
// dump commands' --keys), read by the library's own rule for key files
// (platform/keyfile.h: no symbolic link, no FIFO or device, a regular file
// of the user's or root's that nobody else may read or write, checked and
// read through one open descriptor), into memory that is wiped (Secret.h).
//
// Threads: any thread.
#pragma once

#include <string>

#include "Secret.h"

namespace tollrdr::tool {

// Reads the file into `text`; throws ToolError naming the file and why it
// cannot be used (never with its content).
void readKeyFile(const std::string& path, TSecretBytes& text);

// Overwrites a string's bytes (with the library's wipe) and empties it.
void wipe(std::string& s);

}  // namespace tollrdr::tool
