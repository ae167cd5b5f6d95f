// Key files of the tollrdr tool (see secret_file.h).
#include "secret_file.h"

#include "platform/keyfile.h"
#include "session.h"

namespace tollrdr::tool {

// Reads key files through the platform's private-file reader and turns its missing and refused
// outcomes into a ToolError.
void readKeyFile(const std::string& path, TSecretBytes& text) {
    const os::KeyFileOutcome got = os::readPrivateFile(path, text);
    if (got.status == os::KeyFileStatus::Missing) {
        throw ToolError("cannot read the key file " + path);
    }
    if (got.status == os::KeyFileStatus::Refused) {
        throw ToolError("key file " + path + " refused: " + got.reason);
    }
}

void wipe(std::string& s) {
    // Must come before clear(), which only resets the length and may leave the bytes in memory.
    if (!s.empty()) SecureWipe(s.data(), s.size());
    s.clear();
}

}  // namespace tollrdr::tool
