// The files a lane needs to talk to the simulator: "tolvcomm.ini" mapping a
// port name to the simulator's pty, and for the CPC variant the key file
// "cpckeys.ini" holding the keys the simulated PSAM and pass card were made
// with. Written by the tollrdr-sim program (--ini-dir, --write-keys) and by
// the tollrdr tool's in-process demo, so both write the same thing.
//
// Threads: plain functions, callable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tollrdr::sim {

using Key16 = std::array<uint8_t, 16>;

// "[COMMS]\n<port>=<device>:<baud>\n"; the device as "tolvcomm.ini" names
// it, relative to /dev/ ("pts/7").
std::string configurationText(const std::string& portName, const std::string& deviceName,
                              uint32_t baud);

// The key file's text: section KEYS with STARTUPKEY and ROOTKEY.
std::string keyFileText(const Key16& startUpKey, const Key16& rootKey);

// Writes dir/name with the text; the key file with mode 0600 (the library
// refuses a key file that group or others may read). Throws
// std::runtime_error naming the file when it cannot.
void writeLaneFile(const std::string& dir, const std::string& name, const std::string& text,
                   bool secret = false);

}  // namespace tollrdr::sim
