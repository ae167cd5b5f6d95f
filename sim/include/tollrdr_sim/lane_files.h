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
#include <stdexcept>
#include <string>

namespace tollrdr::sim {

using Key16 = std::array<uint8_t, 16>;

// "[COMMS]\n<port>=<device>:<baud>\n"; the device as "tolvcomm.ini" names
// it, relative to /dev/ ("pts/7").
std::string configurationText(const std::string& portName, const std::string& deviceName,
                              uint32_t baud);

// The key file's text: section KEYS with STARTUPKEY and ROOTKEY.
std::string keyFileText(const Key16& startUpKey, const Key16& rootKey);

// The file writeLaneFile was told to keep exists already.
class LaneFileExists : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes dir/name with the text; the key file with mode 0600 (the library
// refuses a key file that group or others may read). An existing file is
// replaced, or with `replace` false kept (LaneFileExists is thrown then).
// Throws std::runtime_error naming the file when it cannot write it.
void writeLaneFile(const std::string& dir, const std::string& name, const std::string& text,
                   bool secret = false, bool replace = true);

}  // namespace tollrdr::sim
