// What one running tollrdr-sim holds on the file system: the claims that
// keep a second simulator off its ini directory, pid file and control
// socket, and the files it wrote, which go when it ends.
//
// Claims are advisory locks (flock) held for the program's life, so they
// end with the process however it ends: a pid file or a socket left by a
// simulator that was killed is stale and taken over, never a reason to
// refuse. The ini directory is locked itself; the pid file is locked
// itself and holds the process id; the socket PATH has a lock file
// "PATH.lock" beside it (a socket cannot be locked), holding the process id
// too, so that a refusal can name the simulator that holds it.
//
// Every file created here (the lane files, the pid file, the socket and its
// lock file) is removed by the destructor, but only while it is still the
// file that was created: one that someone replaced meanwhile is left alone.
//
// A simulator that is killed cannot remove its lane files. So the lane files
// written into an ini directory are listed, with the writer's process id, in
// the record file ".tollrdr-sim" there; the next simulator that gets the
// directory's lock knows its writer is gone, removes the files the record
// lists (those still the ones written) and says so, instead of refusing them
// as a user's files.
//
// Threads: used by the program's main thread only.
#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tollrdr::sim::app {

// Another live simulator holds what this one needs.
class InstanceConflict : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class InstanceFiles {
public:
    InstanceFiles() = default;
    ~InstanceFiles();
    InstanceFiles(const InstanceFiles&) = delete;
    InstanceFiles& operator=(const InstanceFiles&) = delete;

    // Each throws InstanceConflict when another simulator holds the claim,
    // std::runtime_error when the path cannot be used at all.
    // claimIniDirectory takes over what a dead simulator left there; the
    // note says what was removed ("" when nothing was).
    void claimIniDirectory(const std::string& dir, std::string& note);
    // Also writes this process's id into the file.
    void claimPidFile(const std::string& path);
    // Removes a stale socket at the path; refuses a path that holds
    // something other than a socket.
    void claimSocket(const std::string& path);

    // Writes dir/name (lane_files.h) and removes it at the end. An existing
    // file is replaced only with `replace`; otherwise the error says so.
    void writeLaneFile(const std::string& dir, const std::string& name, const std::string& text,
                       bool secret, bool replace);
    // A file made by this program elsewhere (the socket), removed at the end.
    void removeAtExit(const std::string& path);

private:
    struct Owned {
        std::string path;
        dev_t device;
        ino_t inode;
    };
    // Opens and locks a file holding a process id; -1 and the holder's id
    // when another process holds it.
    int lockPidHolder(const std::string& path, pid_t& holder);
    void own(const std::string& path);

    void record(const std::string& dir, const std::string& path);

    std::vector<int> locks_;
    std::vector<Owned> owned_;
};

}  // namespace tollrdr::sim::app
