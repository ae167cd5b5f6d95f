// Writing the lane's configuration and key files (see lane_files.h).
#include "tollrdr_sim/lane_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tollrdr_sim/record_text.h"

namespace tollrdr::sim {
namespace {

// Builds the text of the lane's configuration and key files and writes such text to disk. The text
// functions only return strings; writeLaneFile does the file work and reports failure by
// exception.
std::string hex(const Key16& key) { return hexText(key.data(), key.size()); }

}  // namespace

std::string configurationText(const std::string& portName, const std::string& deviceName,
                              uint32_t baud) {
    return "[COMMS]\n" + portName + "=" + deviceName + ":" + std::to_string(baud) + "\n";
}

std::string keyFileText(const Key16& startUpKey, const Key16& rootKey) {
    return "; Keys of the simulated PSAM and pass card: test keys, never a lane's.\n"
           "[KEYS]\n"
           "STARTUPKEY=" +
           hex(startUpKey) + "\nROOTKEY=" + hex(rootKey) + "\n";
}

void writeLaneFile(const std::string& dir, const std::string& name, const std::string& text,
                   bool secret, bool replace) {
    const std::string path = dir + "/" + name;
    const mode_t mode = secret ? 0600 : 0644;
    // Without replace, O_EXCL makes the existence check and the creation one step, so a file that
    // appears in between is not overwritten. O_NOFOLLOW refuses a symbolic link as the last part
    // of the path.
    const int fd =
        ::open(path.c_str(),
               O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL), mode);
    if (fd < 0 && errno == EEXIST && !replace) throw LaneFileExists(path + " exists");
    if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    // An existing file keeps its mode through O_CREAT: set it again.
    bool ok = !secret || ::fchmod(fd, mode) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        // A write may take only part of the text, so the loop goes on from done; an interrupted
        // call is repeated.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // Saved first because close may change errno.
    const int err = errno;
    ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
}

}  // namespace tollrdr::sim
